// The page toolkit in a real page: elements and text nodes, the drop-down's
// keyboard rules, the live region, button states, the clipboard fallback and
// reduced motion.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { browserForFile } from '../support/browser.js';

// An empty page under the same policy that only loads the toolkit.
const TOOLKIT_PAGE = `<!doctype html><html lang="de"><head><meta charset="utf-8">
<script type="module" src="/toolkit-loader.js"></script></head>
<body><p id="announcer" aria-live="polite"></p><div id="stage"></div></body></html>`;
const LOADER = `
import * as dom from './js/dom.js';
import * as motion from './js/motion.js';
import { listbox } from './js/listbox.js';
import { icons } from './js/icons.js';
window.kit = { ...dom, ...motion, listbox, icons };
window.kitReady = true;
`;

const env = browserForFile({ extra: { '/toolkit.html': TOOLKIT_PAGE, '/toolkit-loader.js': LOADER } });

async function kitPage(options = {}) {
  const context = await env.browser.newContext(options);
  const page = await context.newPage();
  await page.goto(`${env.server.url}/toolkit.html`);
  await page.waitForFunction(() => window.kitReady === true);
  return { page, close: () => context.close() };
}

test('h: children flattened, skipped and turned into text; properties by their rule', async () => {
  const { page, close } = await kitPage();
  try {
    const r = await page.evaluate(() => {
      const { h } = window.kit;
      const el = h('p', null, 'eins', 0, null, false, ['zwei', ['<b>drei</b>']]);
      const button = h('button', { disabled: false, hidden: true, dataset: { key: 'add' }, class: 'btn', onClick: () => (window.clicked = true) });
      button.click();
      return {
        kinds: [...el.childNodes].map((n) => [n.nodeType, n.textContent]),
        bold: el.querySelector('b'),
        disabled: button.hasAttribute('disabled'),
        hidden: button.getAttribute('hidden'),
        key: button.getAttribute('data-key'),
        className: button.className,
        clicked: window.clicked === true,
      };
    });
    assert.deepEqual(r.kinds, [[3, 'eins'], [3, '0'], [3, 'zwei'], [3, '<b>drei</b>']]);
    assert.equal(r.bold, null);
    assert.deepEqual([r.disabled, r.hidden, r.key, r.className, r.clicked], [false, '', 'add', 'btn', true]);
  } finally {
    await close();
  }
});

test('svg draws an icon with the shared stroke rules; labelled or hidden', async () => {
  const { page, close } = await kitPage();
  try {
    const r = await page.evaluate(() => {
      const { svg, icons } = window.kit;
      const plain = svg(icons.check);
      const named = svg(icons.info, { size: 32, stroke: 2.4, label: 'Hinweis', className: 'icon big' });
      return {
        plain: ['viewBox', 'width', 'stroke-width', 'stroke-linecap', 'aria-hidden', 'fill', 'class'].map((a) => plain.getAttribute(a)),
        named: ['width', 'stroke-width', 'role', 'aria-label', 'aria-hidden', 'class'].map((a) => named.getAttribute(a)),
        pathLength: plain.firstElementChild.getAttribute('pathLength'),
        all: Object.keys(icons).length,
      };
    });
    assert.deepEqual(r.plain, ['0 0 24 24', '20', '1.9', 'round', 'true', 'none', 'icon']);
    assert.deepEqual(r.named, ['32', '2.4', 'img', 'Hinweis', null, 'icon big']);
    assert.equal(r.pathLength, '1');
    assert.equal(r.all, 24);
  } finally {
    await close();
  }
});

test('announce says the same sentence twice', async () => {
  const { page, close } = await kitPage();
  try {
    const said = await page.evaluate(async () => {
      const region = document.getElementById('announcer');
      const heard = [];
      new MutationObserver(() => region.textContent && heard.push(region.textContent)).observe(region, { childList: true, characterData: true, subtree: true });
      const frame = () => new Promise(requestAnimationFrame);
      window.kit.announce('Reise aktualisiert.');
      await frame();
      await frame();
      window.kit.announce('Reise aktualisiert.');
      await frame();
      await frame();
      return heard;
    });
    assert.deepEqual(said, ['Reise aktualisiert.', 'Reise aktualisiert.']);
  } finally {
    await close();
  }
});

test('busy and done states of a button; a removed button is left alone', async () => {
  const { page, close } = await kitPage();
  try {
    await page.clock.install();
    const r = await page.evaluate(() => {
      const { h, setBusy, setDone } = window.kit;
      const b = h('button', null, 'Verbinden');
      document.getElementById('stage').append(b);
      setBusy(b, true, 'Wird verbunden …');
      const busy = [b.disabled, b.classList.contains('is-busy'), b.querySelector('.spinner')?.getAttribute('aria-hidden'), b.textContent];
      setBusy(b, false);
      const back = [b.disabled, b.classList.contains('is-busy'), b.textContent];
      setDone(b, 'Eingeschaltet', 'Weiter');
      const gone = h('button', null, 'x');
      document.getElementById('stage').append(gone);
      setDone(gone, 'Erlaubt', 'Weiter');
      gone.remove();
      return { busy, back, done: [b.querySelector('.btn-tick.icon-draw') !== null, b.textContent] };
    });
    assert.deepEqual(r.busy, [true, true, 'true', 'Wird verbunden …']);
    assert.deepEqual(r.back, [false, false, 'Verbinden']);
    assert.deepEqual(r.done, [true, 'Eingeschaltet']);
    await page.clock.runFor(950);
    assert.equal(await page.evaluate(() => document.querySelector('#stage button').textContent), 'Weiter');
  } finally {
    await close();
  }
});

test('the drop-down: value, keys and picks as a select', async () => {
  const { page, close } = await kitPage();
  try {
    const r = await page.evaluate(() => {
      const { listbox } = window.kit;
      const options = [
        { id: 'all', label: 'Alle', count: 4 },
        { id: 'todo', label: 'Zu erledigen', count: 1 },
        { id: 'app', label: 'In der App' },
      ];
      const log = [];
      const on = {
        open: (a) => log.push(['open', a]),
        move: (a) => log.push(['move', a]),
        pick: (id) => log.push(['pick', id]),
        close: () => log.push(['close']),
      };
      const key = (el, k) => {
        const e = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
        el.dispatchEvent(e);
        return e.defaultPrevented;
      };
      const closed = listbox({ id: 'filter', label: 'Filter', options, view: { value: 'nope', open: false, active: 'all' }, on });
      const button = closed.querySelector('.select-button');
      const closedFacts = [closed.className, button.getAttribute('aria-label'), button.getAttribute('aria-expanded'), button.hasAttribute('aria-controls'), button.dataset.key];
      const downPrevented = key(button, 'ArrowDown');
      const open = listbox({ id: 'filter', label: 'Filter', options, view: { value: 'todo', open: true, active: 'all' }, on });
      const list = open.querySelector('ul');
      const openFacts = [open.className, list.id, list.getAttribute('role'), list.getAttribute('tabindex'), list.dataset.key, list.getAttribute('aria-activedescendant')];
      const selected = [...list.children].map((li) => [li.id, li.getAttribute('aria-selected'), !!li.querySelector('.select-check svg'), li.querySelector('.select-count')?.textContent ?? null]);
      key(list, 'ArrowUp'); // stays on the first
      key(list, 'End');
      key(list, 'Enter');
      const tabPrevented = key(list, 'Tab');
      const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
      let reachedPage = false;
      document.addEventListener('keydown', () => (reachedPage = true), { once: true });
      document.body.append(open);
      list.dispatchEvent(escape);
      list.children[2].click();
      return { closedFacts, downPrevented, openFacts, selected, log, tabPrevented, reachedPage };
    });
    assert.deepEqual(r.closedFacts, ['select', 'Filter: Alle', 'false', false, 'filter']);
    assert.equal(r.downPrevented, true);
    assert.deepEqual(r.openFacts, ['select is-open', 'filter-list', 'listbox', '-1', 'filter-list', 'filter-option-all']);
    assert.deepEqual(r.selected, [
      ['filter-option-all', 'false', false, '4'],
      ['filter-option-todo', 'true', true, '1'],
      ['filter-option-app', 'false', false, null],
    ]);
    // The view does not change between calls: every step is the caller's.
    assert.deepEqual(r.log, [['open', 'nope'], ['move', 'all'], ['move', 'app'], ['pick', 'all'], ['close'], ['close'], ['pick', 'app']]);
    assert.equal(r.tabPrevented, false);
    assert.equal(r.reachedPage, false); // Escape stays with the list
  } finally {
    await close();
  }
});

test('copyText falls back to the hidden text area and gives the focus back', async () => {
  const { page, close } = await kitPage();
  try {
    const r = await page.evaluate(async () => {
      const input = document.createElement('input');
      document.getElementById('stage').append(input);
      input.focus();
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) }, configurable: true });
      let copied = null;
      document.addEventListener('copy', () => (copied = document.querySelector('.copy-buffer')?.value ?? null), { once: true });
      const ok = await window.kit.copyText('K7PX-M3QD');
      return { ok, copied, focused: document.activeElement === input, leftover: document.querySelectorAll('.copy-buffer').length };
    });
    assert.deepEqual(r, { ok: true, copied: 'K7PX-M3QD', focused: true, leftover: 0 });
  } finally {
    await close();
  }
});

test('reduced motion: opening ends on the next turn, leave and closeDialog at once', async () => {
  const { page, close } = await kitPage({ reducedMotion: 'reduce' });
  try {
    const r = await page.evaluate(async () => {
      const { opening, leave, closeDialog } = window.kit;
      const el = document.getElementById('stage');
      let done = false;
      opening(el, 700, () => (done = true));
      const during = el.classList.contains('is-opening');
      await new Promise((resolve) => setTimeout(resolve, 0));
      const t0 = performance.now();
      await leave(el, 1);
      const leaveMs = performance.now() - t0;
      const dialog = document.createElement('dialog');
      document.body.append(dialog);
      dialog.showModal();
      closeDialog(dialog);
      return { during, done, after: el.classList.contains('is-opening'), leaveMs, open: dialog.open };
    });
    assert.deepEqual([r.during, r.done, r.after, r.open], [true, true, false, false]);
    assert.ok(r.leaveMs < 50, `leave took ${r.leaveMs} ms`);
  } finally {
    await close();
  }
});
