// A paper's HTML tree read whole and read in parts, both before react-markdown
// draws them, for the tests that hold the two equal.
import type { Root, RootContent } from 'hast';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';
import { readerText } from '../../../src/markdown/blockScan';
import { normalizeDisplayMath } from '../../../src/markdown/normalizeDisplayMath';
import { labelOf, labelText, NOTE_ITEMS, paperParts } from '../../../src/markdown/paperParts';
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
 * The parts' trees one after another (cut wherever the text may be cut), the
 * footnotes section after them, its notes read a batch at a time (by default
 * one note a batch).
 */
export function inParts(text: string, noteChars = 1, paper = paperParts(text, 1)): RootContent[] {
  const nodes: RootContent[] = paper.parts.flatMap((_, at) => paper.tree(at).children);
  while (!paper.readOn(noteChars));
  const notes = paper.notes();
  if (notes) {
    const fill = (node: RootContent): RootContent =>
      node.type === 'element'
        ? {
            ...node,
            children: node.children.flatMap((child) =>
              child.type === 'element' && child.tagName === NOTE_ITEMS ? notes.pieces.flat() : [fill(child)],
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
