// The dock page in a real browser against the stand-in bridge: the closed
// button in each phase, the open list with kept files, ticking, both foot
// buttons, the sending and failed phases, the result, the measured list
// height (dock_fit), payloads the page cannot use, and screenshots of each
// phase (build/page-screenshots/dock/).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { browserForFile, openPage, emit, called, script } from '../support/browser.js';

const SHOTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/page-screenshots/dock');
const FALLBACK = 'Das hat leider nicht geklappt. Bitte versuchen Sie es noch einmal.';

const env = browserForFile();
before(async () => {
  await fs.mkdir(SHOTS, { recursive: true });
});

// ---- Views as the core writes them ----------------------------------------

const doc = (description, over = {}) => ({
  description,
  kind: 'Rechnung',
  number: 'R-1',
  created: '01.03.2026',
  chosen: false,
  sent: false,
  kept: false,
  ...over,
});
const file = (id, name, state = 'ready', over = {}) => ({ id, name, state, message: null, overridable: false, ...over });
const trip = (over = {}) => ({
  id: 'trip-7',
  title: 'Toskana im Herbst',
  destination: 'Florenz',
  startDate: '2026-10-14',
  accessCode: 'TSK-482-QPL',
  hasEmail: true,
  email: 'kundin@example.org',
  ...over,
});
const result = (over = {}) => ({ status: 'created', trip: trip(), draftId: null, message: 'Neue Reise angelegt.', documents: 2, ...over });
const dockView = (over = {}) => ({
  auftrag: '4711',
  documents: [doc('Rechnung'), doc('Voucher Hotel', { kind: 'Voucher', number: '', created: '' })],
  kept: [],
  open: false,
  phase: 'idle',
  message: null,
  result: null,
  ...over,
});

// The core's height rule (the window's inner height for a view), so the
// tests can give the page the window the core would give it.
function windowHeight(v) {
  if (v.result) return 132 + (v.result.trip && v.result.trip.hasEmail === false ? 196 : 104);
  const k = v.kept.length;
  const d = v.documents.length;
  let middle = Math.min((k > 0 ? 68 : 0) + 56 * (k + d + (d === 0 ? 1 : 0)), 392);
  if (v.phase === 'failed' && v.message) middle += 92;
  return middle + 132;
}

const CLOSED = { width: 160, height: 30 };
const openSize = (v) => ({ width: 400, height: windowHeight(v) });

async function openDock(v, { viewport, table = {}, standIn } = {}) {
  const p = await openPage(env, {
    path: '/dock.html',
    viewport: viewport ?? (v && v.open ? openSize(v) : CLOSED),
    table: { dock_view: { reply: v }, ...table },
    standIn,
  });
  await p.page.waitForFunction(() => window.__standIn.called('dock_view').length === 1);
  await p.page.waitForSelector('#dock > *');
  return p;
}

// Sends a view as the core's "dock" event and waits for its render.
async function send(p, v) {
  await emit(p.page, 'dock', v);
}

const texts = (p, selector) => p.page.locator(selector).allInnerTexts();
const text = (p, selector) => p.page.locator(selector).first().innerText();
const args = async (p, command) => (await called(p.page, command)).map((c) => c.args);
// Errors that are not the favicon the plain test server does not have.
const realErrors = (p) => p.consoleErrors.filter((e) => !e.includes('404'));

async function shot(p, name) {
  await p.page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

// ---- The closed button --------------------------------------------------------

test('the closed button shows the phase, the kept count and whose button it is', async (t) => {
  const cases = [
    // [name, view, label, title, badge, busy]
    ['idle, nothing kept', dockView(), 'An Pelora', 'Dokumente dieses Vorgangs an Pelora übergeben', null, false],
    // the refused file does not go along, so it is not counted
    ['two kept, one refused', dockView({ kept: [file('a', 'Rechnung'), file('b', 'Scan', 'refused')] }), 'An Pelora', '1 Dokument für die Reise gemerkt', '1', false],
    ['failed, three kept', dockView({ phase: 'failed', message: 'x', kept: [file('a', 'A'), file('b', 'B', 'checking'), file('c', 'C', 'sent')] }), 'An Pelora', '3 Dokumente für die Reise gemerkt', '3', false],
    ['collecting', dockView({ phase: 'collecting', kept: [file('a', 'A')] }), 'Einen Moment …', null, null, true],
    ['sending', dockView({ phase: 'sending', kept: [file('a', 'A')] }), 'Wird übergeben …', null, null, true],
  ];
  for (const [name, v, label, title, badge, busy] of cases) {
    await t.test(name, async () => {
      const p = await openDock(v);
      try {
        const button = p.page.locator('#dock > button.dock-button');
        assert.equal(await button.count(), 1);
        assert.equal(await p.page.locator('.dock-button-label').innerText(), label);
        assert.equal(await button.getAttribute('title'), title);
        assert.equal(await button.getAttribute('class'), `dock-button is-${v.phase}`);
        assert.equal(await button.getAttribute('aria-busy'), busy ? 'true' : null);
        assert.equal(await p.page.locator('.dock-spinner').count(), busy ? 1 : 0);
        assert.equal(await p.page.locator('.dock-button .dock-mark').count(), busy ? 0 : 1);
        const badges = p.page.locator('.dock-badge');
        assert.equal(await badges.count(), badge ? 1 : 0);
        if (badge) {
          assert.equal(await badges.innerText(), badge);
          assert.equal(await badges.getAttribute('aria-label'), `${badge} gemerkt`);
        }
        assert.ok(await p.page.evaluate(() => document.body.classList.contains('is-closed')));

        await button.click();
        await p.page.keyboard.press('Escape');
        await p.page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
        assert.equal((await called(p.page, 'dock_open')).length, busy ? 0 : 1);
        assert.equal((await called(p.page, 'dock_close')).length, 0, 'Escape on the closed button does nothing');
        assert.deepEqual(p.pageErrors, []);
      } finally {
        await p.close();
      }
    });
  }
});

test('the closed button fills the booking program\'s button place', async () => {
  const p = await openDock(dockView({ kept: [file('a', 'A')] }));
  try {
    const look = await p.page.evaluate(() => {
      const b = document.querySelector('.dock-button').getBoundingClientRect();
      const body = getComputedStyle(document.body);
      const s = getComputedStyle(document.querySelector('.dock-button'));
      return { top: b.top, height: b.height, width: b.width, grey: body.backgroundColor, face: s.backgroundColor, bottom: s.borderBottomColor, radius: s.borderRadius, weight: s.fontWeight, size: s.fontSize, wrap: s.whiteSpace };
    });
    assert.deepEqual(look, { top: 2, height: 26, width: 160, grey: 'rgb(186, 190, 198)', face: 'rgb(236, 238, 242)', bottom: 'rgb(85, 88, 94)', radius: '4px', weight: '700', size: '13px', wrap: 'nowrap' });
    await shot(p, 'closed-idle');
  } finally {
    await p.close();
  }
});

// ---- The open list ------------------------------------------------------------

const keptView = () =>
  dockView({
    open: true,
    kept: [
      file('f1', 'Reisebestätigung'),
      file('f2', 'Scan Quittung', 'refused', { overridable: true, message: 'Kein Reisedokument erkannt.' }),
      file('f3', 'Lohnzettel', 'refused'),
      file('f4', 'Flugticket', 'checking'),
    ],
    documents: [
      doc('Rechnung', { chosen: true }),
      doc('Voucher Hotel', { kind: 'Voucher', number: '', created: '', sent: true }),
      doc('Reisebestätigung', { kind: '', number: '', created: '02.03.2026', kept: true }),
      doc('Anzahlung', { kind: '', number: '', created: '' }),
    ],
  });

test('the open list shows the kept files above the order\'s documents', async () => {
  const v = keptView();
  const p = await openDock(v);
  try {
    assert.equal(await p.page.evaluate(() => document.body.classList.contains('is-closed')), false);
    assert.equal(await text(p, '.dock-title'), 'An Pelora übergeben');
    // two kept that go along (f1, f4) and the one ticked document
    assert.equal(await text(p, '.dock-subtitle'), '3 Dokumente werden eine Reise');
    assert.deepEqual(await texts(p, '.dock-section'), ['Für diese Reise gemerkt', 'Auftrag 4711']);

    const kept = await p.page.$$eval('.kept-row', (rows) =>
      rows.map((r) => ({
        name: r.querySelector('.dock-row-name').textContent,
        sub: r.querySelector('.dock-row-sub')?.textContent ?? null,
        red: r.querySelector('.dock-row-sub')?.classList.contains('is-err') ?? false,
        refusedDot: r.querySelector('.dock-dot').classList.contains('is-refused'),
        buttons: [...r.querySelectorAll('button')].map((b) => `${b.textContent} | ${b.getAttribute('aria-label')}`),
      })),
    );
    assert.deepEqual(kept, [
      { name: 'Reisebestätigung', sub: null, red: false, refusedDot: false, buttons: ['Entfernen | Reisebestätigung entfernen'] },
      {
        name: 'Scan Quittung',
        sub: 'Nicht als Reiseunterlage erkannt',
        red: true,
        refusedDot: true,
        buttons: ['Trotzdem mitnehmen | Scan Quittung trotzdem mitnehmen', 'Entfernen | Scan Quittung entfernen'],
      },
      { name: 'Lohnzettel', sub: 'Wird nicht übergeben', red: true, refusedDot: true, buttons: ['Entfernen | Lohnzettel entfernen'] },
      { name: 'Flugticket', sub: 'Wird geprüft …', red: false, refusedDot: false, buttons: ['Entfernen | Flugticket entfernen'] },
    ]);

    const docs = await p.page.$$eval('.doc-row', (rows) =>
      rows.map((r) => {
        const box = r.querySelector('input');
        return {
          id: box.id,
          checked: box.checked,
          disabled: box.disabled,
          lines: [...r.querySelectorAll('.dock-row-text > span')].map((s) => s.textContent),
          tag: r.querySelector('.dock-tag')?.textContent ?? null,
          labels: r.tagName === 'LABEL' && r.htmlFor === box.id,
        };
      }),
    );
    assert.deepEqual(docs, [
      { id: 'doc-0', checked: true, disabled: false, lines: ['Rechnung R-1', 'erstellt am 01.03.2026'], tag: null, labels: true },
      { id: 'doc-1', checked: false, disabled: false, lines: ['Voucher', 'Voucher Hotel'], tag: 'übergeben', labels: true },
      { id: 'doc-2', checked: true, disabled: true, lines: ['Reisebestätigung', 'erstellt am 02.03.2026'], tag: 'gemerkt', labels: true },
      { id: 'doc-3', checked: false, disabled: false, lines: ['Anzahlung', 'Anzahlung'], tag: null, labels: true },
    ]);
    // the focus goes to the first enabled input of the card
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'doc-0');
    await shot(p, 'open-kept');

    await p.page.getByRole('button', { name: 'Scan Quittung trotzdem mitnehmen' }).click();
    await p.page.getByRole('button', { name: 'Lohnzettel entfernen' }).click();
    await p.page.waitForFunction(() => window.__standIn.called('booking_remove').length === 1);
    assert.deepEqual(await args(p, 'booking_take_anyway'), [{ id: 'f2' }]);
    assert.deepEqual(await args(p, 'booking_remove'), [{ id: 'f3' }]);

    await p.page.locator('.dock-close').click();
    assert.equal((await called(p.page, 'dock_close')).length, 1);
    assert.equal(await p.page.locator('.dock-close').getAttribute('aria-label'), 'Schließen');
    assert.deepEqual(p.pageErrors, []);
    assert.deepEqual(realErrors(p), []);
  } finally {
    await p.close();
  }
});

test('without kept files there are no headings; an order without documents says so', async () => {
  const p = await openDock(dockView({ open: true, documents: [] }));
  try {
    assert.equal(await p.page.locator('.dock-section').count(), 0);
    assert.deepEqual(await texts(p, '.dock-list .dock-row'), ['Dieser Vorgang hat noch keine Dokumente.']);
    assert.equal(await text(p, '.dock-subtitle'), 'Auftrag 4711');
    assert.ok(await p.page.locator('#dock-keep').isDisabled());
    assert.ok(await p.page.locator('#dock-send').isDisabled());
  } finally {
    await p.close();
  }
});

test('ticks: set from the view when the list opens, kept by hand while it stays open, set afresh when it opens again', async () => {
  const v = dockView({
    documents: [doc('Rechnung', { chosen: true }), doc('Voucher'), doc('Voucher', { number: 'R-2' }), doc('Storno')],
  });
  const p = await openDock(v, { viewport: openSize({ ...v, open: true }) });
  try {
    await send(p, { ...v, open: true });
    const checked = () => p.page.$$eval('.doc-row input', (boxes) => boxes.map((b) => b.checked));
    assert.deepEqual(await checked(), [true, false, false, false]);

    // two documents with the same description tick together
    await p.page.locator('label[for="doc-1"]').click();
    assert.deepEqual(await checked(), [true, true, true, false]);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'doc-1');
    await p.page.locator('#doc-0').click();
    assert.deepEqual(await checked(), [false, true, true, false]);
    assert.equal(await text(p, '.dock-subtitle'), '2 Dokumente werden eine Reise');

    // a re-render from the core keeps the ticks made by hand
    await send(p, { ...v, open: true, phase: 'idle' });
    assert.deepEqual(await checked(), [false, true, true, false]);

    await p.page.locator('#dock-keep').click();
    await p.page.waitForFunction(() => window.__standIn.called('dock_keep').length === 1);
    assert.deepEqual(await args(p, 'dock_keep'), [{ documents: ['Voucher', 'Voucher'] }]);

    // closed and opened again: the view's ticks once more
    await send(p, { ...v, open: false });
    await send(p, { ...v, open: true });
    assert.deepEqual(await checked(), [true, false, false, false]);
    assert.deepEqual(p.pageErrors, []);
  } finally {
    await p.close();
  }
});

test('the foot buttons: which is enabled, what each sends, and how they wait', async (t) => {
  await t.test('nothing ticked and only refused kept files: both disabled', async () => {
    const p = await openDock(dockView({ open: true, kept: [file('a', 'Scan', 'refused', { overridable: true })] }));
    try {
      assert.ok(await p.page.locator('#dock-keep').isDisabled());
      assert.ok(await p.page.locator('#dock-send').isDisabled());
      assert.equal(await text(p, '.dock-subtitle'), 'Auftrag 4711');
    } finally {
      await p.close();
    }
  });

  await t.test('nothing ticked and one ready kept file: only "Übergeben", and it sends an empty list', async () => {
    const p = await openDock(dockView({ open: true, kept: [file('a', 'Rechnung')] }));
    try {
      assert.ok(await p.page.locator('#dock-keep').isDisabled());
      assert.ok(await p.page.locator('#dock-send').isEnabled());
      assert.equal(await text(p, '.dock-subtitle'), '1 Dokument wird eine Reise');
      await p.page.locator('#dock-send').click();
      await p.page.waitForFunction(() => window.__standIn.called('dock_send').length === 1);
      assert.deepEqual(await args(p, 'dock_send'), [{ documents: [] }]);
    } finally {
      await p.close();
    }
  });

  await t.test('a kept document of the order is not part of what is ticked', async () => {
    const v = dockView({
      open: true,
      kept: [file('a', 'Rechnung')],
      documents: [doc('Rechnung', { kept: true, chosen: true }), doc('Voucher', { chosen: true })],
    });
    const p = await openDock(v);
    try {
      await p.page.locator('#dock-send').click();
      await p.page.waitForFunction(() => window.__standIn.called('dock_send').length === 1);
      assert.deepEqual(await args(p, 'dock_send'), [{ documents: ['Voucher'] }]);
    } finally {
      await p.close();
    }
  });

  await t.test('while a command is on its way every action waits; a refusal shows until the next keep', async () => {
    const v = keptView();
    const p = await openDock(v, {
      table: { dock_keep: [{ refuse: '  Bitte wählen Sie mindestens ein Dokument.\n', delayMs: 300 }, { pending: true }] },
    });
    try {
      await p.page.locator('#dock-keep').click();
      const waitingState = await p.page.$$eval('.dock-foot button, .kept-row button', (bs) => bs.map((b) => b.disabled));
      assert.ok(waitingState.every(Boolean), 'every action waits');
      await p.page.waitForSelector('.dock-alert');
      assert.equal(await text(p, '.dock-alert'), 'Bitte wählen Sie mindestens ein Dokument.');
      assert.equal(await p.page.locator('.dock-alert').getAttribute('role'), 'alert');
      assert.ok(await p.page.locator('#dock-keep').isEnabled());
      // the refusal stays through a render from the core
      await send(p, v);
      assert.equal(await p.page.locator('.dock-alert').count(), 1);
      // the next keep clears it at its start
      await p.page.locator('#dock-keep').click();
      assert.equal(await p.page.locator('.dock-alert').count(), 0);
    } finally {
      await p.close();
    }
  });

  await t.test('a broken bridge gives the neutral sentence and the page does not stay waiting', async () => {
    const p = await openDock(keptView(), { table: { dock_send: { reject: '__error__' }, booking_remove: { refuse: '   ' } } });
    try {
      await p.page.locator('#dock-send').click();
      await p.page.waitForSelector('.dock-alert');
      assert.equal(await text(p, '.dock-alert'), FALLBACK);
      await p.page.getByRole('button', { name: 'Flugticket entfernen' }).click();
      await p.page.waitForFunction(() => window.__standIn.called('booking_remove').length === 1);
      await p.page.waitForFunction(() => !document.querySelector('#dock-send').disabled);
      assert.equal(await text(p, '.dock-alert'), FALLBACK);
      assert.ok(await p.page.locator('#dock-keep').isEnabled());
    } finally {
      await p.close();
    }
  });
});

// ---- The phases of a hand-over ------------------------------------------------------

test('a send: the busy button, then the failure above the list, then the list again after a fix', async () => {
  const v = keptView();
  const p = await openDock(v);
  try {
    await p.page.locator('#dock-send').click();
    await p.page.waitForFunction(() => window.__standIn.called('dock_send').length === 1);
    assert.deepEqual(await args(p, 'dock_send'), [{ documents: ['Rechnung'] }]);

    // the core closes the list and reports the phase
    await p.page.setViewportSize(CLOSED);
    await send(p, { ...v, open: false, phase: 'sending' });
    assert.equal(await text(p, '.dock-button-label'), 'Wird übergeben …');
    await shot(p, 'closed-sending');
    await send(p, { ...v, open: false, phase: 'collecting' });
    assert.equal(await text(p, '.dock-button-label'), 'Einen Moment …');
    await shot(p, 'closed-collecting');

    const sentence = '„Scan Quittung“ wurde nicht als Reiseunterlage erkannt. Gehört es zur Reise, wählen Sie „Trotzdem mitnehmen“.';
    const failed = { ...v, open: true, phase: 'failed', message: sentence };
    await p.page.setViewportSize(openSize(failed));
    await send(p, failed);
    assert.equal(await text(p, '.dock-alert'), sentence);
    const alert = await p.page.locator('.dock-alert').evaluate((el) => ({ height: el.getBoundingClientRect().height, top: parseFloat(getComputedStyle(el).marginTop) }));
    assert.deepEqual(alert, { height: 80, top: 12 });
    await shot(p, 'open-failed');

    // a refusal of the page's own command outranks the core's failure
    await script(p.page, 'booking_remove', { refuse: 'Die Reise wird gerade übertragen. Bitte warten Sie, bis sie fertig ist.' });
    await p.page.getByRole('button', { name: 'Lohnzettel entfernen' }).click();
    await p.page.waitForFunction(() => document.querySelector('.dock-alert')?.textContent.startsWith('Die Reise'));

    // the booking changes and leaves no refused file: the core says idle
    await send(p, { ...failed, phase: 'idle', message: null, kept: [file('f1', 'Reisebestätigung')] });
    assert.equal(await text(p, '.dock-alert'), 'Die Reise wird gerade übertragen. Bitte warten Sie, bis sie fertig ist.');
    await send(p, { ...failed, open: false, phase: 'idle', message: null });
    await send(p, { ...failed, open: true, phase: 'idle', message: null });
    assert.equal(await p.page.locator('.dock-alert').count(), 0, 'opened again, the page forgets its refusal');
    assert.deepEqual(p.pageErrors, []);
  } finally {
    await p.close();
  }
});

// ---- The result -------------------------------------------------------------------------

test('the result card: what the documents became, with the trip and its portal page', async (t) => {
  const titles = [
    ['created', 'Reise angelegt'],
    ['updated', 'Reise aktualisiert'],
    ['attached', 'Zur Reise gelegt'],
    ['duplicate', 'Schon bei der Reise'],
    ['queued', 'Übergeben'],
    ['something new', 'Übergeben'],
  ];
  for (const [status, title] of titles) {
    await t.test(`status ${status}`, async () => {
      const v = dockView({ open: true, result: result({ status }) });
      const p = await openDock(v);
      try {
        assert.equal(await text(p, '.dock-title'), title);
        assert.equal(await p.page.locator('.dock-head .dock-mark.is-done').count(), 1);
      } finally {
        await p.close();
      }
    });
  }

  await t.test('the trip with its departure, destination and customer', async () => {
    const v = dockView({ open: true, result: result() });
    const p = await openDock(v);
    try {
      assert.equal(await text(p, '.dock-subtitle'), '2 Dokumente übergeben');
      assert.deepEqual(await texts(p, '.dock-result p'), ['Toskana im Herbst', 'ab 14.10.2026, Florenz', 'Kunde: kundin@example.org']);
      assert.equal(await p.page.locator('.dock-address').count(), 0);
      assert.equal(await p.page.locator('.dock-close').count(), 0);
      assert.deepEqual(await texts(p, '.dock-foot button'), ['Schließen', 'Im Portal öffnen']);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'dock-portal');
      await shot(p, 'result-trip');

      await p.page.locator('#dock-portal').click();
      await p.page.waitForFunction(() => window.__standIn.called('dock_close').length === 1);
      assert.deepEqual(await args(p, 'open_url'), [{ target: 'trip', id: 'trip-7' }]);
    } finally {
      await p.close();
    }
  });

  await t.test('the lines that the trip lacks are left out', async () => {
    const cases = [
      [{ title: '  ', startDate: null, destination: null, hasEmail: null, email: null }, ['Reise']],
      [{ startDate: '2026-10-14T08:00:00Z', destination: '', hasEmail: null, email: 'k@example.org' }, ['Toskana im Herbst', 'ab 14.10.2026', 'Kunde: k@example.org']],
      [{ startDate: 'Oktober', destination: 'Rom', hasEmail: true, email: '' }, ['Toskana im Herbst', 'Rom']],
    ];
    for (const [over, lines] of cases) {
      const p = await openDock(dockView({ open: true, result: result({ trip: trip(over), documents: 1 }) }));
      try {
        assert.deepEqual(await texts(p, '.dock-result p'), lines);
        assert.equal(await text(p, '.dock-subtitle'), '1 Dokument übergeben');
        assert.equal(await p.page.locator('.dock-address').count(), 0, 'no form unless the portal said there is no address');
      } finally {
        await p.close();
      }
    }
  });

  await t.test('without a trip: to be checked in the portal, as a draft', async () => {
    const v = dockView({ open: true, result: result({ status: 'draft', trip: null, draftId: 'd-42', message: 'Die Unterlagen liegen als Entwurf im Portal.' }) });
    const p = await openDock(v, { table: { open_url: [{ refuse: 'Der Browser ließ sich nicht öffnen.' }, { reply: null }] } });
    try {
      assert.equal(await text(p, '.dock-title'), 'Zur Prüfung im Portal');
      assert.equal(await p.page.locator('.dock-head .dock-mark.is-review').count(), 1);
      assert.deepEqual(await texts(p, '.dock-result p'), ['Die Unterlagen liegen als Entwurf im Portal.']);
      assert.deepEqual(await texts(p, '.dock-foot button'), ['Schließen', 'Im Portal prüfen']);
      await shot(p, 'result-draft');

      // refused: the list stays open and says why
      await p.page.locator('#dock-portal').click();
      await p.page.waitForSelector('.dock-result-problem');
      assert.equal(await text(p, '.dock-result-problem'), 'Der Browser ließ sich nicht öffnen.');
      assert.equal((await called(p.page, 'dock_close')).length, 0);
      // the second try works and closes the list
      await p.page.locator('#dock-portal').click();
      await p.page.waitForFunction(() => window.__standIn.called('dock_close').length === 1);
      assert.deepEqual(await args(p, 'open_url'), [{ target: 'draft', id: 'd-42' }, { target: 'draft', id: 'd-42' }]);

      await p.page.locator('#dock-done').click();
      assert.equal((await called(p.page, 'dock_close')).length, 2);
    } finally {
      await p.close();
    }
  });
});

test('the customer\'s address: checked on the page, saved through the core, refusals under the form', async () => {
  const v = dockView({ open: true, result: result({ trip: trip({ hasEmail: false, email: null }) }) });
  const p = await openDock(v, { table: { set_trip_email: [{ refuse: 'Die Adresse wurde nicht gespeichert.' }, { reply: trip({ email: 'neu@example.org' }) }] } });
  try {
    assert.deepEqual(await texts(p, '.dock-result p'), ['Toskana im Herbst', 'ab 14.10.2026, Florenz']);
    const input = p.page.locator('#dock-address');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'dock-address', 'the first input of the card has the focus');
    assert.equal(await input.getAttribute('type'), 'email');
    assert.equal(await input.getAttribute('autocomplete'), 'off');
    assert.equal(await input.getAttribute('spellcheck'), 'false');
    assert.ok((await input.getAttribute('placeholder')).includes('@'));
    assert.equal(await text(p, '.dock-address-label'), 'E-Mail des Kunden für die App');
    assert.equal(await text(p, '.dock-address-note'), 'Damit die Reise beim Kunden in der App erscheint.');
    await shot(p, 'result-address');

    // no dot in the domain part: refused on the page, no command
    await input.fill('kundin@beispiel');
    await input.press('Enter');
    assert.equal(await text(p, '.dock-address-note'), 'Diese E-Mail-Adresse sieht nicht richtig aus.');
    assert.equal(await p.page.locator('#dock-address').getAttribute('aria-invalid'), 'true');
    assert.equal(await p.page.locator('#dock-address').inputValue(), 'kundin@beispiel', 'what was typed survives the render');
    assert.equal((await called(p.page, 'set_trip_email')).length, 0);

    await p.page.locator('#dock-address').fill('  neu@example.org ');
    await p.page.locator('#dock-address-save').click();
    await p.page.waitForFunction(() => document.querySelector('.dock-address-note')?.textContent.startsWith('Die Adresse'));
    assert.equal(await p.page.locator('.dock-address-note').getAttribute('role'), 'alert');
    await p.page.locator('#dock-address-save').click();
    await p.page.waitForFunction(() => window.__standIn.called('set_trip_email').length === 2);
    assert.deepEqual(await args(p, 'set_trip_email'), [
      { tripId: 'trip-7', email: 'neu@example.org' },
      { tripId: 'trip-7', email: 'neu@example.org' },
    ]);
    await p.page.waitForFunction(() => !document.querySelector('#dock-address-save').disabled);
    assert.equal(await text(p, '.dock-address-note'), 'Damit die Reise beim Kunden in der App erscheint.');

    // the core puts the address on the trip: the form goes, the customer shows
    await send(p, { ...v, result: result({ trip: trip({ email: 'neu@example.org' }) }) });
    assert.equal(await p.page.locator('.dock-address').count(), 0);
    assert.deepEqual(await texts(p, '.dock-result p'), ['Toskana im Herbst', 'ab 14.10.2026, Florenz', 'Kunde: neu@example.org']);
    assert.deepEqual(p.pageErrors, []);
  } finally {
    await p.close();
  }
});

test('a refused address shows its whole sentence under the form, and the foot stays in the window', async (t) => {
  const v = dockView({ open: true, result: result({ trip: trip({ hasEmail: false, email: null }) }) });
  const cases = [
    ['one line', 'Die Adresse wurde nicht gespeichert.'],
    ['two lines', 'Die Adresse wurde nicht gespeichert, weil der Kunde die Reise in der App schon benutzt. Bitte wenden Sie sich an das Portal.'],
  ];
  for (const [name, sentence] of cases) {
    await t.test(name, async () => {
      const p = await openDock(v, { table: { set_trip_email: { refuse: sentence } } });
      try {
        await p.page.locator('#dock-address').fill('neu@example.org');
        await p.page.locator('#dock-address-save').click();
        await p.page.waitForSelector('.dock-address-note.is-err');
        assert.equal(await text(p, '.dock-address-note'), sentence);
        const seen = await p.page.evaluate(() => {
          const note = document.querySelector('.dock-address-note');
          const box = note.getBoundingClientRect();
          const foot = document.querySelector('.dock-foot').getBoundingClientRect();
          return {
            whole: note.scrollWidth <= note.clientWidth && note.scrollHeight <= Math.ceil(box.height),
            aboveFoot: box.bottom <= foot.top + 0.5,
            footInWindow: Math.abs(foot.bottom - window.innerHeight) <= 0.5 && foot.height === 68,
          };
        });
        assert.deepEqual(seen, { whole: true, aboveFoot: true, footInWindow: true });
        await shot(p, `result-address-refused-${name.replace(/[^a-z]+/g, '-')}`);
      } finally {
        await p.close();
      }
    });
  }
});

test('Escape closes the open list', async () => {
  const p = await openDock(keptView());
  try {
    await p.page.keyboard.press('Escape');
    assert.equal((await called(p.page, 'dock_close')).length, 1);
  } finally {
    await p.close();
  }
});

// ---- The window's height --------------------------------------------------------------

test('with short names every part has the height by which the core sizes the window', async (t) => {
  const cases = [
    ['one document', dockView({ open: true, documents: [doc('Rechnung')] })],
    ['no documents', dockView({ open: true, documents: [] })],
    ['three documents, two kept', dockView({ open: true, documents: [doc('A'), doc('B'), doc('C')], kept: [file('a', 'X'), file('b', 'Scan', 'refused', { overridable: true })] })],
    ['the same with a failure', dockView({ open: true, phase: 'failed', message: 'Die Übergabe hat nicht geklappt. Bitte versuchen Sie es noch einmal.', documents: [doc('A'), doc('B'), doc('C')], kept: [file('a', 'X'), file('b', 'Y', 'checking')] })],
    ['a result', dockView({ open: true, result: result() })],
    ['a result with the address form', dockView({ open: true, result: result({ trip: trip({ hasEmail: false, email: null }) }) })],
  ];
  for (const [name, v] of cases) {
    await t.test(name, async () => {
      const p = await openDock(v);
      try {
        const parts = await p.page.evaluate(() => {
          const card = document.querySelector('.dock-card');
          const sum = [...card.children].reduce((s, el) => s + el.getBoundingClientRect().height + parseFloat(getComputedStyle(el).marginTop), 0);
          const body = document.querySelector('.dock-list-body');
          const list = document.querySelector('.dock-list');
          return {
            sum,
            inner: window.innerHeight,
            list: list && Math.abs(body.getBoundingClientRect().height - list.getBoundingClientRect().height) <= 1,
            head: document.querySelector('.dock-head').getBoundingClientRect().height,
            foot: document.querySelector('.dock-foot').getBoundingClientRect().height,
            rows: [...document.querySelectorAll('.dock-list .dock-row')].map((r) => r.getBoundingClientRect().height),
          };
        });
        assert.equal(parts.sum, parts.inner, 'the card fills the window exactly');
        assert.equal(parts.head, 64);
        assert.equal(parts.foot, 68);
        assert.ok(parts.rows.every((h) => h === 56), `rows ${parts.rows}`);
        if (!v.result) assert.ok(parts.list, 'the list fits the estimate');
        await p.page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
        assert.deepEqual(await called(p.page, 'dock_fit'), [], 'nothing to report');
      } finally {
        await p.close();
      }
    });
  }
});

test('a refused keep or send asks for the alert box\'s room on top of the list', async (t) => {
  const REFUSED = 'Die Dokumente konnten nicht gemerkt werden. Bitte versuchen Sie es noch einmal.';
  const short = dockView({ open: true, documents: [doc('Rechnung', { chosen: true })] });
  const cases = [
    // name, view, refused command, what the page reports, the list's height once the core grew the window
    ['a keep of a short list', short, 'dock_keep', 56 + 92, 56],
    ['a send of a short list', short, 'dock_send', 56 + 92, 56],
    // the window is as high as it gets already: the list gives the room and scrolls
    ['a list at its greatest height', keptView(), 'dock_keep', null, 392 - 92],
  ];
  for (const [name, v, command, reported, listAfter] of cases) {
    await t.test(name, async () => {
      const p = await openDock(v, { table: { [command]: { refuse: REFUSED } } });
      try {
        await p.page.locator(command === 'dock_keep' ? '#dock-keep' : '#dock-send').click();
        await p.page.waitForSelector('.dock-alert');
        if (reported !== null) {
          await p.page.waitForFunction(() => window.__standIn.called('dock_fit').length === 1);
          assert.deepEqual(await args(p, 'dock_fit'), [{ height: reported }]);
          // The core's rule with that height: no room of its own, the phase did not fail.
          await p.page.setViewportSize({ width: 400, height: Math.min(reported, 392) + 132 });
        }
        await p.page.waitForFunction((h) => Math.abs(document.querySelector('.dock-list').getBoundingClientRect().height - h) <= 1, listAfter);
        const alert = await p.page.locator('.dock-alert').evaluate((el) => el.getBoundingClientRect().height);
        assert.equal(alert, 80);
        await p.page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
        assert.equal((await called(p.page, 'dock_fit')).length, reported === null ? 0 : 1, 'the window fits: nothing more to report');
        await shot(p, `open-refused-${name.replace(/[^a-z]+/g, '-')}`);
      } finally {
        await p.close();
      }
    });
  }

  await t.test('a failed hand-over: the core keeps the room, the list asks for none', async () => {
    const failed = { ...short, phase: 'failed', message: 'Die Übergabe hat nicht geklappt. Bitte versuchen Sie es noch einmal.' };
    const p = await openDock(failed, { table: { dock_keep: { refuse: REFUSED } } });
    try {
      await p.page.locator('#dock-keep').click();
      await p.page.waitForFunction((s) => document.querySelector('.dock-alert')?.textContent === s, REFUSED);
      await p.page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
      assert.deepEqual(await called(p.page, 'dock_fit'), []);
    } finally {
      await p.close();
    }
  });
});

const long = 'Donaudampfschifffahrtsgesellschaftskapitänsmützenreiseunterlage';

test('dock_fit reports the measured height of a list with long names', async () => {
  const v = dockView({
    open: true,
    documents: [doc(`${long} Hin- und Rückflug`, { kind: `Flugschein ${long}`, number: 'LH-4711-0815' }), doc('Rechnung')],
  });
  const p = await openDock(v);
  try {
    await p.page.waitForFunction(() => window.__standIn.called('dock_fit').length === 1);
    const measured = await p.page.evaluate(() => document.querySelector('.dock-list-body').getBoundingClientRect().height);
    assert.ok(measured > 112 + 1, `taller than the estimate: ${measured}`);
    assert.deepEqual(await args(p, 'dock_fit'), [{ height: measured }]);
    assert.ok(await p.page.locator('.dock-list.is-scrolling').count(), 'it scrolls until the window grows');
    await shot(p, 'open-long-names');

    // the core grows the window: the list fits, nothing more is reported
    await p.page.setViewportSize({ width: 400, height: Math.ceil(measured) + 132 });
    await p.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal((await called(p.page, 'dock_fit')).length, 1);
    assert.equal(await p.page.locator('.dock-list.is-scrolling').count(), 0);
  } finally {
    await p.close();
  }
});

test('dock_fit: a shorter list is reported too, a long one is capped, a narrow window reports nothing', async (t) => {
  await t.test('a list shorter than the estimate', async () => {
    const v = dockView({ open: true, documents: [doc('Rechnung')] });
    const p = await openDock(v, { viewport: { width: 400, height: 300 } });
    try {
      await p.page.waitForFunction(() => window.__standIn.called('dock_fit').length === 1);
      assert.deepEqual(await args(p, 'dock_fit'), [{ height: 56 }]);
      assert.equal(await p.page.locator('.dock-list.is-scrolling').count(), 0);
    } finally {
      await p.close();
    }
  });

  await t.test('a 400 px window whose list measures 500 px sends 392 and scrolls', async () => {
    const docs = Array.from({ length: 9 }, (_, i) => doc(`Dokument ${i}`));
    const v = dockView({ open: true, documents: docs, kept: [] });
    const p = await openDock(v, { viewport: { width: 400, height: 392 + 132 } });
    try {
      // nine rows of 56 make 504: more than the list may grow
      await p.page.waitForFunction(() => document.querySelector('.dock-list.is-scrolling'));
      const fits = await args(p, 'dock_fit');
      assert.deepEqual(fits, [], 'the list already has its greatest height');
      await p.page.setViewportSize({ width: 400, height: 400 });
      await p.page.waitForFunction(() => window.__standIn.called('dock_fit').length === 1);
      assert.deepEqual(await args(p, 'dock_fit'), [{ height: 392 }]);
      await p.page.locator('.dock-list').evaluate((el) => {
        el.scrollTop = 120;
      });
      // a tick rebuilds the list, its scroll position stays
      await p.page.locator('#doc-5').click({ force: true });
      assert.equal(await p.page.locator('.dock-list').evaluate((el) => el.scrollTop), 120);
    } finally {
      await p.close();
    }
  });

  await t.test('a window 399 px wide', async () => {
    const v = dockView({ open: true, documents: [doc('Flug', { kind: `${long} ${long}` })] });
    const p = await openDock(v, { viewport: { width: 399, height: 188 } });
    try {
      await p.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
      assert.deepEqual(await called(p.page, 'dock_fit'), []);
      // when the window takes the list's width, the page measures
      await p.page.setViewportSize({ width: 400, height: 188 });
      await p.page.waitForFunction(() => window.__standIn.called('dock_fit').length === 1);
    } finally {
      await p.close();
    }
  });

  await t.test('a refused dock_fit is ignored', async () => {
    const v = dockView({ open: true, documents: [doc('Flug', { kind: `${long} ${long}` })] });
    const p = await openDock(v, { table: { dock_fit: { refuse: 'nein' } } });
    try {
      await p.page.waitForFunction(() => window.__standIn.called('dock_fit').length === 1);
      await p.page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
      assert.equal(await p.page.locator('.dock-alert').count(), 0);
      assert.deepEqual(p.pageErrors, []);
    } finally {
      await p.close();
    }
  });
});

// ---- Payloads the page cannot use ---------------------------------------------------

test('bad payloads never leave the page blank or stuck', async (t) => {
  const cases = [
    ['an event of null', null],
    ['an event that is text', 'open'],
    ['an event that is a list', [1, 2]],
    ['an empty record', {}],
    ['lists of the wrong kind', { auftrag: 4711, documents: null, kept: 'x', open: true, phase: 'sending?' }],
    ['holes in the lists', { auftrag: null, documents: [null, 7, { description: null }, {}], kept: [null, { id: 3 }, {}], open: true, phase: null }],
    ['a failed phase without a message', { ...dockView(), open: true, phase: 'failed', message: 12 }],
    ['a result that is text', { ...dockView(), open: true, result: 'created' }],
    ['a result with an empty trip', { ...dockView(), open: true, result: { trip: {}, documents: -3 } }],
    ['a result with a trip of the wrong kinds', { ...dockView(), open: true, result: { status: 9, trip: { id: null, title: 5, startDate: 20261014, hasEmail: 'no', email: 3 }, documents: 1.5, message: null } }],
    ['a draft without anything', { open: true, result: { trip: null } }],
  ];
  for (const [name, payload] of cases) {
    await t.test(name, async () => {
      const p = await openDock(dockView({ kept: [file('a', 'A')] }), { viewport: { width: 400, height: 300 } });
      try {
        await send(p, payload);
        const shown = await p.page.evaluate(() => ({ children: document.getElementById('dock').children.length, text: document.getElementById('dock').innerText.trim() }));
        assert.equal(shown.children, 1);
        assert.notEqual(shown.text, '');
        assert.deepEqual(p.pageErrors, []);
        // not stuck: a good view afterwards renders and its buttons work
        await send(p, dockView({ open: true }));
        await p.page.locator('label[for="doc-1"]').click();
        assert.ok(await p.page.locator('#dock-send').isEnabled());
        await p.page.locator('#dock-send').click();
        await p.page.waitForFunction(() => window.__standIn.called('dock_send').length === 1);
      } finally {
        await p.close();
      }
    });
  }

  await t.test('dock_view refused, broken or empty: the button still shows and opens the list', async () => {
    for (const plan of [{ refuse: 'Nicht bereit.' }, { reject: '__error__' }, { reply: null }, { pending: true }]) {
      const p = await openPage(env, { path: '/dock.html', viewport: CLOSED, table: { dock_view: plan } });
      try {
        await p.page.waitForSelector('#dock > .dock-button');
        assert.equal(await text(p, '.dock-button-label'), 'An Pelora');
        await p.page.locator('.dock-button').click();
        assert.equal((await called(p.page, 'dock_open')).length, 1);
        assert.deepEqual(p.pageErrors, []);
      } finally {
        await p.close();
      }
    }
  });

  await t.test('a hostile name arrives as text', async () => {
    const hostile = '<img src=x onerror="window.pwned=1"></script>\u2028„Rechnung“';
    const p = await openDock(dockView({ open: true, kept: [file('h', hostile)], documents: [doc(hostile, { kind: '', number: '' })] }));
    try {
      assert.deepEqual(await texts(p, '.dock-row-name'), [hostile, hostile]);
      assert.equal(await p.page.locator('#dock img').count(), 0);
      assert.equal(await p.page.evaluate(() => window.pwned), undefined);
    } finally {
      await p.close();
    }
  });
});

test('the content policy holds and the page loads no inline script', async () => {
  const p = await openDock(dockView());
  try {
    const res = await p.page.request.get(env.server.url + '/dock.html');
    assert.match(res.headers()['content-security-policy'], /script-src 'self'/);
    assert.deepEqual(realErrors(p), []);
  } finally {
    await p.close();
  }
});
