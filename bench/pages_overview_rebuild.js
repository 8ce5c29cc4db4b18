// Time of one whole rebuild of the overview in headless chromium with the
// lists at their caps (50 activity items in 35 trips, 20 kept files), three
// trips opened with their Reisecode blocks: the median of 20 rebuilds, which
// should stay under one frame (16 ms). The rebuild is the one every event
// causes; layout is forced after it, so the figure includes style and layout.
// Trip rows out of view are skipped by style and layout as on screen (they
// hold their last height), so the figure grows with the rows in view, not
// with the length of the list.
//
//   node bench/pages_overview_rebuild.js
import { openBrowser, openPage, settled } from '../ui-tests/support/browser.js';
import { activityItem, mainTable } from '../ui-tests/support/fixtures.js';

const RUNS = 20;
const STATUSES = ['created', 'updated', 'attached', 'draft', 'failed', 'ignored', 'duplicate', 'queued'];

const activity = Array.from({ length: 50 }, (_, i) => {
  const status = STATUSES[i % STATUSES.length];
  const tripId = i % 3 === 0 ? `t${i % 15}` : `t${i}`;
  return activityItem(`a${i}`, {
    status,
    message: status === 'failed' ? 'Die Datei ist beschädigt.' : null,
    fileName: `Reiseunterlage ${i}##V${30000 + i}##.pdf`,
    trip: ['created', 'updated', 'attached', 'queued'].includes(status)
      ? { id: tripId, title: `Familie Beispiel ${i}`, destination: 'Antalya', startDate: '2026-10-14', accessCode: 'K7P-M3Q-D9X', hasEmail: i % 2 === 0, email: null }
      : null,
    draftId: status === 'draft' ? `d${i}` : null,
  });
});
const skipped = Array.from({ length: 20 }, (_, i) => ({ id: `s${i}`, at: null, reason: 'paperwork', kind: 'payroll', place: 'Downloads', fileName: null }));

const env = await openBrowser();
try {
  const p = await openPage(env, { table: mainTable({ get_activity: { reply: activity }, get_skipped: { reply: skipped } }) });
  await settled(p.page);
  const result = await p.page.evaluate(async (runs) => {
    const { app } = await import('/app.js');
    for (const row of [...document.querySelectorAll('button.trip-head')].slice(0, 3)) row.click();
    const times = [];
    for (let i = 0; i < runs; i++) {
      const start = performance.now();
      app.refresh();
      void document.getElementById('panel').offsetHeight; // style and layout of the new page
      times.push(performance.now() - start);
      await new Promise(requestAnimationFrame);
    }
    times.sort((a, b) => a - b);
    return { times, rows: document.querySelectorAll('.trip-row').length };
  }, RUNS);
  const { times, rows } = result;
  const median = (times[RUNS / 2 - 1] + times[RUNS / 2]) / 2;
  console.log(
    `overview rebuild (${activity.length} activity items, ${rows} trips, ${skipped.length} kept files): median ${median.toFixed(2)} ms of ${RUNS} (min ${times[0].toFixed(2)}, max ${times[RUNS - 1].toFixed(2)})`,
  );
  await p.close();
} finally {
  await env.close();
}
