// How the paper's parts are drawn on the page: each part inside a block of
// its own, room kept for parts not drawn yet, the footnotes section with the
// notes drawn so far.
import type { Element as HastElement, Root, RootContent } from 'hast';
import { createContext, memo, useCallback, useContext, useMemo, type ComponentPropsWithoutRef, type CSSProperties, type ReactNode } from 'react';
import Markdown, { type Components, type ExtraProps } from 'react-markdown';
import type { PluggableList } from 'unified';
import { elementMap, safeAddress, type ImageSrcResolver } from '../../markdown/elements';
import { formulaStarts, FormulaStarts, MATH_SLOT, TexMath, type CountedNumbers, type Numbers } from '../../markdown/maths';
import { ITEM_CUT_BEFORE, NOTE_ITEMS, type NotesSection } from '../../markdown/paperParts';
import { isGap, undrawnRuns, type Drawn } from './drawnParts';
import type { PaperEngine } from './paperEngine';
import type { ReadPaper } from './readPaper';
import type { PartNumbering, partNumbering } from './slices';

export const PAPER_BODY = 'paper-body prose max-w-none md:prose-lg';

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

// The footnotes section's notes drawn so far, inside its list, and where
// the page is told of each piece of them as it arrives (paperPage.ts).
export const NotesDrawn = createContext<{
  section: NotesSection | null;
  shown: number;
  /** The equation numbers the text takes before the notes (their formulas' numbers follow). */
  after: Numbers | 'unknown';
  components: Components | null;
  arrived: (element: HTMLDivElement | null) => void;
}>({
  section: null,
  shown: 0,
  after: 'unknown',
  components: null,
  arrived: () => {},
});

// Each piece of the notes stands in a block of its own inside the list,
// which the page skips whole away from the view (the stylesheet's
// content-visibility, as for the parts): a frame then costs about the same
// however many notes are drawn, where a list of a hundred thousand notes
// laid out and painted anew after every slice made the section slower to
// draw the more of it stood. A skipped block keeps the list's numbering to
// itself: each piece's first note carries its number, so every note shows
// the number the whole list gives it.
export const NOTE_PIECE = 'data-note-piece';

/** The pieces of a section as drawn: each piece's first note numbered, and the room it takes skipped before it is first laid out. */
const drawnPieces = new WeakMap<NotesSection, { nodes: RootContent[]; room: string }[]>();

function piecesOf(section: NotesSection): { nodes: RootContent[]; room: string }[] {
  let made = drawnPieces.get(section);
  if (!made) {
    made = [];
    let before = 0;
    section.pieces.forEach((piece, at) => {
      let numbered = false;
      const nodes = piece.map((node): RootContent => {
        if (node.type !== 'element' || node.tagName !== 'li') return node;
        // (A note that goes on from the piece before is that note again: its number, no marker of its own.)
        if (!(ITEM_CUT_BEFORE in node.properties)) before += 1;
        if (numbered) return node;
        numbered = true;
        return { ...node, properties: { ...node.properties, value: String(before) } };
      });
      // (About one line of the text column per 60 characters of Markdown, and one per note.)
      made?.push({ nodes, room: `auto ${Math.round(((section.sizes[at] ?? 0) / 60 + piece.length / 2) * 28)}px` });
    });
    drawnPieces.set(section, made);
  }
  return made;
}

const NotePiece = memo(function NotePiece({
  nodes,
  room,
  starts,
  components,
  arrived,
}: {
  nodes: RootContent[];
  room: string;
  starts: ReadonlyMap<HastElement, string> | null;
  components: Components;
  arrived: (element: HTMLDivElement | null) => void;
}) {
  return (
    <div ref={arrived} {...{ [NOTE_PIECE]: '' }} style={{ containIntrinsicBlockSize: room }}>
      <FormulaStarts.Provider value={starts}>
        <Share nodes={nodes} components={components} />
      </FormulaStarts.Provider>
    </div>
  );
});

// Where a piece's formulas start their equation numbers, for the numbers before the piece (kept while those stay).
const pieceStarts = new WeakMap<RootContent[], { start: string; starts: ReadonlyMap<HastElement, string> }>();

function startsIn(nodes: RootContent[], counted: CountedNumbers, start: Numbers): ReadonlyMap<HastElement, string> {
  const key = `${start.drawn} ${start.mathml}`;
  let kept = pieceStarts.get(nodes);
  if (kept?.start !== key) pieceStarts.set(nodes, (kept = { start: key, starts: formulaStarts(nodes, counted, start) }));
  return kept.starts;
}

/**
 * The notes drawn so far. A piece skipped away from the view keeps KaTeX's
 * counters to itself, as a part does: each formula of the notes that numbers
 * equations sets its own start, after the text's numbers and those of the
 * pieces before it (while the text's are not known, the section shows none).
 */
function NoteItems() {
  const { section, shown, after, components, arrived } = useContext(NotesDrawn);
  if (!section || !components) return null;
  let before = after;
  return (
    <>
      {piecesOf(section)
        .slice(0, shown)
        .map((piece, at) => {
          const own = section.numbers[at];
          const numbered = own !== undefined && own.drawn + own.mathml > 0;
          const starts = numbered && before !== 'unknown' ? startsIn(piece.nodes, own, before) : null;
          if (numbered && before !== 'unknown') before = { drawn: before.drawn + own.drawn, mathml: before.mathml + own.mathml };
          return <NotePiece key={at} nodes={piece.nodes} room={piece.room} starts={starts} components={components} arrived={arrived} />;
        })}
    </>
  );
}

// Where the drawn headings go: each heading element of a part's tree to the
// page's element drawn for it (the outline finds a part's headings by them).
export const HeadingPlaces = createContext<(node: HastElement, element: HTMLElement | null) => void>(() => {});

type HeadingProps = ComponentPropsWithoutRef<'h1'> & ExtraProps;

function headingDrawnAs(Tag: 'h1' | 'h2' | 'h3') {
  return function Heading({ node, ...rest }: HeadingProps) {
    const place = useContext(HeadingPlaces);
    const ref = useCallback((element: HTMLHeadingElement | null) => node && place(node, element), [node, place]);
    return <Tag ref={ref} {...rest} />;
  };
}

const HEADINGS = { h1: headingDrawnAs('h1'), h2: headingDrawnAs('h2'), h3: headingDrawnAs('h3') };

/** The paper's element map, the formulas' slots, the headings the outline finds, the notes drawn so far. */
export const paperComponents = (resolveImageSrc: ImageSrcResolver) =>
  ({ ...elementMap('paper', resolveImageSrc, true), ...HEADINGS, [MATH_SLOT]: TexMath, [NOTE_ITEMS]: NoteItems }) as Components;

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
// however much of the paper is drawn (paperPage.ts tells which are near). A
// skipped part is laid out on its own, its first and last blocks' margins
// kept inside it. Until a skipped part is first laid out, it takes the room
// its characters are estimated to take. KaTeX numbers equations from
// counters that run through the whole page, which a skipped part would start
// again: each formula that numbers equations sets its first number itself
// (the numbers before it, counted in the parts before, drawn or only read),
// and a part holding one is skipped only once every part before it is drawn.
// Where a part before it has not arrived yet and may number equations, its
// formulas show no number (NUMBERS_UNKNOWN) until that part arrives.
export const SKIP_MARK = 'data-skip';
export const NUMBERS_UNKNOWN = 'data-numbers-unknown';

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
export const sizeOf = (sizes: readonly number[], from: number, to: number) => {
  let sum = 0;
  for (let at = from; at < to; at++) sum += sizes[at] ?? 0;
  return sum;
};

/**
 * Every part's block, from the first paint on: a part drawn goes inside its
 * block, as does room kept for a run of parts not drawn that has something
 * drawn after it (in the block of the run's first part); the blocks of the
 * parts still to come at the end stay empty, or show their text as written
 * where the reading is late. Also the characters of the parts still to come
 * after the text, for the room kept after it.
 *
 * A block is made anew only where what it shows changed since the last time
 * (its part drawn, its numbering, the room it keeps, its text shown as
 * written): a slice makes the blocks of the parts it draws and hands React
 * the others as they were, which React passes over.
 */
export class PartBlocks {
  private made: ReactNode[] = [];
  private keys: string[] = [];
  private components: Components | null = null;
  /** How many blocks the last call made anew. */
  rebuilt = 0;

  constructor(
    private readonly paper: ReadPaper,
    private readonly engine: Pick<PaperEngine, 'sizes' | 'skippedRoom' | 'formulaNumbers'>,
    private readonly gapRef: (from: number) => (element: HTMLDivElement | null) => void,
  ) {}

  blocks(
    { drawn, rate, plainTo }: { drawn: Drawn; rate: number; plainTo: number },
    numbering: ReturnType<typeof partNumbering>,
    components: Components,
  ): { blocks: ReactNode[]; restChars: number } {
    const { paper, engine } = this;
    const { sizes } = engine;
    if (components !== this.components) {
      this.components = components;
      this.keys = [];
    }
    const room = (chars: number) => `${Math.round(chars * rate)}px`;
    // Per part not drawn: the room kept in its block (`g` and its height), its text as written (`p`), or nothing.
    const kept = new Map<number, string>();
    let restChars = 0;
    for (const run of undrawnRuns(drawn)) {
      if (isGap(drawn, run)) {
        kept.set(run.from, `g${room(sizeOf(sizes, run.from, run.to))}`);
      } else {
        for (let part = run.from; part < run.to; part++) {
          if (part < plainTo) kept.set(part, 'p');
          else restChars += sizes[part] ?? 0;
        }
      }
    }
    this.rebuilt = 0;
    for (let part = 0; part < paper.parts.length; part++) {
      const how = numbering.parts[part];
      const start = how?.start;
      const key = drawn.parts[part]
        ? `d${how?.skip ? 's' : ''}${start === 'unknown' ? 'u' : start ? `${start.drawn},${start.mathml}` : ''}`
        : (kept.get(part) ?? '');
      if (this.keys[part] === key && part in this.made) continue;
      this.keys[part] = key;
      this.made[part] = this.block(part, drawn, how ?? null, kept.get(part), components);
      this.rebuilt += 1;
    }
    return { blocks: this.made.slice(), restChars };
  }

  private block(part: number, drawn: Drawn, how: PartNumbering | null, kept: string | undefined, components: Components): ReactNode {
    const nodes = drawn.parts[part] ? this.paper.tree(part).children : null;
    const skip = how?.skip ?? false;
    const style: CSSProperties | undefined = skip ? { containIntrinsicBlockSize: this.engine.skippedRoom(part) } : undefined;
    let inside: ReactNode = null;
    const unknown = nodes !== null && how?.start === 'unknown';
    if (nodes) {
      const formulas = how?.start && how.start !== 'unknown' ? this.engine.formulaNumbers(part, how.start) : null;
      inside = (
        <FormulaStarts.Provider value={formulas}>
          <Share nodes={nodes} components={components} />
        </FormulaStarts.Provider>
      );
    } else if (kept === 'p') inside = <p data-paper-plain="" className="whitespace-pre-wrap">{this.paper.parts[part]?.markdown}</p>;
    else if (kept) inside = <div key="gap" ref={this.gapRef(part)} data-paper-gap="" aria-hidden="true" style={{ height: kept.slice(1) }} />;
    return (
      <div
        key={part}
        data-paper-part=""
        data-ends-with={nodes ? endsWith(nodes) : undefined}
        {...(skip ? { [SKIP_MARK]: '' } : {})}
        {...(unknown ? { [NUMBERS_UNKNOWN]: '' } : {})}
        style={style}
      >
        {inside}
      </div>
    );
  }
}

/**
 * The footnotes section: its heading and list, the notes drawn so far inside
 * it; marked while it is not whole. Its formulas take their equation numbers
 * after the text's (`numbers`; NoteItems), and show none while those are not
 * known.
 */
export const NotesShell = memo(function NotesShell({
  section,
  whole,
  numbers,
  components,
}: {
  section: NotesSection;
  whole: boolean;
  numbers: Numbers | 'unknown';
  components: Components;
}) {
  const unknown = numbers === 'unknown';
  const shell = useMemo(() => {
    if (whole && !unknown) return section.shell.children;
    // Marked on a copy of the section element only: the shell's nodes stay as they are for the section drawn whole.
    return section.shell.children.map((node) =>
      node.type === 'element' && node.tagName === 'section'
        ? {
            ...node,
            properties: {
              ...node.properties,
              ...(whole ? {} : { dataPaperPartial: '' }),
              ...(unknown ? { dataNumbersUnknown: '' } : {}),
            },
          }
        : node,
    );
  }, [section, whole, unknown]);
  return <Share nodes={shell} components={components} />;
});
