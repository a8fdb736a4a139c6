// Scrolling the reader to a place in the paper: smoothly over the last
// screen, at once over the way before it.

const NOTHING = () => {};
let ending: () => void = NOTHING;

/** Ends the scroll to a heading on its way, for another that takes its place (a link followed, say). */
export function endScrollToTop(): void {
  ending();
}

/** Whether a scroll to a heading is on its way (the reader lets it end before it changes the text above the view). */
export function scrollingToTop(): boolean {
  return ending !== NOTHING;
}

/**
 * Scrolls the element smoothly to the top of the view (from the screen
 * before it, when it is further away). Blocks away from the view are skipped
 * at a guessed height until they come near it, and take their true height as
 * the scroll passes them, which moves the element on: once the scroll ends
 * short of it, the rest of the way is gone at once (a few times at most),
 * until the element is at the top or the page can scroll no further. A reader
 * who scrolls meanwhile ends it.
 */
export function scrollToTop(element: Element): void {
  endScrollToTop();
  // From far away, the way there is gone at once up to a screen before it:
  // a smooth scroll over a long paper would draw every screen it passes.
  const distance = element.getBoundingClientRect().top;
  if (Math.abs(distance) > 2 * window.innerHeight) {
    window.scrollBy({ top: distance - Math.sign(distance) * window.innerHeight, behavior: 'instant' });
  }
  element.scrollIntoView({ behavior: 'smooth', block: 'start' });
  if (!('onscrollend' in window)) return;
  let tries = 3;
  let timer = 0;
  const stop = () => {
    if (ending === stop) ending = NOTHING;
    window.removeEventListener('scrollend', check);
    for (const type of ['wheel', 'touchstart', 'keydown']) window.removeEventListener(type, stop);
    clearTimeout(timer);
  };
  function check() {
    clearTimeout(timer);
    const top = element.getBoundingClientRect().top;
    const atEnd = window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1;
    if (Math.abs(top) <= 1 || atEnd || !element.isConnected || tries-- <= 0) return stop();
    // The rest of the way at once: the blocks it passed now have their true heights.
    element.scrollIntoView({ behavior: 'instant', block: 'start' });
    timer = window.setTimeout(check, 500);
  }
  window.addEventListener('scrollend', check);
  for (const type of ['wheel', 'touchstart', 'keydown']) window.addEventListener(type, stop, { passive: true });
  // A smooth scroll that does not move ends without a scrollend.
  timer = window.setTimeout(check, 5000);
  ending = stop;
}
