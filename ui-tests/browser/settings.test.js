// The settings against the stand-in bridge: switches that show what the core
// answered (a refused one springs back), the folders, the disconnect dialog
// and the update check.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { browserForFile, openPage, called, settled, text, release } from '../support/browser.js';
import { appState, mainTable } from '../support/fixtures.js';
import { shoot, SIZES, LONG, overflow, shownText, BAD_WORDS, tabStops, waitAnnounced } from '../support/screens.js';

const env = browserForFile();

const FOLDERS = [
  { path: '/home/a/.jackplus/tmp', label: 'myJACK-Zwischenablage', kind: 'program', id: null, on: true },
  { path: '/home/a/Downloads', label: 'Downloads', kind: 'optional', id: 'downloads', on: false },
  { path: '/home/a/Schreibtisch', label: 'Schreibtisch', kind: 'optional', id: 'desktop', on: true },
  { path: '/srv/reisen/eingang', label: 'eingang', kind: 'own', id: null, on: true },
];

async function onSettings(table, over = {}) {
  const p = await openPage(env, { table: mainTable(table), ...over });
  await settled(p.page);
  await p.page.click('[data-key="settings"]');
  await p.page.waitForSelector('.bar-title >> text=Einstellungen');
  return p;
}

const switches = (page) =>
  page.locator('[role="switch"]').evaluateAll((els) => els.map((e) => [e.dataset.key, e.getAttribute('aria-checked')]));

test('which switches show, by automatic import and the booking program window', async (t) => {
  const cases = [
    ['import on, window not offered', appState(), ['setting-autostart', 'setting-notifications', 'setting-paused'], 'Überwachte Ordner'],
    ['import off', appState({ autoImport: false, windowAuftrag: false }), ['setting-autostart', 'setting-notifications', 'setting-windowAuftrag'], 'Übertragung'],
    ['import on, window offered', appState({ windowAuftrag: true, windowAuftragRestart: true }), ['setting-autostart', 'setting-notifications', 'setting-paused', 'setting-windowAuftrag'], 'Überwachte Ordner'],
  ];
  for (const [name, state, keys, folders] of cases) {
    await t.test(name, async () => {
      const p = await onSettings({ get_state: { reply: { ...state, watchedFolders: FOLDERS } } });
      try {
        assert.deepEqual((await switches(p.page)).map(([k]) => k).filter((k) => k.startsWith('setting-')), keys);
        assert.deepEqual(await p.page.locator('.group-title').allTextContents(), ['Allgemein', folders, 'Verbindung', 'Updates']);
        if (state.windowAuftragRestart) assert.equal(await text(p.page, '.setting-note'), 'Bitte starten Sie Ihr Buchungsprogramm einmal neu, damit das wirkt.');
        if (!state.autoImport) assert.match(await text(p.page, '.page'), /Nur was Sie bestätigen/);
        await shoot(p.page, `settings-${name.replace(/[^a-z]+/g, '-')}`);
      } finally {
        await p.close();
      }
    });
  }
});

test('a switch shows what the core answered; a refused one springs back', async () => {
  const p = await onSettings({
    set_setting: [{ reply: appState({ notifications: false }), held: true }, { refuse: 'Der Autostart ließ sich nicht ändern.' }],
  });
  const { page } = p;
  try {
    await page.click('[data-key="setting-notifications"]');
    // While saving: marked busy, still focused, a second press does nothing.
    await page.waitForSelector('[data-key="setting-notifications"].is-busy');
    assert.equal(await page.getAttribute('[data-key="setting-notifications"]', 'aria-checked'), 'true');
    await page.click('[data-key="setting-notifications"]');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'setting-notifications');
    assert.equal(await release(page, 'set_setting'), 1);
    await page.waitForSelector('[data-key="setting-notifications"]:not(.is-busy)');
    assert.equal(await page.getAttribute('[data-key="setting-notifications"]', 'aria-checked'), 'false');
    assert.deepEqual((await called(page, 'set_setting')).map((c) => c.args), [{ key: 'notifications', value: false }]);

    await page.click('[data-key="setting-autostart"]');
    await page.waitForSelector('#settings-error');
    assert.equal(await text(page, '#settings-error'), 'Der Autostart ließ sich nicht ändern.');
    await waitAnnounced(page, 'Der Autostart ließ sich nicht ändern.');
    assert.equal(await page.getAttribute('[data-key="setting-autostart"]', 'aria-checked'), 'true');
    await shoot(page, 'settings-refused');
  } finally {
    await p.close();
  }
});

test('watched folders switched, added and removed', async () => {
  const state = appState({ watchedFolders: FOLDERS });
  const p = await onSettings({
    get_state: { reply: state },
    set_folder: [{ refuse: 'Der Ordner ist nicht erreichbar.' }, { reply: { ...state, watchedFolders: FOLDERS.map((f) => (f.id === 'downloads' ? { ...f, on: true } : f)) } }],
    add_watch_folder: { refuse: 'Dieser Ordner wird schon überwacht.' },
    remove_watch_folder: { reply: { ...state, watchedFolders: FOLDERS.filter((f) => f.kind !== 'own') } },
  });
  const { page } = p;
  try {
    assert.deepEqual(await page.locator('.folder-label').allTextContents(), ['Downloads', 'Schreibtisch', 'eingang']); // program folders are not listed
    assert.equal(await text(page, '.folder-section-title'), 'Buchungsprogramm gefunden');
    await page.click('[data-key="folder-downloads"]');
    await page.waitForSelector('.folder-error >> text=Der Ordner ist nicht erreichbar.');
    await waitAnnounced(page, 'Der Ordner ist nicht erreichbar.');
    assert.equal(await page.getAttribute('[data-key="folder-downloads"]', 'aria-checked'), 'false');
    await page.click('[data-key="folder-downloads"]');
    await page.waitForSelector('[data-key="folder-downloads"][aria-checked="true"]');
    await waitAnnounced(page, 'Ordner Downloads wird überwacht.');
    assert.deepEqual((await called(page, 'set_folder')).map((c) => c.args), [{ id: 'downloads', on: true }, { id: 'downloads', on: true }]);
    assert.equal(await page.locator('.folder-error').count(), 0);

    await page.click('[data-key="add-folder"]');
    await page.waitForSelector('#settings-error >> text=Dieser Ordner wird schon überwacht.');
    assert.equal(await page.getAttribute('[data-key="remove-/srv/reisen/eingang"]', 'aria-label'), 'Ordner eingang entfernen');
    await page.click('[data-key="remove-/srv/reisen/eingang"]');
    await waitAnnounced(page, 'Ordner eingang wird nicht mehr überwacht.');
    assert.deepEqual((await called(page, 'remove_watch_folder')).map((c) => c.args), [{ path: '/srv/reisen/eingang' }]);
    assert.deepEqual(await page.locator('.folder-label').allTextContents(), ['Downloads', 'Schreibtisch']);
  } finally {
    await p.close();
  }
});

test('the disconnect dialog: cancel, a failed unpair, and the name of the agency', async (t) => {
  const cases = [
    ['with a name', appState(), 'Reisebüro Sonnenschein'],
    ['without a name', appState({ agency: { name: null } }), 'Ihr Reisebüro'],
  ];
  for (const [name, state, agency] of cases) {
    await t.test(name, async () => {
      const p = await onSettings({ get_state: { reply: state }, unpair: { reject: '__error__' } });
      const { page } = p;
      try {
        await page.click('[data-key="disconnect"]');
        await page.waitForSelector('dialog[open]');
        assert.equal(await text(page, '#disconnect-text'), `Dieser Computer überträgt danach keine Unterlagen mehr an ${agency}. Um ihn wieder zu verbinden, brauchen Sie einen neuen Code aus dem Portal.`);
        assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'disconnect-cancel');
        await shoot(page, `settings-disconnect-${name.replace(/[^a-z]+/g, '-')}`);
        await page.click('[data-key="disconnect-confirm"]');
        await page.waitForSelector('#disconnect-text.is-error');
        assert.equal(await text(page, '#disconnect-text'), 'Das hat leider nicht geklappt. Bitte versuchen Sie es noch einmal.');
        assert.equal(await page.locator('[data-key="disconnect-cancel"]').isDisabled(), false);
        await page.keyboard.press('Escape');
        await page.waitForSelector('dialog', { state: 'detached' });
        assert.equal(await text(page, '.bar-title'), 'Einstellungen'); // Escape closed the dialog only
        assert.equal(await page.locator('.kv-value').first().innerText(), state.agency.name ?? '');
      } finally {
        await p.close();
      }
    });
  }
});

test('Escape leaves the disconnect dialog up while "Trennen" runs, whatever the unpair then says', async (t) => {
  const REFUSED = 'Die Verbindung konnte nicht getrennt werden. Bitte versuchen Sie es noch einmal.';
  const cases = [
    ['the unpair fails: the dialog keeps its sentence', { refuse: REFUSED, held: true }, 'refused'],
    ['the unpair works: the setup follows', { reply: appState({ paired: false, onboarded: false, agency: null, device: null }), held: true }, 'unpaired'],
  ];
  for (const [name, answer, outcome] of cases) {
    await t.test(name, async () => {
      const p = await onSettings({ unpair: answer });
      const { page } = p;
      try {
        await page.click('[data-key="disconnect"]');
        await page.waitForSelector('dialog[open]');
        await page.click('[data-key="disconnect-confirm"]');
        await page.waitForFunction(() => window.__standIn.called('unpair').length === 1);
        // Twice: the browser closes a dialog that refused one cancel at the next.
        await page.keyboard.press('Escape');
        await page.keyboard.press('Escape');
        assert.equal(await page.locator('dialog[open] >> text=Wird getrennt …').count(), 1, 'the busy dialog stays');
        assert.equal(await text(page, '.bar-title'), 'Einstellungen', 'Escape does not leave the settings either');
        assert.equal(await release(page, 'unpair'), 1);
        if (outcome === 'refused') {
          await page.waitForSelector('#disconnect-text.is-error');
          assert.equal(await text(page, '#disconnect-text'), REFUSED);
          assert.equal(await page.locator('dialog[open]').count(), 1);
          assert.equal(await page.locator('[data-key="disconnect-cancel"]').isDisabled(), false);
          // No longer busy: Escape closes it again.
          await page.keyboard.press('Escape');
          await page.waitForSelector('dialog', { state: 'detached' });
        } else {
          await page.waitForSelector('.screen.setup');
          await page.waitForFunction(() => document.querySelectorAll('dialog').length === 0);
        }
        assert.deepEqual(p.pageErrors, []);
      } finally {
        await p.close();
      }
    });
  }
});

test('update check states', async (t) => {
  const cases = [
    ['nothing new', appState(), { reply: { available: false, version: null } }, 'Sie haben die neueste Version.', true],
    ['found one', appState(), { reply: { available: true, version: '1.2.0' } }, 'Version 1.2.0 ist verfügbar und wird geladen.', false],
    ['failed', appState(), { refuse: 'Die Suche nach einer neuen Version hat nicht geklappt. Bitte versuchen Sie es später noch einmal.' }, 'Die Suche nach einer neuen Version hat nicht geklappt. Bitte versuchen Sie es später noch einmal.', false],
  ];
  for (const [name, state, answer, line, ok] of cases) {
    await t.test(name, async () => {
      const p = await onSettings({ get_state: { reply: state }, check_update: { ...answer, delayMs: 150 } });
      const { page } = p;
      try {
        assert.equal(await text(page, '.update-line'), 'Sie nutzen Version 1.1.7. Updates kommen automatisch.');
        await page.click('[data-key="check-update"]');
        await page.waitForSelector('[data-key="check-update"] >> text=Sucht …');
        assert.equal(await page.locator('[data-key="check-update"]').isDisabled(), true);
        await page.waitForFunction((l) => document.querySelector('.update-line').textContent === l, line);
        assert.equal(await page.locator('.update-line.is-ok').count(), ok ? 1 : 0);
        // The result stays when the office comes back.
        await page.click('[data-key="back"]');
        await page.click('[data-key="settings"]');
        assert.equal(await text(page, '.update-line'), line);
      } finally {
        await p.close();
      }
    });
  }
  await t.test('downloading and ready disable the check', async () => {
    for (const [update, line] of [
      [{ state: 'downloading', version: '1.2.0' }, 'Version 1.2.0 wird geladen …'],
      [{ state: 'ready', version: null }, 'Version neu ist geladen. Sie wird installiert, sobald nichts übertragen wird und dieses Fenster geschlossen ist oder eine halbe Stunde nicht benutzt wurde.'],
    ]) {
      const p = await onSettings({ get_state: { reply: appState({ update }) } });
      try {
        assert.equal(await text(p.page, '.update-line'), line);
        assert.equal(await p.page.locator('[data-key="check-update"]').isDisabled(), true);
      } finally {
        await p.close();
      }
    }
  });
});

test('long paths, holes in the state, the keyboard and the help link', async () => {
  const state = {
    paired: true,
    onboarded: true,
    autoImport: true,
    agency: { name: LONG },
    device: null,
    update: null,
    version: null,
    sources: null,
    watchedFolders: [{ kind: 'optional', id: 'x', label: LONG, path: `/home/${LONG}/${LONG}`, on: null }, { kind: 'own', path: `/srv/${LONG}`, label: null }, null],
  };
  for (const viewport of SIZES) {
    const p = await onSettings({ get_state: { reply: state } }, { viewport });
    try {
      await shoot(p.page, 'settings-long');
      assert.deepEqual(await overflow(p.page), { out: [], sideways: [] });
      assert.doesNotMatch(await shownText(p.page), BAD_WORDS);
      assert.equal(await text(p.page, '.update-line'), 'Updates kommen automatisch.');
      if (viewport.width === 460) {
        const stops = await tabStops(p.page, 30);
        const keys = stops.map((s) => s.key);
        for (const key of ['back', 'setting-autostart', 'setting-notifications', 'setting-paused', 'folder-x', `remove-/srv/${LONG}`, 'add-folder', 'disconnect', 'check-update', 'help']) {
          assert.ok(keys.includes(key), `${key}: ${keys}`);
        }
        assert.deepEqual(stops.filter((s) => !s.ring).map((s) => s.key), []);
        await p.page.click('[data-key="help"]');
        await p.page.waitForFunction(() => window.__standIn.called('open_url').length === 1);
        assert.deepEqual((await called(p.page, 'open_url'))[0].args, { target: 'help' });
      }
    } finally {
      await p.close();
    }
  }
});

// The words of `selector`'s first element that the layout split over two
// lines: a word of its own line box counts once per line it stands on.
const splitWords = (page, selector) =>
  page.locator(selector).first().evaluate((el) => {
    const split = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const m of node.data.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
        if (lines.size > 1) split.push(m[0]);
      }
    }
    return split;
  });

test('long names break at spaces and leave the labels whole at 400 px', async (t) => {
  const longAgency = 'Reisebüro Sonnenschein Fernreisen und Kreuzfahrten am Marktplatz';
  const state = appState({ agency: { name: longAgency, logoUrl: null, contactEmail: null }, device: { name: `Empfang ${LONG}` } });
  const cases = [
    ['the device label beside a long device name', true, '.kv-row:nth-of-type(2) .kv-key'],
    ['the agency label', true, '.kv-row:nth-of-type(1) .kv-key'],
    ['a long agency name in the settings', true, '.kv-row:nth-of-type(1) .kv-value'],
    ['a long agency name in the overview\'s top bar', false, '.bar-title'],
  ];
  for (const [name, settings, selector] of cases) {
    await t.test(name, async () => {
      const p = settings
        ? await onSettings({ get_state: { reply: state } }, { viewport: { width: 400, height: 560 } })
        : await openPage(env, { table: mainTable({ get_state: { reply: state } }), viewport: { width: 400, height: 560 } });
      try {
        if (!settings) await settled(p.page);
        assert.deepEqual(await splitWords(p.page, selector), []);
      } finally {
        await p.close();
      }
    });
  }
});
