// The clock of the main screen's relative times: one timer, set for the
// soonest moment a shown time reads otherwise and at most a minute away, none
// for a screen of dates, and a new rebuild replaces the timer of the last.
import { test } from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'Europe/Berlin';

// The module's timers, kept instead of run.
const pending = new Map();
let nextId = 1;
globalThis.setTimeout = (fn, ms) => {
  const id = nextId++;
  pending.set(id, { fn, ms });
  return id;
};
globalThis.clearTimeout = (id) => {
  pending.delete(id);
};

const t = await import('../../ui/js/shown-times.js');

const NOW = new Date(2026, 5, 10, 12, 0, 0).getTime();
const iso = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
const waits = () => [...pending.values()].map((p) => p.ms);

function draw(times, now = NOW) {
  t.drawingTimes();
  for (const at of times) t.shownTime(at, now);
  t.armClock(now);
}

test('the clock waits for the soonest shown time that reads otherwise, at most a minute', () => {
  const due = [];
  t.whenTimesDue(() => due.push('due'));
  const cases = [
    ['dates only', [iso(NOW - 40 * 86400_000), '2025-03-02T09:30:00Z'], []],
    ['nothing shown', [], []],
    ['a time that is no time', ['gestern', null], []],
    // "vor 5 Min." turns into "vor 6 Min." half a minute after 5.5 minutes ago.
    ['"vor 5 Min." 10 s after its mark', [iso(NOW - 5 * 60_000 - 10_000)], [20_000]],
    ['the soonest of two', [iso(NOW - 20 * 60_000 - 25_000), iso(NOW - 5 * 60_000)], [5_000]],
    // An hour's time and "gestern" turn at midnight, twelve hours away.
    ['an hour\'s time today', [iso(NOW - 3 * 3600_000)], [t.CLOCK_CHECK_MS]],
    ['"gestern" beside a date', [iso(NOW - 24 * 3600_000), '2025-03-02T09:30:00Z'], [t.CLOCK_CHECK_MS]],
  ];
  for (const [name, times, expected] of cases) {
    draw(times);
    assert.deepEqual(waits(), expected, name);
  }
  // A clock set again after the moment passed looks at once.
  t.drawingTimes();
  t.shownTime(iso(NOW - 5 * 60_000 - 10_000), NOW);
  t.armClock(NOW + 30_000);
  assert.deepEqual(waits(), [0]);
  assert.deepEqual(due, []);
});

test('a rebuild replaces the last one\'s timer, and a stopped clock keeps none', () => {
  const due = [];
  t.whenTimesDue(() => due.push('due'));
  draw([iso(NOW - 5 * 60_000)]);
  draw([iso(NOW - 5 * 60_000)]);
  assert.equal(pending.size, 1);
  draw(['2025-03-02T09:30:00Z']);
  assert.equal(pending.size, 0);

  draw([iso(NOW - 5 * 60_000)]);
  t.stopClock();
  assert.equal(pending.size, 0);

  draw([iso(NOW - 5 * 60_000)]);
  const [[id, timer]] = [...pending.entries()];
  pending.delete(id);
  timer.fn();
  assert.deepEqual(due, ['due']);
  assert.equal(t.timesDue(NOW + timer.ms), true);
  assert.equal(t.timesDue(NOW + timer.ms - 1), false);
});
