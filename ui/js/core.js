// The only door from the pages to the core. Every command a page may call and
// every event it may hear goes through here, so the whole contract between
// pages and core can be read in this one file. Nothing else touches the
// shell's bridge object.

export const FALLBACK_ERROR = 'Das hat leider nicht geklappt. Bitte versuchen Sie es noch einmal.';

const MISSING_BRIDGE =
  'The global bridge window.__TESSARO__ is missing (is the shell set to expose its global bridge to the pages?)';

function bridge() {
  return globalThis.__TESSARO__;
}

function requireBridge(member) {
  const b = bridge();
  if (!b || typeof b[member] !== 'function') throw new Error(MISSING_BRIDGE);
  return b;
}

// Resolves with the command's reply, rejects with whatever the core or the
// bridge rejected with (the core's refusal is a plain German sentence).
export function invoke(command, args) {
  return requireBridge('invoke').invoke(command, args);
}

// The callback gets the payload alone. Resolves once the subscription stands,
// with the function that ends it.
export function listen(event, callback) {
  return requireBridge('listen').listen(event, callback);
}

// The sentence to show for a rejected command. The core refuses with one
// sentence written for the office; anything else is a fault on this side and
// the office gets the neutral sentence, the console the details.
export function errorText(error) {
  if (typeof error === 'string' && error.trim() !== '') return error.trim();
  console.error('command failed', error);
  return FALLBACK_ERROR;
}

export async function closeWindow() {
  const win = bridge()?.currentWindow;
  if (!win || typeof win.close !== 'function') return false;
  await win.close();
  return true;
}

export async function appVersion() {
  const app = bridge()?.app;
  if (!app || typeof app.getVersion !== 'function') return null;
  try {
    const version = await app.getVersion();
    return typeof version === 'string' ? version : null;
  } catch (error) {
    console.error('version not read', error);
    return null;
  }
}

const given = (text) => typeof text === 'string' && text !== '';

export const core = {
  dockView: () => invoke('dock_view', {}),
  dockOpen: () => invoke('dock_open', {}),
  dockClose: () => invoke('dock_close', {}),
  dockFit: (height) => invoke('dock_fit', { height }),
  dockKeep: (documents) => invoke('dock_keep', { documents }),
  dockSend: (documents) => invoke('dock_send', { documents }),
  getState: () => invoke('get_state', {}),
  pair: (code) => invoke('pair', { code }),
  unpair: () => invoke('unpair', {}),
  // No key at all without an address: the core tells "no address" by the
  // missing key, not by an empty text.
  sendTestBooking: (email) => invoke('send_test_booking', given(email) ? { email } : {}),
  getBooking: () => invoke('get_booking', {}),
  addToBooking: (paths) => invoke('booking_add', { paths }),
  pickForBooking: () => invoke('booking_pick', {}),
  recentDocuments: () => invoke('recent_documents', {}),
  removeFromBooking: (id) => invoke('booking_remove', { id }),
  takeAnyway: (id) => invoke('booking_take_anyway', { id }),
  discardBooking: () => invoke('booking_discard', {}),
  confirmBooking: () => invoke('booking_confirm', {}),
  getActivity: () => invoke('get_activity', {}),
  getSkipped: () => invoke('get_skipped', {}),
  setSetting: (key, value) => invoke('set_setting', { key, value }),
  addWatchFolder: () => invoke('add_watch_folder', {}),
  removeWatchFolder: (path) => invoke('remove_watch_folder', { path }),
  setFolder: (id, on) => invoke('set_folder', { id, on }),
  setTripEmail: (tripId, email) => invoke('set_trip_email', { tripId, email }),
  pendingNewTrips: () => invoke('pending_new_trips', {}),
  newTripsSeen: (tripIds) => invoke('new_trips_seen', { tripIds }),
  tripToShow: () => invoke('trip_to_show', {}),
  requestNotifications: () => invoke('request_notifications', {}),
  openUrl: (target, id) => invoke('open_url', given(id) ? { target, id } : { target }),
  checkUpdate: () => invoke('check_update', {}),
  showWindow: () => invoke('show_window', {}),
  windowUsed: () => invoke('window_used', {}),
};
