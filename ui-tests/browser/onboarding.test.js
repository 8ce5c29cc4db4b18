// The guided setup in a real browser against the stand-in bridge: the whole
// flow from welcome to done, the code typed, pasted and refused, the step
// kept across a reload, the test booking, and the notice after a pairing the
// core dropped (none after the office's own disconnect). This chromium's user
// agent names neither Mac nor Windows, so the platform is "other".
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { browserForFile, openPage, emit, called, script, settled, text, release } from '../support/browser.js';
import { appState, activityItem, mainTable } from '../support/fixtures.js';
import { shoot, SIZES, overflow, shownText, BAD_WORDS, tabStops, waitAnnounced } from '../support/screens.js';

const env = browserForFile();

const REFUSAL = 'Der Code hat acht Zeichen, zum Beispiel K7PX-M3QD. Bitte prüfen Sie die Eingabe.';
const unpaired = () => appState({ paired: false, onboarded: false, agency: null, device: null });
const pairedFresh = (over = {}) => appState({ onboarded: false, autostart: false, ...over });
const titleIs = (page, t) => page.waitForFunction((x) => document.querySelector('.setup-body .title')?.textContent === x, t);

async function top(page) {
  return page.evaluate(() => ({
    count: document.querySelector('.setup-count').textContent,
    back: !document.querySelector('.setup-back').hidden,
    hidden: document.querySelector('.setup-top').classList.contains('is-hidden'),
    fill: document.querySelector('.setup-progress-fill').style.transform,
    focus: document.activeElement?.dataset.key ?? document.activeElement?.id ?? null,
  }));
}

const setupTable = (over = {}) => ({
  get_state: { reply: unpaired() },
  pair: { reply: pairedFresh() },
  set_setting: { reply: pairedFresh({ autostart: true }) },
  send_test_booking: { reply: activityItem('test1', { trip: { id: 'trip-test', title: 'Testreise', destination: 'Rom', accessCode: 'TST-123-ABC', hasEmail: true, email: 'info@sonnenschein.example' } }) },
  get_activity: { reply: [] },
  get_skipped: { reply: [] },
  get_booking: { reply: { files: [], sending: false, error: null } },
  ...over,
});

test('the whole setup from welcome to done, with the code typed', async () => {
  const p = await openPage(env, { table: setupTable() });
  const { page } = p;
  try {
    await settled(page);
    await titleIs(page, 'Pelora Tessaro');
    assert.deepEqual(await top(page), { count: '', back: false, hidden: true, fill: 'scaleX(0)', focus: 'setup-title' });
    assert.match(await text(page, '.setup-body'), /In zwei Minuten eingerichtet\./);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await shoot(page, 'setup-welcome');
    }
    await page.setViewportSize(SIZES[0]);
    await page.click('[data-key="setup-main"]');

    await titleIs(page, 'Mit Ihrem Reisebüro verbinden');
    assert.deepEqual(await top(page), { count: 'Schritt 1 von 4', back: true, hidden: false, fill: 'scaleX(0.25)', focus: 'code' });
    assert.equal(await page.locator('[data-key="setup-main"]').isDisabled(), true);
    await page.click('[data-key="portal-code"]');
    await page.click('.code-input');
    await page.keyboard.type('k7px-m3qd9');
    await page.waitForFunction(() => window.__standIn.called('pair').length === 1);
    assert.deepEqual((await called(page, 'pair')).map((c) => c.args), [{ code: 'K7PX-M3QD' }]);
    assert.deepEqual((await called(page, 'open_url')).map((c) => c.args), [{ target: 'tessaro' }]);
    await page.waitForSelector('.step-status >> text=Verbunden mit Reisebüro Sonnenschein');
    assert.equal(await page.inputValue('.code-input'), 'K7PXM3QD'); // the hyphen and the ninth character never stay
    await waitAnnounced(page, 'Verbunden mit Reisebüro Sonnenschein.');
    await shoot(page, 'setup-connected');

    // 1,400 ms after the pairing the setup goes on by itself; no way back to the code.
    await titleIs(page, 'Mit dem Computer starten');
    assert.deepEqual(await top(page), { count: 'Schritt 2 von 4', back: false, hidden: false, fill: 'scaleX(0.5)', focus: 'setup-title' });
    assert.equal(await page.evaluate(() => localStorage.getItem('tessaro.setupStep')), 'autostart');
    assert.doesNotMatch(await text(page, '.setup-body'), /Hintergrundobjekt/); // a macOS aside
    await shoot(page, 'setup-autostart');
    await page.click('[data-key="setup-main"]');
    await page.waitForSelector('.step-status >> text=Eingeschaltet');
    assert.deepEqual((await called(page, 'set_setting')).map((c) => c.args), [{ key: 'autostart', value: true }]);
    assert.equal(await page.locator('.step-mark.is-done').count(), 1);
    assert.equal(await page.locator('[data-key="setup-later"]').isVisible(), false);
    await page.waitForSelector('[data-key="setup-main"] >> text=Weiter');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'setup-main');
    await page.click('[data-key="setup-main"]');

    // No notifications step on this platform: the booking program comes third.
    await titleIs(page, 'Buchungsprogramm gefunden');
    assert.deepEqual(await top(page), { count: 'Schritt 3 von 4', back: true, hidden: false, fill: 'scaleX(0.75)', focus: 'setup-title' });
    await page.click('[data-key="setup-back"]');
    await titleIs(page, 'Mit dem Computer starten');
    assert.equal(await page.locator('.setup-count.is-back').count(), 1);
    await page.click('[data-key="setup-main"]');
    await titleIs(page, 'Buchungsprogramm gefunden');
    await page.click('[data-key="setup-main"]');

    await titleIs(page, 'Einmal ausprobieren');
    assert.deepEqual(await top(page), { count: 'Schritt 4 von 4', back: true, hidden: false, fill: 'scaleX(1)', focus: 'setup-title' });
    assert.equal(await page.inputValue('[data-key="test-email"]'), 'info@sonnenschein.example');
    await shoot(page, 'setup-test');
    await page.click('[data-key="setup-main"]');
    await page.waitForSelector('.result-card');
    await shoot(page, 'setup-test-result');
    await page.waitForSelector('[data-key="setup-main"] >> text=Weiter');
    await page.click('[data-key="setup-main"]');

    await titleIs(page, 'Alles eingerichtet.');
    assert.deepEqual(await top(page), { count: '', back: false, hidden: true, fill: 'scaleX(0)', focus: 'setup-title' });
    assert.match(await text(page, '.setup-body'), /Pelora Tessaro arbeitet jetzt im Infobereich der Taskleiste\./);
    assert.equal(await page.getAttribute('.tray-drawing svg', 'aria-label'), 'Infobereich der Taskleiste mit dem Pelora-Tessaro-Symbol');
    await page.waitForFunction(() => window.__standIn.called('set_setting').length === 2);
    assert.deepEqual((await called(page, 'set_setting'))[1].args, { key: 'onboarded', value: true });
    assert.equal(await page.evaluate(() => localStorage.getItem('tessaro.setupStep')), null);
    await page.waitForFunction(() => document.querySelector('.setup-body').getAnimations().length === 0); // the step has slid in
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await shoot(page, 'setup-done');
      assert.deepEqual(await overflow(page), { out: [], sideways: [] });
    }
    await page.click('[data-key="setup-main"]');
    await page.waitForFunction(() => window.__standIn.log.includes('window closed'));
    assert.deepEqual(p.pageErrors, []);
  } finally {
    await p.close();
  }
});

async function paste(page, value) {
  await page.evaluate((v) => {
    const input = document.querySelector('.code-input');
    input.focus();
    const data = new DataTransfer();
    data.setData('text/plain', v);
    input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, value);
}

test('"Zurück" is held while the pairing runs and after it worked; a refusal gives it back', async (t) => {
  const cases = [
    ['the pairing works', { reply: pairedFresh(), held: true }, 'Mit dem Computer starten'],
    ['the pairing is refused', { refuse: REFUSAL, held: true }, 'Pelora Tessaro'],
  ];
  for (const [name, answer, after] of cases) {
    await t.test(name, async () => {
      const p = await openPage(env, { table: setupTable({ pair: answer }) });
      const { page } = p;
      try {
        await settled(page);
        await page.click('[data-key="setup-main"]');
        await titleIs(page, 'Mit Ihrem Reisebüro verbinden');
        await page.click('.code-input');
        await page.keyboard.type('K7PXM3QD');
        await page.waitForFunction(() => window.__standIn.called('pair').length === 1);
        assert.equal(await page.locator('[data-key="setup-back"]').isDisabled(), true, 'held while the pairing runs');
        await page.evaluate(() => document.querySelector('[data-key="setup-back"]').click());
        assert.equal(await text(page, '.setup-body .title'), 'Mit Ihrem Reisebüro verbinden');
        assert.equal(await release(page, 'pair'), 1);
        if (after === 'Pelora Tessaro') {
          await page.waitForSelector('.step-error');
          assert.equal(await page.locator('[data-key="setup-back"]').isDisabled(), false, 'a refusal gives the way back');
          await page.click('[data-key="setup-back"]');
        } else {
          await page.waitForSelector('.step-status >> text=Verbunden mit Reisebüro Sonnenschein');
          assert.equal(await page.locator('[data-key="setup-back"]').isDisabled(), true, 'no way back to the code once paired');
        }
        await titleIs(page, after);
        assert.equal((await called(page, 'pair')).length, 1);
        assert.deepEqual(p.pageErrors, []);
      } finally {
        await p.close();
      }
    });
  }
});

const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)';

test('the program icon grows in with the spring while the rest rises; the sample notification shows it at 44 px', async (t) => {
  await t.test('the entrance of the first step', async () => {
    const p = await openPage(env, { table: setupTable() });
    try {
      await settled(p.page);
      await titleIs(p.page, 'Pelora Tessaro');
      // The first entrance's rules, read with the screen marked as opening.
      const entrance = await p.page.evaluate(() => {
        document.querySelector('.screen.setup').classList.add('is-opening');
        const read = (el) => {
          const [animation] = el.getAnimations();
          return { from: animation.effect.getKeyframes()[0].transform, easing: getComputedStyle(el).animationTimingFunction };
        };
        return { icon: read(document.querySelector('.setup-body > .app-icon')), title: read(document.querySelector('.setup-body > .title')) };
      });
      assert.deepEqual(entrance, {
        icon: { from: 'scale(0.92)', easing: 'cubic-bezier(0.34, 1.4, 0.64, 1)' },
        title: { from: 'translateY(8px)', easing: 'cubic-bezier(0.22, 1, 0.36, 1)' },
      });
    } finally {
      await p.close();
    }
  });

  await t.test('the sample notification on a Mac', async () => {
    const mac = await openPage(env, { table: setupTable({ get_state: { reply: pairedFresh() } }), userAgent: MAC });
    try {
      await mac.page.evaluate(() => localStorage.setItem('tessaro.setupStep', 'notifications'));
      await mac.page.reload();
      await settled(mac.page);
      await titleIs(mac.page, 'Mitteilungen erlauben');
      const size = await mac.page.locator('.sample-notification img').evaluate((img) => [img.offsetWidth, img.offsetHeight]);
      assert.deepEqual(size, [44, 44]);
    } finally {
      await mac.close();
    }
  });
});

test('a pasted code: with a label, in lower case with a blank, or too short', async (t) => {
  const cases = [
    ['Ihr Code: k7px-m3qd', 'K7PXM3QD', 'K7PX-M3QD'],
    ['abcd efgh', 'ABCDEFGH', 'ABCD-EFGH'],
    ['Code: AB12', 'AB12', null],
  ];
  const p = await openPage(env, { table: setupTable({ pair: { pending: true } }) });
  const { page } = p;
  try {
    await settled(page);
    await page.click('[data-key="setup-main"]');
    await titleIs(page, 'Mit Ihrem Reisebüro verbinden');
    for (const [pasted, cells, sent] of cases) {
      await t.test(pasted, async () => {
        await page.reload();
        await settled(page);
        await page.click('[data-key="setup-main"]');
        await titleIs(page, 'Mit Ihrem Reisebüro verbinden');
        await paste(page, pasted);
        const shown = await page.evaluate(() => [...document.querySelectorAll('.code-cell')].map((c) => c.textContent).join(''));
        assert.equal(shown, cells);
        assert.equal(await page.inputValue('.code-input'), cells);
        const pairs = (await called(page, 'pair')).map((c) => c.args.code);
        assert.deepEqual(pairs, sent ? [sent] : []);
        if (sent) assert.equal(await page.locator('.code-cells.is-busy').count(), 1);
        else assert.equal(await page.locator('[data-key="setup-main"]').isDisabled(), true);
      });
    }
  } finally {
    await p.close();
  }
});

test('a refused code: the sentence unchanged, red cells, the code selected for retyping', async () => {
  const p = await openPage(env, { table: setupTable({ pair: [{ refuse: REFUSAL }, { reply: pairedFresh() }] }) });
  const { page } = p;
  try {
    await settled(page);
    await page.click('[data-key="setup-main"]');
    await titleIs(page, 'Mit Ihrem Reisebüro verbinden');
    await page.keyboard.type('ZZZZ1111');
    await page.waitForSelector('.step-error');
    assert.equal(await text(page, '.step-error'), REFUSAL);
    assert.equal(await page.getAttribute('.step-error', 'role'), 'alert');
    assert.equal(await page.locator('.code-cells.is-error').count(), 1);
    assert.equal(await text(page, '[data-key="setup-main"]'), 'Verbinden');
    const selection = await page.evaluate(() => {
      const el = document.activeElement;
      return [el.className, el.selectionStart, el.selectionEnd];
    });
    assert.deepEqual(selection, ['code-input', 0, 8]);
    await shoot(page, 'setup-refused');
    // The arrow keys do nothing; the first new character replaces the code and the error.
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.type('k');
    assert.equal(await page.inputValue('.code-input'), 'K');
    assert.equal(await page.locator('.code-cells.is-error').count(), 0);
    assert.equal(await page.locator('.step-error').count(), 0);
    await page.keyboard.type('7pxm3qd');
    await page.waitForSelector('.step-status');
    // Pressing "Verbunden" before the 1,400 ms goes on once.
    await page.click('[data-key="setup-main"]');
    await titleIs(page, 'Mit dem Computer starten');
    await page.waitForTimeout(0);
    await page.waitForFunction(() => !document.querySelector('.is-opening'));
    assert.equal(await text(page, '.setup-count'), 'Schritt 2 von 4');
  } finally {
    await p.close();
  }
});

const WINDOWS = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko)';

test('the last step says where the program went, by platform and tray host', async (t) => {
  const noHost = 'Pelora Tessaro arbeitet jetzt im Hintergrund. Das Fenster öffnen Sie wieder über „Pelora Tessaro“ im Anwendungsmenü.';
  const cases = [
    ['Linux, tray host unknown', undefined, {}, 'Pelora Tessaro arbeitet jetzt im Infobereich der Taskleiste.', 'Infobereich der Taskleiste mit dem Pelora-Tessaro-Symbol'],
    ['Linux with a tray host', undefined, { trayHost: true }, 'Pelora Tessaro arbeitet jetzt im Infobereich der Taskleiste.', 'Infobereich der Taskleiste mit dem Pelora-Tessaro-Symbol'],
    ['Linux without a tray host', undefined, { trayHost: false }, noHost, null],
    ['Mac', MAC, {}, 'Pelora Tessaro arbeitet jetzt oben rechts in der Menüleiste.', 'Menüleiste oben rechts mit dem Pelora-Tessaro-Symbol'],
    ['Windows', WINDOWS, {}, 'Pelora Tessaro arbeitet jetzt unten rechts in der Taskleiste.', 'Taskleiste unten rechts mit dem Pelora-Tessaro-Symbol'],
  ];
  for (const [name, userAgent, over, line, drawing] of cases) {
    await t.test(name, async () => {
      const p = await openPage(env, { table: setupTable({ get_state: { reply: pairedFresh(over) } }), userAgent });
      try {
        await settled(p.page);
        await p.page.evaluate(() => localStorage.setItem('tessaro.setupStep', 'done'));
        await p.page.reload();
        await settled(p.page);
        await titleIs(p.page, 'Alles eingerichtet.');
        const body = await text(p.page, '.setup-body');
        assert.ok(body.includes(line), body);
        const labels = await p.page.locator('.tray-drawing svg').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
        assert.deepEqual(labels, drawing ? [drawing] : []);
        const words = await p.page.locator('.tray-drawing').evaluateAll((els) => els.map((e) => e.textContent).join(' '));
        assert.equal(/Finder|Ablage|Bearbeiten/.test(words), userAgent === MAC, words);
      } finally {
        await p.close();
      }
    });
  }
});

test('the step reached after pairing is kept across a reload', async (t) => {
  const cases = [
    ['program remembered', pairedFresh(), 'program', 'Buchungsprogramm gefunden'],
    ['test remembered', pairedFresh(), 'test', 'Einmal ausprobieren'],
    ['nothing remembered', pairedFresh(), null, 'Mit dem Computer starten'],
    ['a step of another platform', pairedFresh(), 'notifications', 'Mit dem Computer starten'],
    ['not paired', unpaired(), 'program', 'Pelora Tessaro'],
  ];
  for (const [name, state, stored, title] of cases) {
    await t.test(name, async () => {
      const p = await openPage(env, { table: setupTable({ get_state: { reply: state } }) });
      try {
        await settled(p.page);
        await p.page.evaluate((v) => (v ? localStorage.setItem('tessaro.setupStep', v) : localStorage.removeItem('tessaro.setupStep')), stored);
        await p.page.reload();
        await settled(p.page);
        await titleIs(p.page, title);
      } finally {
        await p.close();
      }
    });
  }
});

test('the test booking with and without an address', async (t) => {
  const withCode = (hasEmail, over = {}) =>
    activityItem('t', { trip: { id: 'trip-t', title: 'Testreise', destination: null, accessCode: 'TST-123-ABC', hasEmail, email: hasEmail ? 'info@sonnenschein.example' : null }, ...over });
  const cases = [
    ['the agency address', 'info@sonnenschein.example', null, { email: 'info@sonnenschein.example' }, withCode(true), 'In der Tourlotse-App mit info@sonnenschein.example anmelden und den Reisecode eingeben.', false],
    ['an empty field, no contact', null, '', {}, withCode(null), 'Mit der E-Mail-Adresse Ihres Kunden reicht in der Tourlotse-App der Reisecode.', true],
    ['a typed address', null, 'kunde@beispiel.de', { email: 'kunde@beispiel.de' }, withCode(null), 'In der Tourlotse-App mit kunde@beispiel.de anmelden und den Reisecode eingeben.', true],
  ];
  for (const [name, contact, typed, args, reply, sentence, asksAddress] of cases) {
    await t.test(name, async () => {
      const state = pairedFresh({ agency: { name: 'Reisebüro Sonnenschein', logoUrl: null, contactEmail: contact } });
      const p = await openPage(env, { table: setupTable({ get_state: { reply: state }, send_test_booking: { reply } }) });
      try {
        await p.page.evaluate(() => localStorage.setItem('tessaro.setupStep', 'test'));
        await p.page.reload();
        await settled(p.page);
        await titleIs(p.page, 'Einmal ausprobieren');
        if (typed !== null) await p.page.fill('[data-key="test-email"]', typed);
        await p.page.click('[data-key="setup-main"]');
        await p.page.waitForSelector('.result-card');
        assert.deepEqual((await called(p.page, 'send_test_booking')).map((c) => c.args), [args]);
        assert.equal(await text(p.page, '.result-text'), sentence);
        assert.equal(await text(p.page, '.result-card .trip-code-value'), 'TST-123-ABC');
        assert.equal(await p.page.locator('.result-card .email-part').count(), asksAddress ? 1 : 0);
        // The field, the mark and "Überspringen" give their room to the result.
        assert.deepEqual(
          await p.page.evaluate(() => ['.setup-field', '.step-mark', '[data-key="setup-later"]'].map((s) => getComputedStyle(document.querySelector(s)).display === 'none' || getComputedStyle(document.querySelector(s)).visibility === 'hidden')),
          [true, true, true],
        );
        await p.page.click('.result-card [data-key="test-portal"]');
        await p.page.waitForFunction(() => window.__standIn.called('open_url').length === 1);
        assert.deepEqual((await called(p.page, 'open_url'))[0].args, { target: 'trip', id: 'trip-t' });
        assert.doesNotMatch(await shownText(p.page), BAD_WORDS);
      } finally {
        await p.close();
      }
    });
  }
  await t.test('an address that is none sends nothing; a reply that did not arrive says so', async () => {
    const p = await openPage(env, {
      table: setupTable({ get_state: { reply: pairedFresh() }, send_test_booking: { reply: activityItem('t', { status: 'failed', message: null, trip: null }) } }),
    });
    try {
      await p.page.evaluate(() => localStorage.setItem('tessaro.setupStep', 'test'));
      await p.page.reload();
      await settled(p.page);
      await titleIs(p.page, 'Einmal ausprobieren');
      await p.page.fill('[data-key="test-email"]', 'abc');
      await p.page.click('[data-key="setup-main"]');
      assert.equal(await text(p.page, '.step-error'), 'Bitte prüfen Sie die E-Mail-Adresse.');
      assert.equal(await p.page.getAttribute('[data-key="test-email"]', 'aria-invalid'), 'true');
      assert.equal(await p.page.evaluate(() => document.activeElement.dataset.key), 'test-email');
      assert.equal((await called(p.page, 'send_test_booking')).length, 0);
      await p.page.fill('[data-key="test-email"]', '');
      await p.page.click('[data-key="setup-main"]');
      await p.page.waitForSelector('.step-error >> text=Die Testbuchung ist nicht angekommen.');
      await p.page.waitForSelector('[data-key="setup-main"] >> text=Weiter');
      assert.doesNotMatch(await shownText(p.page), BAD_WORDS);
    } finally {
      await p.close();
    }
  });
});

test('the test result\'s copy button says its word, so a failed copy asks to select the code', async (t) => {
  const cases = [
    ['the copy works', false, 'Kopiert', 'Kopiert.'],
    ['the clipboard refuses both ways', true, 'Markieren', 'Kopieren ging nicht. Bitte den Code markieren und abschreiben.'],
  ];
  for (const [name, refuse, word, said] of cases) {
    await t.test(name, async () => {
      const p = await openPage(env, { table: setupTable({ get_state: { reply: pairedFresh() } }) });
      const { page } = p;
      try {
        await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
        await page.evaluate(() => localStorage.setItem('tessaro.setupStep', 'test'));
        await page.reload();
        await settled(page);
        await titleIs(page, 'Einmal ausprobieren');
        await page.click('[data-key="setup-main"]');
        await page.waitForSelector('.result-card .copy-btn');
        const shown = (w) =>
          page.waitForFunction((x) => {
            const el = document.querySelector('.result-card .copy-word');
            return el?.textContent === x && el.getBoundingClientRect().width > 20 && el.getBoundingClientRect().height > 10;
          }, w);
        await shown('Kopieren');
        if (refuse) {
          await page.evaluate(() => {
            Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) }, configurable: true });
            document.execCommand = () => false;
          });
        }
        await page.click('.result-card .copy-btn');
        await shown(word);
        await waitAnnounced(page, said);
        for (const size of SIZES) {
          await page.setViewportSize(size);
          assert.deepEqual(await overflow(page), { out: [], sideways: [] });
        }
      } finally {
        await p.close();
      }
    });
  }
});

test('the program step follows the core while it shows', async () => {
  const state = pairedFresh({ sources: [{ id: 'myjack', installed: false }] });
  const p = await openPage(env, { table: setupTable({ get_state: { reply: state } }) });
  try {
    await p.page.evaluate(() => localStorage.setItem('tessaro.setupStep', 'program'));
    await p.page.reload();
    await settled(p.page);
    await titleIs(p.page, 'Buchungsprogramm');
    await emit(p.page, 'state-changed', pairedFresh({ sources: [{ id: 'myjack', installed: true }] }));
    await titleIs(p.page, 'Buchungsprogramm gefunden');
    assert.equal(await text(p.page, '.setup-count'), 'Schritt 3 von 4');
  } finally {
    await p.close();
  }
});

test('a pairing the core dropped brings a notice; the office’s own disconnect does not', async (t) => {
  const NOTICE = 'Die Verbindung wurde getrennt. Bitte verbinden Sie neu.';
  await t.test('dropped by the core', async () => {
    const p = await openPage(env, { table: mainTable() });
    try {
      await settled(p.page);
      await emit(p.page, 'state-changed', unpaired());
      await p.page.waitForSelector('.screen.setup');
      assert.equal(await text(p.page, '.setup-notice'), NOTICE);
      await shoot(p.page, 'setup-disconnected');
    } finally {
      await p.close();
    }
  });
  await t.test('disconnected in the settings, the state announced before the reply', async () => {
    const p = await openPage(env, { table: mainTable({ unpair: { reply: unpaired(), delayMs: 250 } }) });
    try {
      await settled(p.page);
      await p.page.click('[data-key="settings"]');
      await p.page.click('[data-key="disconnect"]');
      await p.page.click('[data-key="disconnect-confirm"]');
      await p.page.waitForFunction(() => window.__standIn.called('unpair').length === 1);
      await emit(p.page, 'state-changed', unpaired());
      // Still waiting for the reply: the dialog stays, nothing was taken for a drop.
      assert.equal(await p.page.locator('dialog[open] >> text=Wird getrennt …').count(), 1);
      await p.page.waitForSelector('.screen.setup');
      await titleIs(p.page, 'Pelora Tessaro');
      assert.equal(await p.page.locator('.setup-notice').count(), 0);
      assert.doesNotMatch(await text(p.page, '.setup-body'), /Die Verbindung wurde getrennt/);
      await waitAnnounced(p.page, 'Die Verbindung wurde getrennt.');
      await p.page.waitForFunction(() => document.querySelectorAll('dialog').length === 0);
    } finally {
      await p.close();
    }
  });
});

test('the setup by keyboard: every control reachable with a ring, the back button named', async () => {
  const p = await openPage(env, { table: setupTable({ get_state: { reply: pairedFresh() } }) });
  try {
    await p.page.evaluate(() => localStorage.setItem('tessaro.setupStep', 'test'));
    await p.page.reload();
    await settled(p.page);
    await titleIs(p.page, 'Einmal ausprobieren');
    const stops = await tabStops(p.page);
    assert.deepEqual(stops.map((s) => s.key).sort(), ['setup-back', 'setup-later', 'setup-main', 'test-email']);
    assert.deepEqual(stops.filter((s) => !s.ring), []);
    assert.equal(await text(p.page, '[data-key="setup-back"]'), 'Zurück');
  } finally {
    await p.close();
  }
});
