// Work written as a generator that yields between steps, so that it can run
// at once (`finish`) or in tasks of its own, the page answering between them
// (`inTasks`). A step is a bounded amount of work (a stretch of lines, a
// window of text read), never a measure of time.

export type Steps<T> = Generator<void, T, void>;

/** Every step at once: the result. */
export function finish<T>(steps: Steps<T>): T {
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

/**
 * At most `count` steps at once: the result when they were enough, else null
 * (the rest is left in `steps`). With `ms`, no step starts once that long has
 * passed, after the first `least` steps (so short work still ends at once
 * however busy the machine is).
 */
export function firstSteps<T>(steps: Steps<T>, count: number, within?: { ms: number; least: number }): { value: T } | null {
  const until = within ? performance.now() + within.ms : Infinity;
  for (let at = 0; at < count; at++) {
    if (within && at >= within.least && performance.now() >= until) return null;
    const step = steps.next();
    if (step.done) return { value: step.value };
  }
  return null;
}

/** `run` as a task of its own, so the page answers what waits before it; `run` is told how long that took. Returns the cancel. */
export function nextTask(run: (waited: number) => void): () => void {
  const posted = performance.now();
  const go = () => run(performance.now() - posted);
  if (typeof MessageChannel === 'undefined') {
    const timer = setTimeout(go, 0);
    return () => clearTimeout(timer);
  }
  let live = true;
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    if (live) go();
  };
  channel.port2.postMessage(null);
  return () => {
    live = false;
    channel.port1.close();
  };
}

/**
 * The steps in tasks of about `sliceMs` each (at least one step a task);
 * `done` is told the result. Returns the cancel: no step runs after it.
 */
export function inTasks<T>(steps: Steps<T>, sliceMs: number, done: (value: T) => void): () => void {
  let cancel = () => {};
  let live = true;
  const slice = () => {
    const until = performance.now() + sliceMs;
    do {
      const step = steps.next();
      if (step.done) {
        done(step.value);
        return;
      }
    } while (performance.now() < until);
    if (live) cancel = nextTask(slice);
  };
  cancel = nextTask(slice);
  return () => {
    live = false;
    cancel();
  };
}
