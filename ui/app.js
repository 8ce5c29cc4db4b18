// The main window's page: the one store, the action object `app` handed to
// every screen, the choice of screen, the core's events wired into the store,
// and the start. Screens read the store and call back into `app`; they never
// talk to each other.

import { core, listen, errorText, appVersion } from './js/core.js';
import { h, announce, revealRefusal } from './js/dom.js';
import { versionLine } from './js/format.js';
import { setupScreen } from './js/screens/onboarding.js';
import { needsSetup } from './js/screens/setup-steps.js';
import { disconnectDialog } from './js/screens/settings.js';
import { DROP_MESSAGE_ID, BOOKING_ERROR_ID } from './js/screens/booking.js';
import { tripGroups, groupState, groupTitle } from './js/trips.js';
import { newTripDialog } from './js/trip-code.js';
import { mainScreen, byKey } from './js/main-screen.js';
import { armClock, stopClock, timesDue, whenTimesDue } from './js/shown-times.js';
import { storeActions } from './js/actions.js';
import {
  createStore,
  isRecord,
  readList,
  readBooking,
  emptyBooking,
  upsertActivityIn,
  pushSkippedIn,
  resetMainScreen,
  forgetPairing,
  pairingRevoked,
  shouldPollRecent,
  useReportDue,
  scrollToFit,
  VIEWS,
  ACTIVITY_CAP,
  SKIPPED_CAP,
} from './js/store.js';

const RECENT_POLL_MS = 3000;
const SEVEN_EVENTS = ['state-changed', 'activity', 'skipped', 'booking', 'new-trip', 'show-trip', 'show-booking'];

export const store = createStore();

let root = null;
let setup = null; // { el, focus, update } while the guided setup shows
let main = null; // { el, panel, render } while the main screen shows
let lastRecentJson = null;
let recentTimer = null;
let firstScreen = true; // the 3-second poll, armed only while it has something to ask
let lastUseReport = null;
let heard = null; // what the events brought while catchUp reads
// Set while the office's own disconnect runs: the core announces the unpaired
// state before the reply of unpair arrives, and that change is not a pairing
// the portal dropped.
let ownDisconnect = false;

const logFailure = (what) => (error) => console.error(what, error);

const actions = storeActions({ store, takeState, refresh, show, pollRecent });
const { addDropped } = actions;

export const app = {
  store,
  go,
  show,
  refresh,
  upsertActivity,
  setSetting: actions.setSetting,
  setFolder: actions.setFolder,
  addFolder: actions.addFolder,
  removeFolder: actions.removeFolder,
  checkUpdate: actions.checkUpdate,
  confirmDisconnect,
  unpair,
  afterUnpair,
  pickFiles: actions.pickFiles,
  addRecent: actions.addRecent,
  removeFile: actions.removeFile,
  takeAnyway: actions.takeAnyway,
  discardBooking: actions.discardBooking,
  confirmBooking: actions.confirmBooking,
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

// Every state event comes here, most of them with the same version line:
// writing the same text again would still make the page lay out and draw a
// frame.
function renderVersion() {
  const line = document.getElementById('version');
  const text = store.state ? versionLine(store.state.version, store.state.update) : '';
  if (line && line.textContent !== text) line.textContent = text;
}

function takeState(value) {
  if (!isRecord(value)) return false;
  store.state = value;
  renderVersion();
  return true;
}

// Screens -------------------------------------------------------------------

// The page's first screen is drawn before the window appears and comes with
// the window's paper (styles.css: .is-first).
function markFirst(el) {
  if (!firstScreen) return;
  firstScreen = false;
  el.classList.add('is-first');
}

function go(screen) {
  store.screen = screen;
  setup = null;
  main = null;
  if (screen === 'main') {
    main = mainScreen(app, root);
  } else {
    setup = setupScreen(app);
    root.replaceChildren(setup.el);
    if (setup.focus) setup.focus.focus();
  }
  markFirst((main ?? setup).el);
  followRecentView();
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

// A rebuild that moves no focus keeps the page in place when nothing on it
// would change (an event that repeats the state, the minute's clock): new
// elements cost the view a run of fresh frames for nothing.
function refresh(focusKey) {
  const moves = focusKey !== undefined && focusKey !== null;
  if (main) render(focusKey, { ifChanged: !moves });
}

function render(focusKey, options) {
  if (main) main.render(focusKey, options);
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

// Events --------------------------------------------------------------------

function onStateChanged(payload) {
  if (!isRecord(payload)) {
    console.error('state-changed without a state', payload);
    return;
  }
  if (heard) heard.state = true;
  // The state the page already has changes nothing on it (the heartbeat and
  // the update check send theirs whether or not it changed): not even a
  // rebuild to find that out.
  if (JSON.stringify(payload) === JSON.stringify(store.state)) return;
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
  // Pairing or the automatic import may have opened or closed what the poll asks for.
  followRecentView();
}

function onActivity(item) {
  if (heard && isRecord(item)) heard.activity.push(item);
  upsertActivity(item);
  refresh();
}

function onSkipped(item) {
  if (!isRecord(item)) return;
  if (heard) heard.skipped.push(item);
  pushSkippedIn(store, item);
  refresh();
}

function onBooking(payload) {
  const view = readBooking(payload);
  if (!view) {
    console.error('booking event without a booking', payload);
    return;
  }
  if (heard) heard.booking = true;
  const wasSending = store.booking.sending;
  const newError = view.error !== null && view.error !== store.booking.error;
  store.booking = view;
  if (wasSending && !view.sending && !view.error) {
    announce('Die Unterlagen wurden übertragen.');
    // The trip is on top of the overview now.
    if (view.files.length === 0 && main && store.view === 'booking') {
      store.overviewTop = 0;
      show('overview');
      return;
    }
  }
  refresh();
  if (newError && store.view === 'booking') revealRefusal(document.getElementById(BOOKING_ERROR_ID));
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
  render(null, { force: true });
  if (store.dropMessage) {
    revealRefusal(document.getElementById(DROP_MESSAGE_ID));
    return;
  }
  const target = document.getElementById('booking-block');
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

// The poll's timer runs only while "Neue Reise" shows in a visible page with
// something to ask: a timer elsewhere would wake the page every 3 s for
// nothing. Every ask re-decides it, so leaving the view or hiding the page
// stops it at the next ask at the latest. Gives whether the poll is wanted.
function keepRecentPoll() {
  const wanted = shouldPollRecent(store, document.visibilityState === 'visible');
  if (wanted && recentTimer === null) {
    recentTimer = setInterval(pollRecent, RECENT_POLL_MS);
  } else if (!wanted && recentTimer !== null) {
    clearInterval(recentTimer);
    recentTimer = null;
  }
  return wanted;
}

// For the changes that do not ask by themselves: the list comes at once when
// its view comes (back) into reach.
function followRecentView() {
  const armed = recentTimer !== null;
  if (keepRecentPoll() && !armed) pollRecent();
}

async function pollRecent() {
  if (!keepRecentPoll()) return;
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

// Texts like "vor 3 Min." age: the clock rebuilds the main screen, but only a
// visible one, and only once one of the times it shows reads otherwise (and,
// like every refresh, touches the page only when a text has changed). A page
// that comes back into view catches up at once; a hidden one keeps no timer.
function clockRebuild() {
  if (document.visibilityState !== 'visible') {
    stopClock();
  } else if (timesDue()) {
    refresh();
  } else {
    armClock();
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
  window.addEventListener('focus', pollRecent);
  document.addEventListener('visibilitychange', pollRecent);
  document.addEventListener('visibilitychange', clockRebuild);
}

// The start -----------------------------------------------------------------

// A new main window starts hidden; asking for it only once its first screen
// is built and the faces have loaded lets the window's first frame show that
// screen in its face, with the paper, instead of an empty paper that the
// screen fills a few frames later.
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
  const screen = h(
    'section',
    { class: 'screen start-failed' },
    h('div', { class: 'setup-body' }, h('h1', { class: 'title' }, 'Start fehlgeschlagen'), h('p', { class: 'lead' }, sentence)),
  );
  markFirst(screen);
  root.replaceChildren(screen);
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
  whenTimesDue(clockRebuild);

  go(needsSetup(store.state) ? 'setup' : 'main');
  await appear();

  // A window opened for a new trip or a deep link did not exist yet when
  // the core said so.
  pollRecent();
  askNewTrips();
  showAskedTrip();
  catchUp();
}

// What changed between the start's reads and the subscriptions went out as
// events the page did not hear yet (a queued document sent at the start, the
// connection found): read once more, now that every event is heard. What is
// the same leaves the page alone.
//
// An event that comes while a read is on its way may be newer than the read's
// answer: the core may have answered just before the change it tells of. So
// a state or a booking heard meanwhile keeps its place, and the items heard
// meanwhile go on top of the lists read.
async function catchUp() {
  heard = { state: false, booking: false, activity: [], skipped: [] };
  try {
    const state = await core.getState();
    if (isRecord(state) && !heard.state) onStateChanged(state);
    if (store.state?.paired !== true) return;
    const activity = readList(await core.getActivity()).slice(0, ACTIVITY_CAP);
    const skipped = readList(await core.getSkipped()).slice(0, SKIPPED_CAP);
    const booking = readBooking(await core.getBooking()) ?? emptyBooking();
    const shown = JSON.stringify([store.activity, store.skipped, store.booking]);
    Object.assign(store, { activity, skipped });
    if (!heard.booking) store.booking = booking;
    for (const item of heard.activity) upsertActivity(item);
    for (const item of heard.skipped) {
      if (!store.skipped.some((s) => s.id === item.id)) pushSkippedIn(store, item);
    }
    if (JSON.stringify([store.activity, store.skipped, store.booking]) !== shown) refresh();
  } catch (error) {
    console.error('start not caught up', error);
  } finally {
    heard = null;
  }
}

if (typeof document !== 'undefined' && document.getElementById('app')) {
  start().catch(logFailure('start failed'));
}
