// The saved paper's text on the page, drawn part by part: the first
// screenful at once, the rest in idle slices after that first paint, and
// sooner where the reader nears room kept for it. A jump (from the outline,
// or an in-page link) draws its target's part at once, ahead of the parts
// before it, which stand as room of their estimated height and are filled in
// afterwards without moving what the reader looks at; drawn whole, the paper
// is what it would be drawn in one go. A link to a footnote draws the
// footnotes section ahead of the parts before it. Passages are marked as the
// text up to them arrives; the outline knows every heading before its part is
// drawn.
import type { Element as HastElement, Root, RootContent } from 'hast';
import { LoaderCircle } from 'lucide-react';
import {
  createContext,
  forwardRef,
  memo,
  useCallback,
  useContext,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  startTransition,
  type ComponentPropsWithoutRef,
  type CSSProperties,
  type ReactNode,
} from 'react';
import { flushSync } from 'react-dom';
import Markdown, { type Components, type ExtraProps } from 'react-markdown';
import type { PluggableList } from 'unified';
import { afterNextPaint, whenIdle } from '../../lib/frames';
import { elementMap, PlaceInText, safeAddress, type ImageSrcResolver } from '../../markdown/elements';
import { MATH_SLOT, numbersAfter, numbersForeseen, numbersIn, TexMath, TypesetScope, type Numbers } from '../../markdown/maths';
import { labelText, NOTE_ITEMS, trimLabel, type LabelPiece, type NotesSection } from '../../markdown/paperParts';
import { firstScreenParts } from '../../markdown/paperReading';
import { nextTask } from '../../lib/steps';
import { firstUndrawn, isGap, undrawnRuns } from './drawnParts';
import { PassageMarks } from './highlight';
import { PaperEngine, PLAIN_AFTER_MS, PLAIN_CHARS, type Shown } from './paperEngine';
import { ReadPaper, startReading, type Reading } from './readPaper';
import { ViewKeeper } from './viewKeeping';
import { mayRunSlice, partNumbering } from './slices';
import { endScrollToTop, scrollingToTop } from './scrollToTop';

/** A heading of the outline: drawn, or still to come in a part of the text (`part`). */
export type OutlineEntry = { label: LabelPiece[]; text: string; element: HTMLElement | null; part: number | null };

export type PaperTextHandle = {
  /** Draws the outline's heading at `index` when it is not drawn yet (its part first, ahead of those before it) and hands it to `then`. */
  heading: (index: number, then: (element: HTMLElement) => void) => void;
};

// While a scroll to a heading is on its way, the text above the view waits this long at a time.
const SCROLL_WAIT_MS = 100;

/** The step that hands react-markdown a share of the paper's tree, read already, in place of the empty text it parses. */
const rehypeShare = (nodes: RootContent[]) => (): Root => ({ type: 'root', children: nodes });

const Share = memo(function Share({ nodes, components }: { nodes: RootContent[]; components: Components }) {
  const rehypePlugins = useMemo<PluggableList>(() => [[rehypeShare, nodes]], [nodes]);
  return (
    <Markdown rehypePlugins={rehypePlugins} components={components} urlTransform={safeAddress}>
      {''}
    </Markdown>
  );
});

// The footnotes section's notes drawn so far, inside its list.
const NotesDrawn = createContext<{ section: NotesSection | null; shown: number; components: Components | null }>({
  section: null,
  shown: 0,
  components: null,
});

function NoteItems() {
  const { section, shown, components } = useContext(NotesDrawn);
  if (!section || !components) return null;
  return (
    <>
      {section.pieces.slice(0, shown).map((piece, at) => (
        <Share key={at} nodes={piece} components={components} />
      ))}
    </>
  );
}

/** A drawn heading's label: its text, and each formula by its TeX (KaTeX keeps it in the formula's MathML copy). */
function labelOfDrawn(heading: Element): LabelPiece[] {
  const pieces: LabelPiece[] = [];
  const walk = (node: Node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const last = pieces.at(-1);
      const text = (node as Text).data;
      if (last && 'text' in last) last.text += text;
      else pieces.push({ text });
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    const element = node as Element;
    if (element.classList.contains('katex') || element.classList.contains('katex-error')) {
      const tex = element.classList.contains('katex-error')
        ? (element.textContent ?? '')
        : (element.querySelector('annotation[encoding="application/x-tex"]')?.textContent ?? '');
      pieces.push({ tex, display: element.parentElement?.classList.contains('katex-display') ?? false });
      return;
    }
    element.childNodes.forEach(walk);
  };
  heading.childNodes.forEach(walk);
  return trimLabel(pieces);
}

const sameOutline = (a: readonly OutlineEntry[], b: readonly OutlineEntry[]) =>
  a.length === b.length && a.every((entry, at) => entry.label === b[at]?.label && entry.element === b[at]?.element);

/** The drawn heading at `index`, or, where the outline foresaw another, the one with its text nearest to it. */
function nearestHeading(entries: readonly OutlineEntry[], index: number, text: string): HTMLElement | null {
  const at = entries[index];
  if (at?.element && at.text === text) return at.element;
  let best: HTMLElement | null = null;
  let distance = Infinity;
  entries.forEach((candidate, position) => {
    if (candidate.element && candidate.text === text && Math.abs(position - index) < distance) {
      best = candidate.element;
      distance = Math.abs(position - index);
    }
  });
  return best ?? at?.element ?? null;
}

// Where the drawn headings go: each heading element of a part's tree to the
// page's element drawn for it (the outline finds a part's headings by them).
const HeadingPlaces = createContext<(node: HastElement, element: HTMLElement | null) => void>(() => {});

type HeadingProps = ComponentPropsWithoutRef<'h1'> & ExtraProps;

function headingDrawnAs(Tag: 'h1' | 'h2' | 'h3') {
  return function Heading({ node, ...rest }: HeadingProps) {
    const place = useContext(HeadingPlaces);
    const ref = useCallback((element: HTMLHeadingElement | null) => node && place(node, element), [node, place]);
    return <Tag ref={ref} {...rest} />;
  };
}

const HEADINGS = { h1: headingDrawnAs('h1'), h2: headingDrawnAs('h2'), h3: headingDrawnAs('h3') };

// Each part is drawn inside a block of its own, there from the first paint,
// so a part drawn (or room kept for parts) goes inside a block that stands
// already: a child put in among the text's blocks, before others, has the
// browser restyle every element of the blocks after it (hundreds of
// milliseconds in a long paper), and one put inside a block does not. The
// blocks lay out as if the parts' blocks stood in the text itself (no box of
// their own to hold margins apart), and the prose rules that look at the
// text's top-level blocks look through them (tailwind.config.ts). Each is
// marked PART_MARK (viewKeeping.ts).

// A drawn part away from the view is skipped whole by the page (the
// stylesheet's content-visibility): one box for the browser to lay out, paint
// and track, however many blocks it holds, so a frame costs about the same
// however much of the paper is drawn. A skipped part is laid out on its own,
// its first and last blocks' margins kept inside it; so the parts within
// NEAR_VIEWS heights of the view, above and below, are marked near and laid
// out as the text itself. Until a skipped part is first laid out, it takes
// the room its characters are estimated to take. KaTeX numbers equations
// from counters that run through the whole page, which a skipped part would
// start again: a part holding numbered formulas sets its first number itself,
// and is skipped only once every part before it is drawn (before that, it
// takes its numbers from the page as it stands).
const SKIP_MARK = 'data-skip';
// The equation numbers a skipped part starts from, for the stylesheet.
const NUMBERS_VAR = '--paper-numbers';
const NEAR_MARK = 'data-near';
const NEAR_VIEWS = 1.5;

/** Whether `element` stands within NEAR_VIEWS heights of the view, or of where it would be with its top at `top`. */
function nearView(element: Element, top = 0): boolean {
  const box = element.getBoundingClientRect();
  const height = window.innerHeight;
  return box.bottom - top >= -NEAR_VIEWS * height && box.top - top <= (1 + NEAR_VIEWS) * height;
}

// The blocks after which the prose style opens the next one without its top margin.
const TIGHT_AFTER = new Set(['hr', 'h2', 'h3', 'h4']);

/** The tag of a part's last block, where the next part's first block leans on it. */
function endsWith(nodes: readonly RootContent[]): string | undefined {
  for (let at = nodes.length - 1; at >= 0; at--) {
    const node = nodes[at] as RootContent;
    if (node.type === 'element') return TIGHT_AFTER.has(node.tagName) ? node.tagName : undefined;
  }
  return undefined;
}

/** The sum of the sizes from `from` to before `to`. */
const sizeOf = (sizes: readonly number[], from: number, to: number) => {
  let sum = 0;
  for (let at = from; at < to; at++) sum += sizes[at] ?? 0;
  return sum;
};


type Props = {
  /** The paper's Markdown, its title heading already taken off. */
  text: string;
  /** Whose formulas these are (the paper's id): they are kept for it. */
  scope: string;
  resolveImageSrc: ImageSrcResolver;
  passages: readonly string[];
  markClasses: string;
  onOutline: (entries: OutlineEntry[]) => void;
};

/** The paper as its reading hands it over: drawn once the first screenful has arrived; till then an empty block marked busy, then the text as written. */
export const PaperText = memo(
  forwardRef<PaperTextHandle, Props>(function PaperText({ text, ...rest }, ref) {
    const [arrived, setArrived] = useState<{ text: string; paper: ReadPaper | null; late: boolean }>({ text, paper: null, late: false });
    const current = useRef<Reading | null>(null);
    // What the drawing asks of the reading, whichever reading is current.
    const reading = useMemo<Reading>(() => ({ want: (part) => current.current?.want(part), readAll: () => current.current?.readAll(), stop: () => {} }), []);
    // What the drawing listens to: each piece of news after the first screenful.
    const onNews = useRef<(() => void) | null>(null);
    useEffect(() => {
      let paper: ReadPaper | null = null;
      let ready = false;
      const started = startReading(text, (news) => {
        if (news.kind === 'parts') {
          if (paper) return;
          paper = new ReadPaper(news);
        } else paper?.take(news);
        if (!paper) return;
        // The outline's labels come right after the first screenful: the outline is whole from the first paint.
        if (!ready && paper.labelled && firstScreenArrived(paper)) {
          ready = true;
          setArrived({ text, paper, late: false });
        } else if (ready) onNews.current?.();
      });
      current.current = started;
      const late = window.setTimeout(() => setArrived((now) => (now.text === text && !now.paper ? { ...now, late: true } : now)), PLAIN_AFTER_MS);
      return () => {
        clearTimeout(late);
        started.stop();
        if (current.current === started) current.current = null;
      };
    }, [text]);
    const shown = arrived.text === text ? arrived : null;
    if (shown?.paper) return <PaperDrawing key={text} ref={ref} paper={shown.paper} reading={reading} onNews={onNews} {...rest} />;
    // (Not the text's block yet: nothing of the text is drawn. The room kept
    // after it tells, as it does under a drawn text, that more is to come.)
    const toCome = <div data-paper-rest="" aria-hidden="true" />;
    if (!shown?.late) {
      return (
        <>
          <div data-paper-preparing="" aria-busy="true" />
          {toCome}
        </>
      );
    }
    return (
      <>
        {/* The text itself, no block of its own: nothing of the drawing stands yet. */}
        <div data-paper-preparing="" data-paper-plain="" aria-busy="true" className={`${PAPER_BODY} whitespace-pre-wrap`}>
          {text.length > PLAIN_CHARS ? `${text.slice(0, PLAIN_CHARS)}…` : text}
        </div>
        {toCome}
      </>
    );
  }),
);

/** Whether the parts drawn before the first paint have arrived. */
function firstScreenArrived(paper: ReadPaper): boolean {
  const first = firstScreenParts(paper.parts.map((part) => part.size));
  for (let part = 0; part < first; part++) if (!paper.isRead(part)) return false;
  return true;
}

const PAPER_BODY = 'paper-body prose max-w-none md:prose-lg';

const PaperDrawing = memo(
  forwardRef<PaperTextHandle, Omit<Props, 'text'> & { paper: ReadPaper; reading: Reading; onNews: { current: (() => void) | null } }>(function PaperDrawing(
    { paper, reading, onNews, scope, resolveImageSrc, passages, markClasses, onOutline },
    ref,
  ) {
    // The paper's element map, the formulas' slots, the headings the outline finds.
    const components = useMemo(
      () => ({ ...elementMap('paper', resolveImageSrc, true), ...HEADINGS, [MATH_SLOT]: TexMath, [NOTE_ITEMS]: NoteItems }) as Components,
      [resolveImageSrc],
    );
    const bodyRef = useRef<HTMLDivElement>(null);
    const restRef = useRef<HTMLDivElement>(null);
    // The room kept inside the text for parts not drawn yet, by its first part.
    const gaps = useRef(new Map<number, HTMLDivElement>());
    const gapRefs = useRef(new Map<number, (element: HTMLDivElement | null) => void>());
    const headingPlaces = useRef(new Map<HastElement, HTMLElement>());
    // Per drawn part, the room it takes while skipped before it is first laid out (set when it is first skipped), and its equation numbers.
    const skippedRoom = useMemo(() => new Map<number, string>(), [paper]);
    const partNumbers = useMemo(() => new Map<number, Numbers>(), [paper]);
    const partsForeseen = useMemo(() => new Map<number, Numbers>(), [paper]);
    // The drawn parts told near the view or not, followed since as the view moves.
    const followed = useRef(new WeakSet<Element>());
    const nearness = useRef<IntersectionObserver | null>(null);
    const followedParts = () => Array.from(bodyRef.current?.children ?? []).filter((block) => followed.current.has(block));
    const drawnLabels = useRef(new WeakMap<HTMLElement, { label: LabelPiece[]; text: string } | null>());
    const marks = useRef<PassageMarks | null>(null);
    const outline = useRef<OutlineEntry[]>([]);
    // Characters drawn (parts and notes).
    const charsDrawn = useRef(0);
    // What the reader looks at, kept in place when the text above it changes.
    const view = useRef<ViewKeeper | null>(null);
    view.current ??= new ViewKeeper(() => bodyRef.current);

    /**
     * The parts around `element` laid out as the text, before the view is
     * brought to it: marked as they would be once it stands at the top of the
     * view, so none takes another height under the reader's eyes.
     */
    const nearAround = (element: Element) => {
      const top = element.getBoundingClientRect().top;
      for (const block of followedParts()) if (!block.hasAttribute(NEAR_MARK) && nearView(block, top)) block.setAttribute(NEAR_MARK, '');
    };

    // What the engine shows, as React draws it: at once, or made ready off the page.
    const [shown, setShown] = useState<Shown | null>(null);
    const engine = useRef<PaperEngine | null>(null);
    engine.current ??= new PaperEngine(paper, reading, {
      show: (update, urgent) => {
        const next = (before: Shown | null) => update(before ?? drawing.committed);
        if (urgent) flushSync(() => setShown(next));
        else startTransition(() => setShown(next));
      },
      nearRun: (at) => {
        const height = window.innerHeight;
        for (const run of undrawnRuns(at)) {
          const box = (isGap(at, run) ? gaps.current.get(run.from) : restRef.current)?.getBoundingClientRect();
          if (!box || box.bottom < -height || box.top > 2 * height) continue;
          return { run, atEnd: box.top + box.bottom < height && isGap(at, run) };
        }
        return undefined;
      },
      roomKept: () => gaps.current.size > 0,
      scrolling: scrollingToTop,
      inText: (id) => {
        const element = document.getElementById(id);
        return element && bodyRef.current?.contains(element) ? element : null;
      },
      nearAround,
      view: { takeIfLost: () => view.current?.takeIfLost(), holdOn: (element) => view.current?.holdOn(element) },
      endScroll: endScrollToTop,
      nextTask,
      afterNextPaint,
      after: (ms, run) => {
        const timer = window.setTimeout(run, ms);
        return () => clearTimeout(timer);
      },
      now: () => performance.now(),
    });
    const drawing = engine.current;
    const { sizes, total } = drawing;
    const { drawn, section, rate, plainTo, jumpSign, waits } = shown ?? drawing.committed;
    const finished = PaperEngine.isFinished(drawn, section);
    useEffect(() => () => drawing.stop(), [drawing]);
    onNews.current = () => drawing.news();

    const placeHeading = useCallback((node: HastElement, element: HTMLElement | null) => {
      if (element) headingPlaces.current.set(node, element);
      else headingPlaces.current.delete(node);
    }, []);
    const gapRef = (to: number) => {
      let made = gapRefs.current.get(to);
      if (!made) {
        made = (element) => {
          if (element) gaps.current.set(to, element);
          else gaps.current.delete(to);
        };
        gapRefs.current.set(to, made);
      }
      return made;
    };
    /** The rooms kept inside the text, in order. */
    const gapsInOrder = () => [...gaps.current.entries()].sort((a, b) => a[0] - b[0]).map(([, element]) => element);

    // Once a change is on the page, before it is painted: parts just drawn
    // near the view are laid out as the text (told apart while still skipped,
    // which costs little layout), then what the reader looks at is kept in
    // place where it may have moved.
    useLayoutEffect(() => {
      const arrived = Array.from(bodyRef.current?.children ?? []).filter((block) => block.hasAttribute(SKIP_MARK) && !followed.current.has(block));
      for (const block of arrived.filter((block) => nearView(block))) block.setAttribute(NEAR_MARK, '');
      for (const block of arrived) {
        followed.current.add(block);
        nearness.current?.observe(block);
      }
      if (shown) {
        drawing.committedNow(shown, () => {
          const start = performance.now();
          view.current?.keep();
          return performance.now() - start;
        });
      }
    }, [drawing, shown]);

    // Every link of the text takes this from its context: one function for
    // the page's life, so that a slice re-renders no link drawn before it
    // (with a hundred thousand footnote calls, each slice would cost more the
    // more of the paper is drawn, and the paper would never be whole).
    const placeInText = useCallback(
      (id: string, then: (element: Element) => void) =>
        drawing.startJump({ id }, (element) => {
          if (element) then(element);
        }),
      [drawing],
    );

    // Outline and marks follow every part that arrives, before it is painted.
    useLayoutEffect(() => {
      const body = bodyRef.current;
      if (!body) return;
      drawing.laidOutFirst(sizeOf(sizes, 0, firstUndrawn(drawn)));
      const sectionElement = body.lastElementChild?.matches('section[data-footnotes]') ? body.lastElementChild : null;
      const whole = section !== undefined && section !== null && drawn.notes >= section.pieces.length;

      const entries: OutlineEntry[] = [];
      for (let part = 0; part < total; part++) {
        const foreseen = (paper.parts[part] as { headings: () => LabelPiece[][] }).headings();
        if (!drawn.parts[part]) {
          for (const label of foreseen) entries.push({ label, text: labelText(label), element: null, part });
          continue;
        }
        let next = 0;
        for (const node of paper.headingsIn(part)) {
          const element = headingPlaces.current.get(node);
          if (!element) continue;
          let known = drawnLabels.current.get(element);
          if (known === undefined) {
            const drawnLabel = element.classList.contains('sr-only') ? [] : labelOfDrawn(element);
            const text = labelText(drawnLabel);
            // The label foreseen for it, where it reads the same: the outline's rows need not change.
            const same = foreseen.find((label, at) => at >= next && labelText(label) === text);
            known = drawnLabel.length === 0 ? null : { label: same ?? drawnLabel, text };
            drawnLabels.current.set(element, known);
          }
          if (!known) continue;
          next = foreseen.indexOf(known.label) + 1 || next;
          entries.push({ element, label: known.label, text: known.text, part: null });
        }
      }
      if (sectionElement && whole) {
        sectionElement.querySelectorAll('h1, h2, h3').forEach((element) => {
          if (element.classList.contains('sr-only')) return;
          const label = labelOfDrawn(element);
          if (label.length > 0) entries.push({ element: element as HTMLElement, label, text: labelText(label), part: null });
        });
      }
      if (!sameOutline(entries, outline.current)) {
        outline.current = entries;
        onOutline(entries);
      }

      // Passages are marked in the text up to the first room kept, or text shown as written (or a footnotes section drawn in part).
      if (marks.current?.passages !== passages) {
        marks.current?.clear();
        marks.current = new PassageMarks(body, passages, markClasses);
      }
      marks.current.extend(gapsInOrder()[0] ?? body.querySelector('[data-paper-plain]') ?? (sectionElement && !whole ? sectionElement : null));

      const notesDrawn = section ? sizeOf(section.sizes, 0, Math.max(0, drawn.notes)) : 0;
      let partsDrawn = 0;
      for (let part = 0; part < total; part++) if (drawn.parts[part]) partsDrawn += sizes[part] ?? 0;
      charsDrawn.current = partsDrawn + notesDrawn;
    }, [paper, sizes, total, drawn, section, passages, markClasses, onOutline, waits, drawing]);

    // The rest, a slice at a time, while the page is idle and no jump is on its way;
    // the text above the view waits for a scroll to a heading to end.
    useEffect(() => {
      if (finished) return undefined;
      let wait = 0;
      const cancel = whenIdle(() => {
        const may = mayRunSlice(drawing.sliceState(false));
        if (may === 'after-scroll') wait = window.setTimeout(() => drawing.lookAgain(), SCROLL_WAIT_MS);
        else if (may === 'run') drawing.fill();
      });
      return () => {
        cancel();
        clearTimeout(wait);
      };
    }, [finished, drawn, section, waits, drawing]);

    // Sooner when the reader nears room kept for what is not drawn yet: once
    // the page has shown the last slice (the report comes as soon as a slice
    // is on the page, before the page has laid it out or painted it).
    useEffect(() => {
      const body = bodyRef.current;
      if (finished || !body) return undefined;
      let soon = () => {};
      const near =
        typeof IntersectionObserver === 'function'
          ? new IntersectionObserver(
              (seen) => {
                if (!seen.some((entry) => entry.isIntersecting)) return;
                soon();
                soon = afterNextPaint(() => {
                  if (mayRunSlice(drawing.sliceState(false)) === 'run') drawing.fill();
                });
              },
              { rootMargin: '100% 0px 100% 0px' },
            )
          : undefined;
      if (restRef.current) near?.observe(restRef.current);
      for (const gap of gaps.current.values()) near?.observe(gap);
      return () => {
        near?.disconnect();
        soon();
      };
    }, [finished, drawn, drawing]);

    // What the reader looks at stays in place when the text above it changes
    // (parts filled in, blocks away from the view taking their true height as
    // they near it, figures loading): taken again at every scroll, and after
    // a layout that moved it, the page scrolls by as much. WebKit keeps no such anchor itself, and Chromium's own is
    // turned off while the paper is shown, so the two never add up. The
    // height of a character is measured here too.
    useEffect(() => {
      const body = bodyRef.current;
      if (!body) return undefined;
      const root = document.documentElement;
      const anchoring = root.style.overflowAnchor;
      root.style.overflowAnchor = 'none';
      const onScroll = () => {
        view.current?.onScroll();
      };
      window.addEventListener('scroll', onScroll, { passive: true });
      const size =
        typeof ResizeObserver === 'function'
          ? new ResizeObserver(([entry]) => {
              // Without the room kept inside the text (set with the next slice, so this costs no layout of its own).
              let kept = 0;
              for (const gap of gaps.current.values()) kept += gap.offsetHeight;
              const height = (entry?.contentRect.height ?? 0) - kept;
              if (height > 0 && charsDrawn.current > 0) drawing.pixelsPerChar = height / charsDrawn.current;
              view.current?.keep();
            })
          : undefined;
      size?.observe(body);
      return () => {
        root.style.overflowAnchor = anchoring;
        window.removeEventListener('scroll', onScroll);
        size?.disconnect();
      };
    }, [drawing]);

    // Parts nearing the view are laid out as the text itself; those leaving it are skipped again.
    useEffect(() => {
      if (typeof IntersectionObserver !== 'function') return undefined;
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
          if (changed) view.current?.keep();
        },
        { rootMargin: `${margin} 0px ${margin} 0px` },
      );
      nearness.current = observer;
      for (const block of followedParts()) observer.observe(block);
      return () => {
        observer.disconnect();
        nearness.current = null;
      };
    }, []);

    // Paper is not idle: printing draws the whole text first.
    useEffect(() => {
      if (finished) return undefined;
      const drawAll = () => drawing.drawAll();
      window.addEventListener('beforeprint', drawAll);
      return () => window.removeEventListener('beforeprint', drawAll);
    }, [finished, drawing]);

    useImperativeHandle(ref, () => ({
      heading: (index, then) => {
        const entry = outline.current[index];
        if (!entry) return;
        const arrive = () => {
          const element = nearestHeading(outline.current, index, entry.text);
          if (!element) return;
          nearAround(element);
          then(element);
        };
        if (entry.element || entry.part === null) arrive();
        else drawing.startJump({ part: entry.part }, arrive);
      },
    }));

    const notesContext = useMemo(
      () => ({ section: section ?? null, shown: Math.max(0, drawn.notes), components }),
      [section, drawn.notes, components],
    );
    const notesShown = drawn.notes >= 0 && section;

    // Every part's block, from the first paint on: a part drawn goes inside
    // its block, as does room kept for a run of parts not drawn that has
    // something drawn after it (in the block of the run's first part); the
    // blocks of the parts still to come at the end stay empty, or show their
    // text as written where the reading is late.
    const room = (chars: number) => `${Math.round(chars * rate)}px`;
    const kept: ReactNode[] = [];
    let restChars = section ? sizeOf(section.sizes, Math.max(0, drawn.notes), section.sizes.length) : 0;
    for (const run of undrawnRuns(drawn)) {
      if (isGap(drawn, run)) {
        kept[run.from] = (
          <div key="gap" ref={gapRef(run.from)} data-paper-gap="" aria-hidden="true" style={{ height: room(sizeOf(sizes, run.from, run.to)) }} />
        );
      } else {
        for (let part = run.from; part < run.to; part++) {
          if (part < plainTo) kept[part] = <p data-paper-plain="" className="whitespace-pre-wrap">{paper.parts[part]?.markdown}</p>;
          else restChars += sizes[part] ?? 0;
        }
      }
    }
    // The equation numbers before the part: counted in the parts drawn, and
    // foreseen from the text of those not drawn yet (so a part a jump drew
    // ahead of them numbers its equations as the whole paper does).
    const numbering = partNumbering(drawn.parts, (part) => {
      if (drawn.parts[part]) {
        let own = partNumbers.get(part);
        if (!own) partNumbers.set(part, (own = numbersIn(paper.tree(part).children, scope)));
        return own;
      }
      let foreseen = partsForeseen.get(part);
      if (!foreseen) partsForeseen.set(part, (foreseen = numbersForeseen(paper.parts[part]?.markdown ?? '')));
      return foreseen;
    });
    const numbersBefore = numbering.after;
    const blocks = paper.parts.map((_, part) => {
      const nodes = drawn.parts[part] ? paper.tree(part).children : null;
      const how = numbering.parts[part];
      let style: CSSProperties | undefined;
      const skip = how?.skip ?? false;
      const start = how?.start ? numbersAfter(how.start) : null;
      if (skip) {
        let guess = skippedRoom.get(part);
        if (guess === undefined) skippedRoom.set(part, (guess = `auto ${Math.round((sizes[part] ?? 0) * drawing.pixelsPerChar)}px`));
        // Where it numbers equations, its count starts on the part for the page's own count while
        // it is laid out as the text, and inside it (the stylesheet's ::before) while it is
        // skipped, as a skipped part keeps even its own counter-set from what it holds.
        style = { containIntrinsicBlockSize: guess, ...(start && { counterSet: start, [NUMBERS_VAR]: start }) } as CSSProperties;
      } else if (start) {
        // Not skipped until the numbers before it are counted: it starts from those foreseen.
        style = { counterSet: start };
      }
      return (
        <div
          key={part}
          data-paper-part=""
          data-ends-with={nodes ? endsWith(nodes) : undefined}
          {...(skip ? { [SKIP_MARK]: '' } : {})}
          style={style}
        >
          {nodes ? <Share nodes={nodes} components={components} /> : kept[part]}
        </div>
      );
    });

    return (
      <TypesetScope.Provider value={scope}>
        <PlaceInText.Provider value={placeInText}>
          <HeadingPlaces.Provider value={placeHeading}>
            <NotesDrawn.Provider value={notesContext}>
              <div ref={bodyRef} className={PAPER_BODY}>
                {blocks}
                {notesShown && (
                  <NotesShell section={section} whole={drawn.notes >= section.pieces.length} numbers={numbersBefore} components={components} />
                )}
              </div>
              {!finished && <div ref={restRef} data-paper-rest="" aria-hidden="true" style={{ height: room(restChars) }} />}
              {jumpSign && (
                <div className="pointer-events-none fixed inset-x-0 bottom-20 z-40 flex justify-center px-4 print:hidden">
                  <p role="status" className="flex items-center gap-2 bg-inverse px-4 py-2.5 text-label text-on-inverse shadow-overlay">
                    <LoaderCircle aria-hidden="true" className="h-4 w-4 shrink-0 animate-spin" />
                    Going there in the paper…
                  </p>
                </div>
              )}
            </NotesDrawn.Provider>
          </HeadingPlaces.Provider>
        </PlaceInText.Provider>
      </TypesetScope.Provider>
    );
  }),
);

/**
 * The footnotes section: its heading and list, the notes drawn so far inside
 * it; marked while it is not whole. Its formulas take their equation numbers
 * after the text's (`numbers`, once every part is drawn).
 */
const NotesShell = memo(function NotesShell({
  section,
  whole,
  numbers,
  components,
}: {
  section: NotesSection;
  whole: boolean;
  numbers: Numbers | null;
  components: Components;
}) {
  // Only where the text before it numbers equations: else the section is as the whole render has it.
  const after = numbers && numbers.drawn + numbers.mathml > 0 ? numbersAfter(numbers) : null;
  const shell = useMemo(() => {
    if (whole && !after) return section.shell.children;
    // Marked on a copy of the section element only: the shell's nodes stay as they are for the section drawn whole.
    return section.shell.children.map((node) =>
      node.type === 'element' && node.tagName === 'section'
        ? { ...node, properties: { ...node.properties, ...(whole ? {} : { dataPaperPartial: '' }), ...(after ? { style: `counter-set: ${after}` } : {}) } }
        : node,
    );
  }, [section, whole, after]);
  return <Share nodes={shell} components={components} />;
});
