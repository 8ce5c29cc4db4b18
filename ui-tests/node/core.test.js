// The page bridge: each wrapper's command and argument object, the sentence a
// refusal becomes, and what happens without a bridge.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { core, invoke, listen, errorText, closeWindow, appVersion, FALLBACK_ERROR } from '../../ui/js/core.js';

let calls;
let consoleErrors;
const realError = console.error;

function installBridge(extra = {}) {
  calls = [];
  globalThis.__TESSARO__ = {
    invoke: (command, args) => {
      calls.push([command, args]);
      return Promise.resolve(null);
    },
    listen: (event, callback) => {
      globalThis.__heard = { event, callback };
      return Promise.resolve(() => {});
    },
    ...extra,
  };
}

beforeEach(() => {
  consoleErrors = [];
  console.error = (...args) => consoleErrors.push(args);
  installBridge();
});

afterEach(() => {
  console.error = realError;
  delete globalThis.__TESSARO__;
});

test('every wrapper sends its command with lower camel case keys', async () => {
  const cases = [
    [() => core.dockView(), 'dock_view', {}],
    [() => core.dockOpen(), 'dock_open', {}],
    [() => core.dockClose(), 'dock_close', {}],
    [() => core.dockFit(212), 'dock_fit', { height: 212 }],
    [() => core.dockKeep(['Rechnung']), 'dock_keep', { documents: ['Rechnung'] }],
    [() => core.dockSend(['Voucher']), 'dock_send', { documents: ['Voucher'] }],
    [() => core.getState(), 'get_state', {}],
    [() => core.pair('K7PX-M3QD'), 'pair', { code: 'K7PX-M3QD' }],
    [() => core.unpair(), 'unpair', {}],
    [() => core.sendTestBooking('kunde@reise.de'), 'send_test_booking', { email: 'kunde@reise.de' }],
    [() => core.sendTestBooking(''), 'send_test_booking', {}],
    [() => core.sendTestBooking(), 'send_test_booking', {}],
    [() => core.getBooking(), 'get_booking', {}],
    [() => core.addToBooking(['/tmp/a.pdf']), 'booking_add', { paths: ['/tmp/a.pdf'] }],
    [() => core.pickForBooking(), 'booking_pick', {}],
    [() => core.recentDocuments(), 'recent_documents', {}],
    [() => core.removeFromBooking('f1'), 'booking_remove', { id: 'f1' }],
    [() => core.takeAnyway('f2'), 'booking_take_anyway', { id: 'f2' }],
    [() => core.discardBooking(), 'booking_discard', {}],
    [() => core.confirmBooking(), 'booking_confirm', {}],
    [() => core.getActivity(), 'get_activity', {}],
    [() => core.getSkipped(), 'get_skipped', {}],
    [() => core.setSetting('paused', true), 'set_setting', { key: 'paused', value: true }],
    [() => core.addWatchFolder(), 'add_watch_folder', {}],
    [() => core.removeWatchFolder('/home/a/Scans'), 'remove_watch_folder', { path: '/home/a/Scans' }],
    [() => core.setFolder('downloads', false), 'set_folder', { id: 'downloads', on: false }],
    [() => core.setTripEmail('t1', 'k@r.de'), 'set_trip_email', { tripId: 't1', email: 'k@r.de' }],
    [() => core.pendingNewTrips(), 'pending_new_trips', {}],
    [() => core.newTripsSeen(['t1', 't2']), 'new_trips_seen', { tripIds: ['t1', 't2'] }],
    [() => core.tripToShow(), 'trip_to_show', {}],
    [() => core.requestNotifications(), 'request_notifications', {}],
    [() => core.openUrl('trip', 't9'), 'open_url', { target: 'trip', id: 't9' }],
    [() => core.openUrl('help'), 'open_url', { target: 'help' }],
    [() => core.openUrl('draft', ''), 'open_url', { target: 'draft' }],
    [() => core.checkUpdate(), 'check_update', {}],
    [() => core.showWindow(), 'show_window', {}],
    [() => core.windowUsed(), 'window_used', {}],
  ];
  for (const [call, command, args] of cases) {
    calls = [];
    await call();
    assert.deepEqual(calls, [[command, args]], command);
  }
  assert.equal(Object.keys(core).length, 33);
  assert.ok(!('quitApp' in core));
});

test('invoke hands back the bridge promise: reply and refusal unchanged', async () => {
  installBridge({ invoke: (command) => (command === 'pair' ? Promise.reject('Nein.') : Promise.resolve({ paired: true })) });
  assert.deepEqual(await invoke('get_state', {}), { paired: true });
  await assert.rejects(invoke('pair', { code: 'x' }), (e) => e === 'Nein.');
});

test('listen passes the payload to the callback and resolves with the unsubscribe', async () => {
  const seen = [];
  const stop = await listen('state-changed', (payload) => seen.push(payload));
  assert.equal(typeof stop, 'function');
  assert.equal(globalThis.__heard.event, 'state-changed');
  globalThis.__heard.callback({ paired: true, version: '1.1.7' });
  assert.deepEqual(seen, [{ paired: true, version: '1.1.7' }]);
});

test('errorText: the core sentence trimmed, anything else the fallback and a console line', () => {
  const sentence = 'Die Reise wird gerade übertragen. Bitte warten Sie, bis sie fertig ist.';
  assert.equal(errorText(`  \n${sentence}\n `), sentence);
  assert.equal(consoleErrors.length, 0);
  const broken = ['', '   \n', new Error('boom'), { message: 'x' }, null, undefined, 42];
  for (const error of broken) assert.equal(errorText(error), FALLBACK_ERROR, String(error));
  assert.equal(consoleErrors.length, broken.length);
  assert.equal(FALLBACK_ERROR, 'Das hat leider nicht geklappt. Bitte versuchen Sie es noch einmal.');
});

test('without a bridge invoke and listen throw; closeWindow and appVersion answer false and null', async () => {
  for (const bridge of [undefined, {}, { invoke: 1, listen: 'x' }]) {
    globalThis.__TESSARO__ = bridge;
    assert.throws(() => invoke('get_state', {}), /global bridge/);
    assert.throws(() => listen('activity', () => {}), /global bridge/);
    assert.equal(await closeWindow(), false);
    assert.equal(await appVersion(), null);
  }
});

test('closeWindow closes the current window; appVersion reads the shell version', async () => {
  let closed = 0;
  installBridge({ currentWindow: { close: async () => void closed++ }, app: { getVersion: async () => '1.1.7' } });
  assert.equal(await closeWindow(), true);
  assert.equal(closed, 1);
  assert.equal(await appVersion(), '1.1.7');
  installBridge({ app: { getVersion: () => Promise.reject(new Error('no')) } });
  assert.equal(await closeWindow(), false); // no current window: nothing closed
  assert.equal(await appVersion(), null);
});
