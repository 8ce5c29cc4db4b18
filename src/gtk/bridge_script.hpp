// The one script injected at document start into every page of ours: the
// global bridge `window.__TESSARO__` of docs/page-bridge.md. Calls go out
// as JSON text through the script message handler "tessaro" and come back
// as the answer text of page_bridge.hpp; a refusal rejects with the
// sentence itself, a plain string. Events come in through `__deliver`,
// which the shell calls with the event's name and its JSON text as
// arguments, never as script text.
#pragma once

namespace tessaro::gtk {

inline constexpr const char* kBridgeHandler = "tessaro";

inline constexpr const char* kBridgeScript = R"js((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.tessaro;
  if (!port || window.__TESSARO__) return;
  const post = (message) =>
    port.postMessage(JSON.stringify(message)).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
      return answer.ok;
    });
  const listeners = new Map();
  const deliver = (event, payloadText) => {
    const subscribed = listeners.get(event);
    if (!subscribed) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (error) {
      console.error('event not delivered', event, error);
      return;
    }
    for (const callback of [...subscribed]) {
      try {
        callback(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };
  const bridge = {
    invoke(command, args) {
      return post({ kind: 'invoke', command: String(command), args: args === undefined ? null : args });
    },
    listen(event, callback) {
      const name = String(event);
      let subscribed = listeners.get(name);
      if (!subscribed) {
        subscribed = new Set();
        listeners.set(name, subscribed);
      }
      const entry = (payload) => callback(payload);
      subscribed.add(entry);
      return post({ kind: 'shell', function: 'event.listen' }).then(() => () => {
        subscribed.delete(entry);
      });
    },
    currentWindow: Object.freeze({
      close() {
        return post({ kind: 'shell', function: 'window.close' }).then(() => undefined);
      },
    }),
    app: Object.freeze({
      getVersion() {
        return post({ kind: 'shell', function: 'app.version' });
      },
    }),
  };
  Object.defineProperty(bridge, '__deliver', { value: deliver });
  Object.defineProperty(window, '__TESSARO__', { value: Object.freeze(bridge) });
})();
)js";

// Run in the page with the arguments `event` and `payload` (JSON text).
inline constexpr const char* kDeliverBody =
    "const bridge = window.__TESSARO__; if (bridge && bridge.__deliver) bridge.__deliver(event, payload);";

}  // namespace tessaro::gtk
