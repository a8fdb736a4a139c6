// A scripted stand-in for the desktop program's page interface. It installs
// the same frozen `window.__MO_BRIDGE__` the program does, and a control
// object `window.__MO_FAKE__` for tests and `npm run dev:fake`:
//
//   __MO_FAKE__.reply(cmd, spec)  spec: { value }, { reject }, { fn }, each
//                                 optionally with { delay } in milliseconds;
//                                 fn(args) may return a value or a promise,
//                                 and a throw becomes the rejection
//   __MO_FAKE__.calls             [{ cmd, args }] in call order
//   __MO_FAKE__.emit(payload)     delivers one "mo://event" to every listener
//   __MO_FAKE__.listens, .unlistens  how often each was called
//
// Replies can also be given before this script runs, as
// window.__MO_FAKE_REPLIES__ = { cmd: spec, … }. A command with no reply
// rejects like an unknown command does in the program.
(() => {
  const DEFAULT_REPLIES = {
    connectivity_state: { value: 'online' },
    session_state: { value: { state: 'signed_in', display: 'Ada Lovelace' } },
  };
  const replies = new Map(Object.entries({ ...DEFAULT_REPLIES, ...(window.__MO_FAKE_REPLIES__ || {}) }));
  const listeners = new Map();
  let nextListenerId = 1;
  const control = {
    calls: [],
    listens: 0,
    unlistens: 0,
    reply(cmd, spec) {
      replies.set(cmd, spec);
    },
    emit(payload) {
      for (const [id, { event, handler }] of [...listeners]) {
        if (event === 'mo://event') handler({ event, id, payload });
      }
    },
    listenerCount() {
      return listeners.size;
    },
  };

  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const after = (ms) => new Promise((resolve) => setTimeout(resolve, ms || 0));

  const bridge = Object.freeze({
    invoke(cmd, args, options) {
      control.calls.push({ cmd, args: clone(args), options });
      const spec = replies.get(cmd);
      return after(spec && spec.delay).then(() => {
        if (!spec) throw `Command ${cmd} not allowed by ACL`;
        if ('fn' in spec) return spec.fn(clone(args));
        if ('reject' in spec) throw clone(spec.reject);
        return clone(spec.value);
      });
    },
    listen(event, handler) {
      control.listens += 1;
      const id = nextListenerId++;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(event, id) {
      control.unlistens += 1;
      listeners.delete(id);
      return Promise.resolve();
    },
  });
  Object.defineProperty(window, '__MO_BRIDGE__', { value: bridge, writable: false, configurable: false });
  Object.defineProperty(window, '__MO_FAKE__', { value: control, writable: false, configurable: false });
})();
