// "Neue Reise" against the stand-in bridge: files dropped (the shell's drag
// events), picked and taken from the recent documents; checking, ready and
// refused with their sentences; take anyway, remove, discard, and the
// confirm button through the transfer.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { browserForFile, openPage, emit, called, settled, text } from '../support/browser.js';
import { appState, mainTable } from '../support/fixtures.js';
import { shoot, SIZES, LONG, overflow, shownText, BAD_WORDS, tabStops, waitAnnounced } from '../support/screens.js';

const env = browserForFile();

const file = (id, state, over = {}) => ({ id, fileName: `${id}.pdf`, state, message: null, sha256: null, overridable: false, ...over });
const view = (files, over = {}) => ({ files, sending: false, error: null, ...over });
const rows = (page) =>
  page.locator('.file-row').evaluateAll((els) =>
    els.map((el) => [el.querySelector('.file-name').textContent, el.querySelector('.file-line').textContent, !!el.querySelector('.spinner'), [...el.querySelectorAll('button')].map((b) => b.dataset.key)]),
  );
const confirm = (page) =>
  page.locator('[data-key="confirm"]').evaluate((b) => [b.textContent, b.disabled, b.classList.contains('is-busy')]);

async function onBooking(table, over = {}) {
  const p = await openPage(env, { table: mainTable(table), ...over });
  await settled(p.page);
  await p.page.click('[data-key="add"]');
  await p.page.waitForSelector('.bar-title >> text=Neue Reise');
  return p;
}

test('an empty trip: the introduction, the large drop zone, no confirm button', async () => {
  const p = await onBooking({});
  try {
    assert.match(await text(p.page, '.page-intro'), /^Fügen Sie alle PDFs einer Buchung hinzu/);
    assert.equal(await text(p.page, '.drop-zone-title'), 'PDFs hierher ziehen');
    assert.equal(await p.page.locator('.drop-zone.is-compact').count(), 0);
    assert.equal(await p.page.locator('[data-key="confirm"]').count(), 0);
    assert.equal(await p.page.locator('.recent').count(), 0); // automatic import is on
    for (const size of SIZES) {
      await p.page.setViewportSize(size);
      await shoot(p.page, 'booking-empty');
    }
  } finally {
    await p.close();
  }
});

test('file states and the confirm button', async (t) => {
  const cases = [
    ['one ready, one checking', view([file('a', 'ready'), file('b', 'checking')]), [['a', 'Bereit', false], ['b', 'Wird geprüft …', true]], ['Reise bestätigen (1 Datei)', true, false]],
    ['only refused', view([file('a', 'refused', { message: 'Kein Reisedokument.', overridable: true }), file('b', 'refused', { message: 'Eine Lohnabrechnung.' })]), [['a', 'Wird nicht übertragen. Kein Reisedokument.', false], ['b', 'Wird nicht übertragen. Eine Lohnabrechnung.', false]], ['Reise bestätigen (0 Dateien)', true, false]],
    ['two ready', view([file('a', 'ready'), file('b', 'ready'), file('c', 'wat')]), [['a', 'Bereit', false], ['b', 'Bereit', false], ['c', 'Wird geprüft …', true]], ['Reise bestätigen (2 Dateien)', true, false]],
    ['sending, one sent', view([file('a', 'sent'), file('b', 'ready'), file('c', 'ready')], { sending: true }), [['a', 'Übertragen', false], ['b', 'Wird übertragen …', true], ['c', 'Wartet', false]], ['Wird übertragen … 1 von 3', true, true]],
    ['ready with a transfer error', view([file('a', 'ready')], { error: 'Das Portal ist nicht erreichbar.' }), [['a', 'Bereit', false]], ['Reise bestätigen (1 Datei)', false, false]],
  ];
  const p = await onBooking({});
  try {
    for (const [name, booking, expected, button] of cases) {
      await t.test(name, async () => {
        await emit(p.page, 'booking', booking);
        await p.page.waitForSelector('.file-row');
        const got = await rows(p.page);
        assert.deepEqual(got.map(([n, line, spin]) => [n, line, spin]), expected);
        assert.deepEqual(await confirm(p.page), button);
        const sending = booking.sending;
        assert.equal(await p.page.locator('[data-key="discard"]').count(), sending ? 0 : 1);
        assert.equal(await p.page.locator('[data-key^="remove-"]').count(), sending ? 0 : booking.files.length);
        assert.equal(await p.page.locator('.drop-zone.is-compact').count(), 1);
        if (booking.error) assert.equal(await text(p.page, '#booking-error'), booking.error);
        // Take anyway only for a refusal the office may set aside.
        const anyway = booking.files.filter((f) => f.state === 'refused' && f.overridable && !sending).map((f) => `anyway-${f.id}`);
        assert.deepEqual(await p.page.locator('[data-key^="anyway-"]').evaluateAll((els) => els.map((e) => e.dataset.key)), anyway);
        await shoot(p.page, `booking-${name.replace(/[^a-z]+/g, '-')}`);
      });
    }
  } finally {
    await p.close();
  }
});

test('dropped, picked and recent files; take anyway, remove, discard, confirm', async () => {
  const added = view([file('Reise', 'checking', { fileName: 'Reise.pdf' })]);
  const p = await onBooking(
    {
      get_state: { reply: appState({ autoImport: false }) },
      recent_documents: [{ reply: [{ path: '/tmp/Voucher##V12##.pdf', fileName: 'Voucher##V12##.pdf', at: new Date().toISOString() }] }, { reply: [] }],
      booking_add: { reply: added },
      booking_pick: { reply: view([...added.files, file('b', 'refused', { overridable: true, message: 'Kein Text.' })]) },
      booking_take_anyway: { reply: view([...added.files, file('b', 'checking')]) },
      booking_remove: { reply: view([file('b', 'ready')]) },
      booking_discard: { reply: view([]) },
      booking_confirm: { refuse: 'Bitte warten Sie, bis alle Dateien geprüft sind.' },
    },
    { viewport: SIZES[0] },
  );
  const { page } = p;
  try {
    await page.waitForSelector('.recent-row');
    assert.equal(await page.getAttribute('.recent-row', 'aria-label'), 'Voucher (Vorgang 12) hinzufügen');
    await shoot(page, 'booking-recent');
    await page.click('.recent-row');
    await page.waitForSelector('.file-row');
    assert.deepEqual((await called(page, 'booking_add')).map((c) => c.args), [{ paths: ['/tmp/Voucher##V12##.pdf'] }]);
    await page.waitForSelector('.section-note >> text=Alles, was Sie zuletzt geöffnet haben, ist schon in dieser Reise.');

    // The shell's drag events: a PDF and a picture dropped on the window.
    await emit(page, 'window-drag-over', { paths: ['/home/a/Reise.pdf'] });
    await page.waitForSelector('.drop-overlay');
    await emit(page, 'window-drag-drop', { paths: ['/home/a/Reise.PDF', '/home/a/Bild.png'] });
    await page.waitForSelector('#drop-message >> text=1 Datei ist kein PDF und wurde nicht hinzugefügt.');
    assert.deepEqual((await called(page, 'booking_add')).map((c) => c.args)[1], { paths: ['/home/a/Reise.PDF'] });

    await page.click('[data-key="pick"]');
    await page.waitForSelector('[data-key="anyway-b"]');
    assert.equal(await page.locator('#drop-message').count(), 0); // the next action clears the message
    await page.click('[data-key="anyway-b"]');
    await waitAnnounced(page, 'b wird mitgenommen.');
    await page.click('[data-key="confirm"]').catch(() => {}); // disabled while checking
    await page.click('[data-key="remove-Reise"]');
    await waitAnnounced(page, 'Reise entfernt.');
    assert.deepEqual((await called(page, 'booking_remove')).map((c) => c.args), [{ id: 'Reise' }]);
    await page.click('[data-key="confirm"]');
    await page.waitForSelector('#drop-message >> text=Bitte warten Sie, bis alle Dateien geprüft sind.');
    await waitAnnounced(page, 'Bitte warten Sie, bis alle Dateien geprüft sind.');

    // The transfer: "booking" events carry it through to the overview.
    await emit(page, 'booking', view([file('b', 'ready')], { sending: true }));
    await page.waitForSelector('[data-key="confirm"] >> text=Wird übertragen … 0 von 1');
    await emit(page, 'booking', view([file('b', 'sent')], { sending: true }));
    await page.waitForSelector('[data-key="confirm"] >> text=Wird übertragen … 1 von 1');
    await emit(page, 'booking', view([], { sending: false }));
    await page.waitForSelector('.bar:not(.is-sub)');
    await waitAnnounced(page, 'Die Unterlagen wurden übertragen.');

    await page.click('[data-key="add"]');
    await emit(page, 'booking', view([file('x', 'ready')]));
    await page.click('[data-key="discard"]');
    await waitAnnounced(page, 'Die Unterlagen wurden verworfen.');
    await page.waitForSelector('.page-intro');
  } finally {
    await p.close();
  }
});

test('long names, holes in payloads, the keyboard', async () => {
  const files = [
    file('l', 'refused', { fileName: `${LONG}.pdf`, message: LONG, overridable: true }),
    { id: 'h1' },
    { id: 'h2', fileName: null, state: null, message: null },
  ];
  for (const viewport of SIZES) {
    const p = await onBooking(
      {
        get_state: { reply: appState({ autoImport: false }) },
        get_booking: { reply: view(files, { error: null }) },
        recent_documents: { reply: [{ path: '/x', fileName: `${LONG}.pdf`, at: null }, { path: null }] },
      },
      { viewport },
    );
    try {
      await p.page.waitForSelector('.recent-row');
      await shoot(p.page, 'booking-long');
      assert.deepEqual(await overflow(p.page), { out: [], sideways: [] });
      assert.doesNotMatch(await shownText(p.page), BAD_WORDS);
      if (viewport.width === 460) {
        const stops = await tabStops(p.page);
        const keys = stops.map((s) => s.key);
        for (const key of ['back', 'discard', 'anyway-l', 'remove-l', 'remove-h1', 'recent-/x', 'pick']) assert.ok(keys.includes(key), `${key}: ${keys}`);
        assert.deepEqual(stops.filter((s) => !s.ring).map((s) => s.key), []);
        assert.equal(await p.page.getAttribute('[data-key="remove-l"]', 'aria-label'), `${LONG} entfernen`);
      }
    } finally {
      await p.close();
    }
  }
});
