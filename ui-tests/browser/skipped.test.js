// The files kept on the computer: named by kind for payroll, bank and lists,
// never by a file name; the place in words; the empty note.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { browserForFile, openPage, emit, settled } from '../support/browser.js';
import { appState, mainTable } from '../support/fixtures.js';
import { shoot, SIZES, LONG, overflow, shownText, BAD_WORDS } from '../support/screens.js';

const env = browserForFile();

const state = appState({
  watchedFolders: [{ path: '/home/a/.jackplus/tmp', label: 'myJACK-Zwischenablage', kind: 'program', id: null, on: true }],
});

async function onSkipped(skipped, viewport = SIZES[0]) {
  const p = await openPage(env, { viewport, table: mainTable({ get_state: { reply: state }, get_activity: { reply: [] }, get_skipped: { reply: skipped } }) });
  await settled(p.page);
  if (skipped.length > 0) {
    await p.page.click('[data-key="skipped"]');
  } else {
    await emit(p.page, 'skipped', { id: 'tmp', reason: 'list' });
    await p.page.click('[data-key="skipped"]');
  }
  await p.page.waitForSelector('.bar-title >> text=Auf diesem Computer geblieben');
  return p;
}

const rows = (page) =>
  page.locator('.skipped-row').evaluateAll((els) => els.map((el) => [el.querySelector('.skipped-title').textContent, el.querySelector('.skipped-line').textContent.replace(/ · [^·]*$/, '')]));

test('each kept file by its kind, its place in words', async () => {
  const at = new Date(Date.now() - 10 * 60_000).toISOString();
  const skipped = [
    { id: '1', at, reason: 'paperwork', kind: 'payroll', place: 'Downloads', fileName: null },
    { id: '2', at, reason: 'paperwork', kind: 'bank', place: 'myJACK-Zwischenablage', fileName: 'Kontoauszug Mai.pdf' },
    { id: '3', at, reason: 'list', kind: null, place: null, fileName: 'Liste.pdf' },
    { id: '4', at, reason: 'paperwork', kind: 'other', place: 'Dokumente' },
    { id: '5', at, reason: 'notTravel', kind: null, place: 'Downloads', fileName: 'Speisekarte.pdf' },
    { id: '6', at, reason: 'unreadable', place: 'Downloads', fileName: null },
    { id: '7', at, reason: 'otherAgency', place: 'Downloads', fileName: 'Fremd.pdf' },
  ];
  const p = await onSkipped(skipped);
  try {
    assert.deepEqual(await rows(p.page), [
      ['Lohnunterlage', 'Nie übertragen · Downloads'],
      ['Bankunterlage', 'Nie übertragen · Buchungsprogramm'],
      ['Liste aus dem Buchungsprogramm', 'Nie übertragen · Von Hand gewählt'],
      ['Buchhaltungsunterlage', 'Nie übertragen · Dokumente'],
      ['Speisekarte.pdf', 'Keine Reiseunterlage erkannt · Downloads'],
      ['Kein lesbarer Text', 'Etwa ein Scan · Downloads'],
      ['Fremd.pdf', 'Ohne Bezug zu Ihrem Büro · Downloads'],
    ]);
    assert.match(await p.page.locator('.skipped-row').first().innerText(), /vor 10\u00a0Min\.$/);
    const page = await p.page.innerText('#app');
    for (const name of ['Kontoauszug', 'Liste.pdf']) assert.ok(!page.includes(name), `${name} shown`);
    assert.equal(await p.page.getAttribute('.skipped-list', 'aria-label'), 'Auf diesem Computer geblieben');
    for (const size of SIZES) {
      await p.page.setViewportSize(size);
      await shoot(p.page, 'skipped');
    }
  } finally {
    await p.close();
  }
});

test('holes, long names and the empty list', async () => {
  for (const viewport of SIZES) {
    const p = await onSkipped([{ id: 'x' }, { id: 'y', reason: null, kind: null, place: null, fileName: `${LONG}.pdf`, at: 'nie' }, { id: 'z', reason: 'notTravel', place: LONG }], viewport);
    try {
      assert.deepEqual(await overflow(p.page), { out: [], sideways: [] });
      assert.doesNotMatch(await shownText(p.page), BAD_WORDS);
      assert.equal(await p.page.locator('.skipped-row').count(), 3);
    } finally {
      await p.close();
    }
  }
  // The list empties only with the pairing, so the page is built directly here.
  const p = await onSkipped([{ id: 'x', reason: 'list' }]);
  try {
    const parts = await p.page.evaluate(async () => {
      const { skippedPage } = await import('/js/screens/skipped.js');
      const el = skippedPage({ store: { skipped: [], state: null } });
      return [...el.children].map((c) => c.textContent);
    });
    assert.equal(parts.length, 2);
    assert.equal(parts[1], 'Zurzeit ist nichts auf diesem Computer geblieben.');
  } finally {
    await p.close();
  }
});
