// What the main window looks like, measured rather than pixel-compared: the
// paper, the typeface and its features, the primary button, hit targets, no
// sideways overflow at the smallest window, the content policy, and the
// screenshots of the start states for people to look at (build/page-screenshots).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { browserForFile, openPage, settled } from '../support/browser.js';
import { CSP } from '../support/server.js';
import { appState, activityItem, mainTable } from '../support/fixtures.js';

const SHOTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/page-screenshots');
const SIZES = [
  { width: 460, height: 680 },
  { width: 400, height: 560 },
];

const INLINE_PAGE = '<!doctype html><html><head><script>window.inlineRan = true;</script></head><body><p id="x">x</p></body></html>';

const env = browserForFile({ extra: { '/inline.html': INLINE_PAGE } });
before(async () => {
  await fs.mkdir(SHOTS, { recursive: true });
});

const long = 'Donaudampfschifffahrtsgesellschaftskapitänsmützenreiseunterlagen';
const longTable = () =>
  mainTable({
    get_state: { reply: appState({ agency: { name: `Reisebüro ${long} und Partner GmbH & Co. KG` } }) },
    get_activity: {
      reply: [
        activityItem('l1', { trip: { id: 't-l1', title: `${long}${long}` } }),
        activityItem('l2', { trip: null, status: 'failed', fileName: `${long}_${long}_${long}.pdf` }),
        activityItem('l3', { trip: null, status: 'ignored', fileName: 'x'.repeat(300) }),
      ],
    },
  });

const START_STATES = {
  'setup': { get_state: { reply: appState({ paired: false, agency: null }) } },
  'main': mainTable(),
  'main-long-names': longTable(),
  'start-failed': { get_state: { refuse: 'Die gespeicherten Daten konnten nicht gelesen werden.' } },
};

test('screenshots of the start states', async () => {
  for (const viewport of SIZES) {
    for (const [name, table] of Object.entries(START_STATES)) {
      const p = await openPage(env, { table, viewport });
      try {
        await settled(p.page);
        await p.page.evaluate(() => document.fonts.ready);
        await p.page.screenshot({ path: path.join(SHOTS, `${name}-${viewport.width}x${viewport.height}.png`) });
      } finally {
        await p.close();
      }
    }
  }
  const files = await fs.readdir(SHOTS);
  assert.equal(files.filter((f) => f.endsWith('.png')).length, SIZES.length * Object.keys(START_STATES).length);
});

test('paper, typeface and its features, the version line', async () => {
  const p = await openPage(env, { table: mainTable() });
  try {
    await settled(p.page);
    const look = await p.page.evaluate(async () => {
      await document.fonts.ready;
      const body = getComputedStyle(document.body);
      const version = getComputedStyle(document.getElementById('version').parentElement);
      return {
        background: body.backgroundColor,
        size: body.fontSize,
        lineHeight: body.lineHeight,
        family: body.fontFamily,
        features: body.fontFeatureSettings,
        interLoaded: document.fonts.check('16px Inter'),
        latinLoaded: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Inter' && f.status === 'loaded'),
        versionSize: version.fontSize,
        versionColor: version.color,
        lang: document.documentElement.lang,
        title: document.title,
        preload: document.querySelector('link[rel="preload"][as="font"]')?.getAttribute('href'),
      };
    });
    assert.equal(look.background, 'rgb(251, 249, 246)');
    assert.equal(look.size, '16px');
    assert.equal(look.lineHeight, '24px');
    assert.match(look.family, /^"?Inter"?,/);
    assert.match(look.features, /"cv11"/);
    assert.match(look.features, /"ss03"/);
    assert.ok(look.interLoaded && look.latinLoaded, 'the Inter face loaded');
    assert.equal(look.versionSize, '12.5px');
    assert.equal(look.versionColor, 'rgb(100, 116, 139)');
    assert.deepEqual([look.lang, look.title, look.preload], ['de', 'Pelora Tessaro', 'fonts/inter-latin-wght-normal.woff2']);
  } finally {
    await p.close();
  }
});

test('the primary button is coral and tall; every control is a 44 px target', async (t) => {
  await t.test('primary button', async () => {
    const p = await openPage(env, { table: START_STATES.setup });
    try {
      await settled(p.page);
      const button = await p.page.locator('.btn-primary').first().evaluate((el) => {
        const s = getComputedStyle(el);
        return { background: s.backgroundColor, color: s.color, height: el.getBoundingClientRect().height, size: s.fontSize, weight: s.fontWeight };
      });
      assert.equal(button.background, 'rgb(229, 105, 76)');
      assert.equal(button.color, 'rgb(255, 255, 255)');
      assert.ok(button.height >= 54, `height ${button.height}`);
      assert.deepEqual([button.size, button.weight], ['19px', '700']);
      // Unavailable looks unavailable; busy stays coral.
      const states = await p.page.locator('.btn-primary').first().evaluate((el) => {
        el.style.transition = 'none';
        el.disabled = true;
        const disabled = getComputedStyle(el).backgroundColor;
        el.classList.add('is-busy');
        const busy = getComputedStyle(el).backgroundColor;
        return { disabled, busy };
      });
      assert.deepEqual(states, { disabled: 'rgb(231, 227, 222)', busy: 'rgb(229, 105, 76)' });
    } finally {
      await p.close();
    }
  });
  await t.test('hit targets on every page of the main screen', async () => {
    const p = await openPage(env, {
      table: mainTable({ get_booking: { reply: { files: [{ id: 'f1', fileName: 'A.pdf', state: 'ready' }], sending: false, error: null } } }),
      viewport: { width: 400, height: 560 },
    });
    try {
      await settled(p.page);
      const small = [];
      for (const key of [null, 'add', 'back', 'settings']) {
        if (key) await p.page.click(`[data-key="${key}"]`);
        await p.page.waitForFunction(() => !document.querySelector('.is-opening'));
        small.push(
          ...(await p.page.evaluate(() =>
            // 44 px unless the design gives the control a smaller size of
            // its own: small buttons 40, notice close 36, switch and search
            // clear 32; links are text.
            [...document.querySelectorAll('#app button, #app input, #app [role="button"], #app .select-button')]
              .filter((el) => el.getClientRects().length > 0 && !el.classList.contains('link'))
              .map((el) => {
                const least = el.classList.contains('btn-small') ? 40 : el.matches('.notice-card .icon-btn') ? 36 : el.matches('.switch, .search-clear') ? 32 : 44;
                return [el.dataset.key || el.className, Math.round(el.getBoundingClientRect().height), least];
              })
              .filter(([, height, least]) => height < least),
          )),
        );
      }
      assert.deepEqual(small, []);
    } finally {
      await p.close();
    }
  });
});

test('long names wrap at 400 x 560 and never widen the window', async () => {
  const p = await openPage(env, { table: longTable(), viewport: { width: 400, height: 560 } });
  try {
    await settled(p.page);
    for (const key of [null, 'add', 'back']) {
      if (key) await p.page.click(`[data-key="${key}"]`);
      const overflow = await p.page.evaluate(() => {
        const width = document.documentElement.clientWidth;
        const out = [...document.querySelectorAll('#app *')]
          .filter((el) => el.getClientRects().length > 0)
          .filter((el) => el.getBoundingClientRect().right > width + 0.5)
          .map((el) => el.className || el.tagName);
        return { scroll: document.documentElement.scrollWidth - width, panel: (() => {
          const panel = document.getElementById('panel');
          return panel.scrollWidth - panel.clientWidth;
        })(), out };
      });
      assert.deepEqual(overflow, { scroll: 0, panel: 0, out: [] }, `page after ${key}`);
    }
    // The settings button is still there beside the long agency name.
    const button = await p.page.locator('[data-key="settings"]').boundingBox();
    assert.ok(button && button.x + button.width <= 400, JSON.stringify(button));
  } finally {
    await p.close();
  }
});

test('the content policy is sent with the page and refuses an inline script', async () => {
  const p = await openPage(env, { table: mainTable(), path: '/inline.html' });
  try {
    await p.page.waitForSelector('#x');
    assert.equal(await p.page.evaluate(() => window.inlineRan ?? null), null);
    assert.ok(p.consoleErrors.some((e) => /Content Security Policy/.test(e) && /script-src/.test(e)), p.consoleErrors.join('\n'));
    const response = await p.page.goto(`${env.server.url}/`);
    assert.equal(response.headers()['content-security-policy'], CSP);
    assert.equal(CSP.length, 194);
    await settled(p.page);
    assert.deepEqual(p.pageErrors, []);
  } finally {
    await p.close();
  }
});
