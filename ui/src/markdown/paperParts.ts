// A paper's text in parts that can be drawn one at a time, so the reader
// draws the first screenful without the rest.
//
// The block scan finds where the text may be cut (between top-level blocks,
// where no block runs on across the cut), its headings and its definitions
// before anything is parsed. Each part is then read alone with the
// definitions it uses and the footnote count of the parts before it, so the
// parts drawn one after another (with the line break the whole text's tree
// has between two blocks) give exactly the elements of the whole text; the
// footnotes section, read from the paper's footnote definitions once every
// call has been counted, comes last, in pieces of its own.
import type { Element, ElementContent, Root, RootContent } from 'hast';
import { finish, type Steps } from '../lib/steps';
import { BETWEEN_ITEMS, scanBlocks, scanBlockSteps, type BlockScan, type ScannedHeading } from './blockScan';
import type { FootnoteDefinition, Root as MdastRoot, Nodes as MdastNode } from 'mdast';
import { callsNotes, NoteNumbers, paperDefinitions, readingFor, type PaperDefinitions } from './definitions';
import { countNumbers, MATH_SLOT, type CountedNumbers, type KnownNumbers } from './maths';
import { normalizeDisplayMath } from './normalizeDisplayMath';
import { markdownTree, readPart, readTree } from './pipeline';

/** A piece of a heading's label: text, or a formula (typeset only when the label is drawn). */
export type LabelPiece = { text: string } | { tex: string; display: boolean };

export type PaperPart = {
  /** Characters of Markdown: what the part costs to draw, roughly. */
  size: number;
  /** The part's Markdown. */
  markdown: string;
  /** The labels of its h1, h2 and h3 headings as the page will show them, for the outline before the part is drawn. */
  headings: () => LabelPiece[][];
};

/** The footnotes section, its list of notes in pieces drawn one after another. */
export type NotesSection = {
  /** The section (after the line break before it), its list holding one `NOTE_ITEMS` element in place of the notes. */
  shell: Root;
  /** The list's children (notes and the line breaks between them) in pieces. */
  pieces: RootContent[][];
  sizes: number[];
  /** The piece holding each id of the notes (the section's own heading: -1). */
  pieceOf: Map<string, number>;
  /** The equation numbers of each piece's formulas (`countNumbers`). */
  numbers: CountedNumbers[];
};

/** Where the footnotes section's list puts its notes. */
export const NOTE_ITEMS = 'mo-note-items';

/** Where a cut may come: at least this many characters into a part. */
export const PART_CHARS = 2000;

/** A piece of the text: its lines, where it begins, and whether it begins between two items of a list the piece before it holds. */
type Cut = { text: string; line: number; inList: boolean };

/**
 * The text cut at top-level block boundaries, and between the items of lists
 * at the margin, into pieces of at least `least` characters (the last may be
 * shorter). A part takes the rest of a list whole where it stays within
 * twice `least` with it, and is cut between the list's items only where it
 * would not: the parts that share a list are read as one text, so a part
 * ending in a list it could have taken whole would tie the parts after it to
 * the reading of the part before, and a run of short lists (a changelog's)
 * would be read as one long text before any of it is drawn.
 */
export function cutBlocks(text: string, least = PART_CHARS, scan: BlockScan = scanBlocks(text)): Cut[] {
  const { lines, cutBefore } = scan;
  // Per line, the characters from its start to the next line a piece may begin at between blocks (or the end).
  const toBlock = new Float64Array(lines.length);
  for (let at = lines.length - 1, left = 0; at >= 0; at--) {
    left += (lines[at] as string).length + 1;
    toBlock[at] = left;
    if (cutBefore[at] !== BETWEEN_ITEMS && cutBefore[at]) left = 0;
  }
  const cuts: Cut[] = [];
  let start = 0;
  let size = 0;
  let inList = false;
  for (let at = 0; at < lines.length; at++) {
    if (at > start && size >= least && cutBefore[at] && (cutBefore[at] !== BETWEEN_ITEMS || size + (toBlock[at] as number) > 2 * least)) {
      cuts.push({ text: lines.slice(start, at).join('\n'), line: start, inList });
      start = at;
      size = 0;
      inList = cutBefore[at] === BETWEEN_ITEMS;
    }
    size += (lines[at] as string).length + 1;
  }
  cuts.push({ text: lines.slice(start).join('\n'), line: start, inList });
  return cuts.filter((cut, index) => index === 0 || cut.text.length > 0);
}

/** Marks a list drawn in copies (the items of each part's share of it): it goes on in the next part's copy. */
export const LIST_CUT_AFTER = 'dataListCutAfter';
/** Marks a list drawn in copies: it goes on from the last part's copy. */
export const LIST_CUT_BEFORE = 'dataListCutBefore';

const isWhiteText = (node: RootContent | undefined) => node?.type === 'text' && node.value.trim() === '';

/**
 * The top-level nodes of a text read whole, in pieces that begin at
 * `cutLines` (lines of the text, counted from 1, ascending). A cut between
 * two items of a list at the margin splits the list into copies of itself,
 * each holding its share of the items: an ordered list's copy starts where
 * the items before it leave off, and each is marked as going on across the
 * cut (the stylesheet joins them up); anything else goes whole into the
 * piece it begins in. No piece ends with the blank text between two blocks
 * (each part after the first begins with one, as read alone).
 */
export function splitAtLines(nodes: readonly RootContent[], cutLines: readonly number[]): RootContent[][] {
  const pieces: RootContent[][] = [[]];
  let next = 0;
  const current = () => pieces[pieces.length - 1] as RootContent[];
  const advanceTo = (line: number) => {
    while (next < cutLines.length && (cutLines[next] as number) <= line) {
      const ending = current();
      while (isWhiteText(ending.at(-1))) ending.pop();
      pieces.push([]);
      next += 1;
    }
  };
  for (const node of nodes) {
    const start = node.position?.start.line;
    if (start !== undefined) advanceTo(start);
    const end = node.position?.end.line;
    const cut = cutLines[next];
    if (node.type !== 'element' || (node.tagName !== 'ul' && node.tagName !== 'ol') || end === undefined || cut === undefined || cut > end) {
      current().push(node);
      continue;
    }
    const first = typeof node.properties.start === 'number' ? node.properties.start : 1;
    let items = 0;
    let copy: Element = { ...node, children: [] };
    for (const child of node.children) {
      const line = child.type === 'element' && child.tagName === 'li' ? child.position?.start.line : undefined;
      if (line !== undefined && next < cutLines.length && (cutLines[next] as number) <= line) {
        copy.properties = { ...copy.properties, [LIST_CUT_AFTER]: '' };
        current().push(copy);
        advanceTo(line);
        const properties: Element['properties'] = { ...node.properties, [LIST_CUT_BEFORE]: '' };
        if (node.tagName === 'ol') {
          if (first + items === 1) delete properties.start;
          else properties.start = first + items;
        }
        copy = { ...node, properties, children: [{ type: 'text', value: '\n' }] };
      }
      copy.children.push(child);
      if (child.type === 'element' && child.tagName === 'li') items += 1;
    }
    current().push(copy);
  }
  while (pieces.length <= cutLines.length) pieces.push([]);
  return pieces;
}

// A heading whose text holds nothing Markdown reads inside it shows as written.
const ATX_TEXT = /^ {0,3}#{1,6}(?=[ \t]|$)([\s\S]*)$/;
// (micromark reads a NUL as U+FFFD.)
const INLINE_MARKS = /[\\`*_[\]<&$~#\0]/;

/** The shown text of a heading that needs no parsing, or null. */
function plainHeading(source: string): string | null {
  let content: string;
  const lines = source.split('\n');
  if (lines.length === 1) {
    const atx = ATX_TEXT.exec(source);
    if (!atx) return null;
    content = (atx[1] as string).replace(/(?:^|[ \t])#+[ \t]*$/, '');
  } else if (lines.length === 2) {
    content = lines[0] as string;
  } else {
    return null;
  }
  return INLINE_MARKS.test(content) ? null : content.trim();
}

/** A heading element's label: its text and formulas, trimmed as the page's text of it would be. */
export function labelOf(heading: Element): LabelPiece[] {
  const pieces: LabelPiece[] = [];
  const add = (text: string) => {
    const last = pieces.at(-1);
    if (last && 'text' in last) last.text += text;
    else pieces.push({ text });
  };
  const walk = (node: ElementContent) => {
    if (node.type === 'text' || node.type === 'raw') add(node.value);
    else if (node.type === 'element') {
      if (node.tagName === MATH_SLOT) pieces.push({ tex: String(node.properties.dataTex ?? ''), display: node.properties.dataMode === 'display' });
      else if (node.tagName !== 'img') node.children.forEach(walk);
    }
  };
  heading.children.forEach(walk);
  return trimLabel(pieces);
}

/** A label without the blanks at its ends; empty when nothing is left. */
export function trimLabel(pieces: LabelPiece[]): LabelPiece[] {
  const first = pieces[0];
  if (first && 'text' in first) first.text = first.text.replace(/^\s+/, '');
  const last = pieces.at(-1);
  if (last && 'text' in last) last.text = last.text.replace(/\s+$/, '');
  return pieces.filter((piece) => !('text' in piece) || piece.text.length > 0);
}

/** The label's text, each formula as its TeX: what the outline compares and counts by. */
export function labelText(pieces: readonly LabelPiece[]): string {
  return pieces.map((piece) => ('text' in piece ? piece.text : `$${piece.tex}$`)).join('');
}

const HEADING_TAG = /^h[123]$/;

/**
 * The labels of the scanned headings (null where a heading turns out empty
 * or no heading at all). Headings that need parsing are read in one go, each
 * a block of its own; should the blocks read otherwise together, each is
 * read alone.
 */
function headingLabels(headings: readonly ScannedHeading[], definitions: PaperDefinitions): (LabelPiece[] | null)[] {
  const labels: (LabelPiece[] | null)[] = new Array(headings.length).fill(null);
  const parsed: number[] = [];
  headings.forEach((heading, at) => {
    const plain = plainHeading(heading.source);
    if (plain === null) parsed.push(at);
    else if (plain.length > 0) labels[at] = [{ text: plain }];
  });
  if (parsed.length === 0) return labels;
  const read = (source: string) => readPart(source, readingFor(source, definitions, new NoteNumbers()));
  const labelIn = (tree: Root): LabelPiece[] | null => {
    const heading = tree.children.find((node): node is Element => node.type === 'element' && HEADING_TAG.test(node.tagName));
    const label = heading ? labelOf(heading) : [];
    return label.length > 0 ? label : null;
  };

  const sources = parsed.map((at) => (headings[at] as ScannedHeading).source);
  const firstLines: number[] = [];
  let line = 1;
  for (const source of sources) {
    firstLines.push(line);
    line += source.split('\n').length + 1;
  }
  const tree = read(sources.join('\n\n'));
  const found: Element[][] = sources.map(() => []);
  let apart = true;
  for (const node of tree.children) {
    if (node.type !== 'element') continue;
    const start = node.position?.start.line;
    const end = node.position?.end.line;
    if (start === undefined || end === undefined) {
      apart = false;
      break;
    }
    let index = firstLines.length - 1;
    while (index > 0 && (firstLines[index] as number) > start) index -= 1;
    if (end >= (firstLines[index + 1] ?? Infinity)) apart = false;
    (found[index] as Element[]).push(node);
  }
  parsed.forEach((at, index) => {
    if (apart) {
      const heading = (found[index] as Element[]).find((node) => HEADING_TAG.test(node.tagName));
      const label = heading ? labelOf(heading) : [];
      labels[at] = label.length > 0 ? label : null;
    } else {
      labels[at] = labelIn(read(sources[index] as string));
    }
  });
  return labels;
}

function once<T>(make: () => T): () => T {
  let made: { value: T } | null = null;
  return () => (made ??= { value: make() }).value;
}

/** The ids of the elements in a share of the tree. */
export function idsIn(nodes: readonly RootContent[], into: (id: string) => void): void {
  const walk = (node: RootContent | ElementContent) => {
    if (node.type !== 'element') return;
    if (typeof node.properties.id === 'string') into(node.properties.id);
    node.children.forEach(walk);
  };
  nodes.forEach(walk);
}

/**
 * A paper (its Markdown as the reader shows it) in parts, each read when it is
 * first asked for: in order, or ahead of the parts before it where what they
 * hold cannot change it (it calls no footnote, whose number the calls before
 * it decide, and the first part draws something, so the line break before it
 * is known).
 */
export class PaperInParts {
  readonly parts: PaperPart[];
  /** Whether the paper defines footnotes (and so may end with a footnotes section). */
  readonly hasNotes: boolean;
  private readonly definitions: PaperDefinitions;
  // The footnote definitions each part read holds (not those inside another).
  private readonly noteDefinitions: FootnoteDefinition[][] = [];
  private readonly numbers = new NoteNumbers();
  private readonly trees: (Root | undefined)[] = [];
  // The parts whose equation numbers are counted, and the numbers of each formula counted so far.
  private readonly counted = new Set<number>();
  private readonly known: KnownNumbers = new Map();
  // The parts before this one are all read.
  private inOrder = 0;
  // Whether a part read in order draws anything: the parts after it then begin with a line break.
  private drawsAnything = false;
  private section: NotesSection | null | undefined;
  // The footnotes section while it is made: the notes in the order of their first calls, read up to `next`.
  /** The comment that ends the pieces of paragraphs broken in list items, taken out of every tree read. */
  private readonly join: string | null;
  private building: { byId: Map<string, FootnoteDefinition>; next: number; whole: boolean; apart: boolean; shell: Root | null; items: RootContent[] } | null = null;

  /** Made by `paperPartSteps` from the text read for its blocks. */
  constructor({ scan, cuts, definitionTrees }: { scan: BlockScan; cuts: Cut[]; definitionTrees: MdastRoot[] }) {
    this.definitions = paperDefinitions(
      definitionTrees,
      scan.notes.map((note) => note.identifier),
    );
    this.hasNotes = scan.notes.length > 0;
    this.join = scan.join;

    // Each heading goes with the part its line is in.
    const labels = once(() => {
      const read = headingLabels(scan.headings, this.definitions);
      const byPart: LabelPiece[][][] = cuts.map(() => []);
      let part = 0;
      scan.headings.forEach((heading, at) => {
        while (part + 1 < cuts.length && (cuts[part + 1] as Cut).line <= heading.line) part += 1;
        const label = read[at];
        if (label) (byPart[part] as LabelPiece[][]).push(label);
      });
      return byPart;
    });
    this.parts = cuts.map((cut, index) => ({
      size: cut.text.length,
      markdown: cut.text,
      headings: () => labels()[index] as LabelPiece[][],
    }));
    this.groupStart = new Int32Array(cuts.length);
    cuts.forEach((cut, index) => (this.groupStart[index] = index > 0 && cut.inList ? (this.groupStart[index - 1] as number) : index));
  }

  // Per part, the first of the parts read with it: those that share a list
  // at the margin, cut between its items, are read as one text (a list's
  // items are drawn loose or tight by what all of them hold) and split after.
  private readonly groupStart: Int32Array;
  // Per first part of those read together, whether they call a footnote (and so can be read only in order).
  private readonly callsNotes = new Map<number, boolean>();

  /** The parts read with `index`: from the first to before the end. */
  private group(index: number): { first: number; end: number } {
    const first = this.groupStart[index] ?? index;
    let end = index + 1;
    while (end < this.parts.length && this.groupStart[end] === first) end += 1;
    return { first, end };
  }

  /** The Markdown of the parts from `first` to before `end`, as one text. */
  private markdownOf(first: number, end: number): string {
    return end === first + 1 ? (this.parts[first] as PaperPart).markdown : this.parts.slice(first, end).map((part) => part.markdown).join('\n');
  }

  /** How many parts have been read from the start, one after another. */
  get read(): number {
    return this.inOrder;
  }

  /** Whether the part has been read. */
  isRead(index: number): boolean {
    return this.trees[index] !== undefined;
  }

  /** Whether the part can be read now without reading the parts before it (and those it is read with). */
  canRead(index: number): boolean {
    if (index < 0 || index >= this.parts.length) return false;
    const { first, end } = this.group(index);
    if (this.trees[index] || first <= this.inOrder) return true;
    if (!this.drawsAnything) return false;
    let calls = this.callsNotes.get(first);
    if (calls === undefined) this.callsNotes.set(first, (calls = callsNotes(this.markdownOf(first, end), this.definitions)));
    return !calls;
  }

  /**
   * The part's HTML tree as the chain's steps leave it, with the line break
   * before it where one belongs, its equation numbers counted; reads the
   * parts before it first unless it can be read without them.
   */
  tree(index: number): Root {
    if (index < 0 || index >= this.parts.length) throw new RangeError(`No part ${index}`);
    if (!this.trees[index] && this.canRead(index) && index > this.inOrder) this.readPart(index);
    while (!this.trees[index]) this.readNext();
    const tree = this.trees[index] as Root;
    if (!this.counted.has(index)) {
      this.counted.add(index);
      countNumbers(tree, this.known);
    }
    return tree;
  }

  // The next part in order; a part read ahead of it is passed over (it calls no note: the count stands).
  private readNext(): void {
    if (!this.trees[this.inOrder]) this.readPart(this.inOrder);
    this.inOrder += 1;
    while (this.inOrder < this.parts.length && this.trees[this.inOrder]) this.inOrder += 1;
  }

  // Reads the part, with the parts it is read with.
  private readPart(index: number): void {
    const { first, end } = this.group(index);
    const markdown = this.markdownOf(first, end);
    const notesFound: FootnoteDefinition[] = [];
    const whole = readPart(markdown, { ...readingFor(markdown, this.definitions, this.numbers), notesFound, join: this.join });
    let shares = [whole.children];
    if (end > first + 1) {
      // Where each part after the first begins, in lines of the text read.
      const cutLines: number[] = [];
      for (let part = first + 1, line = 1; part < end; part++) cutLines.push((line += lineCount((this.parts[part - 1] as PaperPart).markdown)));
      shares = splitAtLines(whole.children, cutLines);
    }
    shares.forEach((children, at) => {
      const part = first + at;
      const tree: Root = at === 0 ? whole : { type: 'root', children: [] };
      tree.children = children;
      if (children.length > 0) {
        if (part > 0 && this.drawsAnything) children.unshift({ type: 'text', value: '\n' });
        this.drawsAnything = true;
      }
      this.trees[part] = tree;
      this.noteDefinitions[part] = at === 0 ? notesFound : [];
    });
  }

  /**
   * Reads on in order, for about `chars` characters of Markdown (at least one
   * part, or one batch of notes): the parts not read yet, then the footnotes
   * section's definitions; whether the section is made, so that `notes()`
   * gives it at once. The notes are read in the order the paper first calls
   * them, a batch at a time, so a paper of a hundred thousand notes is made
   * ready in slices as short as its parts.
   */
  readOn(chars: number): boolean {
    if (this.section !== undefined) return true;
    let spent = 0;
    while (this.inOrder < this.parts.length && (spent === 0 || spent < chars)) {
      spent += (this.parts[this.inOrder] as PaperPart).size;
      this.readNext();
    }
    if (this.inOrder < this.parts.length || (spent > 0 && spent >= chars)) return false;
    return this.readNotes(chars - spent);
  }

  /** The footnotes section's definitions read on for about `chars` characters, every part read already. */
  private readNotes(chars: number): boolean {
    let building = this.building;
    if (!building) {
      const byId = new Map<string, FootnoteDefinition>();
      for (const definition of this.noteDefinitions.flat()) {
        const id = definition.identifier.toUpperCase();
        if (!byId.has(id)) byId.set(id, definition);
      }
      // A note that calls a note makes the calls' numbers and back references
      // depend on every note read before the list is made: such a paper's
      // notes are read in one go.
      const nested = [...byId.values()].some(callsInside);
      // A batch walks only its own calls where each called note is defined on its own; one defined inside
      // another note is listed by the batch that holds that note, which then walks every call.
      const apart = this.numbers.order.every((id) => byId.has(id));
      building = this.building = { byId, next: 0, whole: nested, apart, shell: null, items: [] };
    }
    const reading = { defined: [], notes: [], definitions: [...this.definitions.links.values()], numbers: this.numbers, section: true, join: this.join };
    if (building.whole) {
      const tree = readTree({ type: 'root', children: this.noteDefinitions.flat() }, reading);
      const list = notesList(tree);
      this.building = null;
      this.section = null;
      if (list) {
        const items = list.children;
        list.children = [{ type: 'element', tagName: NOTE_ITEMS, properties: {}, children: [] }];
        this.section = notesInPieces(tree, items, this.known);
      }
      return true;
    }
    let spent = 0;
    do {
      const batch: FootnoteDefinition[] = [];
      const from = building.next;
      while (building.next < this.numbers.order.length && (spent === 0 || spent < chars)) {
        const definition = building.byId.get(this.numbers.order[building.next++] as string);
        if (!definition) continue;
        batch.push(definition);
        spent += nodeSize(definition);
      }
      if (batch.length > 0) {
        const tree = readTree({ type: 'root', children: batch }, building.apart ? { ...reading, calls: { from, to: building.next } } : reading);
        const list = notesList(tree);
        if (list) {
          // Each batch's list begins and ends with a line break: one between two batches.
          if (building.items.length > 0 && list.children[0]?.type === 'text') building.items.pop();
          // (One by one: a batch may hold more notes than a call takes arguments.)
          for (const item of list.children) building.items.push(item);
          if (!building.shell) {
            list.children = [{ type: 'element', tagName: NOTE_ITEMS, properties: {}, children: [] }];
            building.shell = tree;
          }
        }
      }
    } while (building.next < this.numbers.order.length && spent < chars);
    if (building.next < this.numbers.order.length) return false;
    this.section = building.shell ? notesInPieces(building.shell, building.items, this.known) : null;
    this.building = null;
    return true;
  }

  /** The footnotes section (every part read first, then the notes), made once; null when no note is called. */
  notes(): NotesSection | null {
    while (!this.readOn(Infinity));
    return this.section as NotesSection | null;
  }
}

/** The lines of a text. */
function lineCount(text: string): number {
  let count = 1;
  for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) count += 1;
  return count;
}

/** A tree's h1, h2 and h3 elements, in order. */
export function headingsOf(tree: Root): Element[] {
  const found: Element[] = [];
  const ahead = [...tree.children].reverse();
  while (ahead.length > 0) {
    const node = ahead.pop() as RootContent | ElementContent;
    if (node.type !== 'element') continue;
    if (HEADING_TAG.test(node.tagName)) found.push(node);
    else for (let at = node.children.length - 1; at >= 0; at--) ahead.push(node.children[at] as ElementContent);
  }
  return found;
}

/** The list of the footnotes section a tree ends with, if it has one. */
function notesList(tree: Root): Element | undefined {
  const section = tree.children.find((node): node is Element => node.type === 'element' && node.tagName === 'section');
  return section?.children.find((node): node is Element => node.type === 'element' && node.tagName === 'ol');
}

/** Whether a footnote definition calls a footnote. */
function callsInside(definition: FootnoteDefinition): boolean {
  const ahead: MdastNode[] = [...definition.children];
  while (ahead.length > 0) {
    const node = ahead.pop() as MdastNode;
    if (node.type === 'footnoteReference') return true;
    if ('children' in node) ahead.push(...(node.children as MdastNode[]));
  }
  return false;
}

/** A node's size in characters of Markdown (a footnote definition, an element of a note), where the tree knows where it was read from (else 1). */
function nodeSize(node: { position?: { start: { offset?: number }; end: { offset?: number } } }): number {
  const { start, end } = node.position ?? {};
  return start?.offset !== undefined && end?.offset !== undefined ? end.offset - start.offset : 1;
}

/** Marks a list item drawn in copies (a note longer than a part): it goes on in the next copy. */
export const ITEM_CUT_AFTER = 'dataItemCutAfter';
/** Marks a list item drawn in copies: it goes on from the last copy (which holds its id and its marker). */
export const ITEM_CUT_BEFORE = 'dataItemCutBefore';

/**
 * A note (its list item) longer than a part, in copies that share out its
 * blocks, each of about a part's size (a note of a thousand formulas is
 * drawn a piece at a time, as a long text is): the first keeps its id, each
 * is marked as going on across the cut, which the stylesheet closes up.
 */
function itemInCopies(item: Element): Element[] {
  const shares: ElementContent[][] = [[]];
  let size = 0;
  for (const child of item.children) {
    if (child.type === 'element' && size >= PART_CHARS) {
      shares.push([]);
      size = 0;
    }
    (shares.at(-1) as ElementContent[]).push(child);
    if (child.type === 'element') size += nodeSize(child);
  }
  if (shares.length === 1) return [item];
  const { id: _id, ...rest } = item.properties;
  return shares.map((children, at) => ({
    ...item,
    properties: {
      ...(at === 0 ? item.properties : rest),
      ...(at > 0 ? { [ITEM_CUT_BEFORE]: '' } : {}),
      ...(at < shares.length - 1 ? { [ITEM_CUT_AFTER]: '' } : {}),
    },
    children,
  }));
}

/** The footnotes section's notes (the children of its list) in pieces of about a part's size, each piece's equation numbers counted. */
function notesInPieces(shell: Root, items: RootContent[], known: KnownNumbers): NotesSection {
  const pieces: RootContent[][] = [];
  const sizes: number[] = [];
  const pieceOf = new Map<string, number>([['footnote-label', -1]]);
  let piece: RootContent[] = [];
  let size = 0;
  const cut = () => {
    pieces.push(piece);
    sizes.push(size);
    piece = [];
    size = 0;
  };
  for (const node of items) {
    if (node.type === 'text' && size >= PART_CHARS) cut();
    const copies = node.type === 'element' && node.tagName === 'li' && nodeSize(node) > PART_CHARS ? itemInCopies(node) : [node];
    copies.forEach((copy, at) => {
      if (at > 0) {
        cut();
        piece.push({ type: 'text', value: '\n' });
      }
      piece.push(copy);
      if (copy.type !== 'element') return;
      size += at === 0 && copies.length === 1 ? nodeSize(copy) : copy.children.reduce((sum, child) => sum + (child.type === 'element' ? nodeSize(child) : 0), 0);
      idsIn([copy], (id) => pieceOf.set(id, pieces.length));
    });
  }
  pieces.push(piece);
  sizes.push(size);
  return { shell, pieces, sizes, pieceOf, numbers: pieces.map((each) => countNumbers(each, known)) };
}

/** The paper's Markdown (reader variant) in parts; `least`: the fewest characters of a part (the last may have fewer). */
export function paperParts(markdown: string, least = PART_CHARS): PaperInParts {
  return finish(paperPartSteps(markdown, least));
}

// Link definition blocks read in one step.
const STEP_DEFINITIONS = 64;

/** `paperParts`, in steps: the display maths rewritten, the block scan's, the parts cut, the definitions read. */
export function* paperPartSteps(markdown: string, least = PART_CHARS): Steps<PaperInParts> {
  const text = normalizeDisplayMath(markdown);
  yield;
  const scan = yield* scanBlockSteps(text);
  yield;
  const cuts = cutBlocks(text, least, scan);
  const definitionTrees: MdastRoot[] = [];
  for (let at = 0; at < scan.definitionBlocks.length; at++) {
    if (at % STEP_DEFINITIONS === 0) yield;
    definitionTrees.push(markdownTree(scan.definitionBlocks[at] as string));
  }
  return new PaperInParts({ scan, cuts, definitionTrees });
}
