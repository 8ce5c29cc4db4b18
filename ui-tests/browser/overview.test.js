// The overview against the stand-in bridge: the status line and the notices
// for a table of states, search and filter with the drop-down by keyboard, a
// trip opened in place, the row to the skipped files, payloads with holes,
// long names, screenshots and the keyboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { browserForFile, openPage, emit, called, settled, text } from '../support/browser.js';
import { appState, activityItem, mainTable } from '../support/fixtures.js';
import { shoot, SIZES, LONG, overflow, shownText, BAD_WORDS, tabStops } from '../support/screens.js';

const env = browserForFile();

const trip = (id, over = {}) => ({ id, title: `Reise ${id}`, destination: 'Rom', startDate: '2026-10-14', accessCode: 'ABC-123-XYZ', hasEmail: true, email: 'k@r.de', ...over });

// Six groups: two documents of one trip, one trip without address, a draft,
// a failed file, an ignored one, a queued one.
const ACTIVITY = [
  activityItem('q1', { status: 'queued', trip: null, fileName: 'Warteschlange.pdf' }),
  activityItem('a1', { trip: trip('t1', { title: 'Familie Öztürk', destination: 'Antalya' }) }),
  activityItem('a2', { trip: trip('t2', { title: 'Rom im Herbst', hasEmail: null, email: null }) }),
  activityItem('d1', { trip: null, status: 'draft', draftId: null, message: 'Bitte prüfen Sie den Reisenden.' }),
  activityItem('f1', { trip: null, status: 'failed', fileName: 'Kaputt.pdf', message: 'Die Datei ist beschädigt.' }),
  activityItem('i1', { trip: null, status: 'ignored', fileName: 'Rechnung.pdf', message: 'Kein Reisedokument erkannt.' }),
  activityItem('a3', { trip: trip('t1', { title: 'Familie Öztürk', destination: 'Antalya' }), fileName: 'E-Ticket##V30871##.pdf' }),
  activityItem('a4', { trip: trip('t1', { title: 'Familie Öztürk', destination: 'Antalya' }), status: 'duplicate' }),
];

test('the status line and the notices follow the state', async (t) => {
  const files = [{ id: 'f', fileName: 'A.pdf', state: 'ready' }];
  const cases = [
    ['offline, import off, paused', appState({ online: false, autoImport: false, paused: true }), null, 'Keine Internetverbindung', ['offline'], /Unterlagen können Sie schon hinzufügen/],
    ['offline with 1 waiting', appState({ online: false, pendingUploads: 1 }), null, 'Keine Internetverbindung', ['offline'], /1 Unterlage wartet und wird übertragen/],
    ['offline, nothing waiting', appState({ online: false }), null, 'Keine Internetverbindung', ['offline'], /Neue Unterlagen werden übertragen, sobald/],
    ['paused', appState({ paused: true }), null, 'Pausiert', ['paused'], /Die Übertragung ist pausiert\./],
    ['import off, 3 pending', appState({ autoImport: false, pendingUploads: 3 }), null, 'Verbunden · Noch nichts übertragen', [], null],
    ['3 pending', appState({ pendingUploads: 3 }), null, '3 Unterlagen werden übertragen …', [], null],
    ['booking sending', appState({ windowAuftragRestart: true }), { files, sending: true, error: null }, 'Die neue Reise wird übertragen …', ['restart', 'booking'], /Die neue Reise wird gerade übertragen\./],
    ['booking waiting', appState({ lastTransferAt: new Date(Date.now() - 3 * 60_000).toISOString() }), { files: [...files, { id: 'g', fileName: 'B.pdf', state: 'ready' }], sending: false, error: null }, 'Verbunden · Letzte Übertragung vor 3\u00a0Min.', ['booking'], /Eine neue Reise mit 2 Unterlagen ist noch nicht bestätigt\./],
  ];
  const p = await openPage(env, { table: mainTable({ get_activity: { reply: ACTIVITY } }) });
  try {
    await settled(p.page);
    for (const [name, state, booking, status, names, sentence] of cases) {
      await t.test(name, async () => {
        await emit(p.page, 'booking', booking ?? { files: [], sending: false, error: null });
        await emit(p.page, 'state-changed', state);
        await p.page.waitForFunction((s) => document.querySelector('.bar-status-text')?.textContent === s, status);
        assert.deepEqual(await p.page.locator('.notice-card').evaluateAll((els) => els.map((e) => e.dataset.notice)), names);
        if (sentence) assert.match(await text(p.page, '.notices'), sentence);
        const busy = await p.page.locator('.bar-status .spinner').count();
        assert.equal(busy, status.endsWith('…') ? 1 : 0);
      });
    }
    await t.test('"Fortsetzen" resumes; "Weiter" leads to "Neue Reise"', async () => {
      await emit(p.page, 'state-changed', appState({ paused: true }));
      await p.page.click('[data-key="resume"]');
      await p.page.waitForFunction(() => window.__standIn.called('set_setting').length === 1);
      assert.deepEqual((await called(p.page, 'set_setting'))[0].args, { key: 'paused', value: false });
      await p.page.click('[data-key="booking-open"]');
      await p.page.waitForSelector('.bar-title >> text=Neue Reise');
    });
  } finally {
    await p.close();
  }
});

test('the trips: grouped, each with its state line', async () => {
  const p = await openPage(env, { table: mainTable({ get_activity: { reply: ACTIVITY } }) });
  try {
    await settled(p.page);
    const rows = await p.page.locator('.trip-row').evaluateAll((els) =>
      els.map((el) => [el.querySelector('.trip-title').textContent, el.querySelector('.trip-state').textContent.replace(/ · .*/, ''), !!el.querySelector('button.trip-head'), !!el.querySelector('.spinner')]),
    );
    assert.deepEqual(rows, [
      ['Warteschlange', 'Wird übertragen', false, true],
      ['Familie Öztürk', 'In der App', true, false],
      ['Rom im Herbst', 'In der App, ohne E-Mail-Adresse', true, false],
      ['Voucher d1', 'Zur Prüfung im Portal', true, false],
      ['Kaputt', 'Nicht übertragen', false, false],
      ['Rechnung', 'Keine Reiseunterlage', false, false],
    ]);
    // Two documents and a duplicate of one trip: the duplicate adds nothing.
    assert.equal(await text(p.page, '[data-group="trip-t1"] .trip-facts'), 'Antalya · Abreise 14.10.2026 · 2 Unterlagen');
    assert.equal(await text(p.page, '[data-group="trip-t2"] .trip-facts'), 'Abreise 14.10.2026 · 1 Unterlage'); // the title names Rom
    assert.equal(await text(p.page, '[data-group="file-f1"] .trip-reason'), 'Die Datei ist beschädigt.');
    assert.match(await text(p.page, '[data-group="file-f1"] .trip-state'), / · vor 5\u00a0Min\.$/);
  } finally {
    await p.close();
  }
});

test('search and filter, the drop-down by keyboard, and the way back to all', async () => {
  const p = await openPage(env, { table: mainTable({ get_activity: { reply: ACTIVITY }, get_skipped: { reply: [{ id: 's', reason: 'list', at: null }] } }) });
  const { page } = p;
  const titles = () => page.locator('.trip-title').allTextContents();
  try {
    await settled(page);
    assert.equal(await page.locator('.count-line').count(), 0);
    assert.equal(await page.locator('[data-key="skipped"]').count(), 1);
    await page.click('[data-key="search"]');
    await page.keyboard.type('ozturk');
    assert.deepEqual(await titles(), ['Familie Öztürk']);
    assert.equal(await text(page, '.count-line'), '1 von 6 Reisen');
    assert.equal(await page.locator('[data-key="skipped"]').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'search');

    // The drop-down's counts ignore the search.
    await page.keyboard.press('Tab'); // the clear button
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'filter');
    await page.keyboard.press('ArrowDown');
    await page.waitForSelector('.select-list');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'filter-list');
    const counts = await page.locator('.select-option').evaluateAll((els) => els.map((e) => [e.querySelector('.select-label').textContent, e.querySelector('.select-count').textContent]));
    assert.deepEqual(counts, [['Alle', '6'], ['Zu erledigen', '3'], ['In der App', '2'], ['Zur Prüfung', '1'], ['Nicht übertragen', '2']]);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.select-list', { state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'filter');
    assert.equal(await text(page, '.empty-title'), 'Keine Reise zu „ozturk“ unter „Zur Prüfung“');
    assert.equal(await page.locator('.count-line').count(), 0);
    await shoot(page, 'overview-nothing-found');
    await page.click('[data-key="reset"]');
    assert.equal(await page.evaluate(() => [document.activeElement.dataset.key, document.activeElement.value]).then((x) => x.join('|')), 'search|');
    assert.equal((await titles()).length, 6);

    // Escape in a filled search field empties it and stays on the page.
    await page.keyboard.type('rom');
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('[data-key="search"]'), '');
    assert.equal(await page.locator('.bar:not(.is-sub)').count(), 1);
    // A click outside closes an open list.
    await page.click('[data-key="filter"]');
    await page.waitForSelector('.select-list');
    await page.click('.trips-head .section-title');
    await page.waitForSelector('.select-list', { state: 'detached' });
  } finally {
    await p.close();
  }
});

test('a trip opens in place with its code, documents and way to the portal', async () => {
  const p = await openPage(env, { table: mainTable({ get_activity: { reply: ACTIVITY } }) });
  const { page } = p;
  try {
    await settled(page);
    await page.click('[data-key="open-trip-t1"]');
    await page.waitForSelector('[data-group="trip-t1"].is-expanded .trip-details');
    assert.equal(await page.getAttribute('[data-key="open-trip-t1"]', 'aria-expanded'), 'true');
    assert.equal(await page.getAttribute('[data-key="open-trip-t1"]', 'aria-controls'), 'details-trip-t1');
    assert.equal(await text(page, '[data-group="trip-t1"] .trip-code-value'), 'ABC-123-XYZ');
    const docs = await page.locator('[data-group="trip-t1"] .doc-row').evaluateAll((els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(docs, ['Voucher a1 Neue Reise angelegt · vor 5 Min.', 'E-Ticket (Vorgang 30871) Neue Reise angelegt · vor 5 Min.']);
    await page.click('[data-key="portal-trip-t1"]');
    await page.click('[data-key="open-file-d1"]');
    await page.click('[data-key="portal-file-d1"]');
    await page.waitForFunction(() => window.__standIn.called('open_url').length === 2);
    assert.deepEqual((await called(page, 'open_url')).map((c) => c.args), [{ target: 'trip', id: 't1' }, { target: 'draft' }]);
    assert.equal(await text(page, '[data-key="portal-file-d1"]'), 'Im Portal prüfen');
    await shoot(page, 'overview-opened');
    // Stays open across a rebuild and a new document of the same trip.
    await emit(page, 'activity', activityItem('a5', { trip: trip('t1', { title: 'Familie Öztürk', destination: 'Antalya' }) }));
    await page.waitForSelector('[data-group="trip-t1"].is-expanded >> text=3 Unterlagen');
    await page.click('[data-key="open-trip-t1"]');
    await page.waitForSelector('[data-group="trip-t1"]:not(.is-expanded)');
  } finally {
    await p.close();
  }
});

test('the row to the files kept on the computer', async (t) => {
  const cases = [
    [[], null],
    [[{ id: 's1', reason: 'paperwork', kind: 'payroll' }], '1 Datei, etwa Buchhaltung oder Lohn, die nie übertragen werden'],
    [[{ id: 's1', reason: 'list' }, { id: 's2', reason: 'notTravel', fileName: 'x.pdf' }], '2 Dateien, etwa Buchhaltung oder Lohn, die nie übertragen werden'],
  ];
  for (const [skipped, line] of cases) {
    await t.test(`${skipped.length} kept`, async () => {
      const p = await openPage(env, { table: mainTable({ get_activity: { reply: [] }, get_skipped: { reply: skipped } }) });
      try {
        await settled(p.page);
        assert.equal(await text(p.page, '.empty-title'), 'Noch keine Reise übertragen');
        if (!line) {
          assert.equal(await p.page.locator('[data-key="skipped"]').count(), 0);
          return;
        }
        assert.equal(await text(p.page, '.more-line'), line);
        await p.page.click('[data-key="skipped"]');
        await p.page.waitForSelector('.bar-title >> text=Auf diesem Computer geblieben');
      } finally {
        await p.close();
      }
    });
  }
});

test('payloads with holes never read "undefined" or "null"', async () => {
  const holes = [
    { id: 'h1' },
    { id: 'h2', status: null, fileName: null, at: null, trip: null, message: null },
    { id: 'h3', status: 'created', trip: { id: 'th3' } },
    { id: 'h4', status: 'created', trip: { id: 'th4', title: null, destination: null, accessCode: null, hasEmail: null, startDate: 'kein Datum' } },
    { id: 'h5', status: 'draft', draftId: 'dh5', message: null, fileName: 'Entwurf.pdf' },
    { id: 'h6', status: 'failed', trip: 'not a trip', at: 'gestern' },
  ];
  const p = await openPage(env, {
    table: mainTable({
      get_state: { reply: { paired: true, onboarded: true, agency: { name: null }, online: true, autoImport: true, pendingUploads: null, lastTransferAt: 'nie' } },
      get_activity: { reply: holes },
      get_skipped: { reply: [{ id: 's' }] },
    }),
  });
  try {
    await settled(p.page);
    for (const key of ['trip-th3', 'trip-th4', 'draft-dh5']) await p.page.click(`[data-key="open-${key}"]`);
    await p.page.waitForSelector('[data-group="trip-th4"].is-expanded');
    assert.equal(await text(p.page, '.bar-title'), 'Ihr Reisebüro');
    assert.equal(await text(p.page, '.bar-status-text'), 'Verbunden · Noch nichts übertragen');
    assert.equal(await p.page.locator('.trip-row').count(), 6);
    assert.equal(await text(p.page, '[data-group="trip-th4"] .trip-facts'), '1 Unterlage');
    assert.doesNotMatch(await shownText(p.page), BAD_WORDS);
    assert.deepEqual(p.pageErrors, []);
  } finally {
    await p.close();
  }
});

test('screenshots, long names, the keyboard and names of icon buttons', async () => {
  const long = [
    activityItem('l1', { trip: trip('tl1', { title: LONG, destination: LONG, hasEmail: false, email: null }) }),
    activityItem('l2', { trip: null, status: 'failed', fileName: `${LONG}.pdf`, message: LONG }),
    ...ACTIVITY,
  ];
  for (const viewport of SIZES) {
    const p = await openPage(env, {
      viewport,
      table: mainTable({
        get_state: { reply: appState({ agency: { name: LONG }, paused: true, windowAuftragRestart: true }) },
        get_activity: { reply: long },
        get_skipped: { reply: [{ id: 's', reason: 'list' }] },
        get_booking: { reply: { files: [{ id: 'f', fileName: 'A.pdf', state: 'ready' }], sending: false, error: null } },
      }),
    });
    try {
      await settled(p.page);
      await shoot(p.page, 'overview');
      await p.page.click('[data-key="open-trip-tl1"]');
      await shoot(p.page, 'overview-long-opened');
      assert.deepEqual(await overflow(p.page), { out: [], sideways: [] });
      if (viewport.width === 460) {
        const stops = await tabStops(p.page, 60);
        const keys = stops.map((s) => s.key);
        for (const key of ['settings', 'resume', 'booking-open', 'portal', 'search', 'filter', 'open-trip-tl1', 'copy-trip-tl1', 'email-input-trip-tl1', 'email-save-trip-tl1', 'portal-trip-tl1', 'skipped', 'add']) {
          assert.ok(keys.includes(key), `${key} not reached by Tab: ${keys.join(', ')}`);
        }
        assert.deepEqual(stops.filter((s) => !s.ring).map((s) => s.key), []);
        const unnamed = await p.page.evaluate(() =>
          [...document.querySelectorAll('#app button')].filter((b) => b.innerText.trim() === '' && !b.getAttribute('aria-label')).map((b) => b.dataset.key),
        );
        assert.deepEqual(unnamed, []);
      }
    } finally {
      await p.close();
    }
  }
});

test('the tray hint after a setup that could not close its window, with and without a tray host', async (t) => {
  const inTray = 'Sie können das Fenster schließen. Pelora Tessaro läuft weiter und ist im Infobereich der Taskleiste zu finden.';
  const cases = [
    ['tray host not known', {}, inTray],
    ['a tray host', { trayHost: true }, inTray],
    ['a null answer counts as a host', { trayHost: null }, inTray],
    ['no tray host', { trayHost: false }, 'Sie können das Fenster schließen. Pelora Tessaro läuft weiter. Das Fenster öffnen Sie wieder über „Pelora Tessaro“ im Anwendungsmenü.'],
  ];
  for (const [name, over, hint] of cases) {
    await t.test(name, async () => {
      const p = await openPage(env, { table: mainTable({ get_state: { reply: appState({ onboarded: false, ...over }) } }), standIn: { noWindow: true } });
      try {
        await p.page.evaluate(() => localStorage.setItem('tessaro.setupStep', 'done'));
        await p.page.reload();
        await settled(p.page);
        await p.page.click('[data-key="setup-main"]');
        await p.page.waitForSelector('[data-notice="tray"]');
        assert.equal(await text(p.page, '[data-notice="tray"] .notice-text'), hint);
        assert.equal(await p.page.getAttribute('[data-notice="tray"]', 'role'), 'note');
        await p.page.click('[data-key="hint-close"]');
        await p.page.waitForSelector('[data-notice="tray"]', { state: 'detached' });
      } finally {
        await p.close();
      }
    });
  }
});
