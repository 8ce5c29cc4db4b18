// The main window's page: the one store, the choice of screen, the core's
// events wired into the store, and the rebuild of the whole visible page on
// every change. Screens read the store and call back into `app`; they never
// talk to each other.

import { core, listen, errorText, appVersion } from './js/core.js';
import { h, svg, announce, setBusy } from './js/dom.js';
import { icons } from './js/icons.js';
import { stagger, opening } from './js/motion.js';
import { versionLine, documentName } from './js/format.js';
import { needsSetup, setupScreen } from './js/screens/onboarding.js';
import { overviewPage, statusLine } from './js/screens/overview.js';
import { bookingPage, confirmButton } from './js/screens/booking.js';
import { settingsPage, disconnectDialog } from './js/screens/settings.js';
import { skippedPage } from './js/screens/skipped.js';
import { tripGroups, groupState, groupTitle } from './js/trips.js';
import { newTripDialog } from './js/trip-code.js';

// ---------------------------------------------------------------------------
// The store and the rules that need no page (exported for the tests).

export const ACTIVITY_CAP = 50;
export const SKIPPED_CAP = 20;
export const ENTRANCE_MS = 700;
export const USE_REPORT_GAP_MS = 20000;
export const RECENT_POLL_MS = 3000;
export const CLOCK_REBUILD_MS = 60000;

// The pages of the main screen; `key` is the focus key of the element that
// leads there, so coming back to the overview puts the focus where it was.
export const VIEWS = {
  overview: { title: null, key: null },
  booking: { title: 'Neue Reise', key: 'add' },
  settings: { title: 'Einstellungen', key: 'settings' },
  skipped: { title: 'Auf diesem Computer geblieben', key: 'skipped' },
};

const SEVEN_EVENTS = ['state-changed', 'activity', 'skipped', 'booking', 'new-trip', 'show-trip', 'show-booking'];

export const isRecord = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

export function emptyBooking() {
  return { files: [], sending: false, error: null };
}

export function createStore() {
  return {
    state: null,
    activity: [],
    skipped: [],
    screen: 'setup',
    opened: false,
    view: 'overview',
    overviewTop: 0,
    query: '',
    filter: 'all',
    filterMenu: { open: false, active: 'all' },
    expanded: new Set(),
    disconnected: false,
    trayHint: false,
    dragOver: false,
    dropMessage: null,
    booking: emptyBooking(),
    recent: [],
    settingsError: null,
    savingSetting: null,
    savingFolder: null,
    folderError: null,
    updateCheck: null,
    fresh: new Set(),
    shown: null,
  };
}

// What the core sends may lack fields or carry nulls; the screens then read
// the defaults instead of failing halfway through a rebuild.
export function readList(value) {
  return Array.isArray(value) ? value.filter(isRecord) : [];
}

export function readBooking(value) {
  if (!isRecord(value)) return null;
  return {
    files: readList(value.files),
    sending: value.sending === true,
    error: typeof value.error === 'string' && value.error.trim() !== '' ? value.error : null,
  };
}

export function upsertActivityIn(store, item) {
  const at = store.activity.findIndex((a) => a.id === item.id);
  if (at >= 0) {
    store.activity[at] = item;
  } else {
    store.activity.unshift(item);
    store.fresh.add(item.id);
  }
  store.activity.length = Math.min(store.activity.length, ACTIVITY_CAP);
}

export function pushSkippedIn(store, item) {
  store.skipped.unshift(item);
  store.skipped.length = Math.min(store.skipped.length, SKIPPED_CAP);
}

export function resetMainScreen(store) {
  store.view = 'overview';
  store.overviewTop = 0;
  store.query = '';
  store.filter = 'all';
  store.filterMenu = { open: false, active: 'all' };
  store.expanded = new Set();
}

export function forgetPairing(store) {
  store.activity = [];
  store.skipped = [];
  store.booking = emptyBooking();
}

// The old state was paired and the new one is not: the core dropped the
// pairing by itself (revoked in the portal, or the token stopped working).
export function pairingRevoked(oldState, newState) {
  return oldState?.paired === true && newState?.paired !== true;
}

export function splitDrop(paths) {
  const pdfs = [];
  const others = [];
  for (const path of Array.isArray(paths) ? paths : []) {
    if (typeof path !== 'string' || path === '') continue;
    (/\.pdf$/i.test(path) ? pdfs : others).push(path);
  }
  return { pdfs, others };
}

export function dropNote(pdfCount, otherCount) {
  if (otherCount === 0) return null;
  if (pdfCount === 0) return 'Nur PDF-Dateien können übertragen werden.';
  const one = otherCount === 1;
  return `${otherCount} ${one ? 'Datei ist' : 'Dateien sind'} kein PDF und ${one ? 'wurde' : 'wurden'} nicht hinzugefügt.`;
}

export function shouldPollRecent(store, visible) {
  return (
    store.screen === 'main' &&
    store.view === 'booking' &&
    visible === true &&
    store.state?.paired === true &&
    store.state?.autoImport === false
  );
}

export function useReportDue(lastSentAt, now) {
  return lastSentAt === null || now - lastSentAt >= USE_REPORT_GAP_MS;
}

// How far the panel scrolls so that an opened trip shows as far as it fits,
// its head first. Rectangles are the panel's and the trip's on screen.
export function scrollToFit(panelRect, rowRect) {
  if (rowRect.top < panelRect.top) return rowRect.top - panelRect.top;
  if (rowRect.bottom > panelRect.bottom) {
    return Math.min(rowRect.bottom - panelRect.bottom, rowRect.top - panelRect.top);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The page.

export const store = createStore();

let root = null;
let setup = null; // { el, focus, update } while the guided setup shows
let main = null; // { el, bar, panel, actions, overlay } while the main screen shows
let entering = false;
let postponed = false;
let lastRecentJson = null;
let lastUseReport = null;
// Set while the office's own disconnect runs: the core announces the unpaired
// state before the reply of unpair arrives, and that change is not a pairing
// the portal dropped.
let ownDisconnect = false;

const logFailure = (what) => (error) => console.error(what, error);

export const app = {
  store,
  go,
  show,
  refresh,
  upsertActivity,
  setSetting,
  setFolder,
  addFolder,
  removeFolder,
  checkUpdate,
  confirmDisconnect,
  unpair,
  afterUnpair,
  pickFiles,
  addRecent,
  removeFile,
  takeAnyway,
  discardBooking,
  confirmBooking,
  setQuery,
  resetFilter,
  toggleTrip,
  filterMenu: {
    open(active) {
      store.filterMenu = { open: true, active };
      render('filter-list');
    },
    move(active) {
      store.filterMenu = { open: true, active };
      render('filter-list');
    },
    pick(id) {
      store.filter = id;
      store.filterMenu = { open: false, active: id };
      render('filter');
    },
    close() {
      store.filterMenu = { open: false, active: store.filterMenu.active };
      render('filter');
    },
  },
};

function renderVersion() {
  const line = document.getElementById('version');
  if (line) line.textContent = store.state ? versionLine(store.state.version, store.state.update) : '';
}

function takeState(value) {
  if (!isRecord(value)) return false;
  store.state = value;
  renderVersion();
  return true;
}

// Screens -------------------------------------------------------------------

function go(screen) {
  store.screen = screen;
  setup = null;
  main = null;
  entering = false;
  postponed = false;
  if (screen === 'main') {
    buildMainScreen();
    return;
  }
  setup = setupScreen(app);
  root.replaceChildren(setup.el);
  if (setup.focus) setup.focus.focus();
}

function buildMainScreen() {
  const placeholder = () => document.createTextNode('');
  main = {
    bar: placeholder(),
    panel: h('div', { class: 'scroll', id: 'panel' }),
    actions: placeholder(),
    overlay: placeholder(),
  };
  main.el = h('div', { class: 'screen main' }, main.bar, main.panel, main.actions, main.overlay);
  root.replaceChildren(main.el);
  render(null, { force: true });
  if (store.opened) return;
  // The first main screen after the page loaded makes an entrance: the page's
  // parts and then the trip rows rise in one after another.
  store.opened = true;
  const page = main.panel.firstElementChild;
  const next = stagger(page ? page.children : [], 0);
  stagger(main.panel.querySelectorAll('[data-group]'), next);
  entering = true;
  const screen = main;
  opening(main.el, ENTRANCE_MS, () => {
    if (main !== screen) return;
    entering = false;
    if (postponed) {
      postponed = false;
      render();
    }
  });
}

function show(view) {
  const target = Object.hasOwn(VIEWS, view) ? view : 'overview';
  if (store.view === target) {
    refresh();
    return;
  }
  const from = store.view;
  if (from === 'overview' && main) store.overviewTop = main.panel.scrollTop;
  store.view = target;
  store.settingsError = null;
  store.folderError = null;
  store.filterMenu = { open: false, active: store.filterMenu.active };
  if (target !== 'booking') store.dropMessage = null;
  if (!main) return;
  if (target === 'overview') render(VIEWS[from]?.key ?? null, { scrollTo: store.overviewTop, force: true });
  else render('back', { scrollTo: 0 });
  pollRecent();
}

function refresh(focusKey) {
  if (main) render(focusKey);
}

// Rebuilding ----------------------------------------------------------------

function caretOf(el) {
  try {
    const { selectionStart, selectionEnd } = el;
    return typeof selectionStart === 'number' && typeof selectionEnd === 'number' ? [selectionStart, selectionEnd] : null;
  } catch {
    return null; // an address or number field has no caret position
  }
}

function byKey(container, key) {
  for (const el of container.querySelectorAll('[data-key]')) {
    if (el.dataset.key === key) return el;
  }
  return null;
}

function topBar(view) {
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
          onClick: () => show('settings'),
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
        onClick: () => show('overview'),
      },
      svg(icons.chevronLeft, { size: 22, stroke: 2.2 }),
    ),
    h('h1', { class: 'bar-title' }, VIEWS[view].title),
  );
}

function pageOf(view) {
  if (view === 'booking') return bookingPage(app);
  if (view === 'settings') return settingsPage(app);
  if (view === 'skipped') return skippedPage(app);
  return overviewPage(app);
}

function actionBar(view) {
  let button = null;
  if (view === 'overview') {
    button = h(
      'button',
      { class: 'btn btn-secondary', type: 'button', dataset: { key: 'add' }, onClick: () => show('booking') },
      svg(icons.plus, { size: 20, stroke: 2.2 }),
      'Unterlagen hinzufügen',
    );
  } else if (view === 'booking') {
    button = confirmButton(app);
  }
  return button ? h('div', { class: 'action-bar' }, button) : document.createTextNode('');
}

function dropOverlay() {
  if (!store.dragOver) return document.createTextNode('');
  return h(
    'div',
    { class: 'drop-overlay', 'aria-hidden': 'true' },
    svg(icons.upload, { size: 32, stroke: 1.8 }),
    h('p', { class: 'drop-title' }, 'Loslassen zum Hinzufügen'),
    h('p', { class: 'drop-line' }, 'Die PDFs kommen in die neue Reise.'),
  );
}

// `force` runs a rebuild that has no focus key even during the entrance, for
// the few callers that must measure the new page right after it.
function render(focusKey, { scrollTo, force = false } = {}) {
  if (!main) return;
  const given = focusKey !== undefined && focusKey !== null;
  if (entering && !given && !force) {
    postponed = true;
    return;
  }
  const focused = document.activeElement;
  const inside = focused && focused !== document.body && main.el.contains(focused);
  const key = given ? focusKey : inside ? (focused.dataset?.key ?? null) : null;
  const selection = !given && inside ? caretOf(focused) : null;
  const top = scrollTo ?? main.panel.scrollTop;

  const view = Object.hasOwn(VIEWS, store.view) ? store.view : 'overview';
  let parts;
  try {
    parts = { bar: topBar(view), page: pageOf(view), actions: actionBar(view), overlay: dropOverlay() };
  } catch (error) {
    // A payload the screens cannot read keeps the last good page up.
    console.error('page not rebuilt', error);
    return;
  }
  main.bar.replaceWith(parts.bar);
  main.panel.replaceChildren(parts.page);
  main.actions.replaceWith(parts.actions);
  main.overlay.replaceWith(parts.overlay);
  Object.assign(main, { bar: parts.bar, actions: parts.actions, overlay: parts.overlay });

  // A highlight plays in the one rebuild that first shows it.
  store.fresh.clear();
  store.shown = null;

  main.panel.scrollTop = top;
  const target = key ? byKey(main.el, key) : null;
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

// Actions -------------------------------------------------------------------

function upsertActivity(item) {
  if (isRecord(item) && item.id !== undefined && item.id !== null) upsertActivityIn(store, item);
}

function setQuery(query, focusKey) {
  store.query = String(query ?? '');
  render(focusKey);
}

function resetFilter() {
  store.query = '';
  store.filter = 'all';
  store.filterMenu = { open: false, active: 'all' };
  render('search');
}

function toggleTrip(key) {
  const opens = !store.expanded.has(key);
  if (opens) store.expanded.add(key);
  else store.expanded.delete(key);
  render(`open-${key}`);
  if (!opens || !main) return;
  const row = [...main.panel.querySelectorAll('[data-group]')].find((el) => el.dataset.group === key);
  if (row) main.panel.scrollTop += scrollToFit(main.panel.getBoundingClientRect(), row.getBoundingClientRect());
}

async function setSetting(key, value) {
  store.savingSetting = key;
  store.settingsError = null;
  refresh();
  try {
    takeState(await core.setSetting(key, value));
    if (key === 'paused') announce(value ? 'Übertragung pausiert.' : 'Übertragung läuft wieder.');
  } catch (error) {
    store.settingsError = errorText(error);
    announce(store.settingsError);
  } finally {
    store.savingSetting = null;
    refresh();
  }
}

async function setFolder(folder, on) {
  store.savingFolder = folder?.id ?? null;
  store.folderError = null;
  refresh();
  try {
    takeState(await core.setFolder(folder.id, on));
    announce(`Ordner ${folder.label} ${on ? 'wird überwacht.' : 'wird nicht mehr überwacht.'}`);
  } catch (error) {
    store.folderError = { id: folder?.id ?? null, text: errorText(error) };
    announce(store.folderError.text);
  } finally {
    store.savingFolder = null;
    refresh();
  }
}

async function addFolder(button) {
  store.settingsError = null;
  setBusy(button, true, 'Ordner wählen …');
  try {
    takeState(await core.addWatchFolder());
  } catch (error) {
    store.settingsError = errorText(error);
  } finally {
    setBusy(button, false);
    refresh();
  }
}

async function removeFolder(folder, button) {
  store.settingsError = null;
  setBusy(button, true, 'Entfernen …');
  try {
    takeState(await core.removeWatchFolder(folder.path));
    announce(`Ordner ${folder.label} wird nicht mehr überwacht.`);
  } catch (error) {
    store.settingsError = errorText(error);
  } finally {
    setBusy(button, false);
    refresh();
  }
}

async function checkUpdate() {
  store.updateCheck = { busy: true };
  refresh();
  try {
    store.updateCheck = { result: await core.checkUpdate() };
  } catch (error) {
    store.updateCheck = { error: errorText(error) };
  }
  refresh();
}

function confirmDisconnect() {
  disconnectDialog(app);
}

function leaveForSetup() {
  forgetPairing(store);
  resetMainScreen(store);
  go('setup');
}

async function unpair() {
  ownDisconnect = true;
  try {
    return await core.unpair();
  } catch (error) {
    // The core said unpaired meanwhile: the computer is no longer paired, so
    // the failure of the reply changes nothing.
    if (store.state?.paired !== true) return store.state;
    throw error;
  } finally {
    ownDisconnect = false;
  }
}

function afterUnpair(state) {
  takeState(state);
  store.disconnected = false;
  leaveForSetup();
}

// Every change of the trip put together by hand goes through this one step.
async function bookingStep(call, saidFirst) {
  store.dropMessage = null;
  if (saidFirst) announce(saidFirst);
  try {
    const view = readBooking(await call());
    if (view) store.booking = view;
  } catch (error) {
    store.dropMessage = errorText(error);
    announce(store.dropMessage);
  }
  refresh();
}

function pickFiles() {
  return bookingStep(() => core.pickForBooking());
}

async function addRecent(file) {
  await bookingStep(() => core.addToBooking([file.path]), `${documentName(file.fileName)} hinzugefügt.`);
  pollRecent();
}

function removeFile(file) {
  return bookingStep(() => core.removeFromBooking(file.id), `${documentName(file.fileName)} entfernt.`);
}

function takeAnyway(file) {
  return bookingStep(() => core.takeAnyway(file.id), `${documentName(file.fileName)} wird mitgenommen.`);
}

function discardBooking() {
  return bookingStep(() => core.discardBooking(), 'Die Unterlagen wurden verworfen.');
}

function confirmBooking() {
  return bookingStep(() => core.confirmBooking());
}

async function addDropped(paths) {
  const { pdfs, others } = splitDrop(paths);
  show('booking');
  if (pdfs.length > 0) await bookingStep(() => core.addToBooking(pdfs));
  const note = dropNote(pdfs.length, others.length);
  if (note) {
    store.dropMessage = note;
    announce(note);
    refresh();
  }
}

// Events --------------------------------------------------------------------

function onStateChanged(payload) {
  if (!isRecord(payload)) {
    console.error('state-changed without a state', payload);
    return;
  }
  const old = store.state;
  takeState(payload);
  // The office's own disconnect: the reply of unpair leads to the setup.
  if (ownDisconnect && payload.paired !== true) return;
  if (pairingRevoked(old, payload)) {
    // A dialog leaves the page when it closes.
    for (const dialog of document.querySelectorAll('dialog')) {
      if (dialog.open) dialog.close();
      dialog.remove();
    }
    store.disconnected = true;
    leaveForSetup();
    return;
  }
  if (setup) setup.update(payload);
  refresh();
}

function onActivity(item) {
  upsertActivity(item);
  refresh();
}

function onSkipped(item) {
  if (!isRecord(item)) return;
  pushSkippedIn(store, item);
  refresh();
}

function onBooking(payload) {
  const view = readBooking(payload);
  if (!view) {
    console.error('booking event without a booking', payload);
    return;
  }
  const wasSending = store.booking.sending;
  store.booking = view;
  if (wasSending && !view.sending) {
    announce(view.error ?? 'Die Unterlagen wurden übertragen.');
    // The trip is on top of the overview now; a refusal stays in view.
    if (!view.error && view.files.length === 0 && main && store.view === 'booking') {
      store.overviewTop = 0;
      show('overview');
      return;
    }
  }
  refresh();
  pollRecent();
}

async function askNewTrips() {
  if (!main) return;
  try {
    for (const item of readList(await core.pendingNewTrips())) {
      if (isRecord(item.trip)) newTripDialog(item);
    }
  } catch (error) {
    console.error('new trips not read', error);
  }
}

async function showAskedTrip() {
  if (!main) return;
  let id = null;
  try {
    id = await core.tripToShow();
  } catch {
    id = null;
  }
  if (typeof id !== 'string' || id === '' || !main) return;
  const group = tripGroups(store.activity).find((g) => g.trip && g.trip.id === id);
  if (!group) {
    show('overview');
    core.openUrl('trip', id).catch(logFailure('trip not opened in the portal'));
    return;
  }
  store.query = '';
  store.filter = 'all';
  store.filterMenu = { open: false, active: 'all' };
  store.expanded.add(group.key);
  store.shown = group.key;
  if (store.view !== 'overview') show('overview');
  else render(null, { force: true });
  const row = [...main.panel.querySelectorAll('[data-group]')].find((el) => el.dataset.group === group.key);
  if (row) main.panel.scrollTop += row.getBoundingClientRect().top - main.panel.getBoundingClientRect().top;
  announce(`${groupTitle(group)}: ${groupState(group, store.state).label}.`);
}

function onShowBooking(payload) {
  if (!main) return;
  show('booking');
  store.dropMessage = typeof payload === 'string' && payload.trim() !== '' ? payload : null;
  if (store.dropMessage) announce(store.dropMessage);
  render(null, { force: true });
  const target = document.getElementById(store.dropMessage ? 'drop-message' : 'booking-block');
  if (target) target.scrollIntoView({ block: 'nearest' });
}

function dragPaths(payload) {
  return Array.isArray(payload?.paths) ? payload.paths.filter((p) => typeof p === 'string' && p !== '') : [];
}

function setDragOver(on) {
  if (store.dragOver === on) return;
  store.dragOver = on;
  refresh();
}

function onDragDrop(payload) {
  setDragOver(false);
  const paths = dragPaths(payload);
  if (main && paths.length > 0) addDropped(paths);
}

// A throwing handler must not end the subscription or leave a half-built page.
function guarded(name, handler) {
  return (payload) => {
    try {
      const result = handler(payload);
      if (result && typeof result.catch === 'function') result.catch(logFailure(`${name} not handled`));
    } catch (error) {
      console.error(`${name} not handled`, error);
    }
  };
}

// Polls and reports ---------------------------------------------------------

async function pollRecent() {
  if (!shouldPollRecent(store, document.visibilityState === 'visible')) return;
  try {
    const list = await core.recentDocuments();
    const json = JSON.stringify(list ?? null);
    if (json === lastRecentJson) return;
    lastRecentJson = json;
    store.recent = readList(list);
    refresh();
  } catch (error) {
    console.error('recent documents not read', error);
  }
}

function reportUse() {
  const now = Date.now();
  if (!useReportDue(lastUseReport, now)) return;
  lastUseReport = now;
  core.windowUsed().catch(logFailure('window use not reported'));
}

function onEscape(event) {
  if (event.key !== 'Escape' || event.defaultPrevented) return;
  if (!main || store.view === 'overview') return;
  if ([...document.querySelectorAll('dialog')].some((d) => d.open)) return;
  show('overview');
}

// Caught before any element handles the click: the list is gone after every
// rebuild, so the drop-down itself cannot see a click outside it.
function onClickOutsideFilter(event) {
  if (!store.filterMenu.open) return;
  const box = event.target?.closest?.('.select');
  if (box && byKey(box, 'filter')) return;
  store.filterMenu = { open: false, active: store.filterMenu.active };
  refresh();
}

function wirePage() {
  listen('window-drag-enter', guarded('drag-enter', () => store.screen === 'main' && setDragOver(true))).catch(logFailure('drag events not heard'));
  listen('window-drag-over', guarded('drag-over', () => store.screen === 'main' && setDragOver(true))).catch(logFailure('drag events not heard'));
  listen('window-drag-leave', guarded('drag-leave', () => setDragOver(false))).catch(logFailure('drag events not heard'));
  listen('window-drag-drop', guarded('drag-drop', onDragDrop)).catch(logFailure('drag events not heard'));
  window.addEventListener('keydown', onEscape);
  document.addEventListener('click', onClickOutsideFilter, true);
  for (const name of ['pointerdown', 'keydown', 'wheel']) {
    window.addEventListener(name, reportUse, { capture: true, passive: true });
  }
  setInterval(pollRecent, RECENT_POLL_MS);
  window.addEventListener('focus', pollRecent);
  document.addEventListener('visibilitychange', pollRecent);
}

// The start -----------------------------------------------------------------

// A new main window starts hidden; asking for it only once the faces have
// loaded lets the entrance play in a visible window and keeps text from
// changing its face while it arrives.
async function appear() {
  if (document.fonts) {
    await Promise.allSettled([...document.fonts].map((face) => face.load()));
  }
  core.showWindow().catch(logFailure('window not shown'));
}

async function failStart(error) {
  const sentence = errorText(error);
  const version = await appVersion();
  const line = document.getElementById('version');
  if (line) line.textContent = versionLine(version, null);
  root.replaceChildren(
    h(
      'section',
      { class: 'screen start-failed' },
      h('div', { class: 'setup-body' }, h('h1', { class: 'title' }, 'Start fehlgeschlagen'), h('p', { class: 'lead' }, sentence)),
    ),
  );
  root.removeAttribute('aria-busy');
  await appear();
}

async function readStart() {
  const state = await core.getState();
  if (!isRecord(state)) throw new Error('get_state answered without a state');
  store.state = state;
  if (state.paired !== true) return;
  store.activity = readList(await core.getActivity()).slice(0, ACTIVITY_CAP);
  store.skipped = readList(await core.getSkipped()).slice(0, SKIPPED_CAP);
  store.booking = readBooking(await core.getBooking()) ?? emptyBooking();
}

export async function start() {
  root = document.getElementById('app');
  try {
    await readStart();
  } catch (error) {
    await failStart(error);
    return;
  }
  root.removeAttribute('aria-busy');

  const handlers = {
    'state-changed': onStateChanged,
    activity: onActivity,
    skipped: onSkipped,
    booking: onBooking,
    'new-trip': () => askNewTrips(),
    'show-trip': () => showAskedTrip(),
    'show-booking': onShowBooking,
  };
  const subscriptions = await Promise.allSettled(SEVEN_EVENTS.map((name) => listen(name, guarded(name, handlers[name]))));
  for (const [i, s] of subscriptions.entries()) {
    if (s.status === 'rejected') console.error(`${SEVEN_EVENTS[i]} not heard`, s.reason);
  }
  wirePage();
  renderVersion();
  setInterval(() => refresh(), CLOCK_REBUILD_MS);

  await appear();
  go(needsSetup(store.state) ? 'setup' : 'main');

  // A window opened for a new trip or a deep link did not exist yet when
  // the core said so.
  pollRecent();
  askNewTrips();
  showAskedTrip();
}

if (typeof document !== 'undefined' && document.getElementById('app')) {
  start().catch(logFailure('start failed'));
}
