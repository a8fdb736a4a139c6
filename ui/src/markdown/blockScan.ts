// A paper's block structure, read line by line as micromark reads it
// (CommonMark with GitHub's tables and footnotes, and display maths), without
// reading the text inside the blocks: where the text may be cut so that each
// piece reads alone as it reads in the whole, the headings, and the link and
// footnote definitions wherever they stand (at the margin, in list items, in
// quotations, in footnotes). A few lines of regular expressions per line: far
// less than parsing the text.
//
// Where micromark reads a line otherwise than the reference parser, the line is
// read as micromark reads it, for that is what draws the page: a list item that
// may not interrupt a paragraph may not follow indented code either, and it
// may not open inside a quotation that interrupts a paragraph.
import { htmlBlockNames, htmlRawNames } from 'micromark-util-html-tag-name';
import { normalizeIdentifier } from 'micromark-util-normalize-identifier';
import { finish, type Steps } from '../lib/steps';
import { leadingCount } from '../lib/halves';
import { definedLabels, definitionEnds, inlineCutSteps, type Labels } from './inlineCuts';

/** The text with every line ending (CR LF, CR) as LF, as Markdown itself reads them. */
export function normalizeLineEndings(text: string): string {
  return text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text;
}

/** A piece may begin here, and reads alone as it reads in the whole text. */
export const BETWEEN_BLOCKS = 1;
/** A piece may begin here, between two items of a list at the margin, which is read whole. */
export const BETWEEN_ITEMS = 2;

/** A heading as written: its line and its source (an ATX line, or a paragraph with its underline). */
export type ScannedHeading = { line: number; level: number; source: string };

/** A footnote definition: its line and identifier. */
export type ScannedNote = { line: number; identifier: string };

export type BlockScan = {
  /** The text's lines (line breaks are LF). */
  lines: string[];
  /**
   * Whether a piece of the text may begin at each line: `BETWEEN_BLOCKS`
   * (no block runs on across it: the piece reads alone as in the whole), or
   * `BETWEEN_ITEMS` (an item of a list at the margin begins there: the list
   * is read whole, its items drawn in pieces, see paperParts.ts), else 0.
   */
  cutBefore: Uint8Array;
  /** Headings of levels 1 to 3 outside footnotes, in order. */
  headings: ScannedHeading[];
  /** The source of each paragraph that may open with link definitions, its containers taken off. */
  definitionBlocks: string[];
  /** Footnote definitions in the order they begin, in other footnotes too. */
  notes: ScannedNote[];
  /** Whether `lines` differ from the text: a block nested deeper than `MAX_DEPTH` had its marker escaped, or a paragraph longer than `LONG_PARAGRAPH` was broken. */
  capped: boolean;
  /** The comment that ends the pieces of a paragraph broken in a list item (see `paragraphJoin`), or null when none was. */
  join: string | null;
};

/**
 * Containers (quotations, list items, footnotes) nest no deeper than this: no
 * paper does, and far deeper nesting overflows the parser's and the page's
 * stacks. A marker that would open one deeper is escaped, so the rest of its
 * line reads as text of the block it stands in.
 */
export const MAX_DEPTH = 100;

/**
 * A paragraph holds no more characters than this (its lines' indentation not
 * counted): no paper's does (a page of prose is about 3,000), and the
 * parser's work on one paragraph grows faster than its length (a paragraph
 * of 140,000 characters of emphasis takes it seconds), while the page draws a
 * part no smaller than a paragraph. A longer one is broken into paragraphs of
 * at most this many characters where it draws the same in pieces: where
 * micromark reads no inline construct across (see inlineCuts.ts), between its
 * link definitions, never inside one; each piece begun where it reads as
 * prose. A paragraph that has no such place, or that a setext underline
 * makes a heading, is left whole.
 */
export const LONG_PARAGRAPH = 10_000;

// What a broken paragraph's next piece may begin with: it then reads as the
// same prose (no heading, quotation, list, code, definition or table begins so;
// nor does a run of emphasis marks, or of one or two tildes, before a letter).
const PROSE_START = /^(?!\d{1,9}[.)])(?:[\p{L}\p{N}("',.;:?!%/@{}]|[*_]+[\p{L}\p{N}]|~~?[\p{L}\p{N}])/u;

/**
 * Whether a broken paragraph's next piece may begin at `at` of its text: as
 * PROSE_START says, or with a run of backticks, which begins nothing but
 * inline code where it opens no fenced code block (see fenceGuard).
 */
function pieceMayStart(text: string, at: number): boolean {
  return PROSE_START.test(text.slice(at, at + 11)) || (text[at] === '`' && fenceGuard(text, at) < Infinity);
}

/**
 * A line of a paragraph's text that begins at `at` with three backticks or
 * more, or two dollars or more, stays a line of the paragraph only while the
 * same mark follows the run on it: cut off before that, the line opens a
 * fenced code or maths block. Where a cut may come again on the line: at
 * `at` for a line that begins otherwise, the next such mark's place, or
 * Infinity where none follows on the line.
 */
function fenceGuard(text: string, at: number): number {
  const mark = text[at];
  if (mark !== '`' && mark !== '$') return at;
  let end = at;
  while (text[end] === mark) end++;
  if (end - at < (mark === '`' ? 3 : 2)) return at;
  const next = text.indexOf(mark, end);
  return next >= 0 && !text.slice(end, next).includes('\n') ? next : Infinity;
}

/**
 * What ends a piece of a paragraph inside a list item: an HTML comment of
 * its own, which ends a paragraph without the blank line that would make a
 * tight list loose. The chain takes it out of the tree (pipeline.ts). Its
 * text is one the paper holds nowhere (private-use characters, one more than
 * the paper's longest run of them), so a comment the paper writes itself is
 * never taken for it and always kept.
 */
export function paragraphJoin(text: string): string {
  let longest = 0;
  for (let at = text.indexOf(JOIN_CHAR); at >= 0; at = text.indexOf(JOIN_CHAR, at)) {
    let end = at;
    while (text[end] === JOIN_CHAR) end += 1;
    longest = Math.max(longest, end - at);
    at = end;
  }
  return `<!--${JOIN_CHAR.repeat(longest + 1)}-->`;
}

const JOIN_CHAR = '\uE000';

/** The markers that put a line into the containers, and the blank line inside them. */
function containerPrefix(stack: readonly Container[]): { prefix: string; blank: string } {
  const prefix = stack.map((container) => (container.kind === 'quote' ? '> ' : container.kind === 'note' ? '    ' : ' '.repeat(container.size))).join('');
  return { prefix, blank: prefix.replace(/[ \t]+$/, '') };
}

/** A paragraph's line: its index, and its text once its containers are taken off. */
type Row = { line: number; content: string };

/** A paragraph longer than `LONG_PARAGRAPH`, to be broken: its lines and what puts a line into its containers. */
type LongParagraph = { rows: Row[]; prefix: string; blank: string; inList: boolean };

const LEADING_BLANKS = /^[ \t]*/;

/** A paragraph line's characters, its indentation not counted. */
const sizeOf = (content: string) => content.length - (LEADING_BLANKS.exec(content) as RegExpExecArray)[0].length;

/**
 * Breaks a long paragraph in `lines` (each line broken may become several);
 * whether it was broken.
 */
function* breakParagraph(lines: string[], paragraph: LongParagraph, labels: () => Labels, join: () => string): Steps<boolean> {
  const { rows, prefix, blank, inList } = paragraph;
  const heads: string[] = [];
  const leads: number[] = [];
  for (const row of rows) {
    const raw = lines[row.line] as string;
    if (!raw.endsWith(row.content)) return false;
    heads.push(raw.slice(0, raw.length - row.content.length));
    leads.push((LEADING_BLANKS.exec(row.content) as RegExpExecArray)[0].length);
  }
  const bodies = rows.map((row, at) => row.content.slice(leads[at]));
  // The paragraph's text as micromark reads it: its lines without their indentation.
  const text = bodies.join('\n');
  if (text.length <= LONG_PARAGRAPH) return false;
  const rowStarts: number[] = [];
  let offset = 0;
  for (const body of bodies) {
    rowStarts.push(offset);
    offset += body.length + 1;
  }
  const cuts: number[] = [];
  let pieceStart = 0;
  let prose = 0;
  if (text.startsWith('[')) {
    const ends = definitionEnds(text);
    // Between two definitions, where one ends a line and the next begins the next.
    let last = -1;
    for (const end of ends) {
      const body = bodies[end];
      if (body === undefined || !(body.startsWith('[') || PROSE_START.test(body))) continue;
      const boundary = (rowStarts[end] as number) - 1;
      if (boundary - pieceStart > LONG_PARAGRAPH && last > pieceStart) {
        cuts.push(last);
        pieceStart = last + 1;
      }
      if (boundary - pieceStart > LONG_PARAGRAPH) {
        cuts.push(boundary);
        pieceStart = boundary + 1;
        last = -1;
      } else last = boundary;
    }
    const after = ends.at(-1);
    if (after !== undefined) {
      prose = after < rows.length ? (rowStarts[after] as number) : text.length;
      // The text after the definitions begins a piece of its own when the rest is long.
      if (prose < text.length && prose - 1 > pieceStart && text.length - pieceStart > LONG_PARAGRAPH && PROSE_START.test(text.slice(prose, prose + 11))) {
        if (cuts.at(-1) !== prose - 1) cuts.push(prose - 1);
        pieceStart = prose;
      }
    }
  }
  if (prose < text.length && text.length - pieceStart > LONG_PARAGRAPH) {
    // Rows that a cut before the mark after their opening run would turn into a fence (see fenceGuard): their starts, and where cuts may come again.
    // (One with no such mark, which only indentation keeps in the paragraph, is not cut at all.)
    const lineGuard = (start: number) => {
      const guard = fenceGuard(text, start);
      if (guard < Infinity) return guard;
      const end = text.indexOf('\n', start);
      return end < 0 ? text.length : end;
    };
    const guarded: [number, number][] = [];
    rowStarts.forEach((start) => {
      const guard = lineGuard(start);
      if (guard > start) guarded.push([start, guard]);
    });
    const guardOf = (at: number) => (guarded[leadingCount(guarded.length, (index) => (guarded[index] as [number, number])[0] < at) - 1] ?? [0, 0])[1];
    let pieceGuard: [number, number] = [-1, -1];
    const cuttable = (at: number, piece: number) => {
      // (A piece may begin on a guarded row's run, or end on one.)
      if (pieceGuard[0] !== piece) pieceGuard = [piece, lineGuard(piece)];
      if (at < pieceGuard[1] || at < guardOf(at)) return false;
      if (!pieceMayStart(text, at + 1)) return false;
      // A line break after blanks or a backslash is a hard break: not a place to cut.
      return text[at] === ' ' || !/[ \t\\]/.test(text[at - 1] ?? '');
    };
    cuts.push(...(yield* inlineCutSteps(text, Math.max(prose, pieceStart), LONG_PARAGRAPH, labels, cuttable)));
  }
  if (cuts.length === 0) return false;

  const between = inList ? `${prefix}${join()}` : blank;
  let next = 0;
  rows.forEach((row, at) => {
    const start = rowStarts[at] as number;
    const end = start + (bodies[at] as string).length;
    let head = heads[at] as string;
    let body = row.content;
    // The index in `text` of the body's first character.
    let from = start - (leads[at] as number);
    const out: string[] = [];
    if (cuts[next] === start - 1) {
      out.push(between);
      head = prefix;
      body = bodies[at] as string;
      from = start;
      next += 1;
    }
    while (next < cuts.length && (cuts[next] as number) < end) {
      const cut = (cuts[next] as number) - from;
      out.push(`${head}${body.slice(0, cut)}`, between);
      head = prefix;
      body = body.slice(cut + 1);
      from = (cuts[next] as number) + 1;
      next += 1;
    }
    if (out.length > 0) lines[row.line] = [...out, `${head}${body}`].join('\n');
  });
  return true;
}

// ---------------------------------------------------------------------------
// Columns: a tab reaches the next multiple of four, and a tab taken in part by
// a container leaves the rest of its columns as blanks.

class Cursor {
  constructor(
    public text: string,
    public col: number,
  ) {}

  copy(): Cursor {
    return new Cursor(this.text, this.col);
  }

  /** Columns of white space at the start. */
  indent(): number {
    let cols = 0;
    let col = this.col;
    for (let at = 0; at < this.text.length; at++) {
      const ch = this.text.charCodeAt(at);
      if (ch === 32) {
        cols += 1;
        col += 1;
      } else if (ch === 9) {
        const width = 4 - (col % 4);
        cols += width;
        col += width;
      } else break;
    }
    return cols;
  }

  /** Takes up to `most` columns of white space; how many it took. */
  eat(most: number): number {
    let taken = 0;
    let at = 0;
    while (taken < most && at < this.text.length) {
      const ch = this.text.charCodeAt(at);
      if (ch === 32) {
        taken += 1;
        at += 1;
        this.col += 1;
      } else if (ch === 9) {
        const width = 4 - (this.col % 4);
        if (taken + width <= most) {
          taken += width;
          at += 1;
          this.col += width;
        } else {
          const used = most - taken;
          this.text = ' '.repeat(width - used) + this.text.slice(at + 1);
          this.col += used;
          return most;
        }
      } else break;
    }
    this.text = this.text.slice(at);
    return taken;
  }

  /** Takes `count` characters that are not white space. */
  skip(count: number): void {
    this.text = this.text.slice(count);
    this.col += count;
  }

  blank(): boolean {
    return BLANK.test(this.text);
  }
}

const BLANK = /^[ \t]*$/;
const SPACE = /^[ \t]/;

// ---------------------------------------------------------------------------
// Leaf blocks, tried on a line's text once its containers are taken off and
// its indentation is under four columns.

const ATX = /^ {0,3}(#{1,6})(?:[ \t]|$)/;
const THEMATIC = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const SETEXT = /^ {0,3}(=+|-+)[ \t]*$/;
// (The rest of the line may hold a line or paragraph separator: `.` would stop at it.)
const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})([\s\S]*)$/;
const MATH_OPEN = /^ {0,3}(\${2,})[^$]*$/;
const HTML_START = /^ {0,3}<(?:(!--)|(\?)|(![A-Za-z])|(!\[CDATA\[)|(\/?)([A-Za-z][A-Za-z0-9-]*))/;
const RAW_END = /<\/(?:pre|script|style|textarea)>/i;

type Fence = { marker: string; size: number };

function fenceOpen(text: string): Fence | null {
  const open = FENCE_OPEN.exec(text);
  if (!open) return null;
  const sequence = open[1] as string;
  if (sequence[0] === '`' && (open[2] as string).includes('`')) return null;
  return { marker: sequence[0] as string, size: sequence.length };
}

function closesFence(text: string, fence: Fence): boolean {
  const match = /^ {0,3}(`+|~+)[ \t]*$/.exec(text);
  return !!match && (match[1] as string)[0] === fence.marker && (match[1] as string).length >= fence.size;
}

function closesMaths(text: string, size: number): boolean {
  const match = /^ {0,3}(\$+)[ \t]*$/.exec(text);
  return !!match && (match[1] as string).length >= size;
}

/** An HTML block's start: how it ends (a pattern, or null for a blank line) and whether it is of the kind that cannot interrupt a paragraph. */
type HtmlStart = { end: RegExp | null; endsHere: boolean; complete: boolean };

function htmlStart(text: string): HtmlStart | null {
  const match = HTML_START.exec(text);
  if (!match) return null;
  const after = text.slice(match.index + match[0].length);
  // micromark reads the opening's own dashes as part of the comment's end: "<!-->" ends where it begins.
  if (match[1]) return { end: /-->/, endsHere: /^-*>|-->/.test(after), complete: false };
  if (match[2]) return { end: /\?>/, endsHere: /^>|\?>/.test(after), complete: false };
  if (match[3]) return { end: />/, endsHere: after.includes('>'), complete: false };
  if (match[4]) return { end: /\]\]>/, endsHere: after.includes(']]>'), complete: false };
  const closing = match[5] === '/';
  const name = (match[6] as string).toLowerCase();
  const next = after[0];
  const ends = next === undefined || next === ' ' || next === '\t' || next === '>' || next === '/';
  if (!ends) return null;
  if (!closing && next !== '/' && htmlRawNames.includes(name)) return { end: RAW_END, endsHere: RAW_END.test(after), complete: false };
  if (htmlBlockNames.includes(name)) {
    if (next === '/' && after[1] !== '>') return null;
    return { end: null, endsHere: false, complete: false };
  }
  return completeTag(after, closing) ? { end: null, endsHere: false, complete: true } : null;
}

/** Whether the rest of a line after a tag's name closes it as a complete tag with nothing after it but blanks. */
function completeTag(rest: string, closing: boolean): boolean {
  let at = 0;
  const space = () => {
    while (rest[at] === ' ' || rest[at] === '\t') at++;
  };
  if (closing) {
    space();
  } else {
    for (;;) {
      const before = at;
      space();
      if (rest[at] === '/' || rest[at] === '>') break;
      if (at === before || !/[A-Za-z_:]/.test(rest[at] ?? '')) return false;
      while (/[A-Za-z0-9_.:-]/.test(rest[at] ?? '')) at++;
      space();
      if (rest[at] !== '=') continue;
      at++;
      space();
      const quote = rest[at];
      if (quote === '"' || quote === "'") {
        const close = rest.indexOf(quote, at + 1);
        if (close < 0) return false;
        at = close + 1;
        if (!/^[ \t/>]/.test(rest.slice(at))) return false;
      } else {
        const start = at;
        while (at < rest.length && !/["'=<>`/ \t]/.test(rest[at] as string)) at++;
        if (at === start) return false;
        // An unquoted value may be followed by another `=` value, as micromark reads it.
        while (rest[at] === '=') {
          at++;
          const again = at;
          while (at < rest.length && !/["'=<>`/ \t]/.test(rest[at] as string)) at++;
          if (at === again) return false;
        }
      }
    }
    if (rest[at] === '/') at++;
  }
  if (rest[at] !== '>') return false;
  return BLANK.test(rest.slice(at + 1));
}

// ---------------------------------------------------------------------------
// Tables: a head row and a delimiter row with as many cells, counted as
// micromark counts them.

function headCells(text: string): number {
  let at = 0;
  let size = 0;
  let sizeB = 0;
  let seen = false;
  if (text[0] !== '|') {
    seen = true;
    sizeB += 1;
  }
  // Every turn takes at least one character: a blank, a pipe, or a cell's
  // data up to the next pipe or blank (only a space or a tab is a blank here:
  // a no-break or other Unicode space is data, as micromark reads it).
  while (at < text.length) {
    const ch = text[at] as string;
    if (ch === ' ' || ch === '\t') {
      at++;
      continue;
    }
    sizeB += 1;
    if (seen) {
      seen = false;
      size += 1;
    }
    if (ch === '|') {
      seen = true;
      at++;
      continue;
    }
    do at += text[at] === '\\' && (text[at + 1] === '\\' || text[at + 1] === '|') ? 2 : 1;
    while (at < text.length && text[at] !== '|' && text[at] !== ' ' && text[at] !== '\t');
  }
  return sizeB > 1 ? size : 0;
}

function delimiterCells(text: string): number {
  const row = /^ {0,3}(?=[|:-])([\s\S]*)$/.exec(text);
  if (!row) return 0;
  const cells = (row[1] as string).replace(/[ \t]+$/, '');
  let seen = false;
  let count = 0;
  let at = 0;
  for (;;) {
    if (cells[at] === '|') {
      seen = true;
      at++;
      while (cells[at] === ' ' || cells[at] === '\t') at++;
    }
    if (at >= cells.length) break;
    if (cells[at] === ':') {
      seen = true;
      at++;
    }
    if (cells[at] !== '-') return 0;
    count += 1;
    while (cells[at] === '-') at++;
    if (cells[at] === ':') {
      seen = true;
      at++;
    }
    while (cells[at] === ' ' || cells[at] === '\t') at++;
    if (at >= cells.length) break;
    if (cells[at] !== '|') return 0;
  }
  return seen ? count : 0;
}

// ---------------------------------------------------------------------------
// Containers.

type ListItem = { kind: 'list'; ordered: boolean; marker: string; size: number; initialBlank: boolean; furtherBlank: boolean };
type Note = { kind: 'note' };
type Container = { kind: 'quote' } | ListItem | Note;

const LIST_START = /^(?:([*+-])|(\d{1,9})([.)]))/;

/** A list item's start at the cursor (its indentation `before` already taken), as a new list or as the next item of `list`. */
function listItemStart(cursor: Cursor, before: number, interrupt: boolean, list?: ListItem): ListItem | null {
  const match = LIST_START.exec(cursor.text);
  if (!match) return null;
  const ordered = match[2] !== undefined;
  const marker = (match[1] ?? match[3]) as string;
  if (list && (list.ordered !== ordered || list.marker !== marker)) return null;
  if (ordered) {
    if (interrupt && match[2] !== '1') return null;
  } else if ((marker === '*' || marker === '-') && THEMATIC.test(cursor.text)) {
    return null;
  }
  const width = match[0].length;
  const probe = cursor.copy();
  probe.skip(width);
  const item: ListItem = { kind: 'list', ordered, marker, size: 0, initialBlank: false, furtherBlank: false };
  if (probe.blank()) {
    if (interrupt) return null;
    item.initialBlank = true;
    item.size = before + width + 1;
  } else {
    if (!SPACE.test(probe.text)) return null;
    const spaces = probe.indent();
    item.size = before + width + (spaces >= 5 ? 1 : spaces);
    probe.eat(spaces >= 5 ? 1 : spaces);
  }
  cursor.text = probe.text;
  cursor.col = probe.col;
  return item;
}

/** The identifier of a label as written, as micromark makes it (it reads a NUL as U+FFFD). */
export function labelIdentifier(label: string): string {
  return normalizeIdentifier(label.includes('\0') ? label.replace(/\0/g, '\uFFFD') : label);
}

// A backslash takes a bracket or a backslash after it into the label; before anything else it is a character of its own.
// Only a space or a tab ends a label: a no-break or other Unicode space is a character of it.
const NOTE_START = /^\[\^((?:\\[\\[\]]|\\(?=[^ \t\\[\]])|[^\\[\] \t])+)\]:/;

/** A footnote definition's start at the text's beginning (its label at most 999 characters long), or null. */
function noteStart(text: string): RegExpExecArray | null {
  const note = NOTE_START.exec(text);
  return note && (note[1] as string).length <= 999 ? note : null;
}

// ---------------------------------------------------------------------------

type Flow =
  | { kind: 'none' }
  | { kind: 'paragraph'; lines: string[]; rows: Row[]; definitions: boolean; head: string | null; readAlone: number; size: number; inside: { prefix: string; blank: string; inList: boolean } }
  | { kind: 'indented' }
  | { kind: 'fence'; fence: Fence }
  | { kind: 'maths'; size: number }
  | { kind: 'html'; end: RegExp | null }
  | { kind: 'table' };

const NONE: Flow = { kind: 'none' };
// What a paragraph that opens with a link definition begins with: a label (no
// bracket in it but an escaped one, over lines if need be) and a colon. Wider
// than CommonMark (no limit on the label's length, a blank label let through):
// it may let a paragraph be read for definitions in vain, never leave one out.
// A reference list written "[1] Author, …" has none.
const DEFINITION_START = /^[ \t]*\[(?:[^\\[\]]|\\[\s\S])*\]:/;
// A line at the margin that neither continues a quotation or a table nor is blank.
const CUT_START = /^[^ \t>|\uFEFF]/;
const LIST_LINE = /^(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;

/**
 * The text as the reader reads it: containers nested past `MAX_DEPTH`
 * escaped and paragraphs longer than `LONG_PARAGRAPH` broken (and then its
 * line endings LF), with the comment that ends pieces in list items, if any.
 */
export function readerText(text: string): { text: string; join: string | null } {
  const scan = scanBlocks(normalizeLineEndings(text));
  return scan.capped ? { text: scan.lines.join('\n'), join: scan.join } : { text, join: null };
}

/** `readerText`'s text alone. */
export const capNesting = (text: string): string => readerText(text).text;

/**
 * The block structure of a text whose line breaks are LF; `lines` holds the
 * text with containers nested past `MAX_DEPTH` escaped and paragraphs longer
 * than `LONG_PARAGRAPH` broken (the text so changed is scanned anew, so what
 * is found is that of `lines`).
 */
export function scanBlocks(text: string): BlockScan {
  return finish(scanBlockSteps(text));
}

/** `scanBlocks`, a step for every stretch of lines and every window of a long paragraph read. */
export function* scanBlockSteps(text: string): Steps<BlockScan> {
  const scan = yield* scanOnce(text, true);
  return scan.broken ? { ...(yield* scanOnce(scan.lines.join('\n'), false)), capped: true, join: scan.join } : scan;
}

// Lines scanned in one step.
const STEP_LINES = 4096;

/**
 * The columns the containers take on each of `lines` (a text whose line
 * breaks are LF): the indentation a block there needs to stay in the list
 * items and footnotes it stands in, as the line continues them.
 */
export function containerColumns(text: string, lines: readonly number[]): Map<number, number> {
  const columns = new Map<number, number>(lines.map((line) => [line, 0]));
  finish(scanOnce(text, false, columns));
  return columns;
}

function* scanOnce(text: string, breakLong: boolean, columns?: Map<number, number>): Steps<BlockScan & { broken: boolean }> {
  const lines = text.split('\n');
  const cutBefore = new Uint8Array(lines.length);
  const headings: ScannedHeading[] = [];
  const definitionBlocks: string[] = [];
  const notes: ScannedNote[] = [];
  const stack: Container[] = [];
  let flow: Flow = NONE;
  let line = 0;
  let notesOpen = 0;
  let capped = false;
  // Paragraphs longer than any paper's, broken once the whole text is scanned.
  const longParagraphs: LongParagraph[] = [];

  const endParagraph = (underline?: string) => {
    if (flow.kind !== 'paragraph') return;
    // (A heading underlined is drawn whole: broken, only its last piece would be the heading.)
    if (breakLong && underline === undefined && flow.size > LONG_PARAGRAPH) longParagraphs.push({ rows: flow.rows, ...flow.inside });
    if (flow.definitions) {
      const lines = flow.lines.slice(0, flow.readAlone).join('\n');
      if (DEFINITION_START.test(lines)) definitionBlocks.push(underline === undefined || flow.readAlone < flow.lines.length ? lines : `${lines}\n${underline}`);
    }
    flow = NONE;
  };
  const endFlow = () => {
    endParagraph();
    flow = NONE;
  };
  const popTo = (depth: number) => {
    while (stack.length > depth) {
      const container = stack.pop() as Container;
      if (container.kind === 'note') notesOpen -= 1;
    }
  };
  const heading = (level: number, source: string) => {
    if (level <= 3 && notesOpen === 0) headings.push({ line, level, source });
  };

  /** A line that no block in progress takes: what it begins. */
  const fresh = (cursor: Cursor) => {
    if (cursor.blank()) return;
    if (cursor.indent() >= 4) {
      flow = { kind: 'indented' };
      return;
    }
    const text = cursor.text;
    const atx = ATX.exec(text);
    if (atx) {
      heading((atx[1] as string).length, text);
      return;
    }
    const fence = fenceOpen(text);
    if (fence) {
      flow = { kind: 'fence', fence };
      return;
    }
    const html = htmlStart(text);
    if (html) {
      if (!html.endsHere) flow = { kind: 'html', end: html.end };
      return;
    }
    if (THEMATIC.test(text)) return;
    const maths = MATH_OPEN.exec(text);
    if (maths) {
      flow = { kind: 'maths', size: (maths[1] as string).length };
      return;
    }
    flow = {
      kind: 'paragraph',
      lines: [text],
      rows: [{ line, content: text }],
      definitions: /^ {0,3}\[/.test(text),
      head: text,
      readAlone: Infinity,
      size: sizeOf(text),
      inside: { ...containerPrefix(stack), inList: stack.some((container) => container.kind === 'list') },
    };
  };

  /** Whether the text, at its indentation under four columns, opens a block that ends a paragraph. */
  const interrupts = (text: string, lazy: boolean): boolean => {
    if (ATX.test(text) || fenceOpen(text) || THEMATIC.test(text) || MATH_OPEN.test(text)) return true;
    const html = htmlStart(text);
    return !!html && (!html.complete || lazy);
  };

  const flowLine = (cursor: Cursor, lazy: boolean, depth: number) => {
    // A lazy line that no block takes as its own closes the containers it did not continue.
    const leave = () => {
      endFlow();
      popTo(depth);
      fresh(cursor);
    };
    if (lazy && (flow.kind !== 'paragraph' || cursor.blank())) return leave();
    switch (flow.kind) {
      case 'none':
        fresh(cursor);
        return;
      case 'fence':
        if (closesFence(cursor.text, flow.fence)) flow = NONE;
        return;
      case 'maths':
        if (closesMaths(cursor.text, flow.size)) flow = NONE;
        return;
      case 'html':
        if (flow.end ? flow.end.test(cursor.text) : cursor.blank()) flow = NONE;
        return;
      case 'indented':
        if (cursor.blank() || cursor.indent() >= 4) return;
        flow = NONE;
        fresh(cursor);
        return;
      case 'table': {
        if (cursor.blank()) {
          flow = NONE;
          return;
        }
        const text = cursor.text;
        if (cursor.indent() >= 4 || interrupts(text, true)) {
          flow = NONE;
          fresh(cursor);
        }
        return;
      }
      case 'paragraph': {
        if (cursor.blank()) {
          endParagraph();
          return;
        }
        const text = cursor.text;
        if (flow.head !== null && !lazy) {
          const cells = delimiterCells(text);
          if (cells > 0 && cells === headCells(flow.head.replace(/^[ \t]+/, ''))) {
            flow.lines.pop();
            flow.rows.pop();
            if (flow.lines.length > 0) endParagraph();
            flow = { kind: 'table' };
            return;
          }
        }
        if (cursor.indent() < 4) {
          const setext = !lazy && SETEXT.exec(text);
          if (setext) {
            heading((setext[1] as string)[0] === '=' ? 1 : 2, `${flow.lines.join('\n')}\n${text}`);
            endParagraph(text);
            return;
          }
          if (interrupts(text, lazy)) {
            if (lazy) return leave();
            endParagraph();
            fresh(cursor);
            return;
          }
        }
        // Read alone, a lazy line that would underline the lines before it as
        // a heading ends the paragraph there: its definitions are before it.
        if (lazy && flow.readAlone === Infinity && SETEXT.test(text)) flow.readAlone = flow.lines.length;
        flow.lines.push(text);
        flow.rows.push({ line, content: text });
        flow.head = lazy || cursor.indent() >= 4 ? null : text;
        flow.size += sizeOf(text) + 1;
        return;
      }
    }
  };

  for (; line < lines.length; line++) {
    if (line % STEP_LINES === STEP_LINES - 1) yield;
    // micromark drops a byte order mark at the very start of the text.
    const raw = line === 0 && lines[0]?.charCodeAt(0) === 0xfeff ? lines[0].slice(1) : (lines[line] as string);
    // A piece may begin at a line at the margin after a blank line: it closes
    // every container (unless it is a new list item or quotation) and every
    // block but those that take blank lines in (code, maths and HTML that run
    // to a closing line, even inside a container, where the blank lines they
    // took before it closed them are theirs).
    // (Not before a byte order mark: a piece read alone would drop it.)
    // So may a footnote definition at the margin, blank line or not: it is a
    // container of its own, never the continuation of one before it (the
    // definitions of a paper's notes often stand one a line).
    if (
      line > 0 &&
      ((BLANK.test(lines[line - 1] as string) && CUT_START.test(raw) && !LIST_LINE.test(raw)) || noteStart(raw)) &&
      flow.kind !== 'fence' &&
      flow.kind !== 'maths' &&
      flow.kind !== 'html'
    ) {
      cutBefore[line] = BETWEEN_BLOCKS;
    }

    const cursor = new Cursor(raw, 0);
    let continued = 0;
    let newItem = false;
    for (; continued < stack.length; continued++) {
      const container = stack[continued] as Container;
      if (container.kind === 'quote') {
        const probe = cursor.copy();
        probe.eat(3);
        if (probe.text[0] !== '>') break;
        probe.skip(1);
        if (SPACE.test(probe.text)) probe.eat(1);
        cursor.text = probe.text;
        cursor.col = probe.col;
      } else if (container.kind === 'note') {
        if (!cursor.blank()) {
          if (cursor.indent() < 4) break;
          cursor.eat(4);
        }
      } else if (cursor.blank()) {
        container.furtherBlank = container.furtherBlank || container.initialBlank;
        cursor.eat(container.size);
      } else {
        const further = container.furtherBlank;
        container.furtherBlank = false;
        container.initialBlank = false;
        if (!further && SPACE.test(cursor.text) && cursor.indent() >= container.size) {
          cursor.eat(container.size);
        } else {
          const probe = cursor.copy();
          const before = probe.eat(3);
          const item = listItemStart(probe, before, false, container);
          if (!item) break;
          cursor.text = probe.text;
          cursor.col = probe.col;
          container.size = item.size;
          container.initialBlank = item.initialBlank;
          newItem = true;
        }
      }
      if (newItem) {
        continued += 1;
        break;
      }
    }
    if (newItem) {
      endFlow();
      popTo(continued);
    }
    if (columns?.has(line)) columns.set(line, continued > 0 ? cursor.col : 0);
    // A list at the margin may be long (a paper's references, thousands of
    // items): a piece may begin with any of its items but the first.
    if (newItem && continued === 1) cutBefore[line] = BETWEEN_ITEMS;

    let interrupt = false;
    let tryNew = true;
    if (continued === stack.length && !newItem) {
      if (flow.kind === 'fence' || flow.kind === 'maths' || flow.kind === 'html') tryNew = false;
      else interrupt = flow.kind === 'paragraph' || flow.kind === 'indented';
    }
    let opened = false;
    while (tryNew) {
      const probe = cursor.copy();
      const before = probe.eat(3);
      const marker = probe.text;
      let container: Container | null = null;
      let note: RegExpExecArray | null = null;
      const ch = probe.text[0];
      if (ch === '>') {
        probe.skip(1);
        if (SPACE.test(probe.text)) probe.eat(1);
        container = { kind: 'quote' };
      } else if (ch === '[') {
        note = noteStart(probe.text);
        if (note) {
          probe.skip(note[0].length);
          probe.eat(Infinity);
          container = { kind: 'note' };
        }
      } else if (ch !== undefined) {
        container = listItemStart(probe, before, interrupt);
      }
      if (!container) break;
      if ((opened ? stack.length : continued) >= MAX_DEPTH) {
        // Deeper than any paper nests: the marker is escaped, and the rest of
        // the line is the text of the block it stands in.
        const into = container.kind === 'list' && container.ordered ? (/^\d+/.exec(marker) as RegExpExecArray)[0].length : 0;
        const at = cursor.text.length - marker.length + into;
        cursor.text = `${cursor.text.slice(0, at)}\\${cursor.text.slice(at)}`;
        const whole = lines[line] as string;
        const rawAt = whole.length - marker.length + into;
        lines[line] = `${whole.slice(0, rawAt)}\\${whole.slice(rawAt)}`;
        capped = true;
        break;
      }
      if (!opened) {
        endFlow();
        popTo(continued);
        opened = true;
      }
      if (note) notes.push({ line, identifier: labelIdentifier(note[1] as string) });
      if (container.kind === 'note') notesOpen += 1;
      stack.push(container);
      cursor.text = probe.text;
      cursor.col = probe.col;
    }

    const lazy = !opened && continued < stack.length;
    flowLine(cursor, lazy, continued);
  }
  endFlow();
  popTo(0);
  let broken = false;
  let join: string | null = null;
  if (longParagraphs.length > 0) {
    let labels: Labels | null = null;
    const paperLabels = () => (labels ??= { links: definedLabels(definitionBlocks), notes: notes.map((note) => note.identifier) });
    const paperJoin = () => (join ??= paragraphJoin(text));
    for (const paragraph of longParagraphs) if (yield* breakParagraph(lines, paragraph, paperLabels, paperJoin)) broken = true;
    capped ||= broken;
  }
  return { lines, cutBefore, headings, definitionBlocks, notes, capped, broken, join };
}
