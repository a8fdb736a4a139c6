// A paper's HTML tree read whole and read in parts, both before react-markdown
// draws them, for the tests that hold the two equal.
import type { Element, Root, RootContent } from 'hast';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';
import { readerText } from '../../../src/markdown/blockScan';
import { normalizeDisplayMath } from '../../../src/markdown/normalizeDisplayMath';
import { ITEM_CUT_AFTER, ITEM_CUT_BEFORE, labelOf, labelText, LIST_CUT_AFTER, LIST_CUT_BEFORE, NOTE_ITEMS, paperParts } from '../../../src/markdown/paperParts';
import { paperRehypePluginsFor, REMARK_PLUGINS } from '../../../src/markdown/pipeline';

const chainFor = (join: string | null) =>
  unified().use(remarkParse).use(REMARK_PLUGINS).use(remarkRehype, { allowDangerousHtml: true }).use(paperRehypePluginsFor(join));

/** The whole text's HTML tree, its text read as `MarkdownView` reads a paper's. */
export function wholeTree(text: string): Root {
  const { text: read, join } = readerText(normalizeDisplayMath(text));
  const chain = chainFor(join);
  return chain.runSync(chain.parse(read)) as Root;
}

/**
 * The lists the reader draws in copies across parts joined again: each copy
 * that goes on from the one before it (after the blank text that begins its
 * part) adds its items to it, without the line break it begins with. What a
 * list drawn in copies must come back to is the list read whole.
 */
export function joinCutLists(nodes: readonly RootContent[], marks: { after: string; before: string; skip: number } = LIST_MARKS): RootContent[] {
  const joined: RootContent[] = [];
  for (const node of nodes) {
    if (node.type !== 'element' || !(marks.before in node.properties)) {
      joined.push(node);
      continue;
    }
    while (joined.at(-1)?.type === 'text' && (joined.at(-1) as { value: string }).value.trim() === '') joined.pop();
    const before = joined.at(-1);
    if (before?.type !== 'element' || !(marks.after in before.properties)) throw new Error(`a list goes on from nothing: ${JSON.stringify(before)?.slice(0, 200)}`);
    const properties: Element['properties'] = { ...before.properties };
    delete properties[marks.after];
    if (marks.after in node.properties) properties[marks.after] = '';
    joined[joined.length - 1] = { ...before, properties, children: [...before.children, ...node.children.slice(marks.skip)] };
  }
  return joined;
}

// A list's copies each begin with a line break of their own; a note's copies share out its own children.
const LIST_MARKS = { after: LIST_CUT_AFTER, before: LIST_CUT_BEFORE, skip: 1 };
const ITEM_MARKS = { after: ITEM_CUT_AFTER, before: ITEM_CUT_BEFORE, skip: 0 };

/**
 * The parts' trees one after another (cut wherever the text may be cut), the
 * footnotes section after them, its notes read a batch at a time (by default
 * one note a batch); the lists, and notes, drawn in copies joined again
 * unless told not to.
 */
export function inParts(text: string, noteChars = 1, paper = paperParts(text, 1), joinLists = true): RootContent[] {
  const parts: RootContent[] = paper.parts.flatMap((_, at) => paper.tree(at).children);
  const nodes = joinLists ? joinCutLists(parts) : parts;
  while (!paper.readOn(noteChars));
  const notes = paper.notes();
  if (notes) {
    const fill = (node: RootContent): RootContent =>
      node.type === 'element'
        ? {
            ...node,
            children: node.children.flatMap((child) =>
              child.type === 'element' && child.tagName === NOTE_ITEMS ? (joinLists ? joinCutLists(notes.pieces.flat(), ITEM_MARKS) : notes.pieces.flat()) : [fill(child)],
            ) as typeof node.children,
          }
        : node;
    nodes.push(...notes.shell.children.map(fill));
  }
  return nodes;
}

/** Nodes as text, without their positions. */
export const asText = (nodes: unknown) => JSON.stringify(nodes, (key, value: unknown) => (key === 'position' ? undefined : value));

/** The labels of the h1, h2 and h3 headings outside the footnotes section, as the outline shows them. */
export function headingsOf(nodes: readonly RootContent[]): string[] {
  const found: string[] = [];
  const walk = (node: RootContent) => {
    if (node.type !== 'element' || node.tagName === 'section') return;
    if (/^h[123]$/.test(node.tagName)) found.push(labelText(labelOf(node)));
    else node.children.forEach((child) => walk(child as RootContent));
  };
  nodes.forEach(walk);
  return found.filter((text) => text.length > 0);
}

/** A small deterministic generator: the same texts on every run. */
export function seeded(seed: number): () => number {
  let state = seed;
  return () => (state = (state * 1103515245 + 12345) % 2147483648);
}
