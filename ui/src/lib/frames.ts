// Work that waits for the page to be on screen.

/**
 * Runs `then` once the next frame has been painted: a task posted from
 * requestAnimationFrame runs after that frame's layout and paint. Returns a
 * function that calls it off. Without frames (jsdom) it runs as the next task.
 */
export function afterNextPaint(then: () => void): () => void {
  let live = true;
  const run = () => {
    if (live) then();
  };
  if (typeof requestAnimationFrame === 'undefined') {
    const timer = setTimeout(run, 0);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }
  const frame = requestAnimationFrame(() => setTimeout(run, 0));
  return () => {
    live = false;
    cancelAnimationFrame(frame);
  };
}

/** Runs `then` once the page has painted and is idle (soon in any case); returns the cancel. */
export function whenIdle(then: () => void): () => void {
  if (typeof requestIdleCallback === 'function') {
    const id = requestIdleCallback(then, { timeout: 200 });
    return () => cancelIdleCallback(id);
  }
  return afterNextPaint(then);
}
