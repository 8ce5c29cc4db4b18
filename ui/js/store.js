// The main page's store: its shape, the caps of its lists, the reading of
// payloads the core may send half-filled, and the rules about it that need no
// page (what a drop adds, when a pairing counts as dropped, when to poll and
// report). app.js holds the one store; the node tests use these directly.

export const ACTIVITY_CAP = 50;
export const SKIPPED_CAP = 20;
export const USE_REPORT_GAP_MS = 20000;

// The pages of the main screen; `key` is the focus key of the element that
// leads there, so coming back to the overview puts the focus where it was.
export const VIEWS = {
  overview: { title: null, key: null },
  booking: { title: 'Neue Reise', key: 'add' },
  settings: { title: 'Einstellungen', key: 'settings' },
  skipped: { title: 'Auf diesem Computer geblieben', key: 'skipped' },
};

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
