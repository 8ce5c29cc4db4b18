// The small parts every step of the guided setup is made of: the title, the
// lead, the round mark, the status and error lines, the main button and the
// quiet second one.

import { h, svg, revealRefusal } from '../dom.js';
import { icons } from '../icons.js';

const SVG_NS = 'http://www.w3.org/2000/svg';

export function title(text) {
  return h('h1', { class: 'title', id: 'setup-title', tabindex: '-1' }, text);
}

export function lead(text) {
  return h('p', { class: 'lead' }, text);
}

export function drawn(tag, attrs, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs || {})) el.setAttribute(name, String(value));
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return el;
}

export function stepMark(icon, tone, done = false) {
  const ring = drawn(
    'svg',
    { class: 'step-ring', viewBox: '0 0 80 80', 'aria-hidden': 'true' },
    drawn('circle', { cx: 40, cy: 40, r: 38, pathLength: 1 }),
  );
  const mark = h(
    'div',
    { class: `step-mark is-${tone}${done ? ' is-done' : ''}`, 'aria-hidden': 'true' },
    svg(icon, { size: 30, stroke: 2, className: icon === icons.check ? 'icon icon-draw step-icon' : 'icon step-icon' }),
    ring,
  );
  return mark;
}

// A field that points at the feedback points at the line's words, not at
// the line: WebKitGTK leaves the text of an alert or a status out of the
// description it computes. A step shows one line at a time.
export const FEEDBACK_TEXT_ID = 'setup-feedback-text';

export function statusLine(text, tone = 'ok') {
  return h(
    'p',
    { class: `step-status is-${tone}`, role: 'status' },
    svg(tone === 'ok' ? icons.check : icons.info, { size: 20, stroke: 2.2 }),
    h('span', { id: FEEDBACK_TEXT_ID }, text),
  );
}

export function errorLine(text) {
  return h('p', { class: 'step-error', role: 'alert' }, svg(icons.alert, { size: 20, stroke: 2 }), h('span', { id: FEEDBACK_TEXT_ID }, text));
}

// A step's refusal replaces what its feedback showed and is brought into
// view: below a long lead in a small window it would sit under the edge.
export function refuse(fb, text) {
  const line = errorLine(text);
  fb.replaceChildren(line);
  revealRefusal(line);
  return line;
}

export function feedback(extra = {}) {
  return h('div', { class: 'setup-feedback', id: 'setup-feedback', ...extra });
}

export function mainButton(text, onClick) {
  return h('button', { class: 'btn btn-primary btn-block', type: 'button', dataset: { key: 'setup-main' }, onClick }, text);
}

// The footer always keeps room for the second button, so the main button
// sits in the same place on every step; a hidden one keeps its room.
export function laterButton(text, onClick, hidden = false) {
  return h(
    'button',
    { class: hidden ? 'btn-later is-hidden' : 'btn-later', type: 'button', 'aria-hidden': hidden ? 'true' : null, tabindex: hidden ? '-1' : null, dataset: { key: 'setup-later' }, onClick },
    text,
  );
}

export function hideLater(button) {
  button.classList.add('is-hidden');
  button.setAttribute('aria-hidden', 'true');
  button.setAttribute('tabindex', '-1');
}
