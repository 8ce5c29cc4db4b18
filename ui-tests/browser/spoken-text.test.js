// No words the screens draw sit in a span that WebKitGTK would leave out of
// the accessibility tree (`lostSpans`): checked in the states the screen
// suites draw, each screen with its long and its refused lines. The rule
// itself is pinned by the cases measured in the real window's tree.
import { test } from 'node:test';
import fs from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

import { browserForFile, openPage, emit, settled } from '../support/browser.js';
import { appState, activityItem, mainTable } from '../support/fixtures.js';
import { lostSpans } from '../support/screens.js';

const env = browserForFile();

const FOLDERS = [
  { path: '/home/a/.jackplus/tmp', label: 'myJACK-Zwischenablage', kind: 'program', id: null, on: true },
  { path: '/home/a/Downloads', label: 'Downloads', kind: 'optional', id: 'downloads', on: false },
  { path: '/srv/reisen/eingang', label: 'eingang', kind: 'own', id: null, on: true },
];
const file = (id, state, over = {}) => ({ id, fileName: `${id}.pdf`, state, message: null, sha256: null, overridable: false, ...over });
const BOOKING = { files: [file('a', 'ready'), file('b', 'checking'), file('c', 'refused', { message: 'Kein Reisedokument.', overridable: true })], sending: false, error: 'Das Portal ist nicht erreichbar.' };
const setupState = (over = {}) => appState({ onboarded: false, autostart: false, ...over });
const titleIs = (page, t) => page.waitForFunction((x) => document.querySelector('.setup-body .title')?.textContent === x, t);

async function atStep(page, step, title) {
  await page.evaluate((s) => localStorage.setItem('tessaro.setupStep', s), step);
  await page.reload();
  await settled(page);
  await titleIs(page, title);
}

const STATES = [
  ['the overview with trips, a skipped file and notices', mainTable({ get_skipped: { reply: [activityItem('s1', { status: 'ignored', trip: null })] } }), async (page) => {
    await page.locator('[data-group]').first().click();
  }],
  ['the overview offline', mainTable({ get_state: { reply: appState({ online: false, pendingUploads: 3 }) } }), async () => {}],
  ['the settings with folders and a refused folder switch', mainTable({ get_state: { reply: appState({ watchedFolders: FOLDERS, windowAuftrag: true, windowAuftragRestart: true }) }, set_folder: { refuse: 'Der Ordner ist nicht lesbar.' } }), async (page) => {
    await page.click('[data-key="settings"]');
    await page.waitForSelector('.bar-title >> text=Einstellungen');
    await page.click('[data-key="folder-downloads"]');
    await page.waitForSelector('.folder-error');
  }],
  ['"Neue Reise" with files, a refusal and the recent documents', mainTable({
    get_state: { reply: appState({ autoImport: false }) },
    get_booking: { reply: BOOKING },
    recent_documents: { reply: [{ path: '/tmp/r.pdf', fileName: 'Rechnung.pdf', at: new Date().toISOString() }] },
    booking_discard: { refuse: 'Die Reise wird gerade übertragen.' },
  }), async (page) => {
    await page.click('[data-key="add"]');
    await page.waitForSelector('.bar-title >> text=Neue Reise');
    await page.click('[data-key="discard"]');
    await page.waitForSelector('#drop-message');
  }],
  ['the setup\'s welcome', mainTable({ get_state: { reply: appState({ paired: false, onboarded: false, agency: null, device: null }) } }), async () => {}],
  ['the setup\'s refused code', mainTable({ get_state: { reply: appState({ paired: false, onboarded: false, agency: null, device: null }) }, pair: { refuse: 'Dieser Code ist ungültig.' } }), async (page) => {
    await page.click('[data-key="setup-main"]');
    await titleIs(page, 'Mit Ihrem Reisebüro verbinden');
    await page.keyboard.type('ZZZZ1111');
    await page.waitForSelector('.step-error');
  }],
  ['the setup\'s autostart switched on', mainTable({ get_state: { reply: setupState() }, set_setting: { reply: setupState({ autostart: true }) } }), async (page) => {
    await atStep(page, 'autostart', 'Mit dem Computer starten');
    await page.click('[data-key="setup-main"]');
    await page.waitForSelector('.step-status >> text=Eingeschaltet');
  }],
  ['the setup\'s program step', mainTable({ get_state: { reply: setupState({ autostart: true }) } }), (page) => atStep(page, 'program', 'Buchungsprogramm gefunden')],
  ['the dialog of a new trip without destination or date', mainTable({
    pending_new_trips: { reply: [activityItem('n1', { trip: { id: 'n1', title: 'Reise zu Bestaetigung.pdf', destination: null, startDate: null, accessCode: 'MNPKM4', hasEmail: false, email: null } })] },
  }), (page) => page.waitForSelector('dialog[open] .trip-code')],
  ['an opened trip with the customer\'s address', mainTable(), async (page) => {
    await page.locator('[data-group]').first().click();
    await page.waitForSelector('.email-sent');
  }],
  ['the setup\'s test sent', mainTable({ get_state: { reply: setupState({ autostart: true }) }, send_test_booking: { reply: activityItem('t1') } }), async (page) => {
    await atStep(page, 'test', 'Einmal ausprobieren');
    await page.click('[data-key="setup-main"]');
    await page.waitForSelector('.result-card');
  }],
];

test('no drawn words sit in a span the screen reader would not get', async (t) => {
  for (const [name, table, reach] of STATES) {
    await t.test(name, async () => {
      const p = await openPage(env, { table });
      try {
        await settled(p.page);
        await reach(p.page);
        assert.deepEqual(await lostSpans(p.page), []);
      } finally {
        await p.close();
      }
    });
  }
});

// The markup read through AT-SPI in WebKitGTK's own window: the cases whose
// words WebKit left out of the tree (the window test checks it still does).
const MEASURED = fileURLToPath(new URL('../../tests/window/spoken/spans.html', import.meta.url));

test('the rule finds the spans WebKitGTK was seen to leave out, and only those', async () => {
  const context = await env.browser.newContext();
  try {
    const page = await context.newPage();
    await page.setContent(await fs.readFile(MEASURED, 'utf8'));
    const cases = await page.$$eval('.case', (els) => els.map((el) => ({ name: el.dataset.name, word: el.dataset.word, lost: el.dataset.lost === 'true' })));
    assert.ok(cases.some((c) => c.lost) && cases.some((c) => !c.lost));
    const found = new Set((await lostSpans(page)).map((line) => line.slice(line.lastIndexOf(': ') + 2)));
    assert.deepEqual(
      cases.filter((c) => found.has(c.word) !== c.lost).map((c) => c.name),
      [],
    );
  } finally {
    await context.close();
  }
});
