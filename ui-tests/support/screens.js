// Shared checks of the screen suites: screenshots kept as artefacts (not
// compared), no sideways overflow, nothing on screen that reads "undefined"
// or "null", and the focus ring of keyboard focus.
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const SHOTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/page-screenshots/screens');
export const SIZES = [
  { width: 460, height: 680 },
  { width: 400, height: 560 },
];

export const LONG = 'Donaudampfschifffahrtsgesellschaft'.repeat(4).slice(0, 120);

export async function shoot(page, name) {
  await fs.mkdir(SHOTS, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  const { width, height } = page.viewportSize();
  await page.screenshot({ path: path.join(SHOTS, `${name}-${width}x${height}.png`) });
}

// What sticks out to the right of the window, and how far the page or the
// panel can be scrolled sideways.
export function overflow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const out = [...document.querySelectorAll('body *')]
      .filter((el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden')
      .filter((el) => !el.closest('.visually-hidden, .copy-word'))
      .filter((el) => el.getBoundingClientRect().right > width + 0.5)
      .map((el) => `${el.tagName}.${el.className?.baseVal ?? el.className}`);
    const scrollers = [document.documentElement, ...document.querySelectorAll('.scroll, .setup-body, dialog')];
    const sideways = scrollers.filter((el) => el.scrollWidth - el.clientWidth > 0.5).map((el) => el.className || el.tagName);
    return { out, sideways };
  });
}

// Text a person would read, including labels and placeholders.
export function shownText(page) {
  return page.evaluate(() => {
    const parts = [document.body.innerText];
    for (const el of document.querySelectorAll('[aria-label], [title], [placeholder]')) {
      parts.push(el.getAttribute('aria-label') ?? '', el.getAttribute('title') ?? '', el.getAttribute('placeholder') ?? '');
    }
    for (const el of document.querySelectorAll('input')) parts.push(el.value);
    return parts.join('\n');
  });
}

export const BAD_WORDS = /\b(undefined|null|NaN)\b|\[object Object\]/;

// Tabs through the page from the top; gives for each stop its key and
// whether it shows the focus ring. Stops after `limit` presses or when the
// focus comes back to the first stop.
export async function tabStops(page, limit = 40) {
  await page.evaluate(() => document.activeElement?.blur());
  const stops = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const stop = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const s = getComputedStyle(el);
      return {
        key: el.dataset.key ?? el.id ?? el.tagName,
        ring: s.boxShadow !== 'none' || (s.outlineStyle !== 'none' && s.outlineWidth !== '0px'),
      };
    });
    if (!stop) continue;
    if (stops.length > 0 && stop.key === stops[0].key) break;
    stops.push(stop);
  }
  return stops;
}

export const announced = (page) => page.evaluate(() => document.getElementById('announcer').textContent);
export const waitAnnounced = (page, text) =>
  page.waitForFunction((t) => document.getElementById('announcer').textContent === t, text);

// Records from now on every time the page has something said: a sentence
// put into the announcer, an alert drawn, or words that appear inside a live
// region. `said(page)` gives them in order.
export function listenSaid(page) {
  return page.evaluate(() => {
    const said = [];
    window.__said = said;
    const liveRegion = (node) => node.parentElement?.closest('[aria-live], [role="status"], [role="alert"]');
    const words = (node) => (node.textContent ?? '').trim().replace(/\s+/g, ' ');
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          const text = words(node);
          if (text === '') continue;
          const el = node.nodeType === Node.ELEMENT_NODE ? node : null;
          if (el?.matches('[role="alert"]') || liveRegion(node)) said.push(text);
          else if (el) for (const alert of el.querySelectorAll('[role="alert"]')) said.push(words(alert));
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
}

export const said = (page) => page.evaluate(() => window.__said.filter((t) => t !== ''));

// Whether the whole of the element is inside the window and inside every
// box that scrolls it.
export function inView(page, selector) {
  return page.locator(selector).first().evaluate((el) => {
    const box = el.getBoundingClientRect();
    const frames = [{ top: 0, bottom: window.innerHeight, left: 0, right: window.innerWidth }];
    for (let up = el.parentElement; up; up = up.parentElement) {
      const s = getComputedStyle(up);
      if (/(auto|scroll|hidden)/.test(s.overflowY)) frames.push(up.getBoundingClientRect());
    }
    return box.height > 0 && frames.every((f) => box.top >= f.top - 0.5 && box.bottom <= f.bottom + 0.5 && box.left >= f.left - 0.5 && box.right <= f.right + 0.5);
  });
}

// The spans whose words WebKitGTK leaves out of the accessibility tree, so a
// screen reader never hears them: a span laid out as a block box of its own
// (an item of a flex or grid box, a float, an absolutely placed or a block
// span; all of them compute to display "block") whose parent is not a plain
// paragraph, a list item or a heading (those three carry their children's
// words in their own text). Its words are the text not inside a box of its
// own below it: a strong in the span is lost with it. Hidden parts are not
// counted, nor the insides of a button or a link: their children are read
// as their name, not as nodes.
export function lostSpans(page) {
  return page.evaluate(() => {
    const keeps = (parent) => ['LI', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6'].includes(parent.tagName) || (parent.tagName === 'P' && !parent.hasAttribute('role'));
    const ownWords = (span) => {
      const walker = document.createTreeWalker(span, NodeFilter.SHOW_TEXT);
      let words = '';
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        let inline = true;
        for (let up = node.parentElement; up && up !== span; up = up.parentElement) {
          if (getComputedStyle(up).display !== 'inline') inline = false;
        }
        if (inline) words += node.textContent;
      }
      return words.trim();
    };
    return [...document.querySelectorAll('span')]
      .filter((span) => span.getClientRects().length > 0 && !span.closest('[aria-hidden="true"], .visually-hidden, button, a'))
      .filter((span) => getComputedStyle(span).display === 'block' && !keeps(span.parentElement))
      .filter((span) => ownWords(span) !== '')
      .map((span) => `${span.parentElement.className || span.parentElement.tagName} > span.${span.className}: ${ownWords(span).slice(0, 40)}`);
  });
}
