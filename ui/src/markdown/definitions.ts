// Link and footnote definitions reach across a whole text: a reference reads
// as a link only when its label is defined somewhere, and footnotes are
// numbered in the order the text first calls them. A paper drawn part by part
// knows its definitions before the first part is drawn (found by the block
// scan), and reads each part with the definitions it uses: micromark is told
// which labels are defined (as it would have found them in the whole text),
// the tree is given the link definitions it resolves against, and footnote
// calls are numbered by one count that runs through the parts in order.
import type { Element } from 'hast';
import type { Definition, FootnoteDefinition, FootnoteReference, Root as MdastRoot, RootContent } from 'mdast';
import { defaultFootnoteBackLabel, defaultHandlers, type Handler, type Handlers, type State } from 'mdast-util-to-hast';
import type { Construct, Extension, ParseContext, State as TokenizerState } from 'micromark-util-types';
import { normalizeUri } from 'micromark-util-sanitize-uri';
import { labelIdentifier } from './blockScan';
import { joinTextRuns } from './textRuns';

/** The definitions of a paper: link definitions by identifier (the first of each wins), footnote identifiers. */
export type PaperDefinitions = {
  links: Map<string, Definition>;
  notes: Set<string>;
};

/** The order and counts of footnote calls so far, as a whole text's tree numbers them. */
export class NoteNumbers {
  readonly order: string[] = [];
  readonly numbers = new Map<string, number>();
  readonly counts = new Map<string, number>();
}

/** What a text is read with: the labels it may use and how its footnote calls are numbered. */
export type Reading = {
  /** micromark's identifiers of the link definitions the text may use. */
  defined: string[];
  /** micromark's identifiers of the footnotes the text may call. */
  notes: string[];
  /** The link definitions it may use, put at the head of its tree, so they win over later ones as in the whole text. */
  definitions: Definition[];
  numbers: NoteNumbers;
  /** The tree is the paper's footnote definitions: it ends with the footnotes section for every call so far. */
  section: boolean;
  /**
   * The tree holds only the definitions of the calls numbered from `from` to
   * before `to` in the count's order (a batch of the section's notes): the
   * section walks those calls alone, each note's back references labelled
   * by its place in the whole count.
   */
  calls?: { from: number; to: number };
  /** Where the footnote definitions the text holds (not inside another) are kept, for the footnotes section. */
  notesFound?: FootnoteDefinition[];
  /** The comment that ends the pieces of the paper's paragraphs broken in list items, if any (see blockScan.ts). */
  join?: string | null;
  /** Whether runs of plain text are joined as they are read (see textRuns.ts): for a long text. */
  joinRuns?: boolean;
};

// Set for the moment a text is parsed and turned into its HTML tree: both run
// synchronously, and micromark's parser and the tree's handlers have no other
// way in.
let reading: Reading | null = null;

/** The comment that ends broken paragraphs' pieces in the text being read, if any. */
export const readingJoin = (): string | null => reading?.join ?? null;

export function withReading<T>(how: Reading, read: () => T): T {
  const before = reading;
  reading = how;
  try {
    return read();
  } finally {
    reading = before;
  }
}

// micromark keeps the labels it has seen defined on its parser. A document
// construct tried at every line's start, never matching, hands it the labels
// of the reading before the first line is read (and, for a long text, has
// its inline text read in runs joined as they are read: see textRuns.ts).
const seeded = new WeakSet<ParseContext>();
const seed: Construct = {
  tokenize(_effects, _ok, nok): TokenizerState {
    const parser = this.parser as ParseContext & { gfmFootnotes?: string[] };
    if (reading && !seeded.has(parser)) {
      seeded.add(parser);
      if (reading.joinRuns) joinTextRuns(parser);
      parser.defined.push(...reading.defined);
      (parser.gfmFootnotes ??= []).push(...reading.notes);
    }
    return nok;
  },
};

/** The micromark extension that hands the parser the labels defined elsewhere in the paper (and joins a long text's runs of plain text as they are read). */
export const knownLabels: Extension = { document: { null: [seed] } };

/** The remark plugin that puts the link definitions of the reading at the head of the tree. */
export function remarkKnownDefinitions() {
  return (tree: MdastRoot) => {
    if (reading && reading.definitions.length > 0) tree.children.unshift(...reading.definitions);
  };
}

/**
 * The remark plugin that keeps the footnote definitions of the text (those
 * not inside another, which come with it): the footnotes section is read
 * from the definitions the parts have parsed already. A definition stands
 * at the top or in a container, never inside a paragraph.
 */
export function remarkKeepNotes() {
  return (tree: MdastRoot) => {
    const into = reading?.notesFound;
    if (!into) return;
    const walk = (node: RootContent) => {
      if (node.type === 'footnoteDefinition') into.push(node);
      else if (node.type === 'blockquote' || node.type === 'list' || node.type === 'listItem') node.children.forEach(walk);
    };
    tree.children.forEach(walk);
  };
}

/** A footnote call as mdast-util-to-hast draws it, numbered by the reading's count. */
function footnoteReference(state: State, node: FootnoteReference): Element {
  const numbers = reading?.numbers ?? new NoteNumbers();
  const clobberPrefix = typeof state.options.clobberPrefix === 'string' ? state.options.clobberPrefix : 'user-content-';
  const id = String(node.identifier).toUpperCase();
  const safeId = normalizeUri(id.toLowerCase());
  let counter = numbers.numbers.get(id);
  if (counter === undefined) {
    numbers.order.push(id);
    counter = numbers.order.length;
    numbers.numbers.set(id, counter);
  }
  const reuse = (numbers.counts.get(id) ?? 0) + 1;
  numbers.counts.set(id, reuse);
  const link: Element = {
    type: 'element',
    tagName: 'a',
    properties: {
      href: `#${clobberPrefix}fn-${safeId}`,
      id: `${clobberPrefix}fnref-${safeId}${reuse > 1 ? `-${reuse}` : ''}`,
      dataFootnoteRef: true,
      ariaDescribedBy: ['footnote-label'],
    },
    children: [{ type: 'text', value: String(counter) }],
  };
  state.patch(node, link);
  const sup: Element = { type: 'element', tagName: 'sup', properties: {}, children: [link] };
  state.patch(node, sup);
  return state.applyData(node, sup);
}

/**
 * The footnotes section lists the calls of the whole paper: its definitions
 * are read with the paper's count. A batch of them walks only its own calls
 * (the section's footer walks every call it is given, which for a paper of a
 * hundred thousand notes read in batches would cost every batch as much as
 * all of them), the back references labelled as in the whole list.
 */
function root(state: State, node: MdastRoot) {
  if (reading?.section) {
    const { order, counts } = reading.numbers;
    const from = Math.max(0, reading.calls?.from ?? 0);
    const to = Math.min(order.length, reading.calls?.to ?? order.length);
    state.footnoteOrder = from === 0 && to === order.length ? order : order.slice(from, to);
    state.footnoteCounts = counts;
    if (from > 0) {
      const { footnoteBackLabel: label = defaultFootnoteBackLabel, footnoteBackContent: content } = state.options;
      state.options = {
        ...state.options,
        footnoteBackLabel: typeof label === 'function' ? (call, again) => label(call + from, again) : label,
        ...(typeof content === 'function' ? { footnoteBackContent: (call: number, again: number) => content(call + from, again) } : {}),
      };
    }
  }
  return defaultHandlers.root(state, node);
}

/** The handlers for the HTML tree of a paper's part. */
// The root's handler gives a root, which mdast-util-to-hast's types leave out.
export const PAPER_HANDLERS: Handlers = { footnoteReference, root: root as unknown as Handler };

// Every label a text could use is the text between an innermost pair of
// brackets: labels hold no brackets of their own.
const BRACKETED = /\[((?:[^\\[\]]|\\[\s\S])*)\]/g;
// A label over several lines of a quotation or a list item reads without their prefixes.
const LINE_PREFIXES = /\n[ \t>]*/g;

/** How to read `text`, a part of a paper, with the paper's definitions and footnote count. */
export function readingFor(text: string, definitions: PaperDefinitions, numbers: NoteNumbers, section = false): Reading {
  const defined = new Set<string>();
  const notes = new Set<string>();
  if (definitions.links.size > 0 || definitions.notes.size > 0) {
    for (const match of text.matchAll(BRACKETED)) {
      const label = match[1] as string;
      if (label.startsWith('^')) {
        const id = labelIdentifier(label.slice(1));
        if (definitions.notes.has(id)) notes.add(id);
      }
      for (const form of label.includes('\n') ? [label, label.replace(LINE_PREFIXES, ' ')] : [label]) {
        const id = labelIdentifier(form);
        if (definitions.links.has(id)) defined.add(id);
      }
    }
  }
  return {
    defined: [...defined],
    notes: [...notes],
    definitions: [...defined].map((id) => definitions.links.get(id) as Definition),
    numbers,
    section,
  };
}

/** Whether `text` may call one of the paper's footnotes (and so take its number from the calls before it). */
export function callsNotes(text: string, definitions: PaperDefinitions): boolean {
  if (definitions.notes.size === 0 || !text.includes('[^')) return false;
  for (const match of text.matchAll(BRACKETED)) {
    const label = match[1] as string;
    if (label.startsWith('^') && definitions.notes.has(labelIdentifier(label.slice(1)))) return true;
  }
  return false;
}

/** A paper's definitions: the link definitions read from the paragraphs that may open with them, and the footnote identifiers. */
export function paperDefinitions(definitionTrees: readonly MdastRoot[], noteIdentifiers: Iterable<string>): PaperDefinitions {
  const links = new Map<string, Definition>();
  // Definitions stand at the top or in containers, never inside a paragraph:
  // only containers are walked, in order, without a call per level.
  const ahead: RootContent[] = [];
  for (const tree of definitionTrees) {
    for (let at = tree.children.length - 1; at >= 0; at--) ahead.push(tree.children[at] as RootContent);
    while (ahead.length > 0) {
      const node = ahead.pop() as RootContent;
      if (node.type === 'definition') {
        const id = node.identifier.toUpperCase();
        if (!links.has(id)) links.set(id, node);
      } else if (node.type === 'blockquote' || node.type === 'list' || node.type === 'listItem' || node.type === 'footnoteDefinition') {
        for (let at = node.children.length - 1; at >= 0; at--) ahead.push(node.children[at] as RootContent);
      }
    }
  }
  return { links, notes: new Set(noteIdentifiers) };
}
