// What the reader looks at stays where it is while the text above it
// changes (parts filled in, blocks away from the view taking their true
// height as they near it, figures loading): the block at the top of the view
// is held, and after a change that moved it the page scrolls by as much.
// WebKit keeps no such anchor itself, and Chromium's own is turned off while
// the paper is shown, so the two never add up.
import { leadingCount } from '../../lib/halves';
import { scrollingToTop } from './scrollToTop';

/** The mark on each part's block in the text. */
export const PART_MARK = 'data-paper-part';

/** What the reader looks at, and where it stood. */
export type Anchor = { element: Element; top: number };

/** `element` as what the reader looks at, where it stands now. */
export const anchorOn = (element: Element): Anchor => ({ element, top: element.getBoundingClientRect().top });

/** The last of `blocks` (standing in order down the page) whose top is at or above the top of the view, found by halves; null when none is. */
export function blockAtTop(blocks: HTMLCollection | undefined): Element | null {
  const above = blocks ? leadingCount(blocks.length, (index) => (blocks[index] as Element).getBoundingClientRect().top <= 0) : 0;
  return above > 0 ? ((blocks as HTMLCollection)[above - 1] as Element) : null;
}

/**
 * What the reader looks at: the block of the text (`body`) at the top of the
 * view (the part there, then the block of that part), and where it stood;
 * null when the text begins below the top of the view. Room kept for parts
 * not drawn yet is never what the reader looks at while a drawn block shows
 * below it: that block is taken (filling the room in moves what is below it,
 * whatever becomes of the room itself).
 */
export function anchorAtTop(body: Element | null): Anchor | null {
  // An empty block (a part still to come) is never taken: it stands where
  // the next block begins, which is what the reader sees; past the last
  // part drawn, the reader sees the text end, so the last block drawn is taken.
  const shown = (from: Element | null | undefined) => {
    let at = from ?? null;
    while (at && at.childElementCount === 0) at = at.nextElementSibling;
    return at;
  };
  const found = blockAtTop(body?.children);
  let part = shown(found);
  if (!part) for (part = found; part && part.childElementCount === 0; ) part = part.previousElementSibling;
  if (!part) return null;
  let element = (part.hasAttribute(PART_MARK) && blockAtTop(part.children)) || part;
  const below = element.hasAttribute('data-paper-gap') ? shown(part.nextElementSibling) : null;
  if (below && below.getBoundingClientRect().top < window.innerHeight) element = (below.hasAttribute(PART_MARK) && below.firstElementChild) || below;
  return anchorOn(element);
}

/** What the reader looks at in the text, held, and the view kept on it. */
export class ViewKeeper {
  private held: Anchor | null = null;
  // Where the page was scrolled to keep the anchor in place: a scroll that ends there is not the user's.
  private scrolledTo: number | null = null;

  constructor(private readonly body: () => Element | null) {}

  /** Takes what the reader looks at now, where none is held (or it has left the page): before a change that may move it. */
  takeIfLost(): void {
    if (!this.held?.element.isConnected) this.held = anchorAtTop(this.body());
  }

  /**
   * Holds `element` (a jump's target, scrolled to), or what the scroll
   * brought to the top of the view: at once, as the text may change before
   * the scroll's event comes, which is then not taken for the user's.
   */
  holdOn(element: Element | null): void {
    this.held = element?.isConnected ? anchorOn(element) : anchorAtTop(this.body());
    this.scrolledTo = window.scrollY;
  }

  /** A scroll of the page: the user's takes what the reader looks at again. */
  onScroll(): void {
    if (window.scrollY !== this.scrolledTo) this.held = anchorAtTop(this.body());
    this.scrolledTo = null;
  }

  /**
   * Scrolls by as much as what the reader looks at has moved in the view
   * (it is taken again at every scroll of the user's, so only the text can
   * have moved it, a page that grew shorter and scrolled up by itself
   * included).
   */
  keep(): void {
    const anchor = this.held;
    // A scroll to a heading on its way goes where it goes (it ends on the heading itself).
    if (!anchor?.element.isConnected || scrollingToTop()) {
      this.held = anchorAtTop(this.body());
      return;
    }
    const moved = anchor.element.getBoundingClientRect().top - anchor.top;
    if (Math.abs(moved) >= 0.5) {
      window.scrollBy({ top: moved, behavior: 'instant' });
      // Its own scroll leaves the anchor where it was to stand: the part
      // of a pixel the page could not scroll is made up later, never added up.
      this.scrolledTo = window.scrollY;
    }
  }
}
