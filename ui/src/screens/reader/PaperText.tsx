// The saved paper's text on the page, drawn part by part: the first
// screenful at once, the rest in idle moments after that first paint, and
// sooner when the reader scrolls near it. What the outline, printing or an
// in-page link needs is drawn on the spot. Passages are marked as the parts
// that hold them arrive; the outline knows every heading before its part is
// drawn.
import type { Root, RootContent } from 'hast';
import { forwardRef, memo, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import Markdown, { type Components } from 'react-markdown';
import type { PluggableList } from 'unified';
import { afterNextPaint } from '../../lib/frames';
import { elementMap, PlaceInText, safeAddress, type ImageSrcResolver } from '../../markdown/elements';
import { MATH_SLOT, TexMath, TypesetScope } from '../../markdown/maths';
import { paperParts, type PaperPart } from '../../markdown/paperParts';
import { PAPER_REHYPE_PLUGINS, paperRemarkPlugins } from '../../markdown/pipeline';
import { PassageMarks } from './highlight';

/** A heading of the outline: drawn, or still to come in a part of the text. */
export type OutlineEntry = { text: string; element: HTMLElement | null };

export type PaperTextHandle = {
  /** The outline's heading at `index` in the page, drawing the text up to it first. */
  heading: (index: number) => HTMLElement | null;
};

// Characters of Markdown drawn before the first paint: more than a screenful.
const FIRST_CHARS = 4000;
// After it, each idle slice draws about as much as is drawn already, within
// these bounds: a frame costs little more for what is drawn already (what is
// away from the view is skipped, see the stylesheet), but every slice costs a
// task, a style and layout pass and the observers, so the slices late on are
// as long as the page can take while still answering in between.
const SLICE_CHARS = { least: 8000, most: 64000 };
// Before the first part is measured: the height of one character of text.
const PIXELS_PER_CHAR = 0.45;

/** How many parts are drawn once `budget` more characters after the first `drawn`. */
function partsWithin(parts: readonly PaperPart[], drawn: number, budget: number): number {
  let count = drawn;
  let spent = 0;
  while (count < parts.length && (count === drawn || spent + (parts[count] as PaperPart).size <= budget)) {
    spent += (parts[count] as PaperPart).size;
    count += 1;
  }
  return count;
}

/** How many parts are drawn after the next slice. */
function nextSlice(parts: readonly PaperPart[], drawn: number): number {
  const drawnChars = parts.slice(0, drawn).reduce((sum, part) => sum + part.size, 0);
  return partsWithin(parts, drawn, Math.min(SLICE_CHARS.most, Math.max(SLICE_CHARS.least, drawnChars)));
}

/** `run` once the page has painted and is idle; returns the cancel. */
function whenIdle(run: () => void): () => void {
  if (typeof requestIdleCallback === 'function') {
    const id = requestIdleCallback(run, { timeout: 200 });
    return () => cancelIdleCallback(id);
  }
  return afterNextPaint(run);
}

/** The step that puts a part's share of a text read whole in place of the empty tree it is drawn from. */
const rehypeShare = (nodes: RootContent[]) => (): Root => ({ type: 'root', children: structuredClone(nodes) });

const Part = memo(function Part({ part, components }: { part: PaperPart; components: Components }) {
  const rehypePlugins = useMemo<PluggableList>(
    () => (part.nodes ? [[rehypeShare, part.nodes], ...PAPER_REHYPE_PLUGINS] : PAPER_REHYPE_PLUGINS),
    [part],
  );
  const remarkPlugins = useMemo(() => paperRemarkPlugins(part.markdown), [part]);
  return (
    <>
      {part.lead}
      <Markdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={components} urlTransform={safeAddress}>
        {part.markdown}
      </Markdown>
    </>
  );
});

/**
 * Lays out for real every block of the body up to the one holding `target`,
 * for the frame or two a scroll there needs to set off: blocks away from the
 * view are otherwise skipped at a guessed height, which a smooth scroll
 * passing them would find different on the way, and stop short. Once drawn,
 * a block keeps its true height when it is skipped again.
 */
function layOutThrough(body: HTMLElement, target: Element): void {
  const blocks: HTMLElement[] = [];
  for (let block = body.firstElementChild; block; block = block.nextElementSibling) {
    if (block instanceof HTMLElement) blocks.push(block);
    if (block === target || block.contains(target)) break;
  }
  for (const block of blocks) block.style.contentVisibility = 'visible';
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      for (const block of blocks) {
        block.style.removeProperty('content-visibility');
        if (block.getAttribute('style') === '') block.removeAttribute('style');
      }
    }),
  );
}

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
  return best;
}

const sameOutline = (a: readonly OutlineEntry[], b: readonly OutlineEntry[]) =>
  a.length === b.length && a.every((entry, at) => entry.text === b[at]?.text && entry.element === b[at]?.element);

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
    const parts = useMemo(() => paperParts(text, scope), [text, scope]);
    // The paper's element map, and the formulas' slots.
    const components = useMemo(
      () => ({ ...elementMap('paper', resolveImageSrc, true), [MATH_SLOT]: TexMath }) as Components,
      [resolveImageSrc],
    );
    const [drawn, setDrawn] = useState(() => partsWithin(parts, 0, FIRST_CHARS));
    const bodyRef = useRef<HTMLDivElement>(null);
    const restRef = useRef<HTMLDivElement>(null);
    const marks = useRef<PassageMarks | null>(null);
    const outline = useRef<OutlineEntry[]>([]);
    // What the drawn text measures per character keeps room for the rest.
    const pixelsPerChar = useRef(PIXELS_PER_CHAR);
    const chars = useRef({ drawn: 0, rest: 0 });
    const keepRoom = () => {
      if (restRef.current) restRef.current.style.height = `${Math.round(chars.current.rest * pixelsPerChar.current)}px`;
    };

    const drawAll = useMemo(() => () => flushSync(() => setDrawn(parts.length)), [parts]);
    const placeInText = useMemo(
      () => (id: string) => {
        drawAll();
        const target = document.getElementById(id);
        if (target && bodyRef.current?.contains(target)) layOutThrough(bodyRef.current, target);
        return target;
      },
      [drawAll],
    );
    const drawThrough = (count: number) => {
      if (count > drawn) flushSync(() => setDrawn((now) => Math.max(now, Math.min(count, parts.length))));
    };

    // Outline and marks follow every part that arrives, before it is painted.
    // The drawn headings are gathered from the newly drawn blocks only.
    const drawnHeadings = useRef<{ after: Element | null; entries: OutlineEntry[] }>({ after: null, entries: [] });
    useLayoutEffect(() => {
      const body = bodyRef.current;
      if (!body) return;
      const seen = drawnHeadings.current;
      if (seen.after && seen.after.parentNode !== body) seen.after = null;
      for (let block = seen.after ? seen.after.nextElementSibling : body.firstElementChild; block; block = block.nextElementSibling) {
        const found = block.matches('h1, h2, h3') ? [block] : Array.from(block.querySelectorAll('h1, h2, h3'));
        for (const element of found) {
          const text = (element.textContent ?? '').trim();
          if (text.length > 0) seen.entries.push({ element: element as HTMLElement, text });
        }
        seen.after = block;
      }
      const entries = [...seen.entries];
      for (const part of parts.slice(drawn)) {
        for (const heading of part.headings()) entries.push({ text: heading, element: null });
      }
      if (!sameOutline(entries, outline.current)) {
        outline.current = entries;
        onOutline(entries);
      }

      if (marks.current?.passages !== passages) {
        marks.current?.clear();
        marks.current = new PassageMarks(body, passages, markClasses);
      }
      marks.current.extend();

      const drawnChars = parts.slice(0, drawn).reduce((sum, part) => sum + part.size, 0);
      chars.current = { drawn: drawnChars, rest: parts.reduce((sum, part) => sum + part.size, 0) - drawnChars };
      keepRoom();
    }, [parts, drawn, passages, markClasses, onOutline]);

    // The rest, a slice at a time, while the page is idle.
    useEffect(() => {
      if (drawn >= parts.length) return undefined;
      return whenIdle(() => setDrawn((now) => nextSlice(parts, now)));
    }, [parts, drawn]);

    // Sooner when the reader nears what is not drawn yet.
    const unfinished = drawn < parts.length;
    useEffect(() => {
      const rest = restRef.current;
      const body = bodyRef.current;
      if (!unfinished || !rest || !body) return undefined;
      const near =
        typeof IntersectionObserver === 'function'
          ? new IntersectionObserver(
              (seen) => {
                if (seen.some((entry) => entry.isIntersecting)) setDrawn((now) => nextSlice(parts, now));
              },
              { rootMargin: '0px 0px 100% 0px' },
            )
          : undefined;
      near?.observe(rest);
      const size =
        typeof ResizeObserver === 'function'
          ? new ResizeObserver(([entry]) => {
              // Measured only: the room is set with the next slice, so this costs no layout of its own.
              const height = entry?.contentRect.height ?? 0;
              if (height > 0 && chars.current.drawn > 0) pixelsPerChar.current = height / chars.current.drawn;
            })
          : undefined;
      size?.observe(body);
      return () => {
        near?.disconnect();
        size?.disconnect();
      };
    }, [unfinished, parts]);

    // Paper is not idle: printing draws the whole text first.
    useEffect(() => {
      if (!unfinished) return undefined;
      window.addEventListener('beforeprint', drawAll);
      return () => window.removeEventListener('beforeprint', drawAll);
    }, [unfinished, drawAll]);

    useImperativeHandle(ref, () => ({
      heading: (index) => {
        const element = drawnHeading(index);
        if (element && bodyRef.current) layOutThrough(bodyRef.current, element);
        return element;
      },
    }));

    function drawnHeading(index: number): HTMLElement | null {
      const entry = outline.current[index];
      if (!entry) return null;
      if (entry.element) return entry.element;
      // Its part is the one whose headings reach past `index`.
      let count = outline.current.findIndex((e) => e.element === null);
      let through = drawn;
      for (const part of parts.slice(drawn)) {
        through += 1;
        count += part.headings().length;
        if (count > index) break;
      }
      drawThrough(through);
      return nearestHeading(outline.current, index, entry.text);
    }

    return (
      <TypesetScope.Provider value={scope}>
        <PlaceInText.Provider value={placeInText}>
          <div ref={bodyRef} className="paper-body prose max-w-none md:prose-lg">
            {parts.slice(0, drawn).map((part, at) => (
              <Part key={at} part={part} components={components} />
            ))}
          </div>
          {unfinished && <div ref={restRef} data-paper-rest="" aria-hidden="true" />}
        </PlaceInText.Provider>
      </TypesetScope.Provider>
    );
  }),
);
