// Where a long paragraph may be cut into paragraphs of its own that draw
// exactly as it draws whole: only where micromark, reading its inline
// constructs with the reader's extensions (GFM, maths) and the paper's
// labels, has no construct open (no formula, code span, link, image,
// emphasis, raw HTML or footnote call runs across the cut), and never inside
// a link definition.
//
// The paragraph is read a window at a time from the last cut, as micromark
// would read it from there. What a window leaves open at its end is all it
// cannot know: a code span, formula, tag, link or emphasis begun in it and
// closed only after it. So a cut must come before the first opening mark the
// window leaves unmatched while a mark that could close it still follows
// the window. A window that finds no cut grows; one that reaches the
// paragraph's end knows everything.
import { parse, preprocess } from 'micromark';
import { gfmAutolinkLiteral } from 'micromark-extension-gfm-autolink-literal';
import { gfmFootnote } from 'micromark-extension-gfm-footnote';
import { gfmStrikethrough } from 'micromark-extension-gfm-strikethrough';
import { math } from 'micromark-extension-math';
import { normalizeIdentifier } from 'micromark-util-normalize-identifier';
import { subtokenize } from 'micromark-util-subtokenize';
import type { Event, Extension, ParseContext, Token } from 'micromark-util-types';
import { leadingCount } from '../lib/halves';
import { finish, type Steps } from '../lib/steps';
import { JOIN_FROM, joinRuns } from './textRuns';

/** The labels a paper defines, as micromark's identifiers. */
export type Labels = { links: readonly string[]; notes: readonly string[] };

// The constructs of a paragraph's inline text as the reader's chain reads
// them (remark-gfm's, tables and task lists being no inline constructs, and
// remark-math's).
const INLINE: Extension[] = [gfmAutolinkLiteral(), gfmFootnote(), gfmStrikethrough(), math()];

// A window reads this many characters past the farthest cut it may choose,
// so a closing run at its end is seen whole.
const MARGIN = 200;

// How far a window may grow, in pieces, looking for a cut. A paragraph that
// offers none within that is left whole from there on, which always draws as
// written; growing on would read the rest again for every cut still to come.
const MOST_PIECES_READ = 4;

// Constructs in a window past which its paragraph is read in shorter pieces, and their size.
const DENSE = 1500;
const DENSE_PIECE = 1500;

// micromark pairs emphasis runs and brackets by walking back over what it
// has read, so its work on a window grows with the square of the runs of
// marks in it: a window aims to hold no more runs than this, and to reach
// at least so many characters.
const MOST_RUNS = 400;
const LEAST_AIM = 400;
// A window grown looking for a cut stops at this many runs, as at MOST_PIECES_READ times its first length.
const GROWN_RUNS = 8 * MOST_RUNS;

// The marks whose runs micromark pairs so: emphasis, strike-through, brackets, and what code, maths and tags open with.
const MARK_CODES = new Uint8Array(128);
for (const mark of '`*_[]<$~') MARK_CODES[mark.charCodeAt(0)] = 1;

/** How many runs of marks (see MARK_CODES) begin before each index of `text`. */
function runsBefore(text: string): Uint32Array {
  const counts = new Uint32Array(text.length + 1);
  let count = 0;
  let before = -1;
  for (let at = 0; at < text.length; at++) {
    counts[at] = count;
    const code = text.charCodeAt(at);
    if (code < 128 && MARK_CODES[code] && code !== before) count += 1;
    before = code;
  }
  counts[text.length] = count;
  return counts;
}

// Brackets, and the marks that may begin a construct running over a blank
// (a code span, formula, tag, emphasis or strike-through).
const BRACKETS = /[[\]]/;
const OPENING_MARKS = '<`$*_~';
// What micromark takes for white space beside a run of marks.
const BLANK = /\s/;

/**
 * How micromark reads a window of `text` as far as cuts go. 'plain': as
 * plain text, all its blanks places to cut, when it holds no bracket and no
 * mark in it that may open has anything after it in the paragraph that could
 * close what it opens (a `>` after a `<`, a run of backticks or dollars as
 * long, a run of `*`, `_` or `~` that may close). Whatever else it holds
 * (escapes, entities, literal addresses) holds no blank and reads the same
 * after a blank as at a piece's start. A run of `*`, `_` or `~` is met in the
 * reading only where the kind of the paragraph's first run is known or no
 * longer matters (`ordered`). 'prose': plain, and holding no run of `*`, `_`
 * or `~` that may close either, so micromark's reading of it walks back over
 * nothing and a piece of it costs no more than prose. Else 'read'.
 */
type WindowReading = 'read' | 'plain' | 'prose';

function windowReadings(text: string): (start: number, window: string, ordered: boolean) => WindowReading {
  const lastCloser = new Map<string, number>();
  const closerAfter = (mark: string) => {
    let at = lastCloser.get(mark);
    if (at === undefined) {
      at = mark === '<' ? text.lastIndexOf('>') : lastClosingRun(text, mark);
      lastCloser.set(mark, at);
    }
    return at;
  };
  const runCloses = runClosers(text);
  return (start, window, ordered) => {
    if (BRACKETS.test(window)) return 'read';
    let closes = false;
    for (const mark of OPENING_MARKS) {
      const runs = RUN_MARKS.includes(mark);
      // Where the window's first run of the mark that may open ends (of `<`,
      // the first; of `*`, `_` and `~`, the first not followed by a blank or
      // the paragraph's end, else it never opens): a closer at or past it
      // may pair.
      let opener = -1;
      for (let at = window.indexOf(mark); at >= 0; ) {
        if (runs && !ordered) return 'read';
        const runStart = start + at;
        let runEnd = runStart;
        while (text[runEnd] === mark) runEnd++;
        if (mark === '`' || mark === '$') {
          // Every run may open: each is looked at for one as long after it.
          if (runCloses(mark, runStart)) return 'read';
        } else if (!runs) opener = runEnd;
        else {
          // (A run right after a blank, as at a piece's start, never closes.)
          if (runStart > 0 && !BLANK.test(text[runStart - 1] as string)) closes = true;
          if (opener < 0 && runEnd < text.length && !BLANK.test(text[runEnd] as string)) opener = runEnd;
        }
        if (opener >= 0 && (!runs || closes)) break;
        at = window.indexOf(mark, runEnd - start);
      }
      if (opener >= 0 && closerAfter(mark) >= opener) return 'read';
    }
    return closes ? 'plain' : 'prose';
  };
}

// The tokens of an emphasis or strike-through run that paired, and the runs
// in plain text: micromark reads every run of asterisks or underscores that
// text holds as one, and a run of one or two tildes (a longer one is text).
const SEQUENCES = new Set(['emphasisSequence', 'strongSequence', 'strikethroughSequence']);
const RUNS = /\*+|_+|~+/g;

// One parser for every window: making one joins micromark's constructs with
// the extensions' anew. Reading inline text leaves nothing on it but the
// labels, which each window sets.
let parserMade: (ParseContext & { gfmFootnotes?: string[] }) | null = null;

function inlineParser(): ParseContext & { gfmFootnotes?: string[] } {
  if (!parserMade) {
    parserMade = parse({ extensions: INLINE });
  }
  return parserMade;
}

/**
 * A text read as a paragraph's inline content: its top-level tokens, its
 * plain text at any depth, and where each emphasis or strike-through run
 * begins (see `keepsOrder`), in order.
 */
function inlineTokens(text: string, labels: Labels): { top: Token[]; data: Token[]; runs: number[] } {
  const parser = inlineParser();
  const used = labelsUsed(text, labels);
  parser.defined.length = 0;
  parser.defined.push(...used.links);
  parser.gfmFootnotes = used.notes;
  const tokenizer = parser.text();
  if (text.length >= JOIN_FROM) joinRuns(tokenizer);
  const events: Event[] = tokenizer.write(preprocess()(text, undefined, true));
  const top: Token[] = [];
  const data: Token[] = [];
  const runs: number[] = [];
  let depth = 0;
  for (const [kind, token] of events) {
    if (kind === 'enter') {
      if (depth === 0) top.push(token);
      if (token.type === 'data') {
        data.push(token);
        // A run that paired with nothing is left as text (inside a link's
        // text or an emphasis, merged with the text around it).
        for (const run of text.slice(token.start.offset, token.end.offset).matchAll(RUNS)) {
          if (run[0][0] !== '~' || run[0].length <= 2) runs.push(token.start.offset + run.index);
        }
      } else if (SEQUENCES.has(token.type)) runs.push(token.start.offset);
      depth += 1;
    } else depth -= 1;
  }
  data.sort((a, b) => a.start.offset - b.start.offset);
  runs.sort((a, b) => a - b);
  return { top, data, runs };
}

// What may be a link's or a footnote call's label: brackets around text
// without a bracket that is not escaped (a label never holds one).
const LABEL = /\[((?:\\[\s\S]|[^\\[\]]){0,999})\]/g;

const labelSets = new WeakMap<Labels, { links: Set<string>; notes: Set<string> }>();

/**
 * Of the paper's labels, those a text may use: micromark looks each label it
 * meets up in the lists it is given, so a window handed all of a paper's
 * hundred thousand notes would cost as much per call.
 */
function labelsUsed(text: string, labels: Labels): { links: string[]; notes: string[] } {
  let sets = labelSets.get(labels);
  if (!sets) labelSets.set(labels, (sets = { links: new Set(labels.links), notes: new Set(labels.notes) }));
  const links = new Set<string>();
  const notes = new Set<string>();
  if (sets.links.size === 0 && sets.notes.size === 0) return { links: [], notes: [] };
  for (const match of text.matchAll(LABEL)) {
    const label = match[1] as string;
    const link = normalizeIdentifier(label);
    if (sets.links.has(link)) links.add(link);
    if (label.startsWith('^')) {
      const note = normalizeIdentifier(label.slice(1));
      if (sets.notes.has(note)) notes.add(note);
    }
  }
  return { links: [...links], notes: [...notes] };
}

/**
 * What follows a window in its paragraph, as far as a cut is concerned:
 * whether a character stands within its last 16 characters or after it (a
 * closing run may begin there; of `*`, `_` and `~`, a run that may close),
 * whether a link may close, and whether a literal address may. Each
 * character's last place in the paragraph is found once, so the question
 * costs the same however long the paragraph.
 */
type After = { none: boolean; follows: (marks: string) => boolean; autolink: boolean; link: () => boolean; runCloses: (mark: string, at: number) => boolean };

function aftersOf(paragraph: string, labels: () => Labels): (start: number, end: number) => After {
  let anyLabel: boolean | undefined;
  const labelled = () => (anyLabel ??= labels().links.length > 0 || labels().notes.length > 0);
  const lastOf = new Map<string, number>();
  const last = (mark: string) => {
    let at = lastOf.get(mark);
    if (at === undefined) lastOf.set(mark, (at = RUN_MARKS.includes(mark) ? lastClosingRun(paragraph, mark) : paragraph.lastIndexOf(mark)));
    return at;
  };
  const lastAddress = lastAutolinkMark(paragraph);
  const runCloses = runClosers(paragraph);
  return (start, end) => {
    const follows = (marks: string) => [...marks].some((mark) => last(mark) >= Math.max(start, end - 16));
    return {
      none: end >= paragraph.length,
      follows,
      // An opening bracket can begin a link, an image or a footnote call
      // only if a closing one follows and, after it, a `)` (an inline link's
      // end) or a label the paper defines: with neither, brackets are text.
      link: () => follows(']') && (follows(')') || labelled()),
      // (Slack for an address mark that straddles the window's end: a mark taken to follow that does not only keeps a cut off.)
      autolink: lastAddress + 4 > end,
      // A run of backticks or dollars (at `at` of the window) that a run as long after it may close.
      runCloses: (mark, at) => runCloses(mark, start + at),
    };
  };
}

// Marks whose runs open and close emphasis or strike-through.
const RUN_MARKS = '*_~';

/**
 * Where the last run of `mark` that may close emphasis or strike-through
 * ends in `text`, or -1. A run right after a blank, a line break or the
 * text's start never closes, whatever follows it: an opening run left
 * unmatched before a cut can pair across it only with a run that may close.
 * (A run that merely looks like one, inside code or after an escape, is
 * taken to close: that only keeps a cut off.)
 */
function lastClosingRun(text: string, mark: string): number {
  let at = text.lastIndexOf(mark);
  while (at >= 0) {
    const end = at;
    while (at > 0 && text[at - 1] === mark) at--;
    const before = at === 0 ? ' ' : (text[at - 1] as string);
    if (before !== ' ' && before !== '\t' && before !== '\n' && before !== '\r') return end;
    at = at === 0 ? -1 : text.lastIndexOf(mark, at - 1);
  }
  return -1;
}

/**
 * Whether the run of `*`, `_` or `~` at `at` of `text` has a run of its mark
 * after it, beginning before `limit`, that may close (one right after a
 * blank never does). Any other mark is taken to have one.
 */
function mayCloseWithin(text: string, at: number, limit: number): boolean {
  const mark = text[at] as string;
  if (!RUN_MARKS.includes(mark)) return true;
  let end = at;
  while (text[end] === mark) end++;
  for (let next = text.indexOf(mark, end); next >= 0 && next < limit; next = text.indexOf(mark, end)) {
    if (!isBlank(text.charCodeAt(next - 1))) return true;
    end = next;
    while (text[end] === mark) end++;
  }
  return false;
}

/** `sameRunsAfter` for any mark of `text`, each mark's runs found once, when first asked. */
function runClosers(text: string): (mark: string, at: number) => boolean {
  const sameRuns = new Map<string, (at: number) => boolean>();
  return (mark, at) => {
    let closes = sameRuns.get(mark);
    if (!closes) sameRuns.set(mark, (closes = sameRunsAfter(text, mark)));
    return closes(at);
  };
}

/**
 * Whether a run of backticks or dollars beginning at `at` in `text` may be
 * closed by one after it: a code span or formula closes only with a run as
 * long as the one it opens with (one shorter where an escape takes the
 * first). A run after an escape is taken to close with either length.
 */
function sameRunsAfter(text: string, mark: string): (at: number) => boolean {
  // The last place each length of run begins at.
  const lastOf = new Map<number, number>();
  for (let at = text.indexOf(mark); at >= 0; ) {
    let end = at;
    while (text[end] === mark) end++;
    lastOf.set(end - at, at);
    if (text[at - 1] === '\\' && end - at > 1) lastOf.set(end - at - 1, at);
    at = text.indexOf(mark, end);
  }
  return (at) => {
    let end = at;
    while (text[end] === mark) end++;
    const length = end - at;
    if ((lastOf.get(length) ?? -1) > at) return true;
    return text[at - 1] === '\\' && length > 1 && (lastOf.get(length - 1) ?? -1) > at;
  };
}

// What GFM may read as a literal autolink: an address or a mail address.
const AUTOLINK_MARK = /www\.|:\/\/|@/i;
const AUTOLINK_MARKS = new RegExp(AUTOLINK_MARK.source, 'gi');

/** Where the last mark of a literal autolink stands in `text`, or -1. */
function lastAutolinkMark(text: string): number {
  let last = -1;
  for (const match of text.matchAll(AUTOLINK_MARKS)) last = match.index;
  return last;
}

// A literal address GFM reads alike whether micromark reads it as it goes or,
// an opening bracket still waiting before it, it is found afterwards in the
// text drawn: a web or mail address of letters, digits, dots, hyphens and
// slashes, standing between blanks, maybe ending a sentence (both readings
// leave the stops after it out of the link), or as an inline link's
// destination, or inside angle brackets, where neither reading takes it for
// a literal one.
// Anything else (a construct, an entity or punctuation run into it, a letter
// or digit before it) may end it, or begin it, elsewhere in one reading.
const SEGMENT = '[A-Za-z0-9]+(?:-[A-Za-z0-9]+)*';
const HOST = `${SEGMENT}(?:\\.${SEGMENT})*\\.[A-Za-z]+`;
const PLAIN_ADDRESS = `(?:(?:https?://|www\\.)${HOST}(?:/[A-Za-z0-9/-]*(?:\\.[A-Za-z0-9/-]+)*)?|[A-Za-z0-9]+(?:[.+-][A-Za-z0-9]+)*@${HOST})`;
const SURE_ADDRESS = new RegExp(`^(?:${PLAIN_ADDRESS}[.,;:!?]*|[^\\s]*\\]\\(${PLAIN_ADDRESS}\\)?|<${PLAIN_ADDRESS}>)$`);
// (A longer run is not tried: it is taken as unsure.)
const LONGEST_ADDRESS = 2000;
const isBlank = (code: number) => code === 32 || code === 9 || code === 10 || code === 13;

/**
 * Where the run of characters between blanks that holds the last literal
 * address candidate not of a sure shape (see SURE_ADDRESS) ends in `text`,
 * or 0 when there is none.
 */
function unsureAddressesEnd(text: string): number {
  let last = 0;
  let runEnd = 0;
  for (const match of text.matchAll(AUTOLINK_MARKS)) {
    if (match.index < runEnd) continue;
    let runStart = match.index;
    while (runStart > runEnd && !isBlank(text.charCodeAt(runStart - 1))) runStart--;
    runEnd = match.index;
    while (runEnd < text.length && !isBlank(text.charCodeAt(runEnd))) runEnd++;
    if (runEnd - runStart > LONGEST_ADDRESS || !SURE_ADDRESS.test(text.slice(runStart, runEnd))) last = runEnd;
  }
  return last;
}

/**
 * The stretches between a bracket that opens no link and the closing one that
 * settles it (micromark pairs each closing bracket with the nearest opening
 * one still waiting). Until it is settled, an opening bracket keeps GFM from
 * reading a literal autolink: cut between the two, the piece after it would
 * read one that the whole paragraph does not.
 */
function settledBrackets(text: string, data: readonly Token[]): [number, number][] {
  const spans: [number, number][] = [];
  const waiting: number[] = [];
  // The next closing bracket in the text (one inside a link or code is passed over).
  let close = text.indexOf(']');
  for (const token of data) {
    const start = token.start.offset;
    const end = token.end.offset;
    const source = end - start <= 2 ? text.slice(start, end) : '';
    if (source === '[' || source === '![') {
      waiting.push(start);
      continue;
    }
    while (close >= 0 && close < start) close = text.indexOf(']', close + 1);
    // A closing bracket that closed nothing is read on as text, inside the data around it.
    while (close >= 0 && close < end) {
      if (waiting.length > 0) spans.push([waiting.pop() as number, close + 1]);
      close = text.indexOf(']', close + 1);
    }
  }
  // One never closed keeps them off as far as the paragraph goes: from it to the last address.
  const last = lastAutolinkMark(text);
  for (const open of waiting) if (last > open) spans.push([open, last + 1]);
  return spans;
}

/** Whether each place of the window lies inside a bracket's stretch (see settledBrackets); null when none does. */
function bracketStretches(text: string, data: readonly Token[]): Uint8Array | null {
  const spans = settledBrackets(text, data);
  if (spans.length === 0) return null;
  const depth = new Int32Array(text.length + 1);
  for (const [open, close] of spans) {
    depth[open] = (depth[open] as number) + 1;
    depth[close] = (depth[close] as number) - 1;
  }
  const inside = new Uint8Array(text.length);
  let open = 0;
  for (let at = 0; at < text.length; at++) {
    open += depth[at] as number;
    inside[at] = open > 0 ? 1 : 0;
  }
  return inside;
}

/**
 * The first place in a window's text at which what it reads may differ from
 * the paragraph read on past the window (`after`: what follows it): a mark
 * the window leaves unmatched, able to open what a mark after the window may
 * close. The text's length when none is.
 */
// (A mark left open inside emphasis or strike-through counts too: read on,
// it may pair with one outside and change what they hold.)
function firstOpenMark(text: string, tokens: readonly Token[], after: After, strict: boolean): number {
  if (after.none) return text.length;
  const { follows } = after;
  // Where the last literal autolink may begin: an opening bracket left
  // waiting before it keeps it from being read, as far as the paragraph goes.
  let lastAutolinkAt: number | undefined;
  const lastAutolink = () => (lastAutolinkAt ??= !strict ? -1 : after.autolink ? Infinity : lastAutolinkMark(text));
  for (const token of tokens) {
    if (token.type !== 'data') continue;
    const start = token.start.offset;
    const end = token.end.offset;
    const mark = token as Token & { _open?: boolean; _balanced?: boolean; _inactive?: boolean };
    if (mark._open !== undefined) {
      // Unmatched emphasis or strike-through marks: only those that may open count.
      if (mark._open && follows(text[start] as string)) return start;
      continue;
    }
    const source = text.slice(start, end);
    if (source === '[' || source === '![') {
      // A link's or image's opening bracket still waiting for its closing
      // one (strict: an inactive one too, and one that literal addresses
      // follow, which it keeps from being links as far as the paragraph goes).
      if (!mark._balanced && (strict ? after.link() || lastAutolink() > start : !mark._inactive && after.link())) return start;
      continue;
    }
    // A closing bracket whose link failed on its address may read otherwise
    // once that address runs on past the window: its opening is not known here.
    if (source === ']' && text[end] === '(' && follows(')')) return 0;
    for (let at = start; at < end; at++) {
      const ch = text[at];
      if (ch === '`' || ch === '$') {
        // (Once a run, from where it begins or where an escape left it.)
        if ((at === start || text[at - 1] !== ch) && after.runCloses(ch, at)) return at;
        continue;
      }
      if ((ch === '*' || ch === '_' || ch === '~') && follows(ch)) return at;
      if (ch === '[' && after.link()) return at;
      if (ch === '<' && /[A-Za-z!?/]/.test(text[at + 1] ?? '') && follows('>')) return at;
    }
  }
  return text.length;
}

/**
 * micromark pairs a paragraph's emphasis runs in one pass and its
 * strike-through runs in another, the first pass being that of the kind the
 * paragraph meets first; where the two interleave, the order decides which
 * pair. A piece read alone must therefore meet the kinds in the paragraph's
 * order, unless no two strike-through runs can pair after the cut (the
 * passes then pair the same whatever their order). This says whether a cut
 * at `at` (an index of `text`) keeps it, given the kind of run the paragraph
 * meets first (null while none is known before `at`), the run the piece
 * after the cut meets first if known (-1 when it is past what is read),
 * whether tildes may pair after a place, and where the last `*` or `_`
 * stands.
 */
function keepsOrder(text: string, at: number, first: string | null, next: number, tildesPair: (at: number) => boolean, lastStar: number): boolean {
  if (first === null || !tildesPair(at)) return true;
  if (next >= 0) return runKind(text, next) === first;
  // Unknown: only a piece where no run of the other kind can follow is sure.
  return first === '~' && lastStar < at;
}

/** The kind of the emphasis or strike-through run at `at`. */
const runKind = (text: string, at: number) => (text[at] === '~' ? '~' : '*');

/**
 * Whether two runs of tildes after a place in `text` may pair: one after the
 * first that follows the place may close it (a run right after a blank
 * never closes).
 */
function tildesPairAfter(text: string): (at: number) => boolean {
  const starts = [...text.matchAll(/~+/g)].map((run) => run.index);
  // Whether the run of each index, or one after it, may close.
  const closing = new Uint8Array(starts.length + 1);
  for (let index = starts.length - 1; index >= 0; index--) {
    closing[index] = closing[index + 1] || !/[ \t\n\r]/.test(text[(starts[index] as number) - 1] ?? ' ') ? 1 : 0;
  }
  return (at) => closing[leadingCount(starts.length, (index) => (starts[index] as number) <= at) + 1] === 1;
}

/** The first index of a blank or a line break in `text` from `from` on, or -1. */
function firstBlank(text: string, from: number): number {
  const blank = text.indexOf(' ', from);
  if (blank < 0) return text.indexOf('\n', from);
  // (Not past the blank: a paragraph on one line would be searched to its end for each window.)
  const line = text.slice(from, blank).indexOf('\n');
  return line < 0 ? blank : from + line;
}

/**
 * The places in `text` (indexes of a blank or a line break that `cuttable`
 * allows, told where the piece the cut would end begins) where micromark
 * reads no inline construct across: from `from` on, each next one as far as
 * it may come within `most` characters of the one before (or the nearest past
 * that, where none is within), while more than `most` characters are left.
 */
export function inlineCuts(text: string, from: number, most: number, labels: () => Labels, cuttable: (at: number, piece: number) => boolean): number[] {
  return finish(inlineCutSteps(text, from, most, labels, cuttable));
}

/** What the cut search had micromark read: characters, and the sum over windows of the square of their runs of marks (its work on them). */
export type CutWork = { chars: number; runsSquared: number };

/** `inlineCuts`, a step for each window read; `work` counts what was read. */
export function* inlineCutSteps(
  text: string,
  from: number,
  most: number,
  labels: () => Labels,
  cuttable: (at: number, piece: number) => boolean,
  work?: CutWork,
): Steps<number[]> {
  const cuts: number[] = [];
  let start = from;
  // The kind of run the paragraph meets first, once known (see keepsOrder).
  let first: string | null = null;
  const tildesPair = tildesPairAfter(text);
  const lastStar = Math.max(text.lastIndexOf('*'), text.lastIndexOf('_'));
  const afterWindow = aftersOf(text, labels);
  const readingOf = windowReadings(text);
  // Where cuts that pass over brackets may begin (see the fallback below), once asked.
  let unsureEnd: number | undefined;
  const passesFrom = () => (unsureEnd ??= unsureAddressesEnd(text));
  // micromark's work on a window grows with the square of the constructs in
  // it (emphasis above all): where they are dense, pieces are shorter.
  let target = most;
  const runsAt = runsBefore(text);
  // The farthest index a window from `start` may reach holding at most MOST_RUNS runs (it only moves on).
  let runsReach = 0;
  while (text.length - start > most) {
    runsReach = Math.max(runsReach, start);
    while (runsReach < text.length && (runsAt[runsReach + 1] as number) - (runsAt[start] as number) <= MOST_RUNS) runsReach++;
    // Whether the kind of the paragraph's first run is known, or matters no more (see keepsOrder).
    const ordered = first !== null || !tildesPair(start);
    // Marks that neither pair nor close cost micromark no walking back, in the window or in its piece: such a window aims as far as prose does.
    const prose = readingOf(start, text.slice(start, start + target + MARGIN), ordered) === 'prose';
    const aim = prose ? target : Math.min(target, Math.max(LEAST_AIM, runsReach - start - MARGIN));
    // The first blank or line break a cut could take: a window with none
    // where it may cut is not read (micromark's work on a long run of
    // brackets alone grows with its square), and with none left, nor is the rest.
    const place = firstBlank(text, start + 1);
    if (place < 0) break;
    let span = aim + MARGIN;
    let cut = -1;
    for (;;) {
      const end = Math.min(text.length, start + span);
      if (end < text.length && place >= end - MARGIN) {
        if (span >= MOST_PIECES_READ * (most + MARGIN)) break;
        span *= 2;
        continue;
      }
      const window = text.slice(start, end);
      const after = afterWindow(start, end);
      const plain = readingOf(start, window, ordered) !== 'read';
      yield;
      if (!plain) {
        if (work) {
          work.chars += window.length;
          work.runsSquared += ((runsAt[end] as number) - (runsAt[start] as number)) ** 2;
        }
      }
      const read = plain ? { top: [], data: [], runs: [] } : inlineTokens(window, labels());
      const tokens = read.top;
      if (tokens.length > DENSE) target = Math.max(DENSE_PIECE, most >> 2);
      const last = end === text.length || span >= MOST_PIECES_READ * (most + MARGIN) || (runsAt[end] as number) - (runsAt[start] as number) > GROWN_RUNS;
      // The first mark the strict reading leaves open (see firstOpenMark).
      let firstOpen = window.length;
      // Where the window's reading allows a cut (see firstOpenMark).
      const choose = (strict: boolean): number => {
        const open = plain ? window.length : firstOpenMark(window, read.data, after, strict);
        if (strict) firstOpen = open;
        // The farthest place a cut may come, and the farthest the window can vouch for.
        const reach = end === text.length ? window.length : Math.min(open, window.length - MARGIN);
        const best = Math.min(reach, aim);
        // Places inside a bracket's stretch (see settledBrackets) are no cuts.
        const inside = plain || !strict ? null : bracketStretches(window, read.data);
        if (plain) {
          // Every blank may be taken: the last before `best`, else the first after it.
          const takes = (at: number) => {
            const ch = window.charCodeAt(at);
            return (ch === 32 || ch === 10) && cuttable(start + at, start) && keepsOrder(text, start + at, first, -1, tildesPair, lastStar);
          };
          for (let at = Math.min(best, reach - 1); at >= 1; at--) if (takes(at)) return at;
          for (let at = best + 1; at < reach; at++) if (takes(at)) return at;
          return -1;
        }
        const runs = read.runs;
        let token = 0;
        let run = 0;
        let found = -1;
        for (let at = 1; at < reach; at++) {
          const ch = window.charCodeAt(at);
          if ((ch !== 32 && ch !== 10) || inside?.[at] || !cuttable(start + at, start)) continue;
          if (!strict && start + at < passesFrom()) continue;
          while (token < tokens.length && (tokens[token] as Token).end.offset <= at) token++;
          const holder = tokens[token];
          if (!holder || holder.start.offset > at || (holder.type !== 'data' && holder.type !== 'lineEnding')) continue;
          while (run < runs.length && (runs[run] as number) < at) run++;
          const known = first ?? (run > 0 ? runKind(window, runs[0] as number) : null);
          const next = run < runs.length && (runs[run] as number) < reach ? start + (runs[run] as number) : -1;
          if (!keepsOrder(text, start + at, known, next, tildesPair, lastStar)) continue;
          if (at > best) return found > 0 ? found : at;
          found = at;
        }
        return found;
      };
      let found = choose(true);
      // An emphasis or strike-through run left open where the window vouches
      // for its reading, with no run after it that may close it as far as a
      // window may grow: grown, the window would leave it open too, and
      // offer no place before it that this one does not.
      const stuck = found <= 0 && !plain && firstOpen < window.length - MARGIN && !mayCloseWithin(text, start + firstOpen, start + 2 * MOST_PIECES_READ * (most + MARGIN));
      // A bracket that opens no link and waits on past the last window,
      // literal addresses after it: whole, micromark walks back to it from
      // each address (its work grows with the square of the paragraph:
      // minutes for 700,000 characters). The paragraph is then cut as though
      // the bracket kept nothing off, only past the last address whose
      // reading the bracket may change: held back by it, an address is
      // found in the text drawn, and there one that runs straight into a
      // construct, or follows a letter or digit, ends or begins elsewhere.
      if (found <= 0 && (last || stuck) && end < text.length && !plain) found = choose(false);
      if (found > 0) {
        cut = start + found;
        const before = read.runs[0];
        if (first === null && before !== undefined && before < found) first = runKind(window, before);
        break;
      }
      if (last || stuck) break;
      span *= 2;
    }
    if (cut < 0) break;
    cuts.push(cut);
    start = cut + 1;
  }
  return cuts;
}

// Reading only link definitions: the inline constructs, which cannot change
// where a definition ends, are not tried.
const DEFINITIONS_ONLY: Extension = {
  disable: { null: ['attention', 'autolink', 'characterReference', 'codeText', 'htmlText', 'labelEnd', 'labelStartImage', 'labelStartLink'] },
};

/**
 * A text's blocks down to its definitions and paragraphs, their inline text
 * not read: that is all a definition's end depends on, and reading the text
 * of a paragraph of 300,000 brackets costs micromark seconds.
 */
function flowEvents(text: string): Event[] {
  const events = parse({ extensions: [DEFINITIONS_ONLY] }).document().write(preprocess()(text, undefined, true));
  while (events.some(([, token]) => token.type === 'chunkFlow' || token.type === 'chunkContent')) {
    if (subtokenize(events)) break;
  }
  return events;
}

/**
 * The link definitions a text (a paragraph, its containers taken off) opens
 * with: the line each ends on (1-based), in order.
 */
export function definitionEnds(text: string): number[] {
  const ends: number[] = [];
  for (const [kind, token] of flowEvents(text)) {
    if (kind === 'exit' && token.type === 'definition') ends.push(token.end.line);
    else if (kind === 'enter' && token.type === 'paragraph') break;
  }
  return ends;
}

/** The identifiers of the link definitions in texts (paragraphs that open with them). */
export function definedLabels(texts: readonly string[]): string[] {
  const found: string[] = [];
  for (const text of texts) {
    for (const [kind, token] of flowEvents(text)) {
      if (kind === 'enter' && token.type === 'definitionLabelString') {
        found.push(normalizeIdentifier(text.slice(token.start.offset, token.end.offset)));
      }
    }
  }
  return found;
}
