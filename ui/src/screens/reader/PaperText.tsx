// The saved paper's text on the page, drawn part by part: the first
// screenful at once, the rest in idle slices after that first paint, and
// sooner where the reader nears room kept for it. A jump (from the outline,
// or an in-page link) draws its target's part at once, ahead of the parts
// before it, which stand as room of their estimated height and are filled in
// afterwards without moving what the reader looks at; drawn whole, the paper
// is what it would be drawn in one go. A link to a footnote draws the
// footnotes section ahead of the parts before it. Passages are marked as the
// text up to them arrives; the outline knows every heading before its part is
// drawn. The drawing's rules are the engine's (paperEngine.ts), what it
// watches on the page is paperPage.ts's, and how parts are drawn is
// paperBlocks.tsx's: this component only renders what the engine shows.
import { LoaderCircle } from 'lucide-react';
import { forwardRef, memo, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, startTransition } from 'react';
import { flushSync } from 'react-dom';
import { PlaceInText, type ImageSrcResolver } from '../../markdown/elements';
import { numbersOf, takeTypeset, TypesetScope } from '../../markdown/maths';
import { firstScreenParts } from '../../markdown/paperReading';
import { HeadingPlaces, NotesDrawn, NotesShell, PAPER_BODY, paperComponents, PartBlocks, sizeOf } from './paperBlocks';
import { LATE_AFTER_MS, PaperEngine, PLAIN_CHARS, type Shown } from './paperEngine';
import type { OutlineEntry } from './paperOutline';
import { PaperPage } from './paperPage';
import { ReadPaper, startReading, type Reading } from './readPaper';

export type { OutlineEntry } from './paperOutline';

export type PaperTextHandle = {
  /** Draws the outline's heading at `index` when it is not drawn yet (its part first, ahead of those before it) and hands it to `then`. */
  heading: (index: number, then: (element: HTMLElement) => void) => void;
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
    const { scope } = rest;
    const [arrived, setArrived] = useState<{ text: string; paper: ReadPaper | null; late: boolean }>({ text, paper: null, late: false });
    const current = useRef<Reading | null>(null);
    // What the drawing asks of the reading, whichever reading is current.
    const reading = useMemo<Reading>(() => ({ want: (part) => current.current?.want(part), readAll: () => current.current?.readAll(), stop: () => {} }), []);
    // What the drawing listens to: each piece of news after the first screenful (a part's tree: its part).
    const onNews = useRef<((part?: number) => void) | null>(null);
    // Started before the page first paints the text's place: the worker has the text a frame sooner.
    useLayoutEffect(() => {
      let paper: ReadPaper | null = null;
      let ready = false;
      const started = startReading(text, (news) => {
        // The formulas the reading typeset to count equation numbers are kept as if typeset here.
        if (news.kind === 'tree') takeTypeset(news.tree.children, numbersOf(news.tree), scope);
        else if (news.kind === 'notes' && news.section) {
          const { pieces, numbers } = news.section;
          pieces.forEach((piece, at) => numbers[at] && takeTypeset(piece, numbers[at], scope));
        }
        if (news.kind === 'parts') {
          if (paper) return;
          paper = new ReadPaper(news);
        } else paper?.take(news);
        if (!paper) return;
        // The outline's labels come right after the first screenful: the outline is whole from the first paint.
        if (!ready && paper.labelled && firstScreenArrived(paper)) {
          ready = true;
          setArrived({ text, paper, late: false });
        } else if (ready) onNews.current?.(news.kind === 'tree' ? news.part : undefined);
      });
      current.current = started;
      const late = window.setTimeout(() => setArrived((now) => (now.text === text && !now.paper ? { ...now, late: true } : now)), LATE_AFTER_MS);
      return () => {
        clearTimeout(late);
        started.stop();
        if (current.current === started) current.current = null;
      };
    }, [text, scope]);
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

const PaperDrawing = memo(
  forwardRef<PaperTextHandle, Omit<Props, 'text'> & { paper: ReadPaper; reading: Reading; onNews: { current: ((part?: number) => void) | null } }>(function PaperDrawing(
    { paper, reading, onNews, scope, resolveImageSrc, passages, markClasses, onOutline },
    ref,
  ) {
    const components = useMemo(() => paperComponents(resolveImageSrc), [resolveImageSrc]);
    // What the engine shows, as React draws it: at once, or made ready off the page.
    const [shown, setShown] = useState<Shown | null>(null);
    const made = useRef<PaperPage | null>(null);
    made.current ??= new PaperPage(paper, reading, (update, urgent) => {
      const next = (before: Shown | null) => update(before ?? drawing.committed);
      if (urgent) flushSync(() => setShown(next));
      else startTransition(() => setShown(next));
    });
    const page = made.current;
    const drawing = page.engine;
    const { drawn, section, rate, plainTo, jumpSign, news } = shown ?? drawing.committed;
    const finished = PaperEngine.isFinished(drawn, section);
    // The engine goes on by itself till the paper is whole; it stops when the page is left.
    useEffect(() => {
      drawing.start();
      return () => drawing.stop();
    }, [drawing]);
    onNews.current = (part) => drawing.news(part);

    useLayoutEffect(() => page.changed(shown), [page, shown]);
    useLayoutEffect(
      () => page.follow(drawn, section, passages, markClasses, onOutline),
      [page, drawn, section, passages, markClasses, onOutline, news],
    );
    useEffect(() => page.keepView(), [page]);
    useEffect(() => page.watchNearness(), [page]);
    useEffect(() => (finished ? undefined : page.drawAllOnPrint()), [page, finished]);
    useImperativeHandle(ref, () => ({ heading: (index, then) => page.heading(index, then) }), [page]);

    // The parts' blocks change only with the parts drawn, or numbers now known (a slice of notes leaves them as they are).
    const numbering = useMemo(() => drawing.numbering(drawn), [drawing, drawn.parts, drawn.notes >= 0, news]);
    const notesContext = useMemo(
      () => ({ section: section ?? null, shown: Math.max(0, drawn.notes), after: numbering.after, components, arrived: page.notePieceArrived }),
      [section, drawn.notes, numbering.after, components, page],
    );
    const partBlocks = useMemo(() => new PartBlocks(paper, drawing, (from) => page.gapRef(from)), [paper, drawing, page]);
    const { blocks, restChars: partsToCome } = useMemo(
      () => partBlocks.blocks({ drawn, rate, plainTo }, numbering, components),
      [partBlocks, drawn.parts, drawn.notes >= 0, rate, plainTo, numbering, components],
    );
    const restChars = partsToCome + (section ? sizeOf(section.sizes, Math.max(0, drawn.notes), section.sizes.length) : 0);

    return (
      <TypesetScope.Provider value={scope}>
        <PlaceInText.Provider value={page.placeInText}>
          <HeadingPlaces.Provider value={page.placeHeading}>
            <div ref={page.bodyRef} className={PAPER_BODY}>
              {blocks}
              {drawn.notes >= 0 && section && (
                // (Only the section is told of the notes drawn: a context changed above the parts would have React look through all they hold.)
                <NotesDrawn.Provider value={notesContext}>
                  <NotesShell section={section} whole={drawn.notes >= section.pieces.length} numbers={numbering.after} components={components} />
                </NotesDrawn.Provider>
              )}
            </div>
            {!finished && <div ref={page.restRef} data-paper-rest="" aria-hidden="true" style={{ height: `${Math.round(restChars * rate)}px` }} />}
            {jumpSign && (
              <div className="pointer-events-none fixed inset-x-0 bottom-20 z-40 flex justify-center px-4 print:hidden">
                <p role="status" className="flex items-center gap-2 bg-inverse px-4 py-2.5 text-label text-on-inverse shadow-overlay">
                  <LoaderCircle aria-hidden="true" className="h-4 w-4 shrink-0 animate-spin" />
                  Going there in the paper…
                </p>
              </div>
            )}
          </HeadingPlaces.Provider>
        </PlaceInText.Provider>
      </TypesetScope.Provider>
    );
  }),
);
