// The main page in a real browser against the stand-in bridge: the start and
// its failure, events re-rendering the page, focus and caret across rebuilds,
// hostile file names, drops, a revoked pairing, and payloads the page cannot
// use.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { browserForFile, openPage, emit, called, release, script, settled, text } from '../support/browser.js';
import { appState, activityItem, mainTable } from '../support/fixtures.js';

const env = browserForFile();

const FALLBACK = 'Das hat leider nicht geklappt. Bitte versuchen Sie es noch einmal.';

test('the start reads the state and shows the right screen', async (t) => {
  // Read before the first screen, and once more after the subscriptions.
  const paired = ['get_state', 'get_activity', 'get_skipped', 'get_booking'];
  const cases = [
    ['paired and set up', mainTable(), '.screen.main', [...paired, ...paired]],
    ['not paired', { get_state: { reply: appState({ paired: false, agency: null }) } }, '.screen.setup', ['get_state', 'get_state']],
    ['paired, setup not finished', mainTable({ get_state: { reply: appState({ onboarded: false }) } }), '.screen.setup', [...paired, ...paired]],
    ['onboarded never set', mainTable({ get_state: { reply: appState({ onboarded: null }) } }), '.screen.main', [...paired, ...paired]],
  ];
  for (const [name, table, screen, reads] of cases) {
    await t.test(name, async () => {
      const p = await openPage(env, { table });
      try {
        await settled(p.page);
        assert.equal(await p.page.locator(`#app > ${screen}`).count(), 1);
        const commands = await p.page.evaluate(() => window.__standIn.calls.map((c) => c.command));
        assert.deepEqual(commands.filter((c) => c.startsWith('get_')), reads);
        assert.ok(commands.includes('show_window'));
        assert.equal(await text(p.page, '#version'), 'Pelora Tessaro 1.1.7');
        const listening = await p.page.evaluate(() =>
          ['state-changed', 'activity', 'skipped', 'booking', 'new-trip', 'show-trip', 'show-booking', 'window-drag-drop'].map(window.__standIn.listening),
        );
        assert.deepEqual(listening, [1, 1, 1, 1, 1, 1, 1, 1]);
        assert.deepEqual(p.pageErrors, []);
      } finally {
        await p.close();
      }
    });
  }
});

// Events sent while the page read its start and before it subscribed are
// heard by nobody: the page reads once more after subscribing and shows
// what changed meanwhile.
test('what changed before the page subscribed shows once it has', async (t) => {
  const queued = activityItem('a1', { status: 'queued', message: 'Wird übertragen.', trip: null });
  const sent = activityItem('a1');
  const cases = [
    ['the connection found', { get_state: [{ reply: appState({ online: false }) }, { reply: appState() }] }, 'Verbunden', 'Keine Internetverbindung'],
    ['a queued document sent', { get_activity: [{ reply: [queued] }, { reply: [sent] }] }, 'Reise a1', 'Wird übertragen.'],
  ];
  for (const [name, table, shown, gone] of cases) {
    await t.test(name, async () => {
      const p = await openPage(env, { table: mainTable(table) });
      try {
        await settled(p.page);
        await p.page.waitForFunction((words) => document.getElementById('app').innerText.includes(words), shown);
        assert.ok(!(await p.page.evaluate(() => document.getElementById('app').innerText)).includes(gone));
        assert.deepEqual(p.pageErrors, []);
      } finally {
        await p.close();
      }
    });
  }
});

// The second read may be answered just before a change that an event then
// tells of, and that event may arrive first: the event keeps its place.
test('an event heard while the second read is on its way is not undone by its answer', async (t) => {
  const queued = activityItem('a1', { status: 'queued', message: 'Wird übertragen.', trip: null });
  const sent = activityItem('a1');
  const offline = appState({ online: false });
  const skipped = { id: 's1', reason: 'list', at: null };
  // name, the reads, the event heard meanwhile, the command held, shown, not shown
  const cases = [
    ['the connection found', { get_state: [{ reply: offline }, { reply: offline, held: true }] }, ['state-changed', appState()], 'get_state', 'Verbunden', 'Keine Internetverbindung'],
    ['a queued document sent', { get_activity: [{ reply: [queued] }, { reply: [queued], held: true }] }, ['activity', sent], 'get_activity', 'Reise a1', 'Wird übertragen.'],
    // Read and heard both: listed once.
    ['a file that stayed, in the answer too', { get_skipped: [{ reply: [] }, { reply: [skipped], held: true }] }, ['skipped', skipped], 'get_skipped', '1 Datei,', '2 Dateien'],
  ];
  for (const [name, table, [event, payload], held, shown, gone] of cases) {
    await t.test(name, async () => {
      const p = await openPage(env, { table: mainTable(table) });
      try {
        await p.page.waitForFunction((c) => window.__standIn.called(c).length === 2, held);
        await emit(p.page, event, payload);
        await p.page.waitForFunction((words) => document.getElementById('app').innerText.includes(words), shown);
        assert.equal(await release(p.page, held), 1);
        await settled(p.page);
        const page = await p.page.evaluate(() => document.getElementById('app').innerText);
        assert.ok(page.includes(shown), `${shown} gone`);
        assert.ok(!page.includes(gone), `${gone} shown`);
        assert.deepEqual(p.pageErrors, []);
      } finally {
        await p.close();
      }
    });
  }
});

test('a failed start shows its sentence and the shell version, and nothing else runs', async (t) => {
  const cases = [
    ['get_state refused', { get_state: { refuse: '  Die Daten konnten nicht gelesen werden.\n' } }, {}, 'Die Daten konnten nicht gelesen werden.', 'Pelora Tessaro 2.0.1'],
    ['get_activity refused', mainTable({ get_activity: { refuse: 'Die Aktivität fehlt.' } }), {}, 'Die Aktivität fehlt.', 'Pelora Tessaro 2.0.1'],
    ['a broken bridge, no version', { get_state: { reject: '__error__' } }, { noVersion: true }, FALLBACK, 'Pelora Tessaro'],
    ['no state in the reply', { get_state: { reply: null } }, {}, FALLBACK, 'Pelora Tessaro 2.0.1'],
  ];
  for (const [name, table, standIn, sentence, version] of cases) {
    await t.test(name, async () => {
      const p = await openPage(env, { table, standIn: { version: '2.0.1', ...standIn } });
      try {
        await p.page.waitForSelector('#app:not([aria-busy]) .screen h1.title');
        assert.equal(await text(p.page, '.setup-body .title'), 'Start fehlgeschlagen');
        assert.equal(await text(p.page, '.setup-body .lead'), sentence);
        assert.equal(await text(p.page, '#version'), version);
        await p.page.waitForFunction(() => window.__standIn.called('show_window').length === 1);
        assert.equal(await p.page.evaluate(() => window.__standIn.listening('state-changed')), 0);
      } finally {
        await p.close();
      }
    });
  }
});

test('events re-render the page', async () => {
  const p = await openPage(env, { table: mainTable() });
  try {
    await settled(p.page);
    assert.equal(await p.page.locator('.trip-row').count(), 3);
    await emit(p.page, 'activity', activityItem('a9', { trip: { id: 'trip-a9', title: 'Mallorca im Mai' } }));
    await p.page.waitForSelector('.trip-row:first-child >> text=Mallorca im Mai');
    assert.equal(await p.page.locator('.trip-row').count(), 4);
    await emit(p.page, 'activity', activityItem('a9', { trip: { id: 'trip-a9', title: 'Mallorca im Juni' } }));
    await p.page.waitForSelector('.trip-row >> text=Mallorca im Juni');
    assert.equal(await p.page.locator('.trip-row').count(), 4); // replaced in place

    await emit(p.page, 'state-changed', appState({ agency: { name: 'Reisewelt Nord' }, update: { state: 'ready', version: '1.2.0' } }));
    await p.page.waitForSelector('.bar-title >> text=Reisewelt Nord');
    assert.equal(await text(p.page, '#version'), 'Pelora Tessaro 1.1.7 · Update 1.2.0 wird im nächsten ruhigen Moment installiert');
    await emit(p.page, 'state-changed', appState({ online: false }));
    await p.page.waitForSelector('.bar-status >> text=Keine Internetverbindung');
  } finally {
    await p.close();
  }
});

test('focus and caret survive the rebuild each key press causes', async () => {
  const p = await openPage(env, { table: mainTable() });
  try {
    await settled(p.page);
    const search = p.page.locator('[data-key="search"]');
    await search.click();
    await p.page.keyboard.type('Roma');
    await p.page.evaluate(() => {
      document.querySelector('[data-key="search"]').dataset.old = 'yes';
    });
    await p.page.keyboard.press('ArrowLeft');
    await p.page.keyboard.press('ArrowLeft');
    await p.page.keyboard.type('x');
    const after = await p.page.evaluate(() => {
      const el = document.activeElement;
      return { key: el.dataset.key, old: el.dataset.old ?? null, value: el.value, caret: [el.selectionStart, el.selectionEnd] };
    });
    // A new element (the page was rebuilt), still focused, the caret after the x.
    assert.deepEqual(after, { key: 'search', old: null, value: 'Roxma', caret: [3, 3] });
  } finally {
    await p.close();
  }
});

test('a file name made of markup is shown as text', async () => {
  const hostile = '<img src=x onerror=alert(1)>';
  const p = await openPage(env, {
    table: mainTable({ get_activity: { reply: [activityItem('h1', { trip: null, status: 'failed', fileName: `${hostile}.pdf` })] } }),
  });
  const dialogs = [];
  p.page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  try {
    await settled(p.page);
    await emit(p.page, 'activity', activityItem('h2', { trip: null, status: 'ignored', fileName: '</script><script>alert(2)</script>\u2028.pdf' }));
    await p.page.waitForFunction(() => document.querySelectorAll('.trip-row').length === 2);
    const titles = await p.page.locator('.trip-title').allTextContents();
    assert.deepEqual(titles, ['</script><script>alert(2)</script>', hostile]);
    assert.equal(await p.page.locator('#app img, #app script').count(), 0);
    assert.deepEqual(dialogs, []);
  } finally {
    await p.close();
  }
});

test('files dropped on the window go to "Neue Reise"; the setup takes none', async () => {
  const p = await openPage(env, {
    table: mainTable({ booking_add: { reply: { files: [{ id: 'f1', fileName: 'Reise.pdf', state: 'checking' }], sending: false, error: null } } }),
  });
  try {
    await settled(p.page);
    await emit(p.page, 'window-drag-enter', { paths: ['/home/a/Reise.pdf'] });
    await p.page.waitForSelector('.drop-overlay');
    await emit(p.page, 'window-drag-drop', { paths: ['/home/a/Reise.pdf', '/home/a/Notiz.txt', '/home/a/Bild.png'] });
    await p.page.waitForSelector('#drop-message');
    assert.equal(await text(p.page, '.bar-title'), 'Neue Reise');
    assert.equal(await p.page.locator('.drop-overlay').count(), 0);
    assert.deepEqual((await called(p.page, 'booking_add')).map((c) => c.args), [{ paths: ['/home/a/Reise.pdf'] }]);
    assert.equal(await text(p.page, '#drop-message'), '2 Dateien sind kein PDF und wurden nicht hinzugefügt.');
    await p.page.waitForFunction(() => document.getElementById('announcer').textContent.includes('kein PDF'));
    assert.equal(await p.page.locator('.action-bar .btn-primary').count(), 1); // the confirm button

    await emit(p.page, 'window-drag-drop', { paths: ['/home/a/Notiz.txt'] });
    await p.page.waitForSelector('#drop-message >> text=Nur PDF-Dateien können übertragen werden.');
    assert.equal((await called(p.page, 'booking_add')).length, 1);
  } finally {
    await p.close();
  }
  const s = await openPage(env, { table: { get_state: { reply: appState({ paired: false }) } } });
  try {
    await settled(s.page);
    await emit(s.page, 'window-drag-enter', { paths: ['/home/a/Reise.pdf'] });
    await emit(s.page, 'window-drag-drop', { paths: ['/home/a/Reise.pdf'] });
    await s.page.evaluate(() => new Promise(requestAnimationFrame));
    assert.equal(await s.page.locator('.drop-overlay').count(), 0);
    assert.equal((await called(s.page, 'booking_add')).length, 0);
  } finally {
    await s.close();
  }
});

test('a pairing revoked by the core leads to the setup, which says so', async () => {
  const p = await openPage(env, { table: mainTable() });
  try {
    await settled(p.page);
    await p.page.click('[data-key="settings"]');
    await p.page.waitForSelector('.bar.is-sub');
    await p.page.evaluate(() => {
      const d = document.createElement('dialog');
      d.className = 'dialog';
      document.body.appendChild(d);
      d.showModal();
    });
    await emit(p.page, 'state-changed', appState({ paired: false, agency: null }));
    await p.page.waitForSelector('.screen.setup');
    assert.equal(await p.page.locator('dialog').count(), 0);
    assert.match(await text(p.page, '.setup-body'), /Die Verbindung wurde getrennt\. Bitte verbinden Sie neu\./);
    // Unpaired again: no second disconnection.
    await emit(p.page, 'state-changed', appState({ paired: false, agency: null }));
    assert.equal(await p.page.locator('.screen.setup').count(), 1);
  } finally {
    await p.close();
  }
});

test('a finished transfer returns to the overview; a refused one stays and is announced', async () => {
  const sending = { files: [{ id: 'f1', fileName: 'A.pdf', state: 'ready' }], sending: true, error: null };
  const p = await openPage(env, { table: mainTable({ get_booking: { reply: sending } }) });
  try {
    await settled(p.page);
    await p.page.click('[data-key="add"]');
    await p.page.waitForSelector('.bar-title >> text=Neue Reise');
    await emit(p.page, 'booking', { files: sending.files, sending: false, error: 'Das Portal hat die Reise abgelehnt.' });
    await p.page.waitForFunction(() => document.getElementById('announcer').textContent === 'Das Portal hat die Reise abgelehnt.');
    assert.equal(await text(p.page, '.bar-title'), 'Neue Reise');
    await emit(p.page, 'booking', sending);
    await emit(p.page, 'booking', { files: [], sending: false, error: null });
    await p.page.waitForSelector('.bar:not(.is-sub)');
    await p.page.waitForFunction(() => document.getElementById('announcer').textContent === 'Die Unterlagen wurden übertragen.');
    assert.equal(await p.page.evaluate(() => document.getElementById('panel').scrollTop), 0);
  } finally {
    await p.close();
  }
});

test('Escape leads back to the overview with the focus on what led away', async () => {
  const many = Array.from({ length: 30 }, (_, i) => activityItem(`m${i}`));
  const p = await openPage(env, { table: mainTable({ get_activity: { reply: many } }), viewport: { width: 400, height: 560 } });
  try {
    await settled(p.page);
    await p.page.evaluate(() => {
      document.getElementById('panel').scrollTop = 400;
    });
    await p.page.click('[data-key="settings"]');
    await p.page.waitForSelector('.bar.is-sub');
    assert.equal(await p.page.evaluate(() => document.activeElement.dataset.key), 'back');
    await p.page.keyboard.press('Escape');
    await p.page.waitForSelector('.bar:not(.is-sub)');
    const after = await p.page.evaluate(() => [document.activeElement.dataset.key, document.getElementById('panel').scrollTop]);
    assert.deepEqual(after, ['settings', 400]);
  } finally {
    await p.close();
  }
});

test('bad payloads and refusals never leave the page blank or busy', async () => {
  const p = await openPage(env, {
    table: mainTable({
      pending_new_trips: { reject: '__error__' },
      trip_to_show: { reply: 42 },
      booking_add: { reject: { code: 500 } },
      set_setting: { refuse: '' },
    }),
  });
  try {
    await settled(p.page);
    const bad = [
      ['state-changed', null],
      ['state-changed', 'kaputt'],
      ['state-changed', [1, 2]],
      ['activity', null],
      ['activity', {}],
      ['activity', { id: 'x1', status: null, fileName: null, trip: null, at: 'gestern' }],
      ['activity', { id: 'x2', trip: { id: 'tx' } }],
      ['skipped', 5],
      ['skipped', { id: null }],
      ['booking', 'kaputt'],
      ['booking', { files: null, sending: null }],
      ['new-trip', { nonsense: true }],
      ['show-trip', 'x'],
      ['show-booking', { not: 'a sentence' }],
      ['window-drag-enter', null],
      ['window-drag-drop', { paths: 'not a list' }],
      ['window-drag-leave', 7],
    ];
    for (const [event, payload] of bad) await emit(p.page, event, payload);
    await emit(p.page, 'state-changed', { paired: true, onboarded: true, agency: null, version: null, update: null });
    // "show-booking" without a sentence still shows "Neue Reise", with no message.
    await p.page.waitForSelector('.bar-title >> text=Neue Reise');
    assert.equal(await p.page.locator('#drop-message').count(), 0);
    await p.page.click('[data-key="back"]');
    await p.page.waitForSelector('.bar-title >> text=Ihr Reisebüro');
    await emit(p.page, 'window-drag-drop', { paths: ['/home/a/x.pdf'] });
    await p.page.waitForSelector(`#drop-message >> text=${FALLBACK}`);

    assert.deepEqual(p.pageErrors, []);
    assert.equal(await p.page.locator('#app > .screen.main').count(), 1);
    assert.equal(await p.page.locator('.is-busy, [aria-busy="true"]').count(), 0);
    await p.page.click('[data-key="back"]');
    await p.page.waitForSelector('.bar:not(.is-sub)');
    assert.ok((await p.page.locator('.trip-row').count()) >= 3);
    await p.page.click('[data-key="settings"]');
    await p.page.waitForSelector('.bar-title >> text=Einstellungen');
    assert.equal(await text(p.page, '#version'), 'Pelora Tessaro');
  } finally {
    await p.close();
  }
});

test('window use is reported at most once in 20 seconds', async () => {
  const p = await openPage(env, { table: mainTable() });
  try {
    await p.page.clock.install();
    await p.page.reload();
    await p.page.clock.runFor(1000);
    await settled(p.page);
    for (let i = 0; i < 12; i++) {
      await p.page.mouse.down();
      await p.page.mouse.up();
      await p.page.clock.runFor(5000);
    }
    const sent = (await called(p.page, 'window_used')).length;
    assert.ok(sent === 3 || sent === 4, `sent ${sent}`);
  } finally {
    await p.close();
  }
});

test('with automatic import on "Neue Reise" never asks for recent documents', async () => {
  const cases = [
    [true, 0],
    [false, 1],
  ];
  for (const [autoImport, least] of cases) {
    const p = await openPage(env, { table: mainTable({ get_state: { reply: appState({ autoImport }) }, recent_documents: { reply: [] } }) });
    try {
      await settled(p.page);
      await p.page.click('[data-key="add"]');
      await p.page.waitForSelector('.bar-title >> text=Neue Reise');
      await p.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
      const asked = (await called(p.page, 'recent_documents')).length;
      assert.ok(autoImport ? asked === 0 : asked >= least, `autoImport ${autoImport}: asked ${asked}`);
    } finally {
      await p.close();
    }
  }
});

test('a deep link to a known trip opens it on the overview and says which', async () => {
  const p = await openPage(env, { table: mainTable({ trip_to_show: [{ reply: 'trip-a2' }, { reply: null }] }) });
  try {
    await settled(p.page);
    await p.page.waitForFunction(() => document.getElementById('announcer').textContent === 'Reise a2: In der App.');
    await script(p.page, 'trip_to_show', { reply: 'trip-unknown' });
    await emit(p.page, 'show-trip', null);
    await p.page.waitForFunction(() => window.__standIn.called('open_url').length === 1);
    assert.deepEqual((await called(p.page, 'open_url'))[0].args, { target: 'trip', id: 'trip-unknown' });
  } finally {
    await p.close();
  }
});

test('during the entrance an event waits for its end, a click does not', async () => {
  const p = await openPage(env, { table: mainTable() });
  try {
    await p.page.waitForSelector('.screen.main.is-opening');
    await emit(p.page, 'activity', activityItem('e1', { trip: { id: 'trip-e1', title: 'Kreta' } }));
    assert.equal(await p.page.locator('.trip-row').count(), 3);
    await p.page.waitForSelector('.screen.main:not(.is-opening)');
    await p.page.waitForSelector('.trip-row >> text=Kreta');

    await p.page.reload();
    await p.page.waitForSelector('.screen.main.is-opening');
    await p.page.click('[data-key="settings"]');
    assert.equal(await p.page.locator('.screen.main.is-opening').count(), 1);
    assert.equal(await text(p.page, '.bar-title'), 'Einstellungen');
  } finally {
    await p.close();
  }
});
