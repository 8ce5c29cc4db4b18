// The dock window's page. Closed it is one button in the booking program's
// button row; open, a card with the documents of the shown order and the
// files kept for the trip, or what the last hand-over became. The page only
// draws the core's DockView and calls the dock commands: which phase and
// which sentence show is the core's, and so is the window's size, except that
// the page measures the open list and reports its real height (dock_fit).

import { core, listen, errorText } from './core.js';
import { h, svg } from './dom.js';
import { icons } from './icons.js';
import {
  isValidEmail,
  plural,
  dockButton,
  dockSubtitle,
  keptFileLine,
  dockResultTitle,
  dockTripLine,
} from './format.js';

// Shared with the core's height rule: the list grows up to LIST_MAX, then
// scrolls; PANEL_WIDTH is the open list's width. The heights of the card's
// parts live in dock.css; a change on one side must be made on the other.
export const LIST_MAX = 392;
export const PANEL_WIDTH = 400;

const PHASES = ['idle', 'collecting', 'sending', 'failed'];
const ADDRESS_WRONG = 'Diese E-Mail-Adresse sieht nicht richtig aus.';

// ---- Reading what the core sends ------------------------------------------
// A payload may lack fields or carry the wrong kinds; what cannot be read
// becomes its empty form, so a bad payload never leaves the page blank.

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (typeof v === 'string' ? v : '');
const textOrNull = (v) => (typeof v === 'string' ? v : null);
const records = (v) => (Array.isArray(v) ? v.filter(isRecord) : []);

function readTrip(t) {
  if (!isRecord(t)) return null;
  return {
    id: text(t.id),
    title: text(t.title),
    destination: textOrNull(t.destination),
    startDate: textOrNull(t.startDate),
    accessCode: textOrNull(t.accessCode),
    hasEmail: typeof t.hasEmail === 'boolean' ? t.hasEmail : null,
    email: textOrNull(t.email),
  };
}

function readResult(r) {
  if (!isRecord(r)) return null;
  return {
    status: text(r.status),
    trip: readTrip(r.trip),
    draftId: textOrNull(r.draftId),
    message: text(r.message),
    documents: Number.isSafeInteger(r.documents) && r.documents >= 0 ? r.documents : 0,
  };
}

// The DockView as the page uses it, or null when the payload is no record.
export function readView(v) {
  if (!isRecord(v)) return null;
  return {
    auftrag: text(v.auftrag),
    documents: records(v.documents).map((d) => ({
      description: text(d.description),
      kind: text(d.kind),
      number: text(d.number),
      created: text(d.created),
      chosen: d.chosen === true,
      sent: d.sent === true,
      kept: d.kept === true,
    })),
    kept: records(v.kept).map((k) => ({
      id: text(k.id),
      name: text(k.name),
      state: text(k.state),
      message: textOrNull(k.message),
      overridable: k.overridable === true,
    })),
    open: v.open === true,
    phase: PHASES.includes(v.phase) ? v.phase : 'idle',
    message: textOrNull(v.message),
    result: readResult(v.result),
  };
}

// ---- The page's own state (reset only by a reload) -------------------------

let view = null; // the last DockView received, never edited here
let chosen = new Set(); // descriptions ticked in the open list
let wasOpen = false; // ticks are set afresh each time the list opens
let waiting = false; // a command is on its way; the actions wait
let problem = null; // the last refused command's sentence, until the list closes
let address = ''; // the customer's address as typed into the result
let addressProblem = null;

const keptGoing = () => (view ? view.kept.filter((k) => k.state !== 'refused') : []);
const tickedDocs = () => (view ? view.documents.filter((d) => !d.kept && chosen.has(d.description)) : []);
const ticked = () => tickedDocs().map((d) => d.description);

// ---- Marks ----------------------------------------------------------------

const MARK_GLYPHS = {
  // a map pin, its stem and a node below
  program: [
    ['circle', { cx: 12, cy: 8.6, r: 3.1 }],
    ['path', { d: 'M12 11.7v4.6' }],
    ['circle', { cx: 12, cy: 18.4, r: 1.3, fill: 'currentColor', stroke: 'none' }],
  ],
  done: icons.check,
  review: [
    ['path', { d: 'M12 6.8v6.4' }],
    ['circle', { cx: 12, cy: 17, r: 1.3, fill: 'currentColor', stroke: 'none' }],
  ],
};

function mark(kind, size = 18) {
  const face = ['rect', { x: 0.5, y: 0.5, width: 23, height: 23, rx: 6, class: 'mark-face' }];
  return svg([face, ...MARK_GLYPHS[kind]], { size, stroke: 2.4, className: `dock-mark is-${kind}` });
}

function dot(refused) {
  const glyph = refused
    ? [
        ['path', { d: 'M12 6.5v7' }],
        ['circle', { cx: 12, cy: 17.4, r: 1.4, fill: 'currentColor', stroke: 'none' }],
      ]
    : icons.check;
  return h('span', { class: `dock-dot${refused ? ' is-refused' : ''}`, 'aria-hidden': 'true' }, svg(glyph, { size: 14, stroke: 3 }));
}

const spinner = () => h('span', { class: 'dock-spinner', 'aria-hidden': 'true' });

// ---- Actions ----------------------------------------------------------------

function logFailure(what) {
  return (error) => console.error(what, error);
}

// One command from the card: the actions wait while it is on its way, and a
// refusal goes to problem unless the caller takes it.
async function run(call, onRefusal) {
  waiting = true;
  render();
  try {
    await call();
  } catch (error) {
    if (onRefusal) onRefusal(error);
    else problem = errorText(error);
  } finally {
    waiting = false;
    render();
  }
}

function openList() {
  Promise.resolve()
    .then(() => core.dockOpen())
    .catch(logFailure('dock list not opened'));
}

function closeList() {
  Promise.resolve()
    .then(() => core.dockClose())
    .catch(logFailure('dock list not closed'));
}

function keep() {
  problem = null;
  const documents = ticked();
  return run(() => core.dockKeep(documents));
}

function send() {
  problem = null;
  const documents = ticked();
  return run(() => core.dockSend(documents));
}

async function openPortal(target, id) {
  problem = null;
  await run(() => core.openUrl(target, id ?? undefined));
  if (problem === null) closeList();
}

function tick(description, on) {
  if (on) chosen.add(description);
  else chosen.delete(description);
  render();
}

function saveAddress(trip) {
  const typed = address.trim();
  if (!isValidEmail(typed)) {
    addressProblem = ADDRESS_WRONG;
    render();
    return;
  }
  addressProblem = null;
  // On success the core puts the trip with its address into the result and
  // the next "dock" event hides the form.
  run(
    () => core.setTripEmail(trip.id, typed),
    (error) => {
      addressProblem = errorText(error);
    },
  );
}

// ---- Building -----------------------------------------------------------------

const withId = (id) => ({ id, dataset: { key: id } });

function closedButton() {
  const n = keptGoing().length;
  const b = dockButton(view?.phase ?? 'idle', n);
  return h(
    'button',
    {
      type: 'button',
      ...withId('dock-button'),
      class: `dock-button is-${view?.phase ?? 'idle'}`,
      title: b.title,
      'aria-busy': b.busy ? 'true' : null,
      onClick: () => {
        if (!b.busy) openList();
      },
    },
    b.busy ? spinner() : mark('program'),
    h('span', { class: 'dock-button-label' }, b.label),
    b.badge ? h('span', { class: 'dock-badge', role: 'img', 'aria-label': `${b.badge} gemerkt` }, b.badge) : null,
  );
}

function head(markKind, title, subtitle, withClose) {
  return h(
    'header',
    { class: 'dock-head' },
    mark(markKind, 32),
    h('div', { class: 'dock-head-text' }, h('h1', { class: 'dock-title' }, title), h('p', { class: 'dock-subtitle' }, subtitle)),
    withClose
      ? h(
          'button',
          { type: 'button', ...withId('dock-close'), class: 'dock-close', 'aria-label': 'Schließen', onClick: closeList },
          svg(icons.close, { size: 18, stroke: 2.2 }),
        )
      : null,
  );
}

function keptRow(file, i) {
  const refused = file.state === 'refused';
  const line = keptFileLine(file);
  return h(
    'div',
    { class: `dock-row kept-row is-${file.state || 'unknown'}` },
    dot(refused),
    h(
      'div',
      { class: 'dock-row-text' },
      h('span', { class: 'dock-row-name' }, file.name),
      line ? h('span', { class: `dock-row-sub is-${line.tone}` }, line.text) : null,
    ),
    h(
      'div',
      { class: 'dock-row-actions' },
      refused && file.overridable
        ? h(
            'button',
            {
              type: 'button',
              ...withId(`kept-anyway-${i}`),
              class: 'dock-link',
              'aria-label': `${file.name} trotzdem mitnehmen`,
              disabled: waiting,
              onClick: () => run(() => core.takeAnyway(file.id)),
            },
            'Trotzdem mitnehmen',
          )
        : null,
      h(
        'button',
        {
          type: 'button',
          ...withId(`kept-remove-${i}`),
          class: 'dock-link',
          'aria-label': `${file.name} entfernen`,
          disabled: waiting,
          onClick: () => run(() => core.removeFromBooking(file.id)),
        },
        'Entfernen',
      ),
    ),
  );
}

function documentRow(doc, i) {
  const id = `doc-${i}`;
  const first = [doc.kind, doc.number].filter((part) => part !== '').join(' ') || doc.description;
  const second = doc.created !== '' ? `erstellt am ${doc.created}` : doc.description;
  const badge = doc.kept ? 'gemerkt' : doc.sent ? 'übergeben' : null;
  return h(
    'label',
    { class: `dock-row doc-row${doc.kept ? ' is-kept' : ''}`, for: id },
    h('input', {
      type: 'checkbox',
      ...withId(id),
      class: 'dock-check',
      checked: doc.kept || chosen.has(doc.description),
      disabled: doc.kept,
      onChange: (event) => tick(doc.description, event.target.checked),
    }),
    h('span', { class: 'dock-row-text' }, h('span', { class: 'dock-row-name' }, first), h('span', { class: 'dock-row-sub' }, second)),
    badge ? h('span', { class: `dock-tag is-${doc.kept ? 'kept' : 'sent'}` }, badge) : null,
  );
}

function documentsCard() {
  const total = keptGoing().length + tickedDocs().length;
  const say = problem ?? (view.phase === 'failed' ? view.message : null);
  const rows = [];
  if (view.kept.length > 0) {
    rows.push(h('h2', { class: 'dock-section' }, 'Für diese Reise gemerkt'));
    view.kept.forEach((file, i) => rows.push(keptRow(file, i)));
    rows.push(h('h2', { class: 'dock-section' }, `Auftrag ${view.auftrag}`));
  }
  if (view.documents.length > 0) view.documents.forEach((doc, i) => rows.push(documentRow(doc, i)));
  else rows.push(h('p', { class: 'dock-row dock-empty' }, 'Dieser Vorgang hat noch keine Dokumente.'));
  return h(
    'section',
    { class: 'dock-card' },
    head('program', 'An Pelora übergeben', dockSubtitle(total, view.auftrag), true),
    say ? h('div', { class: 'dock-alert', role: 'alert' }, say) : null,
    h('div', { class: 'dock-list' }, h('div', { class: 'dock-list-body' }, rows)),
    h(
      'footer',
      { class: 'dock-foot' },
      h(
        'button',
        {
          type: 'button',
          ...withId('dock-keep'),
          class: 'dock-action',
          title: 'Die gewählten Dokumente merken und im nächsten Auftrag weitermachen',
          disabled: waiting || tickedDocs().length === 0,
          onClick: keep,
        },
        'Weiteren Auftrag dazu',
      ),
      h(
        'button',
        { type: 'button', ...withId('dock-send'), class: 'dock-action is-primary', disabled: waiting || total === 0, onClick: send },
        'Übergeben',
      ),
    ),
  );
}

function addressForm(trip) {
  return h(
    'form',
    {
      class: 'dock-address',
      novalidate: true,
      onSubmit: (event) => {
        event.preventDefault();
        saveAddress(trip);
      },
    },
    h('label', { class: 'dock-address-label', for: 'dock-address' }, 'E-Mail des Kunden für die App'),
    h(
      'div',
      { class: 'dock-address-row' },
      h('input', {
        type: 'email',
        ...withId('dock-address'),
        class: 'dock-input',
        autocomplete: 'off',
        spellcheck: 'false',
        placeholder: 'kundin@beispiel.de',
        value: address,
        'aria-invalid': addressProblem !== null ? 'true' : null,
        onInput: (event) => {
          address = event.target.value;
        },
      }),
      h('button', { type: 'submit', ...withId('dock-address-save'), class: 'dock-action', disabled: waiting }, 'Speichern'),
    ),
    addressProblem !== null
      ? h('p', { class: 'dock-address-note is-err', role: 'alert' }, addressProblem)
      : h('p', { class: 'dock-address-note' }, 'Damit die Reise beim Kunden in der App erscheint.'),
  );
}

function resultCard(result) {
  const trip = result.trip;
  const subtitle = `${plural(result.documents, 'Dokument', 'Dokumente')} übergeben`;
  const body = [];
  // The result has no room of its own for a refusal (the core sizes it
  // without one): it leads the result's lines instead.
  if (problem) body.push(h('p', { class: 'dock-result-problem', role: 'alert' }, problem));
  if (trip) {
    const line = dockTripLine(trip);
    const email = typeof trip.email === 'string' ? trip.email.trim() : '';
    body.push(h('p', { class: 'dock-trip-title' }, trip.title.trim() || 'Reise'));
    if (line) body.push(h('p', { class: 'dock-trip-line' }, line));
    if (trip.hasEmail !== false && email !== '') body.push(h('p', { class: 'dock-trip-customer' }, `Kunde: ${email}`));
  } else {
    body.push(h('p', { class: 'dock-result-message' }, result.message));
  }
  return h(
    'section',
    { class: 'dock-card is-result' },
    head(trip ? 'done' : 'review', dockResultTitle(result), subtitle, false),
    h('div', { class: 'dock-result' }, body),
    trip && trip.hasEmail === false ? addressForm(trip) : null,
    h(
      'footer',
      { class: 'dock-foot' },
      h('button', { type: 'button', ...withId('dock-done'), class: 'dock-action', onClick: closeList }, 'Schließen'),
      trip
        ? h(
            'button',
            { type: 'button', ...withId('dock-portal'), class: 'dock-action is-primary', disabled: waiting, onClick: () => openPortal('trip', trip.id) },
            'Im Portal öffnen',
          )
        : h(
            'button',
            {
              type: 'button',
              ...withId('dock-portal'),
              class: 'dock-action is-primary',
              disabled: waiting,
              onClick: () => openPortal('draft', result.draftId),
            },
            'Im Portal prüfen',
          ),
    ),
  );
}

// ---- Rendering ------------------------------------------------------------------

function caretOf(el) {
  try {
    return el instanceof HTMLInputElement && typeof el.selectionStart === 'number' ? [el.selectionStart, el.selectionEnd] : null;
  } catch {
    return null; // e-mail inputs keep their caret to themselves
  }
}

function render() {
  const root = document.getElementById('dock');
  if (!root) return;
  const open = view?.open === true;
  if (open && !wasOpen) {
    chosen = new Set(view.documents.filter((d) => d.chosen).map((d) => d.description));
    problem = null;
    address = '';
    addressProblem = null;
  }
  wasOpen = open;
  document.body.classList.toggle('is-closed', !open);

  const focused = document.activeElement;
  const focusId = focused && focused !== document.body && root.contains(focused) ? focused.id : '';
  const caret = caretOf(focused);
  const scrolled = root.querySelector('.dock-list')?.scrollTop ?? 0;

  let content;
  try {
    content = !open ? closedButton() : view.result ? resultCard(view.result) : documentsCard();
  } catch (error) {
    // Keeps the last good page rather than none.
    console.error('dock not rendered', error);
    return;
  }
  root.replaceChildren(content);
  fitList();
  const list = root.querySelector('.dock-list');
  if (list && scrolled > 0) list.scrollTop = scrolled;

  const again = focusId ? document.getElementById(focusId) : null;
  if (again) {
    again.focus({ preventScroll: true });
    if (caret) {
      try {
        again.setSelectionRange(caret[0], caret[1]);
      } catch {
        // not every input has a caret
      }
    }
  } else if (open && !content.contains(document.activeElement)) {
    content.querySelector('input:not([disabled]), .is-primary')?.focus({ preventScroll: true });
  }
}

// Measures the open list and tells the core its real height: rows with long
// names are taller than the core's estimate, and shorter lists are reported
// too.
let fontsPending = null;

function fitList() {
  const list = document.querySelector('#dock .dock-list');
  // While the window still has the button's size, names wrap and every row
  // would read too tall.
  if (!list || window.innerWidth < PANEL_WIDTH) return;
  const body = list.firstElementChild;
  if (!body) return;
  const content = body.getBoundingClientRect().height;
  // The measurement above may have started the typeface's loading; rows
  // measured in the fallback face are not the rows that will show.
  if (document.fonts && document.fonts.status !== 'loaded') {
    fontsPending ??= document.fonts.ready.then(() => {
      fontsPending = null;
      fitList();
    });
    return;
  }
  const room = alertRoom();
  const visible = list.getBoundingClientRect().height;
  list.classList.toggle('is-scrolling', content > visible + 1);
  const wanted = Math.min(content, LIST_MAX - room);
  if (Math.abs(wanted - visible) > 1) {
    Promise.resolve()
      .then(() => core.dockFit(wanted + room))
      .catch(() => {});
  }
}

// The core keeps room above the list for the alert box only when a hand-over
// failed. The refusal of one of the page's own commands would take its room
// from the list, so the list asks for it on top of its own height.
function alertRoom() {
  const alert = document.querySelector('#dock .dock-alert');
  if (!alert || (view?.phase === 'failed' && view.message !== null)) return 0;
  return alert.getBoundingClientRect().height + parseFloat(getComputedStyle(alert).marginTop);
}

function receive(payload) {
  const next = readView(payload);
  if (!next) {
    console.error('dock view not usable', payload);
    return;
  }
  view = next;
  render();
}

async function start() {
  render();
  window.addEventListener('resize', fitList);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && view?.open === true) {
      event.preventDefault();
      closeList();
    }
  });
  try {
    await listen('dock', receive);
  } catch (error) {
    console.error('dock events not heard', error);
  }
  try {
    receive(await core.dockView());
  } catch (error) {
    console.error('dock view not read', error);
  }
}

if (typeof document !== 'undefined' && document.getElementById('dock')) start();
