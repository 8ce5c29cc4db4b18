// The Reisecode block and the dialog "Neue Reise übernommen": the copy
// through the page, the customer's address typed, saved, corrected and
// refused, and the dialog for one and for several new trips.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { browserForFile, openPage, emit, called, script, settled, text } from '../support/browser.js';
import { activityItem, mainTable } from '../support/fixtures.js';
import { shoot, SIZES, overflow, shownText, BAD_WORDS, waitAnnounced } from '../support/screens.js';

const env = browserForFile();

const trip = (id, over = {}) => ({ id, title: `Reise ${id}`, destination: 'Rom', startDate: '2026-10-14', accessCode: `${id.toUpperCase()}-123`, hasEmail: false, email: null, ...over });

async function opened(table) {
  const p = await openPage(env, { table: mainTable(table) });
  await settled(p.page);
  await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await p.page.click('[data-key="open-trip-t1"]');
  await p.page.waitForSelector('[data-group="trip-t1"] .trip-code');
  return p;
}

test('the copy button puts the code on the clipboard and says so', async () => {
  const p = await opened({ get_activity: { reply: [activityItem('a', { trip: trip('t1', { hasEmail: true, email: 'k@r.de' }) })] } });
  try {
    assert.equal(await p.page.getAttribute('[data-key="copy-trip-t1"]', 'aria-label'), 'Reisecode T1-123 kopieren');
    await p.page.click('[data-key="copy-trip-t1"]');
    await p.page.waitForSelector('[data-key="copy-trip-t1"] >> text=Kopiert');
    await waitAnnounced(p.page, 'Kopiert.');
    assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'T1-123');
    await p.page.waitForSelector('[data-key="copy-trip-t1"] >> text=Kopieren', { timeout: 4000 });
    // A trip with an address shows the line, not the form.
    assert.equal(await text(p.page, '.email-sent'), 'Die Bestätigung geht an k@r.de. Ändern');
  } finally {
    await p.close();
  }
});

test('the customer address: refused by the page, refused by the server, saved, corrected', async () => {
  const p = await opened({
    get_activity: { reply: [activityItem('a', { trip: trip('t1') })] },
    set_trip_email: [{ refuse: 'Der Kunde nutzt die Reise schon in der App.' }, { reply: trip('t1', { hasEmail: true, email: 'neu@kunde.de' }) }],
  });
  const { page } = p;
  try {
    const input = '[data-key="email-input-trip-t1"]';
    const save = '[data-key="email-save-trip-t1"]';
    const error = '#trip-email-trip-t1-error';
    const cases = [
      ['', 'Bitte tragen Sie die E-Mail-Adresse Ihres Kunden ein.', 0],
      ['abc', 'Bitte prüfen Sie die E-Mail-Adresse.', 0],
      ['neu@kunde.de', 'Der Kunde nutzt die Reise schon in der App.', 1],
    ];
    for (const [typed, sentence, calls] of cases) {
      await page.fill(input, typed);
      await page.click(save);
      await page.waitForFunction(([sel, s]) => document.querySelector(sel)?.textContent === s, [error, sentence]);
      assert.equal(await page.getAttribute(input, 'aria-invalid'), 'true');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'email-input-trip-t1');
      assert.equal((await called(page, 'set_trip_email')).length, calls);
    }
    await shoot(page, 'trip-code-refused');
    // Typing clears the message; what was typed survives a rebuild.
    await page.fill(input, 'neu@kunde.de');
    assert.equal(await text(page, error), '');
    await emit(page, 'activity', activityItem('b', { trip: trip('t9') }));
    await page.waitForSelector('[data-group="trip-t9"]');
    assert.equal(await page.inputValue(input), 'neu@kunde.de');
    await page.press(input, 'Enter');
    await page.waitForSelector('[data-key="email-trip-t1"]');
    assert.deepEqual((await called(page, 'set_trip_email')).map((c) => c.args)[1], { tripId: 't1', email: 'neu@kunde.de' });
    await waitAnnounced(page, 'Gespeichert. Die Bestätigung geht an neu@kunde.de.');
    await page.waitForFunction(() => document.activeElement.dataset.key === 'email-trip-t1');
    // Correcting: the same address in other letters sends nothing and goes back to the line.
    await page.click('[data-key="email-change-trip-t1"]');
    assert.equal(await page.inputValue(input), 'neu@kunde.de');
    assert.equal(await text(page, '.email-hint'), 'Die Bestätigung geht dann an die neue Adresse.');
    await page.fill(input, 'NEU@Kunde.de');
    await page.click(save);
    await page.waitForSelector('[data-key="email-trip-t1"]');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'email-change-trip-t1');
    assert.equal((await called(page, 'set_trip_email')).length, 2);
    await page.click('[data-key="email-change-trip-t1"]');
    await page.click('[data-key="email-cancel-trip-t1"]');
    await page.waitForSelector('[data-key="email-trip-t1"]');
  } finally {
    await p.close();
  }
});

test('the new-trip dialog for one and for several trips', async (t) => {
  await t.test('one trip with an address', async () => {
    const one = [activityItem('n1', { trip: trip('n1', { hasEmail: true, email: 'k@r.de' }) })];
    const p = await openPage(env, { table: mainTable({ pending_new_trips: { reply: one } }) });
    try {
      await settled(p.page);
      await p.page.waitForSelector('dialog[open].new-trip-dialog');
      assert.equal(await text(p.page, '.new-trip-name'), 'Reise n1');
      assert.equal(await text(p.page, '.new-trip-body .fact'), 'Rom · Abreise 14.10.2026');
      assert.equal(await p.page.evaluate(() => document.activeElement.dataset.key), 'new-trip-next');
      await waitAnnounced(p.page, 'Neue Reise übernommen: Reise n1. Reisecode N1-123.');
      await shoot(p.page, 'new-trip-one');
      await p.page.click('[data-key="new-trip-portal"]');
      await p.page.click('[data-key="new-trip-next"]');
      await p.page.waitForSelector('dialog', { state: 'detached' });
      assert.deepEqual((await called(p.page, 'new_trips_seen')).map((c) => c.args), [{ tripIds: ['n1'] }]);
      assert.deepEqual((await called(p.page, 'open_url')).map((c) => c.args), [{ target: 'trip', id: 'n1' }]);
      // Announced again: never shown again.
      await emit(p.page, 'new-trip', null);
      await p.page.waitForFunction(() => window.__standIn.called('pending_new_trips').length === 2);
      assert.equal(await p.page.locator('dialog').count(), 0);
    } finally {
      await p.close();
    }
  });
  await t.test('three trips at once, an address typed on the way, Escape', async () => {
    const three = ['n1', 'n2', 'n3'].map((id) => activityItem(id, { trip: trip(id) }));
    const p = await openPage(env, { table: mainTable({ pending_new_trips: { reply: three }, set_trip_email: { reply: trip('n1', { hasEmail: true, email: 'a@b.de' }) } }) });
    const { page } = p;
    try {
      await settled(page);
      await page.waitForSelector('dialog[open]');
      assert.equal(await text(page, '[data-key="new-trip-next"]'), 'Nächste Reise (2 weitere)');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'email-input-new');
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await shoot(page, 'new-trip-several');
        assert.deepEqual(await overflow(page), { out: [], sideways: [] });
      }
      // An invalid address keeps the dialog on this trip.
      await page.fill('[data-key="email-input-new"]', 'abc');
      await page.click('[data-key="new-trip-next"]');
      await page.waitForSelector('#trip-email-new-error >> text=Bitte prüfen Sie die E-Mail-Adresse.');
      assert.equal(await text(page, '.new-trip-name'), 'Reise n1');
      await page.fill('[data-key="email-input-new"]', 'a@b.de');
      await page.click('[data-key="new-trip-next"]');
      await page.waitForFunction(() => document.querySelector('.new-trip-name')?.textContent === 'Reise n2');
      assert.deepEqual((await called(page, 'set_trip_email')).map((c) => c.args), [{ tripId: 'n1', email: 'a@b.de' }]);
      assert.equal(await text(page, '[data-key="new-trip-next"]'), 'Nächste Reise (1 weitere)');
      assert.deepEqual((await called(page, 'new_trips_seen')).map((c) => c.args), [{ tripIds: ['n1'] }]);
      await page.keyboard.press('Escape');
      await page.waitForSelector('dialog', { state: 'detached' });
      assert.deepEqual((await called(page, 'new_trips_seen')).map((c) => c.args)[1], { tripIds: ['n2', 'n3'] });
      assert.equal(await page.locator('.bar:not(.is-sub)').count(), 1); // Escape closed the dialog, nothing else
    } finally {
      await p.close();
    }
  });
  await t.test('a trip arriving while the dialog is open waits; one reported again redraws', async () => {
    const p = await openPage(env, { table: mainTable({ pending_new_trips: { reply: [activityItem('n1', { trip: trip('n1') })] } }) });
    const { page } = p;
    try {
      await settled(page);
      await page.waitForSelector('dialog[open]');
      await script(page, 'pending_new_trips', { reply: [activityItem('n1', { trip: trip('n1', { hasEmail: true, email: 'srv@kunde.de' }) }), activityItem('n4', { trip: trip('n4', { title: null, destination: null }) })] });
      await emit(page, 'new-trip', null);
      await waitAnnounced(page, 'Noch eine neue Reise übernommen: Reise. Sie folgt nach dieser.');
      assert.equal(await text(page, '.new-trip-body .email-sent'), 'Die Bestätigung geht an srv@kunde.de. Ändern');
      assert.equal(await text(page, '[data-key="new-trip-next"]'), 'Nächste Reise (1 weitere)');
      assert.doesNotMatch(await shownText(page), BAD_WORDS);
    } finally {
      await p.close();
    }
  });
});

test('a new trip without a destination or a date: the dialog shows its name and block, no stray words', async (t) => {
  // The portal's answer to a booking program's PDF often knows neither.
  const cases = [
    ['neither given', { destination: null, startDate: null }, 'Reise n1'],
    ['both empty', { destination: '', startDate: '' }, 'Reise n1'],
    ['no title either', { title: null, destination: null, startDate: null }, 'Reise'],
  ];
  for (const [name, over, shownName] of cases) {
    await t.test(name, async () => {
      const p = await openPage(env, { table: mainTable({ pending_new_trips: { reply: [activityItem('n1', { trip: trip('n1', over) })] } }) });
      const { page } = p;
      try {
        await settled(page);
        await page.waitForSelector('dialog[open]');
        assert.equal(await text(page, '.new-trip-name'), shownName);
        assert.equal(await page.locator('dialog .fact').count(), 0);
        const body = await page.evaluate(() => [...document.querySelector('.new-trip-body').childNodes].map((n) => n.nodeType === Node.TEXT_NODE ? `text:${n.textContent}` : n.className));
        assert.deepEqual(body, ['new-trip-name', 'trip-code-block']);
        assert.doesNotMatch(await text(page, 'dialog'), BAD_WORDS);
      } finally {
        await p.close();
      }
    });
  }
});

test('a new trip without a Reisecode: no code box, no copy, and the announcement names no code', async (t) => {
  const cases = [
    ['no code at all', null],
    ['an empty code', ''],
    ['a code of blanks', '   '],
  ];
  for (const [name, accessCode] of cases) {
    await t.test(name, async () => {
      const items = [activityItem('n1', { trip: trip('n1') }), activityItem('n2', { trip: trip('n2', { accessCode }) })];
      const p = await openPage(env, { table: mainTable({ pending_new_trips: { reply: items } }) });
      const { page } = p;
      try {
        await settled(page);
        await page.waitForSelector('dialog[open]');
        await waitAnnounced(page, 'Noch eine neue Reise übernommen: Reise n2. Sie folgt nach dieser.');
        assert.equal(await page.locator('dialog .trip-code').count(), 1);
        await page.click('[data-key="new-trip-next"]');
        await page.waitForFunction(() => document.querySelector('.new-trip-name')?.textContent === 'Reise n2');
        await waitAnnounced(page, 'Neue Reise übernommen: Reise n2.');
        assert.equal(await page.locator('dialog .trip-code').count(), 0, 'no code box');
        assert.equal(await page.locator('dialog .copy-btn').count(), 0, 'nothing to copy');
        assert.equal(await page.locator('dialog [data-key="email-input-new"]').count(), 1, 'the address is still asked for');
        assert.doesNotMatch(await text(page, 'dialog'), BAD_WORDS);
      } finally {
        await p.close();
      }
    });
  }
});
