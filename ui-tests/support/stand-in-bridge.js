// A stand-in for the bridge object the shell injects into every page
// (docs/page-bridge.md), for the page tests and for looking at the pages in a
// plain browser. A plain script, not a module: playwright installs it with
// addInitScript before the page's own scripts, and the static server can serve
// it in front of index.html.
//
// It answers commands from a scripted table, set before the page loads through
// window.__STAND_IN__ = { table, version, noWindow, noVersion } and changed later
// through window.__standIn. A table entry is one answer or a list of answers used
// one per call (the last one repeats):
//   { reply: value }           resolves with the value
//   { refuse: 'Satz.' }        rejects with the sentence, as the core does
//   { reject: value }          rejects with anything else (a broken bridge)
//   { pending: true }          never answers
//   ...and delayMs: n          answers n ms later
//   ...and held: true          answers when the test calls release(command)
// A command without an entry replies null; a name outside the command table
// is refused with the shell's own text.
(function installStandIn() {
  const COMMANDS = [
    'get_state', 'pair', 'unpair', 'set_setting', 'add_watch_folder', 'remove_watch_folder', 'set_folder',
    'request_notifications', 'open_url', 'get_booking', 'booking_add', 'booking_pick', 'booking_remove',
    'booking_take_anyway', 'booking_discard', 'booking_confirm', 'recent_documents', 'get_activity',
    'get_skipped', 'pending_new_trips', 'new_trips_seen', 'trip_to_show', 'set_trip_email',
    'send_test_booking', 'check_update', 'show_window', 'window_used', 'quit_app', 'dock_view', 'dock_open',
    'dock_close', 'dock_fit', 'dock_keep', 'dock_send',
  ];
  const config = window.__STAND_IN__ || {};
  const table = Object.assign({}, config.table || {});
  const used = {};
  const listeners = new Map();
  const calls = [];
  const log = [];
  const held = new Map(); // command -> answers waiting for release

  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function nextAnswer(command) {
    const entry = table[command];
    if (!Array.isArray(entry)) return entry;
    const i = used[command] || 0;
    used[command] = i + 1;
    return entry[Math.min(i, entry.length - 1)];
  }

  function answer(command, plan) {
    return new Promise((resolve, reject) => {
      if (plan && plan.pending) return;
      const settle = () => {
        if (!plan) resolve(null);
        else if ('refuse' in plan) reject(plan.refuse);
        else if ('reject' in plan) reject(plan.reject === '__error__' ? new Error('bridge broke') : plan.reject);
        else resolve(copy(plan.reply));
      };
      if (plan && plan.held) {
        if (!held.has(command)) held.set(command, []);
        held.get(command).push(settle);
      } else if (plan && plan.delayMs) setTimeout(settle, plan.delayMs);
      else settle();
    });
  }

  const bridge = {
    invoke(command, args) {
      calls.push({ command, args: copy(args), at: Date.now() });
      if (!COMMANDS.includes(command)) return Promise.reject(`Command ${command} not found`);
      return answer(command, nextAnswer(command));
    },
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return Promise.resolve(() => listeners.get(event).delete(callback));
    },
    app: config.noVersion
      ? undefined
      : { getVersion: () => (config.versionRefused ? Promise.reject('no version') : Promise.resolve(config.version || '1.1.7')) },
  };
  if (!config.noWindow) {
    bridge.currentWindow = {
      close() {
        log.push('window closed');
        return Promise.resolve();
      },
    };
  }

  window.__TESSARO__ = bridge;
  window.__standIn = {
    calls,
    log,
    // Commands called so far with this name, oldest first.
    called: (command) => calls.filter((c) => c.command === command),
    script(command, plan) {
      table[command] = plan;
      used[command] = 0;
    },
    // Lets every held answer of the command go; gives how many there were.
    release(command) {
      const waiting = held.get(command) || [];
      held.delete(command);
      for (const settle of waiting) settle();
      return waiting.length;
    },
    listening: (event) => (listeners.get(event) || new Set()).size,
    // Sends an event to every listener with a copy of the payload, as the
    // shell hands each page its own parsed JSON.
    emit(event, payload) {
      for (const callback of [...(listeners.get(event) || [])]) callback(copy(payload === undefined ? null : payload));
    },
  };
})();
