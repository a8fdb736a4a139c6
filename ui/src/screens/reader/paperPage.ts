// Where the drawing meets the page: the elements it measures (the text, the
// room kept inside and after it), the engine built on them with the page's
// ways to wait (idle moments, room kept nearing the view, paints, tasks,
// timers), and what watches the page for it (the view kept in place, parts
// near the view laid out as the text, printing, the outline and the passage
// marks following what is drawn). The component hands it its elements and
// renders what the engine shows.
import type { Element as HastElement } from 'hast';
import { afterNextPaint, whenIdle } from '../../lib/frames';
import { nextTask } from '../../lib/steps';
import type { NotesSection } from '../../markdown/paperParts';
import { firstUndrawn, isGap, undrawnRuns, type Drawn } from './drawnParts';
import { PassageMarks } from './highlight';
import { SKIP_MARK, sizeOf } from './paperBlocks';
import { PaperEngine, type Shown } from './paperEngine';
import { nearestHeading, OutlineBuilder, sameOutline, type OutlineEntry } from './paperOutline';
import type { Reading, ReadPaper } from './readPaper';
import { endScrollToTop, scrollingToTop } from './scrollToTop';
import { ViewKeeper } from './viewKeeping';

// Drawn parts within NEAR_VIEWS heights of the view, above and below, are
// marked near and laid out as the text itself; the others are skipped
// (paperBlocks.tsx).
const NEAR_MARK = 'data-near';
const NEAR_VIEWS = 1.5;

/** Whether `element` stands within NEAR_VIEWS heights of the view, or of where it would be with its top at `top`. */
function nearView(element: Element, top = 0): boolean {
  const box = element.getBoundingClientRect();
  const height = window.innerHeight;
  return box.bottom - top >= -NEAR_VIEWS * height && box.top - top <= (1 + NEAR_VIEWS) * height;
}

/**
 * The first part shown as written: it stands alone in its part's block, so
 * only the blocks are looked at (a search of the page would walk every node
 * of the text drawn, millions in a paper of formulas, on every change).
 */
function firstShownAsWritten(body: HTMLElement): Element | null {
  for (const block of body.children) {
    const inside = block.firstElementChild;
    if (inside?.hasAttribute('data-paper-plain')) return inside;
  }
  return null;
}

export class PaperPage {
  readonly engine: PaperEngine;
  private body: HTMLDivElement | null = null;
  private rest: HTMLDivElement | null = null;
  // The room kept inside the text for parts not drawn yet, by its first part.
  private readonly gaps = new Map<number, HTMLDivElement>();
  private readonly gapRefs = new Map<number, (element: HTMLDivElement | null) => void>();
  private readonly headingPlaces = new Map<HastElement, HTMLElement>();
  // The drawn parts (and pieces of notes) told near the view or not, followed since as the view moves.
  private readonly followed = new WeakSet<Element>();
  private readonly followedList: Element[] = [];
  // What may be skipped away from the view since the last change: pieces of
  // notes put in, and parts marked so (told by the page as it changes, so
  // that a change costs what it changed, not every part that stands).
  private readonly arrivals: Element[] = [];
  private skips: MutationObserver | null = null;
  private bodySeen = false;
  // The outline as last built, and what it was built from.
  private outlineFrom: { parts: Uint8Array; whole: boolean; labelled: boolean } | null = null;
  private nearness: IntersectionObserver | null = null;
  private marks: PassageMarks | null = null;
  private outline: OutlineEntry[] = [];
  private readonly outlines: OutlineBuilder;
  // Characters drawn (parts and notes).
  private charsDrawn = 0;
  // What the reader looks at, kept in place when the text above it changes.
  private readonly view = new ViewKeeper(() => this.body);

  constructor(
    private readonly paper: ReadPaper,
    reading: Reading,
    show: (update: (before: Shown) => Shown, urgent: boolean) => void,
  ) {
    this.outlines = new OutlineBuilder(paper, (node) => this.headingPlaces.get(node));
    this.engine = new PaperEngine(
      paper,
      reading,
      {
        show,
        nearRun: (at) => {
          const height = window.innerHeight;
          for (const run of undrawnRuns(at)) {
            const box = (isGap(at, run) ? this.gaps.get(run.from) : this.rest)?.getBoundingClientRect();
            if (!box || box.bottom < -height || box.top > 2 * height) continue;
            return { run, atEnd: box.top + box.bottom < height && isGap(at, run) };
          }
          return undefined;
        },
        roomKept: () => this.gaps.size > 0,
        scrolling: scrollingToTop,
        inText: (id) => {
          const element = document.getElementById(id);
          return element && this.body?.contains(element) ? element : null;
        },
        nearAround: (element) => this.nearAround(element),
        view: { takeIfLost: () => this.view.takeIfLost(), holdOn: (element) => this.view.holdOn(element) },
        endScroll: endScrollToTop,
        nextTask,
        afterNextPaint,
        whenIdle,
        whenNear: (run) => this.whenNear(run),
        after: (ms, run) => {
          const timer = window.setTimeout(run, ms);
          return () => clearTimeout(timer);
        },
        now: () => performance.now(),
      },
    );
  }

  readonly bodyRef = (element: HTMLDivElement | null) => {
    this.body = element;
    this.skips?.disconnect();
    this.skips = null;
    this.bodySeen = false;
    if (element && typeof MutationObserver === 'function') {
      this.skips = new MutationObserver(() => {});
      this.skips.observe(element, { attributes: true, attributeFilter: [SKIP_MARK], subtree: true });
    }
  };

  /** The ref of every piece of notes drawn: told as it arrives. */
  readonly notePieceArrived = (element: HTMLDivElement | null) => {
    if (element) this.arrivals.push(element);
  };

  readonly restRef = (element: HTMLDivElement | null) => {
    this.rest = element;
  };

  /** The ref of the room kept for the run of parts from `from`: one function per run, so React keeps it. */
  gapRef(from: number): (element: HTMLDivElement | null) => void {
    let made = this.gapRefs.get(from);
    if (!made) {
      made = (element) => {
        if (element) this.gaps.set(from, element);
        else this.gaps.delete(from);
      };
      this.gapRefs.set(from, made);
    }
    return made;
  }

  readonly placeHeading = (node: HastElement, element: HTMLElement | null) => {
    if (element) this.headingPlaces.set(node, element);
    else this.headingPlaces.delete(node);
  };

  // Every link of the text takes this from its context: one function for
  // the page's life, so that a slice re-renders no link drawn before it
  // (with a hundred thousand footnote calls, each slice would cost more the
  // more of the paper is drawn, and the paper would never be whole).
  readonly placeInText = (ids: readonly string[], then: (element: Element) => void) =>
    this.engine.startJump({ ids }, (element) => {
      if (element) then(element);
    });

  private followedParts(): Element[] {
    const body = this.body;
    // (Those taken off the page since are left behind.)
    let kept = 0;
    for (const block of this.followedList) if (body?.contains(block)) this.followedList[kept++] = block;
    this.followedList.length = kept;
    return this.followedList;
  }

  /** What arrived since the last change that the page may skip away from the view, not followed yet. */
  private arrived(): Element[] {
    const body = this.body;
    if (!body) return [];
    const found = this.arrivals.splice(0);
    if (!this.bodySeen) {
      // The first time, every part that stands.
      this.bodySeen = true;
      this.skips?.takeRecords();
      for (const block of body.children) if (block.hasAttribute(SKIP_MARK)) found.push(block);
    } else {
      for (const record of this.skips?.takeRecords() ?? []) if (record.target instanceof Element && record.target.hasAttribute(SKIP_MARK)) found.push(record.target);
    }
    return found.filter((block) => !this.followed.has(block) && block.isConnected);
  }

  /**
   * The parts around `element` laid out as the text, before the view is
   * brought to it: marked as they would be once it stands at the top of the
   * view, so none takes another height under the reader's eyes.
   */
  private nearAround(element: Element): void {
    const top = element.getBoundingClientRect().top;
    for (const block of this.followedParts()) if (!block.hasAttribute(NEAR_MARK) && nearView(block, top)) block.setAttribute(NEAR_MARK, '');
  }

  /**
   * Once a change is on the page, before it is painted: parts just drawn
   * near the view are laid out as the text (told apart while still skipped,
   * which costs little layout), then what the reader looks at is kept in
   * place where it may have moved.
   */
  changed(shown: Shown | null): void {
    const arrived = this.arrived();
    for (const block of arrived.filter((block) => nearView(block))) block.setAttribute(NEAR_MARK, '');
    for (const block of arrived) {
      if (this.followed.has(block)) continue;
      this.followed.add(block);
      this.followedList.push(block);
      this.nearness?.observe(block);
    }
    if (!shown) return;
    this.engine.committedNow(shown, () => {
      const start = performance.now();
      this.view.keep();
      return performance.now() - start;
    });
  }

  /**
   * Outline and marks follow every part that arrives, before it is painted.
   * Passages are marked in the text up to the first room kept, or text shown
   * as written (or a footnotes section drawn in part).
   */
  follow(drawn: Drawn, section: NotesSection | null | undefined, passages: readonly string[], markClasses: string, onOutline: (entries: OutlineEntry[]) => void): void {
    const body = this.body;
    if (!body) return;
    if (this.engine.timingFirst) this.engine.laidOutFirst(sizeOf(this.engine.sizes, 0, firstUndrawn(drawn)));
    const sectionElement = body.lastElementChild?.matches('section[data-footnotes]') ? body.lastElementChild : null;
    const whole = section !== undefined && section !== null && drawn.notes >= section.pieces.length;
    // Built again only where what it shows may have changed (a slice of notes leaves it as it is).
    const from = this.outlineFrom;
    const labelled = this.paper.labelled;
    if (!from || from.parts !== drawn.parts || from.whole !== whole || from.labelled !== labelled) {
      this.outlineFrom = { parts: drawn.parts, whole, labelled };
      const entries = this.outlines.entries(drawn, whole ? sectionElement : null);
      if (!sameOutline(entries, this.outline)) {
        this.outline = entries;
        onOutline(entries);
      }
    }
    if (this.marks?.passages !== passages) {
      this.marks?.clear();
      this.marks = new PassageMarks(body, passages, markClasses);
    }
    const firstGap = [...this.gaps.entries()].sort((a, b) => a[0] - b[0])[0]?.[1];
    this.marks.extend(firstGap ?? firstShownAsWritten(body) ?? (sectionElement && !whole ? sectionElement : null));
    this.charsDrawn = this.engine.charsDrawn(drawn, section);
  }

  /**
   * Runs `run` once the page tells that room kept for what is not drawn yet
   * is near the view: the report comes once the page has laid out what it
   * shows now (for a slice just shown, as soon as it is on the page), and
   * again as the reader scrolls near it.
   */
  private whenNear(run: () => void): () => void {
    if (!this.body || typeof IntersectionObserver !== 'function') return () => {};
    const near = new IntersectionObserver(
      (seen) => {
        if (!seen.some((entry) => entry.isIntersecting)) return;
        near.disconnect();
        run();
      },
      { rootMargin: '100% 0px 100% 0px' },
    );
    if (this.rest) near.observe(this.rest);
    for (const gap of this.gaps.values()) near.observe(gap);
    return () => near.disconnect();
  }

  /**
   * What the reader looks at stays in place when the text above it changes
   * (parts filled in, blocks away from the view taking their true height as
   * they near it, figures loading): taken again at every scroll, and after
   * a layout that moved it, the page scrolls by as much. WebKit keeps no
   * such anchor itself, and Chromium's own is turned off while the paper is
   * shown, so the two never add up. The height of a character is measured
   * here too.
   */
  keepView(): () => void {
    const body = this.body;
    if (!body) return () => {};
    const root = document.documentElement;
    const anchoring = root.style.overflowAnchor;
    root.style.overflowAnchor = 'none';
    const onScroll = () => this.view.onScroll();
    window.addEventListener('scroll', onScroll, { passive: true });
    const size =
      typeof ResizeObserver === 'function'
        ? new ResizeObserver(([entry]) => {
            // Without the room kept inside the text (set with the next slice, so this costs no layout of its own).
            let kept = 0;
            for (const gap of this.gaps.values()) kept += gap.offsetHeight;
            const height = (entry?.contentRect.height ?? 0) - kept;
            if (height > 0 && this.charsDrawn > 0) this.engine.pixelsPerChar = height / this.charsDrawn;
            this.view.keep();
          })
        : undefined;
    size?.observe(body);
    return () => {
      root.style.overflowAnchor = anchoring;
      window.removeEventListener('scroll', onScroll);
      size?.disconnect();
    };
  }

  /** Parts nearing the view are laid out as the text itself; those leaving it are skipped again. */
  watchNearness(): () => void {
    if (typeof IntersectionObserver !== 'function') return () => {};
    const margin = `${NEAR_VIEWS * 100}%`;
    const observer = new IntersectionObserver(
      (entries) => {
        let changed = false;
        // Told where the part stands now: a report from before a jump's scroll is out of date.
        for (const { target } of entries) {
          const isNear = nearView(target);
          if (isNear === target.hasAttribute(NEAR_MARK)) continue;
          target.toggleAttribute(NEAR_MARK, isNear);
          changed = true;
        }
        // A part laid out anew takes its own height: what the reader looks at stays where it is.
        if (changed) this.view.keep();
      },
      { rootMargin: `${margin} 0px ${margin} 0px` },
    );
    this.nearness = observer;
    for (const block of this.followedParts()) observer.observe(block);
    return () => {
      observer.disconnect();
      this.nearness = null;
    };
  }

  /** Paper is not idle: printing draws the whole text first. */
  drawAllOnPrint(): () => void {
    const drawAll = () => this.engine.drawAll();
    window.addEventListener('beforeprint', drawAll);
    return () => window.removeEventListener('beforeprint', drawAll);
  }

  /** Draws the outline's heading at `index` when it is not drawn yet (its part first, ahead of those before it) and hands it to `then`. */
  heading(index: number, then: (element: HTMLElement) => void): void {
    const entry = this.outline[index];
    if (!entry) return;
    const arrive = () => {
      const element = nearestHeading(this.outline, index, entry.text);
      if (!element) return;
      this.nearAround(element);
      then(element);
    };
    if (entry.element || entry.part === null) arrive();
    else this.engine.startJump({ part: entry.part }, arrive);
  }
}
