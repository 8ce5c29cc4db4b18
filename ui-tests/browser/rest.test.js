// The main page at rest: no timer runs that has nothing to do, the recent
// documents are asked for only while "Neue Reise" shows, the clock for
// relative times is set only while one is shown, and its rebuild leaves a
// page alone whose texts did not change. The page's timers are watched
// through a wrapper installed before its scripts.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { browserForFile, openPage, emit, called, settled } from '../support/browser.js';
import { appState, activityItem, mainTable } from '../support/fixtures.js';

const env = browserForFile();

// Keeps the delays of the intervals that are set and not cleared.
function watchIntervals() {
  const live = new Map();
  const set = window.setInterval.bind(window);
  const clear = window.clearInterval.bind(window);
  window.setInterval = (fn, ms, ...rest) => {
    const id = set(fn, ms, ...rest);
    live.set(id, ms);
    return id;
  };
  window.clearInterval = (id) => {
    live.delete(id);
    clear(id);
  };
  window.__intervals = () => [...live.values()].sort((a, b) => a - b);
  // Timeouts set and neither run nor cleared yet.
  const waiting = new Map();
  const later = window.setTimeout.bind(window);
  const unset = window.clearTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => {
    const id = later(
      (...args) => {
        waiting.delete(id);
        if (typeof fn === 'function') fn(...args);
      },
      ms,
      ...rest,
    );
    waiting.set(id, ms ?? 0);
    return id;
  };
  window.clearTimeout = (id) => {
    waiting.delete(id);
    unset(id);
  };
  window.__timeouts = () => [...waiting.values()].sort((a, b) => a - b);
}

// Keeps the elements resize observers watch and counts the calls that add one.
function watchObservers() {
  const watched = new Map();
  const observe = ResizeObserver.prototype.observe;
  const disconnect = ResizeObserver.prototype.disconnect;
  window.__observeCalls = 0;
  ResizeObserver.prototype.observe = function (target, options) {
    window.__observeCalls += 1;
    if (!watched.has(this)) watched.set(this, new Set());
    watched.get(this).add(target);
    return observe.call(this, target, options);
  };
  ResizeObserver.prototype.disconnect = function () {
    watched.get(this)?.clear();
    return disconnect.call(this);
  };
  window.__watched = () => [...watched.values()].flatMap((set) => [...set]);
}

async function openWatched(table) {
  const p = await openPage(env, { table: mainTable(table) });
  await p.context.addInitScript(watchIntervals);
  await p.page.reload();
  await settled(p.page);
  return p;
}

const intervals = (page) => page.evaluate(() => window.__intervals());
const asked = async (page) => (await called(page, 'recent_documents')).length;

function setVisible(page, visible) {
  return page.evaluate((on) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (on ? 'visible' : 'hidden') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, visible);
}

const toBooking = async (page) => {
  await page.click('[data-key="add"]');
  await page.waitForSelector('.bar-title >> text=Neue Reise');
};
const toOverview = async (page) => {
  await page.click('[data-key="back"]');
  await page.waitForSelector('.bar:not(.is-sub)');
};

test('the recent documents poll runs only while "Neue Reise" shows and has something to ask', async (t) => {
  const POLL = 3000;
  // name, automatic import, steps, the intervals after them, whether the
  // last step asked at once
  const cases = [
    ['the overview at rest', false, [], [], false],
    ['"Neue Reise" shown', false, [toBooking], [POLL], true],
    ['"Neue Reise" with automatic import on', true, [toBooking], [], false],
    ['"Neue Reise" left again', false, [toBooking, toOverview], [], false],
    ['"Neue Reise" in a hidden page', false, [toBooking, (page) => setVisible(page, false)], [], false],
    ['"Neue Reise" visible again', false, [toBooking, (page) => setVisible(page, false), (page) => setVisible(page, true)], [POLL], true],
    ['the automatic import switched off on "Neue Reise"', true, [toBooking, (page) => emit(page, 'state-changed', appState({ autoImport: false }))], [POLL], true],
    ['the automatic import switched on on "Neue Reise"', false, [toBooking, (page) => emit(page, 'state-changed', appState({ autoImport: true }))], [], false],
  ];
  for (const [name, autoImport, steps, expected, asksAtOnce] of cases) {
    await t.test(name, async () => {
      const p = await openWatched({ get_state: { reply: appState({ autoImport }) }, recent_documents: { reply: [] } });
      try {
        let before = 0;
        for (const step of steps) {
          before = await asked(p.page);
          await step(p.page);
        }
        assert.deepEqual(await intervals(p.page), expected);
        // The ask of a view that comes into reach is made at once, not at
        // the poll's first turn.
        if (asksAtOnce) await p.page.waitForFunction((n) => window.__standIn.called('recent_documents').length > n, before);
        else assert.equal(await asked(p.page), before);
        assert.deepEqual(p.pageErrors, []);
      } finally {
        await p.close();
      }
    });
  }
});

test('the clock for relative times is set only while one is shown, for the moment it ages', async (t) => {
  const OLD = '2025-03-02T09:30:00Z';
  const fiveMinutesAgo = () => new Date(Date.now() - 5 * 60_000).toISOString().replace(/\.\d{3}Z$/, 'Z');
  // name, the trips' time, the last transfer, whether a clock waits
  const cases = [
    ['dates only', () => OLD, () => OLD, false],
    ['no transfer yet, dates only', () => OLD, () => null, false],
    ['"vor 5 Min."', fiveMinutesAgo, () => OLD, true],
    ['the last transfer "vor 5 Min."', () => OLD, fiveMinutesAgo, true],
  ];
  for (const [name, tripsAt, lastTransferAt, clocked] of cases) {
    await t.test(name, async () => {
      const activity = [activityItem('a1', { at: tripsAt() }), activityItem('a2', { at: tripsAt() })];
      const p = await openWatched({ get_activity: { reply: activity }, get_state: { reply: appState({ lastTransferAt: lastTransferAt() }) } });
      try {
        // The entrance's own timeouts are shorter than a second; the clock
        // of "vor 5 Min." turns half a minute after it was made.
        const long = (await p.page.evaluate(() => window.__timeouts())).filter((ms) => ms >= 1000);
        if (clocked) {
          assert.equal(long.length, 1, `timeouts ${long}`);
          assert.ok(long[0] <= 60_000, `${long[0]} ms`);
        } else {
          assert.deepEqual(long, []);
        }
        assert.deepEqual(await intervals(p.page), []);
        assert.deepEqual(p.pageErrors, []);
      } finally {
        await p.close();
      }
    });
  }
});

test('a rebuild touches the page only when one of its texts changed', async (t) => {
  const minutesAgo = (n) => new Date(Date.now() - n * 60_000).toISOString().replace(/\.\d{3}Z$/, 'Z');
  const OLD = '2025-03-02T09:30:00Z';
  const minute = (page) => page.clock.runFor(61_000);
  const sameState = (at) => (page) => emit(page, 'state-changed', appState({ lastTransferAt: at }));
  const otherState = (page) => emit(page, 'state-changed', appState({ lastTransferAt: OLD, online: false }));
  const cases = [
    ['the minute, times that age ("vor 5 Min.")', minutesAgo(5), minute, true],
    ['the minute, dates that do not', OLD, minute, false],
    ['an event that repeats the state', OLD, sameState(OLD), false],
    ['an event with another state', OLD, otherState, true],
  ];
  for (const [name, at, trigger, changes] of cases) {
    await t.test(name, async () => {
      const activity = [activityItem('a1', { at }), activityItem('a2', { at })];
      const p = await openPage(env, { table: mainTable({ get_activity: { reply: activity }, get_state: { reply: appState({ lastTransferAt: at }) } }) });
      try {
        await p.context.addInitScript(watchObservers);
        await p.page.clock.install();
        await p.page.reload();
        await p.page.clock.runFor(1000);
        await settled(p.page);
        // The whole body: the version line below the screen is rewritten
        // by every state event as well.
        await p.page.evaluate(() => {
          window.__mutations = 0;
          new MutationObserver((list) => {
            window.__mutations += list.length;
          }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        });
        const observedBefore = await p.page.evaluate(() => window.__observeCalls);
        await trigger(p.page);
        await p.page.clock.runFor(100);
        const mutations = await p.page.evaluate(() => window.__mutations);
        assert.equal(mutations > 0, changes, `${mutations} changes`);
        // The sizes followed are those of the rows shown, and a page left in
        // place starts following nothing new (an observation makes the web
        // view draw a frame).
        const rows = await p.page.evaluate(() => {
          const watched = window.__watched();
          const shown = [...document.querySelectorAll('.trip-list [data-group]')].filter((el) => el.parentElement.closest('[data-group]') === null);
          return { watched: watched.length, connected: watched.filter((el) => el.isConnected).length, shown: shown.filter((el) => watched.includes(el)).length };
        });
        assert.deepEqual(rows, { watched: 2, connected: 2, shown: 2 });
        if (!changes) assert.equal(await p.page.evaluate(() => window.__observeCalls), observedBefore);
        // Nothing moves on a page at rest.
        assert.deepEqual(await p.page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length), 0);
      } finally {
        await p.close();
      }
    });
  }
});

// Counts the elements the page makes: a rebuild makes a whole new page.
function countElements() {
  window.__made = 0;
  for (const name of ['createElement', 'createElementNS']) {
    const make = Document.prototype[name];
    Document.prototype[name] = function (...args) {
      window.__made += 1;
      return make.apply(this, args);
    };
  }
}

test('the minute and the core\'s events build the page again only once what it shows may have changed', async (t) => {
  // Noon, so that the hour's time and "gestern" stay all along.
  const NOW = new Date(2026, 5, 10, 12, 0).getTime();
  const at = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
  const OLD = '2025-03-02T09:30:00Z';
  const rest = (ms) => (page) => page.clock.runFor(ms);
  const state = (over) => (page) => emit(page, 'state-changed', appState(over));
  // name, the trips' time, the last transfer, what happens, whether the page was built again
  const cases = [
    ['dates only, ten minutes', OLD, OLD, rest(10 * 60_000), false],
    ['no transfer yet, dates only', OLD, null, rest(3 * 60_000), false],
    ['an hour\'s time today, ten minutes', at(NOW - 3 * 3600_000), OLD, rest(10 * 60_000), false],
    ['"gestern", ten minutes', at(NOW - 24 * 3600_000), OLD, rest(10 * 60_000), false],
    ['"gerade eben" turns into "vor 1 Min."', OLD, at(NOW), rest(61_000), true],
    ['"vor 5 Min." turns into "vor 6 Min."', at(NOW - 5 * 60_000), OLD, rest(61_000), true],
    ['the state the page has, again', OLD, OLD, state({ lastTransferAt: OLD }), false],
    ['a state that differs where the overview does not show it', OLD, OLD, state({ lastTransferAt: OLD, update: { state: 'ready', version: '1.2.0' } }), true],
    ['a state that differs', OLD, OLD, state({ lastTransferAt: OLD, online: false }), true],
  ];
  for (const [name, tripsAt, lastTransferAt, happens, rebuilt] of cases) {
    await t.test(name, async () => {
      const activity = [activityItem('a1', { at: tripsAt }), activityItem('a2', { at: tripsAt })];
      const p = await openPage(env, { table: mainTable({ get_activity: { reply: activity }, get_state: { reply: appState({ lastTransferAt }) } }) });
      try {
        await p.context.addInitScript(countElements);
        await p.page.clock.install({ time: NOW });
        await p.page.reload();
        await p.page.clock.runFor(1000);
        await settled(p.page);
        const before = await p.page.evaluate(() => window.__made);
        await happens(p.page);
        await p.page.clock.runFor(100);
        const made = (await p.page.evaluate(() => window.__made)) - before;
        assert.equal(made > 0, rebuilt, `${made} elements made`);
        assert.deepEqual(p.pageErrors, []);
      } finally {
        await p.close();
      }
    });
  }
});

test('an event that comes during the entrance rebuilds the page after it only when the page would change', async (t) => {
  const OLD = '2025-03-02T09:30:00Z';
  const cases = [
    ['the same state', appState({ lastTransferAt: OLD }), false],
    ['another state', appState({ lastTransferAt: OLD, online: false }), true],
  ];
  for (const [name, state, changes] of cases) {
    await t.test(name, async () => {
      const p = await openPage(env, { table: mainTable({ get_state: { reply: appState({ lastTransferAt: OLD }) } }) });
      try {
        await p.page.clock.install();
        await p.page.reload();
        await p.page.waitForSelector('.screen.main.is-opening');
        // Counted from the first screen on: its parts are replaced only by a
        // rebuild; the entrance itself changes classes and styles alone.
        await p.page.evaluate(() => {
          window.__replaced = 0;
          new MutationObserver((list) => {
            window.__replaced += list.filter((m) => m.type === 'childList').length;
          }).observe(document.getElementById('app'), { subtree: true, childList: true });
        });
        await emit(p.page, 'state-changed', state);
        await p.page.clock.runFor(1000);
        await settled(p.page);
        const replaced = await p.page.evaluate(() => window.__replaced);
        assert.equal(replaced > 0, changes, `${replaced} replacements`);
        assert.deepEqual(p.pageErrors, []);
      } finally {
        await p.close();
      }
    });
  }
});
