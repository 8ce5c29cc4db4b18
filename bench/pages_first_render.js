// Time from navigation to the first rendered screen of the main page in
// headless chromium, against the stand-in bridge answering at once: the
// median of 10 loads for a paired computer (the overview) and an unpaired one
// (the guided setup), plus the size of ui/ raw and Brotli-compressed.
//
//   node bench/pages_first_render.js
import { execFileSync } from 'node:child_process';
import { openBrowser } from '../ui-tests/support/browser.js';
import { STAND_IN_FILE, UI_DIR } from '../ui-tests/support/server.js';
import { appState, mainTable } from '../ui-tests/support/fixtures.js';

const RUNS = 10;

// Records, on the page's own clock (0 = navigation start), when the root
// first holds a screen.
function watchFirstScreen() {
  new MutationObserver((_, observer) => {
    const root = document.getElementById('app');
    if (root && root.querySelector('.screen')) {
      window.__firstScreenAt = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

async function measure(env, table) {
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const context = await env.browser.newContext({ viewport: { width: 460, height: 680 } });
    const page = await context.newPage();
    await page.addInitScript((t) => {
      window.__STAND_IN__ = { table: t };
    }, table);
    await page.addInitScript({ path: STAND_IN_FILE });
    await page.addInitScript(watchFirstScreen);
    await page.goto(env.server.url + '/');
    await page.waitForFunction(() => window.__firstScreenAt !== undefined);
    times.push(await page.evaluate(() => window.__firstScreenAt));
    await context.close();
  }
  times.sort((a, b) => a - b);
  return { median: (times[4] + times[5]) / 2, min: times[0], max: times[RUNS - 1] };
}

const env = await openBrowser();
try {
  for (const [name, table] of [
    ['overview', mainTable()],
    ['guided setup', { get_state: { reply: appState({ paired: false, agency: null }) } }],
  ]) {
    const { median, min, max } = await measure(env, table);
    console.log(`first screen (${name}): median ${median.toFixed(1)} ms of ${RUNS} (min ${min.toFixed(1)}, max ${max.toFixed(1)})`);
  }
} finally {
  await env.close();
}

const sizes = execFileSync(
  '/usr/bin/python3',
  [
    '-c',
    `import brotli, os, sys
raw = packed = count = 0
for d, _, names in os.walk(sys.argv[1]):
    for n in names:
        b = open(os.path.join(d, n), 'rb').read()
        raw += len(b); packed += len(brotli.compress(b, quality=11)); count += 1
print(count, raw, packed)`,
    UI_DIR,
  ],
  { encoding: 'utf8' },
)
  .trim()
  .split(' ')
  .map(Number);
console.log(`ui/: ${sizes[0]} files, ${sizes[1]} bytes raw, ${sizes[2]} bytes Brotli-compressed (quality 11, file by file)`);
