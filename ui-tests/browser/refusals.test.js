// A refusal shows where the user is looking and is said once: the settings'
// refusals at the top of a long page, the folder switch's below its folder,
// "Neue Reise"'s below its files, and the setup's under a long lead in the
// small window. The later rebuilds of the page say nothing again.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { browserForFile, openPage, emit, settled } from '../support/browser.js';
import { appState, activityItem, mainTable } from '../support/fixtures.js';
import { listenSaid, said, inView } from '../support/screens.js';

const env = browserForFile();

const SMALL = { width: 400, height: 560 };
const LARGE = { width: 460, height: 680 };

const FOLDERS = [
  { path: '/home/a/.jackplus/tmp', label: 'myJACK-Zwischenablage', kind: 'program', id: null, on: true },
  { path: '/home/a/Downloads', label: 'Downloads', kind: 'optional', id: 'downloads', on: false },
  { path: '/home/a/Schreibtisch', label: 'Schreibtisch', kind: 'optional', id: 'desktop', on: true },
  ...['eingang', 'ausgang', 'archiv', 'scans', 'belege', 'kunden'].map((name) => ({ path: `/srv/reisen/${name}`, label: name, kind: 'own', id: null, on: true })),
];
const file = (id) => ({ id, fileName: `${id}.pdf`, state: 'ready', message: null, sha256: null, overridable: false });
const FOUR = { files: ['a', 'b', 'c', 'd'].map(file), sending: false, error: null };
const THREE_LINES =
  'Die Testbuchung konnte nicht gesendet werden, weil das Portal gerade gewartet wird. Bitte versuchen Sie es in einigen Minuten noch einmal oder überspringen Sie diesen Schritt.';
const FOLDER_REFUSED = 'Der Ordner ließ sich nicht hinzufügen, weil er schon überwacht wird.';
const SWITCH_REFUSED = 'Der Ordner „Schreibtisch“ ist nicht lesbar.';
const DISCARD_REFUSED = 'Die Reise wird gerade übertragen. Bitte warten Sie, bis sie fertig ist.';
const SETTING_REFUSED = 'Die Einstellung ließ sich nicht speichern.';

async function toSettings(page) {
  await page.click('[data-key="settings"]');
  await page.waitForSelector('.bar-title >> text=Einstellungen');
}

async function toBooking(page) {
  await page.click('[data-key="add"]');
  await page.waitForSelector('.bar-title >> text=Neue Reise');
}

// Each case opens its screen, scrolls it so the refusal's place is out of
// view, makes the refusal and names the line it shows in; `rebuild` then
// makes the page draw itself again.
const CASES = [
  {
    name: 'settings: adding a folder refused, the sentence at the top of the page',
    viewport: SMALL,
    table: mainTable({ get_state: { reply: appState({ watchedFolders: FOLDERS }) }, add_watch_folder: { refuse: FOLDER_REFUSED } }),
    async act(page) {
      await toSettings(page);
      await page.locator('[data-key="add-folder"]').scrollIntoViewIfNeeded();
      await page.click('[data-key="add-folder"]');
    },
    line: '#settings-error',
    text: FOLDER_REFUSED,
    rebuild: (page) => emit(page, 'state-changed', appState({ watchedFolders: FOLDERS })),
  },
  {
    name: 'settings: a switch at the foot of the page refused',
    viewport: SMALL,
    table: mainTable({ get_state: { reply: appState({ watchedFolders: FOLDERS, windowAuftrag: false }) }, set_setting: { refuse: SETTING_REFUSED } }),
    async act(page) {
      await toSettings(page);
      await page.locator('[data-key="setting-windowAuftrag"]').scrollIntoViewIfNeeded();
      await page.click('[data-key="setting-windowAuftrag"]');
    },
    line: '#settings-error',
    text: SETTING_REFUSED,
    rebuild: (page) => emit(page, 'state-changed', appState({ watchedFolders: FOLDERS, windowAuftrag: false })),
  },
  {
    name: 'settings: a folder switch refused, the sentence below its folder',
    viewport: SMALL,
    table: mainTable({ get_state: { reply: appState({ watchedFolders: FOLDERS }) }, set_folder: { refuse: SWITCH_REFUSED } }),
    async act(page) {
      await toSettings(page);
      // The switch at the bottom edge of the window, its sentence beneath.
      await page.locator('#panel').evaluate((panel) => {
        const row = panel.querySelector('[data-key="folder-desktop"]').closest('.folder-row');
        panel.scrollTop += row.getBoundingClientRect().bottom - panel.getBoundingClientRect().bottom + 2;
      });
      await page.click('[data-key="folder-desktop"]');
    },
    line: '#folder-desktop-error',
    text: SWITCH_REFUSED,
    rebuild: (page) => emit(page, 'state-changed', appState({ watchedFolders: FOLDERS })),
  },
  {
    name: '"Neue Reise": "Verwerfen" refused below four files',
    viewport: SMALL,
    table: mainTable({ get_booking: { reply: FOUR }, booking_discard: { refuse: DISCARD_REFUSED } }),
    async act(page) {
      await toBooking(page);
      await page.click('[data-key="discard"]');
    },
    line: '#drop-message',
    text: DISCARD_REFUSED,
    rebuild: (page) => emit(page, 'booking', FOUR),
  },
  {
    name: '"Neue Reise": the core\'s refusal of the trip comes with a booking event',
    viewport: SMALL,
    table: mainTable({ get_booking: { reply: FOUR } }),
    async act(page) {
      await toBooking(page);
      await page.locator('#panel').evaluate((panel) => {
        panel.scrollTop = panel.scrollHeight;
      });
      await emit(page, 'booking', { ...FOUR, error: 'Das Portal ist nicht erreichbar.' });
    },
    line: '#booking-error',
    text: 'Das Portal ist nicht erreichbar.',
    rebuild: (page) => emit(page, 'booking', { ...FOUR, error: 'Das Portal ist nicht erreichbar.' }),
  },
  {
    name: 'the setup\'s test step: a three-line refusal in the small window',
    viewport: SMALL,
    setupStep: 'test',
    table: mainTable({ get_state: { reply: appState({ onboarded: false, autostart: false }) }, get_activity: { reply: [] }, send_test_booking: { refuse: THREE_LINES } }),
    async act(page) {
      await page.waitForFunction(() => document.querySelector('.setup-body .title')?.textContent === 'Einmal ausprobieren');
      await page.click('[data-key="setup-main"]');
    },
    line: '.step-error',
    text: THREE_LINES,
  },
  {
    name: 'the setup\'s test step: a test booking that did not arrive',
    viewport: SMALL,
    setupStep: 'test',
    table: mainTable({
      get_state: { reply: appState({ onboarded: false, autostart: false }) },
      get_activity: { reply: [] },
      send_test_booking: { reply: activityItem('t', { status: 'failed', message: THREE_LINES, trip: null }) },
    }),
    async act(page) {
      await page.waitForFunction(() => document.querySelector('.setup-body .title')?.textContent === 'Einmal ausprobieren');
      await page.click('[data-key="setup-main"]');
    },
    line: '.step-error',
    text: THREE_LINES,
  },
];

// The refusal may still be rising into its place when its text is there:
// look again for a moment before saying it stays out of view.
async function comesIntoView(page, selector) {
  for (let look = 0; look < 40; look += 1) {
    if (await inView(page, selector)) return true;
    await page.waitForTimeout(50);
  }
  return false;
}

test('a new refusal is brought into view and said once', async (t) => {
  for (const c of CASES) {
    for (const viewport of [c.viewport, LARGE]) {
      await t.test(`${c.name} (${viewport.width} × ${viewport.height})`, async () => {
        const p = await openPage(env, { table: c.table, viewport });
        const { page } = p;
        try {
          if (c.setupStep) {
            await page.evaluate((step) => localStorage.setItem('tessaro.setupStep', step), c.setupStep);
            await page.reload();
          }
          await settled(page);
          await listenSaid(page);
          await c.act(page);
          await page.waitForFunction(({ line, text }) => document.querySelector(line)?.textContent.trim() === text, { line: c.line, text: c.text });
          assert.equal(await comesIntoView(page, c.line), true, 'the refusal is in view');
          await page.waitForFunction((text) => window.__said.includes(text), c.text);
          if (c.rebuild) {
            await c.rebuild(page);
            await page.waitForFunction(({ line, text }) => document.querySelector(line)?.textContent.trim() === text, { line: c.line, text: c.text });
          }
          // Two frames: a sentence said on the next frame has had its chance.
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          assert.deepEqual((await said(page)).filter((s) => s.includes(c.text)), [c.text]);
        } finally {
          await p.close();
        }
      });
    }
  }
});
