// Building what the pages show. Everything is made of elements and text
// nodes, never by parsing HTML: file names come from the office's disk and
// messages from the server, and both must end up as plain text.

import { icons } from './icons.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
const THEN_LABEL_MS = 900;

function addChildren(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) addChildren(el, child);
    else if (typeof child === 'object' && typeof child.nodeType === 'number') el.appendChild(child);
    else el.appendChild(document.createTextNode(String(child)));
  }
  return el;
}

export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === 'class') {
      el.className = String(value);
    } else if (name === 'dataset') {
      for (const [key, v] of Object.entries(value)) el.dataset[key] = String(v);
    } else if (name.startsWith('on') && typeof value === 'function') {
      el.addEventListener(name.slice(2).toLowerCase(), value);
    } else {
      el.setAttribute(name, value === true ? '' : String(value));
    }
  }
  return addChildren(el, children);
}

export function append(el, children) {
  return addChildren(el, Array.isArray(children) ? children : [children]);
}

export function svg(shapes, { size = 20, stroke = 1.9, className = 'icon', label } = {}) {
  const el = document.createElementNS(SVG_NS, 'svg');
  const attrs = {
    viewBox: '0 0 24 24',
    width: size,
    height: size,
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': stroke,
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    class: className,
  };
  for (const [name, value] of Object.entries(attrs)) el.setAttribute(name, String(value));
  if (label) {
    el.setAttribute('role', 'img');
    el.setAttribute('aria-label', label);
  } else {
    el.setAttribute('aria-hidden', 'true');
  }
  for (const [tag, shapeAttrs] of shapes || []) {
    const shape = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(shapeAttrs)) shape.setAttribute(name, String(value));
    el.appendChild(shape);
  }
  return el;
}

// Emptied at once and filled on the next frame, so the same sentence said
// twice in a row is read twice.
export function announce(text) {
  const region = document.getElementById('announcer');
  if (!region) return;
  region.textContent = '';
  requestAnimationFrame(() => {
    region.textContent = String(text ?? '');
  });
}

// A refusal just drawn is brought into view inside whatever scrolls it and
// said once. A line with a live role of its own is said by being drawn; any
// other is said through the page's one live region. The screens that are
// rebuilt on every change draw their refusals without a live role and call
// this only for a refusal that is new, so a rebuild says nothing again.
export function revealRefusal(line) {
  if (!line || !line.isConnected) return;
  line.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  if (!line.closest('[role="alert"], [role="status"], [aria-live]')) announce(line.textContent.trim());
}

// A refusal drawn in line with the page. Its words are bare text beside the
// icon: a span directly inside the flex box would drop out of WebKit's
// accessibility tree.
export function refusalLine(text, props = {}) {
  return h('p', { class: 'field-error', ...props }, svg(icons.alert, { size: 18, stroke: 2 }), String(text ?? ''));
}

export function setBusy(button, busy, busyLabel) {
  if (!button) return;
  if (busy) {
    button.dataset.label = button.textContent.trim();
    button.disabled = true;
    button.classList.add('is-busy');
    button.replaceChildren(h('span', { class: 'spinner', 'aria-hidden': 'true' }), busyLabel ?? '');
  } else {
    button.disabled = false;
    button.classList.remove('is-busy');
    if (button.dataset.label !== undefined) {
      button.replaceChildren(button.dataset.label);
      delete button.dataset.label;
    }
  }
}

export function setDone(button, label, thenLabel) {
  if (!button) return;
  button.disabled = false;
  button.classList.remove('is-busy');
  delete button.dataset.label;
  button.replaceChildren(
    svg(icons.check, { size: 20, stroke: 2.6, className: 'icon icon-draw btn-tick' }),
    h('span', { class: 'btn-label' }, label),
  );
  if (thenLabel !== undefined && thenLabel !== null) {
    setTimeout(() => {
      if (!button.isConnected) return;
      button.replaceChildren(h('span', { class: 'btn-label' }, thenLabel));
    }, THEN_LABEL_MS);
  }
}

export async function copyText(text) {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // refused (no permission, no focus): the copy command below still works
  }
  const had = document.activeElement;
  const buffer = h('textarea', { class: 'copy-buffer', readonly: true, 'aria-hidden': 'true', tabindex: '-1' });
  buffer.value = String(text ?? '');
  document.body.appendChild(buffer);
  let ok = false;
  try {
    buffer.select();
    ok = document.execCommand('copy') === true;
  } catch {
    ok = false;
  }
  buffer.remove();
  if (had && typeof had.focus === 'function') had.focus({ preventScroll: true });
  return ok;
}
