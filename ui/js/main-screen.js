// The main screen's frame: the top bar, the page in the panel, the action bar
// and the drop overlay, all rebuilt from the store on every change, never
// patched. Focus, caret and the panel's scroll position survive a rebuild
// through the elements' `data-key`. The first main screen after the page
// loaded makes an entrance, and a rebuild that has no focus key waits for it.

import { h, svg } from './dom.js';
import { icons } from './icons.js';
import { stagger, opening } from './motion.js';
import { statusLine, overviewPage, followRowHeights } from './screens/overview.js';
import { bookingPage, confirmButton } from './screens/booking.js';
import { settingsPage } from './screens/settings.js';
import { skippedPage } from './screens/skipped.js';
import { VIEWS } from './store.js';
import { armClock, drawingTimes } from './shown-times.js';

export const ENTRANCE_MS = 700;

function caretOf(el) {
  try {
    const { selectionStart, selectionEnd } = el;
    return typeof selectionStart === 'number' && typeof selectionEnd === 'number' ? [selectionStart, selectionEnd] : null;
  } catch {
    return null; // an address or number field has no caret position
  }
}

// What a rebuild would put up, written out: the handlers are properties, so
// the same text means the same page. A trip row's remembered height is a hint
// for the layout, not something shown.
const SIZE_HINT = /contain-intrinsic-block-size:[^;]*;?\s*/g;

function lookOfNode(node) {
  if (node.nodeType === Node.TEXT_NODE) return node.data;
  if (node.nodeType !== Node.ELEMENT_NODE) return '';
  let out = `<${node.namespaceURI} ${node.localName}`;
  for (const { name, value } of node.attributes) {
    const shown = name === 'style' ? value.replace(SIZE_HINT, '') : value;
    if (name !== 'style' || shown !== '') out += ` ${name}=${JSON.stringify(shown)}`;
  }
  out += '>';
  for (const child of node.childNodes) out += lookOfNode(child);
  return `${out}</>`;
}

const lookOf = (next) => [next.bar, next.page, next.actions, next.overlay].map(lookOfNode).join('\n');

export function byKey(container, key) {
  for (const el of container.querySelectorAll('[data-key]')) {
    if (el.dataset.key === key) return el;
  }
  return null;
}

function topBar(app, view) {
  const { store } = app;
  if (view === 'overview') {
    const status = statusLine(app);
    return h(
      'header',
      { class: 'bar' },
      h(
        'div',
        { class: 'bar-text' },
        h('h1', { class: 'bar-title' }, store.state?.agency?.name || 'Ihr Reisebüro'),
        h(
          'p',
          { class: `bar-status tone-${status.tone}` },
          status.tone === 'busy' ? h('span', { class: 'spinner spinner-small', 'aria-hidden': 'true' }) : h('span', { class: 'dot', 'aria-hidden': 'true' }),
          h('span', { class: 'bar-status-text' }, status.text),
        ),
      ),
      h(
        'button',
        {
          class: 'icon-btn',
          type: 'button',
          'aria-label': 'Einstellungen',
          title: 'Einstellungen',
          dataset: { key: 'settings' },
          onClick: () => app.show('settings'),
        },
        svg(icons.settings, { size: 22, stroke: 1.8 }),
      ),
    );
  }
  return h(
    'header',
    { class: 'bar is-sub' },
    h(
      'button',
      {
        class: 'icon-btn',
        type: 'button',
        'aria-label': 'Zurück zur Übersicht',
        title: 'Zurück',
        dataset: { key: 'back' },
        onClick: () => app.show('overview'),
      },
      svg(icons.chevronLeft, { size: 22, stroke: 2.2 }),
    ),
    h('h1', { class: 'bar-title' }, VIEWS[view].title),
  );
}

function pageOf(app, view) {
  if (view === 'booking') return bookingPage(app);
  if (view === 'settings') return settingsPage(app);
  if (view === 'skipped') return skippedPage(app);
  return overviewPage(app);
}

function actionBar(app, view) {
  let button = null;
  if (view === 'overview') {
    button = h(
      'button',
      { class: 'btn btn-secondary', type: 'button', dataset: { key: 'add' }, onClick: () => app.show('booking') },
      svg(icons.plus, { size: 20, stroke: 2.2 }),
      'Unterlagen hinzufügen',
    );
  } else if (view === 'booking') {
    button = confirmButton(app);
  }
  return button ? h('div', { class: 'action-bar' }, button) : document.createTextNode('');
}

function dropOverlay(store) {
  if (!store.dragOver) return document.createTextNode('');
  return h(
    'div',
    { class: 'drop-overlay', 'aria-hidden': 'true' },
    svg(icons.upload, { size: 32, stroke: 1.8 }),
    h('p', { class: 'drop-title' }, 'Loslassen zum Hinzufügen'),
    h('p', { class: 'drop-line' }, 'Die PDFs kommen in die neue Reise.'),
  );
}

// Builds the main screen into `root` and draws it once. The returned object
// rebuilds it (`render`) and gives the panel to those who measure or scroll.
export function mainScreen(app, root) {
  const { store } = app;
  const placeholder = () => document.createTextNode('');
  const parts = { bar: placeholder(), actions: placeholder(), overlay: placeholder() };
  const panel = h('div', { class: 'scroll', id: 'panel' });
  const el = h('div', { class: 'screen main' }, parts.bar, panel, parts.actions, parts.overlay);
  let entering = false;
  let built = null; // lookOf the last rebuild, before the entrance numbered its parts
  let postponed = false;
  let postponedIfChanged = true;

  // `force` runs a rebuild that has no focus key even during the entrance, for
  // the few callers that must measure the new page right after it. `ifChanged`
  // keeps the page in place when the new one would look the same.
  function render(focusKey, { scrollTo, force = false, ifChanged = false } = {}) {
    const given = focusKey !== undefined && focusKey !== null;
    if (entering && !given && !force) {
      // The rebuild after the entrance keeps the page in place unless one of
      // the postponed ones asked to rebuild it whatever it shows.
      postponedIfChanged = (postponed ? postponedIfChanged : true) && ifChanged;
      postponed = true;
      return;
    }
    const focused = document.activeElement;
    const inside = focused && focused !== document.body && el.contains(focused);
    const key = given ? focusKey : inside ? (focused.dataset?.key ?? null) : null;
    const selection = !given && inside ? caretOf(focused) : null;
    const top = scrollTo ?? panel.scrollTop;

    const view = Object.hasOwn(VIEWS, store.view) ? store.view : 'overview';
    let next;
    drawingTimes();
    try {
      next = { bar: topBar(app, view), page: pageOf(app, view), actions: actionBar(app, view), overlay: dropOverlay(store) };
    } catch (error) {
      // A payload the screens cannot read keeps the last good page up.
      console.error('page not rebuilt', error);
      return;
    }
    armClock();
    const look = lookOf(next);
    if (ifChanged && look === built) return;
    built = look;
    parts.bar.replaceWith(next.bar);
    panel.replaceChildren(next.page);
    followRowHeights();
    parts.actions.replaceWith(next.actions);
    parts.overlay.replaceWith(next.overlay);
    Object.assign(parts, { bar: next.bar, actions: next.actions, overlay: next.overlay });

    // A highlight plays in the one rebuild that first shows it.
    store.fresh.clear();
    store.shown = null;

    panel.scrollTop = top;
    const target = key ? byKey(el, key) : null;
    if (target) {
      target.focus({ preventScroll: true });
      if (selection && typeof target.setSelectionRange === 'function') {
        try {
          target.setSelectionRange(selection[0], selection[1]);
        } catch {
          // the new element has no caret (its type changed); nothing to keep
        }
      }
    }
  }

  root.replaceChildren(el);
  render(null, { force: true });
  if (!store.opened) {
    // The first main screen after the page loaded makes an entrance: the
    // page's parts and then the trip rows rise in one after another.
    store.opened = true;
    const page = panel.firstElementChild;
    const after = stagger(page ? page.children : [], 0);
    stagger(panel.querySelectorAll('[data-group]'), after);
    entering = true;
    opening(el, ENTRANCE_MS, () => {
      // A screen the page has left no longer rebuilds.
      if (!el.isConnected) return;
      entering = false;
      if (postponed) {
        postponed = false;
        render(null, { ifChanged: postponedIfChanged });
      }
    });
  }

  return { el, panel, render };
}
