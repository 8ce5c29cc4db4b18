// A long overview scrolled down: the page is rebuilt whole on every change,
// and rows out of view are skipped by layout, so the rows above the view must
// keep their heights through a rebuild or the office would see other trips
// after each event.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { openBrowser, openPage, emit, settled } from '../support/browser.js';
import { activityItem, mainTable } from '../support/fixtures.js';

let env;
before(async () => {
  env = await openBrowser();
});
after(async () => {
  await env?.close();
});

// Titles of one and two lines, trips with and without a Reisecode block to
// open, and files that went nowhere, so the rows differ in height.
const ACTIVITY = Array.from({ length: 40 }, (_, i) =>
  activityItem(`a${i}`, {
    status: i % 4 === 3 ? 'ignored' : 'created',
    fileName: `Unterlage ${i}.pdf`,
    trip:
      i % 4 === 3
        ? null
        : {
            id: `t${i}`,
            title: i % 3 === 0 ? `Familie Beispiel ${i} mit einem Namen, der über zwei Zeilen geht` : `Familie Beispiel ${i}`,
            destination: 'Antalya',
            startDate: '2026-10-14',
            accessCode: 'K7P-M3Q-D9X',
            hasEmail: i % 2 === 0,
            email: null,
          },
  }),
);

const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// The trip at the top edge of the panel and how far its row starts above it.
const inView = (page) =>
  page.evaluate(() => {
    const panel = document.getElementById('panel');
    const box = panel.getBoundingClientRect();
    const row = document.elementFromPoint(box.left + 40, box.top + 4)?.closest('[data-group]');
    return row ? { group: row.dataset.group, offset: Math.round(row.getBoundingClientRect().top - box.top), top: panel.scrollTop } : null;
  });

test('a rebuild deep in a long list keeps the same trips in view', async (t) => {
  const p = await openPage(env, { table: mainTable({ get_activity: { reply: ACTIVITY } }), reducedMotion: 'reduce' });
  t.after(() => p.close());
  await settled(p.page);

  // Two trips opened, then down the list a wheel's step at a time.
  await p.page.click('[data-key="open-trip-t1"]');
  await p.page.click('[data-key="open-trip-t2"]');
  await p.page.evaluate(() => document.activeElement.blur());
  for (let y = 0; y <= 2400; y += 200) {
    await p.page.evaluate((top) => {
      document.getElementById('panel').scrollTop = top;
    }, y);
    await frames(p.page);
  }
  const seen = await inView(p.page);
  assert.ok(seen && seen.top === 2400, `scrolled down: ${JSON.stringify(seen)}`);

  const cases = [
    ['an activity event', () => emit(p.page, 'activity', { ...ACTIVITY[5], status: 'updated' })],
    ['the minute clock', () => p.page.evaluate(async () => (await import('/app.js')).app.refresh())],
    ['settings and back', () => p.page.evaluate(async () => {
      const { app } = await import('/app.js');
      app.show('settings');
      app.show('overview');
    })],
    ['a second rebuild', () => p.page.evaluate(async () => (await import('/app.js')).app.refresh())],
  ];
  for (const [name, rebuild] of cases) {
    await rebuild();
    await frames(p.page);
    assert.deepEqual(await inView(p.page), seen, name);
  }
});
