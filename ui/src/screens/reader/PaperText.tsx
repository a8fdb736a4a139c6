// The saved paper's text on the page, drawn part by part: the first
// screenful at once, the rest in idle moments after that first paint, and
// sooner when the reader scrolls near it. What the outline, printing or an
// in-page link needs is drawn in slices the page answers between, then shown.
// A link to a footnote draws the footnotes section ahead of the parts before
// it. Passages are marked as the parts that hold them arrive; the outline
// knows every heading before its part is drawn.
import type { Root, RootContent } from 'hast';
import { createContext, forwardRef, memo, useContext, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import Markdown, { type Components } from 'react-markdown';
import type { PluggableList } from 'unified';
import { whenIdle } from '../../lib/frames';
import { elementMap, PlaceInText, safeAddress, type ImageSrcResolver } from '../../markdown/elements';
import { MATH_SLOT, TexMath, TypesetScope } from '../../markdown/maths';
import { labelText, NOTE_ITEMS, paperParts, trimLabel, type LabelPiece, type NotesSection, type PaperInParts } from '../../markdown/paperParts';
import { PassageMarks } from './highlight';

/** A heading of the outline: drawn, or still to come in a part of the text (`part`). */
export type OutlineEntry = { label: LabelPiece[]; text: string; element: HTMLElement | null; part: number | null };

export type PaperTextHandle = {
  /** Draws the text up to the outline's heading at `index` (in slices, when it is not drawn yet) and hands the heading to `then`. */
  heading: (index: number, then: (element: HTMLElement) => void) => void;
};

// Characters of Markdown drawn before the first paint: more than a screenful.
const FIRST_CHARS = 4000;
// Each later slice is sized to take about this long to read and draw, from
// what the slices so far took per character: long enough that the paper is
// soon whole, short enough that the page answers a click between two slices.
const SLICE_MS = 40;
// A jump's slices follow one another with only the page's own frames between
// them, and a frame costs more the more of the paper is drawn. So each slice
// takes what is left of this, after the frame before it, but never less than
// SLICE_MS nor more than JUMP_SLICE_MS: fewer frames to draw on the way, and
// still one within about this long.
const JUMP_TURN_MS = 160;
const JUMP_SLICE_MS = 120;
const SLICE_CHARS = { least: 2000, first: 4000, most: 192000 };
// Before the first part is measured: the height of one character of text.
const PIXELS_PER_CHAR = 0.45;

/** How long reading and drawing a character takes, from the slices drawn so far. */
class SliceClock {
  private msPerChar: number | null = null;

  /** The characters of a slice that takes about `ms`. */
  chars(ms = SLICE_MS): number {
    if (this.msPerChar === null) return SLICE_CHARS.first;
    return Math.round(Math.min(SLICE_CHARS.most, Math.max(SLICE_CHARS.least, ms / this.msPerChar)));
  }

  /** A jump's next slice, after the page took `between` ms (its frame) since the last one. */
  jumpChars(between: number): number {
    return this.chars(Math.min(JUMP_SLICE_MS, Math.max(SLICE_MS, JUMP_TURN_MS - between)));
  }

  record(chars: number, ms: number): void {
    if (chars < 500 || ms <= 0) return;
    const rate = ms / chars;
    this.msPerChar = this.msPerChar === null ? rate : this.msPerChar * 0.5 + rate * 0.5;
  }
}

/** How many parts are drawn once `budget` more characters after the first `drawn` (at least one more). */
function partsWithin(paper: PaperInParts, drawn: number, budget: number, through = paper.parts.length): number {
  let count = drawn;
  let spent = 0;
  while (count < through && (count === drawn || spent + (paper.parts[count]?.size ?? 0) <= budget)) {
    spent += paper.parts[count]?.size ?? 0;
    count += 1;
  }
  return count;
}

/** `run` as a task of its own, so the page answers what waits before it; `run` is told how long that took. Returns the cancel. */
function nextTask(run: (waited: number) => void): () => void {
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

/**
 * Where the drawn text stops for the passages and the outline: the parts not
 * drawn yet, or a footnotes section drawn ahead of them or only in part. Both
 * stand at the end of the body.
 */
function stopIn(body: HTMLElement): Element | null {
  for (let block = body.lastElementChild, seen = 0; block && seen < 2; block = block.previousElementSibling, seen++) {
    if (block.hasAttribute('data-paper-gap') || (block.localName === 'section' && block.hasAttribute('data-paper-partial'))) return block;
  }
  return null;
}

/** The footnotes section, the body's last block once drawn. */
function notesIn(body: HTMLElement): Element | null {
  const last = body.lastElementChild;
  return last?.localName === 'section' && last.hasAttribute('data-footnotes') ? last : null;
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

/** Ends the scroll to a heading on its way, for another that takes its place (a link followed, say). */
let endScrollToTop: () => void = () => {};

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
    if (endScrollToTop === stop) endScrollToTop = () => {};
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
  endScrollToTop = stop;
}

/** What is drawn: the first `parts` parts, and `notes` pieces of the footnotes section (-1: the section is not drawn). */
type Drawn = { parts: number; notes: number };

/** Where a jump goes: through a part, or to the element with an id wherever it is. */
type Target = { part: number } | { id: string };

type Jump = { target: Target; then: (element: Element | null) => void };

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

export const PaperText = memo(
  forwardRef<PaperTextHandle, Props>(function PaperText(
    { text, scope, resolveImageSrc, passages, markClasses, onOutline },
    ref,
  ) {
    const paper = useMemo(() => paperParts(text), [text]);
    const total = paper.parts.length;
    // The paper's element map, and the formulas' slots.
    const components = useMemo(
      () => ({ ...elementMap('paper', resolveImageSrc, true), [MATH_SLOT]: TexMath, [NOTE_ITEMS]: NoteItems }) as Components,
      [resolveImageSrc],
    );
    const [drawn, setDrawn] = useState<Drawn>(() => ({ parts: partsWithin(paper, 0, FIRST_CHARS), notes: -1 }));
    // The footnotes section once read (null: the paper has none).
    const [section, setSection] = useState<NotesSection | null | undefined>(() => (paper.hasNotes ? undefined : null));
    // A jump that ends without drawing anything lets the idle slices go on.
    const [jumpsEnded, setJumpsEnded] = useState(0);
    // The slices run outside React's updates: they read what is drawn here.
    const drawnNow = useRef(drawn);
    drawnNow.current = drawn;
    const sectionNow = useRef(section);
    sectionNow.current = section;
    const bodyRef = useRef<HTMLDivElement>(null);
    const restRef = useRef<HTMLDivElement>(null);
    const gapRef = useRef<HTMLDivElement>(null);
    const marks = useRef<PassageMarks | null>(null);
    const outline = useRef<OutlineEntry[]>([]);
    const clock = useRef(new SliceClock());
    // The first parts, read and drawn before the first paint, tell the clock how fast this paper draws.
    const firstDrawn = useRef<number | null>(performance.now());
    const jump = useRef<Jump | null>(null);
    const cancels = useRef<(() => void)[]>([]);
    // What the drawn text measures per character keeps room for the rest.
    const pixelsPerChar = useRef(PIXELS_PER_CHAR);
    // Characters drawn (parts and notes), and those of the parts before a footnotes section drawn ahead of them and of the rest.
    const chars = useRef({ drawn: 0, gap: 0, rest: 0 });
    const keepRoom = () => {
      const height = (count: number) => `${Math.round(count * pixelsPerChar.current)}px`;
      if (gapRef.current) gapRef.current.style.height = height(chars.current.gap);
      if (restRef.current) restRef.current.style.height = height(chars.current.rest);
    };
    const isFinished = (at: Drawn, notes: NotesSection | null | undefined) =>
      at.parts >= total && (notes === null || (notes !== undefined && at.notes >= notes.pieces.length));
    const finished = isFinished(drawn, section);
    const everything = (): Drawn => ({ parts: total, notes: Infinity });
    const cancelAll = () => {
      for (const cancel of cancels.current.splice(0)) cancel();
      jump.current = null;
    };

    // One slice toward `goal`: reads and draws about `budget` characters of
    // it; whether the goal is reached. The footnotes section needs every
    // part read (not drawn) first.
    const slice = (goal: Drawn, budget = clock.current.chars()): boolean => {
      const start = performance.now();
      const at = drawnNow.current;
      let notes = sectionNow.current;
      let spent = 0;
      let next: Drawn = at;
      if (at.parts < goal.parts) {
        const parts = partsWithin(paper, at.parts, budget, goal.parts);
        for (let part = at.parts; part < parts; part++) {
          paper.tree(part);
          spent += paper.parts[part]?.size ?? 0;
        }
        next = { ...at, parts };
      } else if (goal.notes > at.notes) {
        if (notes === undefined) {
          if (paper.read < total) {
            // Read, not drawn: the clock times drawing.
            paper.tree(partsWithin(paper, paper.read, budget) - 1);
          } else {
            notes = paper.notes();
          }
        } else if (notes !== null) {
          let shown = Math.max(0, at.notes);
          let size = 0;
          do size += notes.sizes[shown++] ?? 0;
          while (shown < Math.min(goal.notes, notes.pieces.length) && size + (notes.sizes[shown] ?? 0) <= budget);
          spent += size;
          next = { ...at, notes: shown };
        }
      }
      if (next !== at || notes !== sectionNow.current) {
        const read = notes;
        flushSync(() => {
          setSection(read);
          setDrawn(next);
        });
      }
      clock.current.record(spent, performance.now() - start);
      const notesDone =
        next.notes >= goal.notes || notes === null || (notes !== undefined && next.notes >= Math.min(goal.notes, notes.pieces.length));
      return next.parts >= goal.parts && notesDone;
    };

    // A jump in slices, each a task of its own, until its target is drawn.
    const runJump = (waited = JUMP_TURN_MS) => {
      const budget = clock.current.jumpChars(waited);
      const current = jump.current;
      if (!current) return;
      const end = (element: Element | null) => {
        jump.current = null;
        setJumpsEnded((count) => count + 1);
        current.then(element);
      };
      const { target } = current;
      let goal: Drawn;
      if ('part' in target) {
        goal = { parts: Math.min(total, target.part + 1), notes: drawnNow.current.notes };
      } else {
        const element = document.getElementById(target.id);
        if (element && bodyRef.current?.contains(element)) return end(element);
        const notes = sectionNow.current;
        if (notes?.pieceOf.has(target.id)) {
          goal = { parts: drawnNow.current.parts, notes: (notes.pieceOf.get(target.id) as number) + 1 };
        } else if (notes === undefined && /^user-content-fn-|^footnote-label$/.test(target.id)) {
          goal = { parts: drawnNow.current.parts, notes: Math.max(0, drawnNow.current.notes) + 1 };
        } else {
          // Read on until a part holds it; a target that is nowhere has the whole text drawn, then ends the jump.
          let holder = -1;
          for (let part = 0; part < paper.read && holder < 0; part++) if (paper.holds(part, target.id)) holder = part;
          if (holder < 0 && paper.read < total) {
            const through = partsWithin(paper, paper.read, budget);
            for (let part = paper.read; part < through; part++) {
              paper.tree(part);
              if (holder < 0 && paper.holds(part, target.id)) holder = part;
            }
            cancels.current.push(nextTask(runJump));
            return;
          }
          if (holder < 0 && isFinished(drawnNow.current, sectionNow.current)) return end(element);
          goal = holder >= 0 ? { parts: holder + 1, notes: drawnNow.current.notes } : everything();
        }
      }
      if (slice(goal, budget) && 'part' in target) return end(null);
      cancels.current.push(nextTask(runJump));
    };
    const startJump = (target: Target, then: (element: Element | null) => void) => {
      cancelAll();
      endScrollToTop();
      jump.current = { target, then };
      runJump();
    };

    const drawAll = () => {
      cancelAll();
      const notes = paper.notes();
      flushSync(() => {
        setSection(notes);
        setDrawn({ parts: total, notes: notes ? notes.pieces.length : -1 });
      });
    };
    const placeInText = (id: string, then: (element: Element) => void) => {
      startJump({ id }, (element) => {
        if (element) then(element);
      });
    };

    // Outline and marks follow every part that arrives, before it is painted.
    // The drawn headings are gathered from the newly drawn blocks only, up to
    // what is drawn ahead of the parts before it; a footnotes section's own
    // headings once it is whole.
    const drawnHeadings = useRef<{ after: Element | null; entries: OutlineEntry[] }>({ after: null, entries: [] });
    useLayoutEffect(() => {
      const body = bodyRef.current;
      if (!body) return;
      if (firstDrawn.current !== null) {
        clock.current.record(paper.parts.slice(0, drawn.parts).reduce((sum, part) => sum + part.size, 0), performance.now() - firstDrawn.current);
        firstDrawn.current = null;
      }
      const stop = stopIn(body);
      const sectionElement = notesIn(body);
      const seen = drawnHeadings.current;
      if (seen.after && seen.after.parentNode !== body) seen.after = null;
      const predicted = new Map<string, LabelPiece[]>();
      for (const entry of outline.current) if (!entry.element) predicted.set(entry.text, entry.label);
      const take = (element: Element) => {
        if (element.classList.contains('sr-only')) return;
        const drawnLabel = labelOfDrawn(element);
        if (drawnLabel.length === 0) return;
        const text = labelText(drawnLabel);
        // The label foreseen for it, where it reads the same: the outline's rows need not change.
        seen.entries.push({ element: element as HTMLElement, label: predicted.get(text) ?? drawnLabel, text, part: null });
      };
      for (let block = seen.after ? seen.after.nextElementSibling : body.firstElementChild; block; block = block.nextElementSibling) {
        if (block === stop || block === sectionElement) break;
        if (block.matches('h1, h2, h3')) take(block);
        else block.querySelectorAll('h1, h2, h3').forEach(take);
        seen.after = block;
      }
      const entries = [...seen.entries];
      for (let part = drawn.parts; part < total; part++) {
        for (const label of (paper.parts[part] as { headings: () => LabelPiece[][] }).headings()) {
          entries.push({ label, text: labelText(label), element: null, part });
        }
      }
      if (sectionElement && !stop) sectionElement.querySelectorAll('h1, h2, h3').forEach((element) => {
        if (element.classList.contains('sr-only')) return;
        const label = labelOfDrawn(element);
        if (label.length > 0) entries.push({ element: element as HTMLElement, label, text: labelText(label), part: null });
      });
      if (!sameOutline(entries, outline.current)) {
        outline.current = entries;
        onOutline(entries);
      }

      if (marks.current?.passages !== passages) {
        marks.current?.clear();
        marks.current = new PassageMarks(body, passages, markClasses);
      }
      marks.current.extend(stop);

      const size = (from: number, to: number) => paper.parts.slice(from, to).reduce((sum, part) => sum + part.size, 0);
      const notesLeft = section ? section.sizes.slice(Math.max(0, drawn.notes)).reduce((sum, n) => sum + n, 0) : 0;
      const bodyLeft = size(drawn.parts, total);
      const notesDrawn = section ? section.sizes.slice(0, Math.max(0, drawn.notes)).reduce((sum, n) => sum + n, 0) : 0;
      chars.current =
        drawn.notes >= 0
          ? { drawn: size(0, drawn.parts) + notesDrawn, gap: bodyLeft, rest: notesLeft }
          : { drawn: size(0, drawn.parts), gap: 0, rest: bodyLeft + notesLeft };
      keepRoom();
    }, [paper, total, drawn, section, passages, markClasses, onOutline]);

    // The rest, a slice at a time, while the page is idle and no jump is on its way.
    useEffect(() => {
      if (finished) return undefined;
      return whenIdle(() => {
        if (!jump.current) slice(everything());
      });
    }, [finished, drawn, section, jumpsEnded]);

    // Sooner when the reader nears what is not drawn yet.
    useEffect(() => {
      const rest = restRef.current;
      const body = bodyRef.current;
      if (finished || !body) return undefined;
      const near =
        typeof IntersectionObserver === 'function'
          ? new IntersectionObserver(
              (seen) => {
                if (!jump.current && seen.some((entry) => entry.isIntersecting)) slice(everything());
              },
              { rootMargin: '100% 0px 100% 0px' },
            )
          : undefined;
      if (rest) near?.observe(rest);
      if (gapRef.current) near?.observe(gapRef.current);
      const size =
        typeof ResizeObserver === 'function'
          ? new ResizeObserver(([entry]) => {
              // Measured only (the room is set with the next slice, so this costs no layout of its own), and
              // without the room kept for the parts not drawn yet.
              const height = (entry?.contentRect.height ?? 0) - (gapRef.current?.offsetHeight ?? 0);
              if (height > 0 && chars.current.drawn > 0) pixelsPerChar.current = height / chars.current.drawn;
            })
          : undefined;
      size?.observe(body);
      return () => {
        near?.disconnect();
        size?.disconnect();
      };
    }, [finished, drawn.notes >= 0 && drawn.parts < total]);

    // Paper is not idle: printing draws the whole text first.
    useEffect(() => {
      if (finished) return undefined;
      window.addEventListener('beforeprint', drawAll);
      return () => window.removeEventListener('beforeprint', drawAll);
    });

    useEffect(() => cancelAll, []);

    useImperativeHandle(ref, () => ({
      heading: (index, then) => {
        const entry = outline.current[index];
        if (!entry) return;
        const arrive = () => {
          const element = nearestHeading(outline.current, index, entry.text);
          if (element) then(element);
        };
        if (entry.element || entry.part === null) arrive();
        else startJump({ part: entry.part }, arrive);
      },
    }));

    const notesContext = useMemo(
      () => ({ section: section ?? null, shown: Math.max(0, drawn.notes), components }),
      [section, drawn.notes, components],
    );
    const notesShown = drawn.notes >= 0 && section;

    return (
      <TypesetScope.Provider value={scope}>
        <PlaceInText.Provider value={placeInText}>
          <NotesDrawn.Provider value={notesContext}>
            <div ref={bodyRef} className="paper-body prose max-w-none md:prose-lg">
              {Array.from({ length: drawn.parts }, (_, at) => (
                <Share key={at} nodes={paper.tree(at).children} components={components} />
              ))}
              {notesShown && drawn.parts < total && <div ref={gapRef} data-paper-gap="" aria-hidden="true" />}
              {notesShown && <NotesShell section={section} whole={drawn.notes >= section.pieces.length} components={components} />}
            </div>
            {!finished && <div ref={restRef} data-paper-rest="" aria-hidden="true" />}
          </NotesDrawn.Provider>
        </PlaceInText.Provider>
      </TypesetScope.Provider>
    );
  }),
);

/** The footnotes section: its heading and list, the notes drawn so far inside it; marked while it is not whole. */
const NotesShell = memo(function NotesShell({ section, whole, components }: { section: NotesSection; whole: boolean; components: Components }) {
  const shell = useMemo(() => {
    if (whole) return section.shell.children;
    // Marked on a copy of the section element only: the shell's nodes stay as they are for the section drawn whole.
    return section.shell.children.map((node) =>
      node.type === 'element' && node.tagName === 'section' ? { ...node, properties: { ...node.properties, dataPaperPartial: '' } } : node,
    );
  }, [section, whole]);
  return <Share nodes={shell} components={components} />;
});
