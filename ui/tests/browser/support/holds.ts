// Scripts run in the page before its own, which hold back what the reader
// waits for until the test lets it go.

// The page's idle moments held back until the test lets them go (and again
// when it asks): a page that has had no idle time yet, so nothing is drawn in
// them before a jump starts. On the test's asking, the reader's word that the
// view nears room kept for the text is held back too, until the idle moments
// are let go (a fast page would otherwise fill it all in before the test looks).
export const HOLD_IDLE = `(() => {
  const request = window.requestIdleCallback.bind(window);
  const cancel = window.cancelIdleCallback.bind(window);
  const held = new Map();
  const released = new Map();
  let holding = true;
  let next = 0;
  window.requestIdleCallback = (callback, options) => {
    if (!holding) return request(callback, options);
    next -= 1;
    held.set(next, [callback, options]);
    return next;
  };
  window.cancelIdleCallback = (id) => {
    if (held.delete(id)) return;
    cancel(released.get(id) ?? id);
  };
  const Observer = window.IntersectionObserver;
  const heldNear = new Set();
  let holdingNear = false;
  window.IntersectionObserver = class extends Observer {
    constructor(callback, options) {
      let self = null;
      super((entries, observer) => (holdingNear ? heldNear.add(self) : callback(entries, observer)), options);
      self = this;
      this.targets = new Set();
    }
    observe(target) { this.targets.add(target); super.observe(target); }
    unobserve(target) { this.targets.delete(target); super.unobserve(target); }
    disconnect() { this.targets.clear(); heldNear.delete(this); super.disconnect(); }
  };
  window.__moHoldNear = () => {
    holdingNear = true;
  };
  window.__moReleaseIdle = () => {
    holding = false;
    for (const [id, [callback, options]] of held) released.set(id, request(callback, options));
    held.clear();
    holdingNear = false;
    // Observed anew, each observer reports where its targets stand now.
    for (const observer of heldNear) for (const target of observer.targets) { Observer.prototype.unobserve.call(observer, target); Observer.prototype.observe.call(observer, target); }
    heldNear.clear();
  };
  window.__moHoldIdle = () => {
    holding = true;
  };
})();`;

// The reading's messages that `holds` picks (a JavaScript expression of
// `news`, the message's news, and `labelled`, whether the outline's labels
// have come) are held back until the test calls `window[release]()`; the rest
// reach the page as they come.
const holdWorkerNews = (holds: string, release: string) => `(() => {
  const Real = window.Worker;
  const setOnMessage = Object.getOwnPropertyDescriptor(Real.prototype, 'onmessage').set;
  const held = [];
  let holding = true;
  window.Worker = class extends Real {
    #handler = null;
    #labelled = false;
    constructor(...args) {
      super(...args);
      setOnMessage.call(this, (event) => {
        const news = event.data?.news;
        const labelled = this.#labelled;
        if (holding && (${holds})) held.push(event);
        else this.#handler?.(event);
        if (news?.kind === 'headings') this.#labelled = true;
      });
    }
    get onmessage() { return this.#handler; }
    set onmessage(handler) { this.#handler = handler; }
  };
  window.${release} = () => {
    holding = false;
    for (const event of held.splice(0)) event.target.onmessage?.(event);
  };
})();`;

// What the paper's reading hands the page after the outline's labels is held
// back until the test lets it go: a reading that has not got to a jump's part
// yet, however fast the machine.
export const HOLD_NEWS = holdWorkerNews('labelled', '__moReleaseNews');

// The trees of the parts `from` to before `to` that the paper's reading hands
// the page are held back until the test lets them go: a reading that has not
// got to those parts yet, while the rest arrives as it comes.
export const holdTrees = (from: number, to: number) =>
  holdWorkerNews(`news?.kind === 'tree' && news.part >= ${from} && news.part < ${to}`, '__moReleaseTrees');
