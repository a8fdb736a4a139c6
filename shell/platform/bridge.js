// The page side of the program's command bridge, run in the top frame before
// any page script. It installs one frozen global: invoke(cmd, args, options),
// listen(event, handler) and unlisten(event, id). Who calls is decided by the
// program from the engine (the page's origin and web view), so nothing here
// sends any identity.
(() => {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__MO_BRIDGE__')) return;

  // Taken now, before page scripts can replace them.
  const fetchFn = window.fetch.bind(window);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const encode = encodeURIComponent;
  const isView = ArrayBuffer.isView;
  const listeners = new Map();
  let nextListener = 1;

  const readAnswer = (response) =>
    response.text().then((text) => {
      let value = null;
      if (text !== '') {
        try {
          value = parse(text);
        } catch (error) {
          value = text;
        }
      }
      if (response.ok) return value;
      throw value;
    });

  // A POST with a text/plain body is a simple request: no preflight.
  const call = (cmd, args) => {
    let url = 'ipc://localhost/' + encode(String(cmd));
    let body;
    if (args instanceof ArrayBuffer || isView(args)) {
      url += '?payload=bytes';
      body = new Blob([args], { type: 'text/plain' });
    } else {
      body = stringify(args === undefined || args === null ? {} : args);
    }
    return fetchFn(url, { method: 'POST', body, credentials: 'omit', cache: 'no-store' }).then(readAnswer);
  };

  const bridge = Object.freeze({
    invoke(cmd, args, options) {
      return call(cmd, args);
    },
    listen(event, handler) {
      const id = nextListener++;
      const name = String(event);
      listeners.set(id, { event: name, handler });
      return call('plugin:event|listen', { event: name, handler: id }).then(
        () => id,
        (error) => {
          listeners.delete(id);
          throw error;
        },
      );
    },
    unlisten(event, id) {
      listeners.delete(id);
      return call('plugin:event|unlisten', { event: String(event), eventId: id });
    },
  });

  // What the program calls, with the event's JSON as an argument, for the
  // listeners it accepted in this document (their ids as a JSON array).
  const deliver = (event, idsText, payloadText) => {
    const ids = parse(idsText);
    const payload = parse(payloadText);
    for (const id of ids) {
      const entry = listeners.get(id);
      if (!entry || entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
  };

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__MO_BRIDGE__', fixed(bridge));
  Object.defineProperty(window, '__MO_BRIDGE_DELIVER__', fixed(deliver));
})();
