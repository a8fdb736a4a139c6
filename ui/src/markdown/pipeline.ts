// The one chain every Markdown text goes through: GitHub Flavored Markdown
// with maths, the HTML tree, cleaned raw tables, maths, highlighting for named
// languages; react-markdown then shows any raw HTML that is left as its
// literal text and passes every link and image address through the filter.
// A text drawn whole goes through it inside react-markdown, its maths typeset
// by KaTeX in the tree. A paper's part is read through it here first (told the
// paper's definitions and footnote count, its maths left as slots typeset when
// they are drawn), and react-markdown draws the tree it gives.
import type { Element, Root } from 'hast';
import type { Root as MdastRoot } from 'mdast';
import type { Construct, Extension } from 'micromark-util-types';
import { gfmAutolinkLiteralFromMarkdown } from 'mdast-util-gfm-autolink-literal';
import { gfmFootnoteFromMarkdown } from 'mdast-util-gfm-footnote';
import { gfmStrikethroughFromMarkdown } from 'mdast-util-gfm-strikethrough';
import { gfmTableFromMarkdown } from 'mdast-util-gfm-table';
import { gfmTaskListItemFromMarkdown } from 'mdast-util-gfm-task-list-item';
import { gfmAutolinkLiteral } from 'micromark-extension-gfm-autolink-literal';
import { gfmFootnote } from 'micromark-extension-gfm-footnote';
import { gfmStrikethrough } from 'micromark-extension-gfm-strikethrough';
import { gfmTable } from 'micromark-extension-gfm-table';
import { gfmTaskListItem } from 'micromark-extension-gfm-task-list-item';
import rehypeHighlight from 'rehype-highlight';
import rehypeKatex from 'rehype-katex';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified, type Pluggable, type PluggableList, type Processor } from 'unified';
import { knownLabels, PAPER_HANDLERS, readingJoin, remarkKeepNotes, remarkKnownDefinitions, withReading, type Reading } from './definitions';
import { rehypeMathSlots } from './maths';
import { rehypeHtmlTables } from './rehypeHtmlTables';
import { JOIN_FROM } from './textRuns';

export const REMARK_PLUGINS: PluggableList = [remarkGfm, remarkMath];

// GitHub Flavored Markdown's constructs in remark-gfm's order, each with what
// a text must hold for the construct to occur in it. Literal autolinks are
// tried at the start of every word, and tables on every line, which makes
// them most of the parser's work on a paper's prose; a part of a paper that
// cannot hold one is parsed without trying. The tests are wide on purpose:
// they may let a construct be tried in vain, never leave one out that could
// occur. (A table needs a pipe, or a colon beside a dash in its delimiter
// row; a task needs its box.)
const GFM_CONSTRUCTS = [
  { occurs: /@|www\.|:\/\//i, syntax: () => gfmAutolinkLiteral(), tree: () => gfmAutolinkLiteralFromMarkdown() },
  { occurs: /\[\^/, syntax: () => gfmFootnote(), tree: () => gfmFootnoteFromMarkdown() },
  { occurs: /~/, syntax: () => gfmStrikethrough(), tree: () => gfmStrikethroughFromMarkdown() },
  { occurs: /\||:-|-:/, syntax: () => gfmTable(), tree: () => gfmTableFromMarkdown() },
  { occurs: /\[[\s\S]\]/, syntax: () => gfmTaskListItem(), tree: () => gfmTaskListItemFromMarkdown() },
];

// GFM tries a mail address at the start of every word, which splits the
// plain text around it into runs that micromark reads and joins again; one
// needs an `@`, so a part without one is read with web addresses only: the
// same events come out.
const LITERAL_CONSTRUCTS = gfmAutolinkLiteral().text ?? {};
// A digit (`0`, code 48) begins a mail address and nothing else GFM links:
// the construct found there is the mail address's, wherever else it stands.
const MAIL = LITERAL_CONSTRUCTS[48];
const WEB_LITERALS: Extension = {
  text: Object.fromEntries(
    Object.entries(LITERAL_CONSTRUCTS)
      .map(([code, constructs]) => [code, [constructs].flat().filter((construct): construct is Construct => construct !== undefined && construct !== MAIL)] as const)
      .filter(([, constructs]) => constructs.length > 0),
  ),
};

/** The bit of a mask past GFM's (and LITERAL_BRACKETS) that leaves mail addresses out of the literal autolinks. */
const NO_MAIL = 1 << (GFM_CONSTRUCTS.length + 1);

/**
 * The bit of a mask past GFM's that reads brackets as text. micromark pairs
 * each closing bracket with an opening one by walking back over all it has
 * read (for a paragraph of 300,000 brackets, minutes); a part that uses none
 * of the paper's labels, defines none itself and holds no `)` (an inline
 * link's end) has no bracket that can open a link, image or footnote call,
 * and reads the same with them as text. Not where a literal address may be:
 * an opening bracket still waiting keeps one from being read.
 */
const LITERAL_BRACKETS = 1 << GFM_CONSTRUCTS.length;
const NO_LABELS: Extension = { disable: { null: ['labelStartLink', 'labelStartImage', 'labelEnd', 'gfmFootnoteCall', 'gfmPotentialFootnoteCall'] } };
const MAY_OPEN_LINKS = /\)|\]:|@|www\.|:\/\//i;

const literalBrackets = (markdown: string, reading: Reading): number =>
  reading.defined.length === 0 && reading.notes.length === 0 && markdown.includes('[') && !MAY_OPEN_LINKS.test(markdown) ? LITERAL_BRACKETS : 0;

/** remark-gfm's work with only the constructs chosen by `mask` (one bit per entry of GFM_CONSTRUCTS, and LITERAL_BRACKETS). */
function remarkGfmOnly(mask: number) {
  const chosen = GFM_CONSTRUCTS.filter((_, at) => mask & (1 << at));
  return function gfmOnly(this: Processor) {
    const data = this.data() as { micromarkExtensions?: unknown[]; fromMarkdownExtensions?: unknown[] };
    (data.micromarkExtensions ??= []).push(...chosen.map((construct) => (construct === GFM_CONSTRUCTS[0] && mask & NO_MAIL ? WEB_LITERALS : construct.syntax())));
    if (mask & LITERAL_BRACKETS) data.micromarkExtensions.push(NO_LABELS);
    (data.fromMarkdownExtensions ??= []).push(chosen.map((construct) => construct.tree()));
  };
}

const ALL_GFM = (1 << GFM_CONSTRUCTS.length) - 1;
const remarkPluginsByMask = new Map<number, PluggableList>([[ALL_GFM, REMARK_PLUGINS]]);

/**
 * The Markdown plugins for one part of a paper: GFM and maths as for any
 * text, the tree they give the same; GFM's constructs that the part cannot
 * hold are not tried. One list per set of constructs, kept.
 */
const gfmMask = (markdown: string) => {
  const bits = GFM_CONSTRUCTS.reduce((found, construct, at) => (construct.occurs.test(markdown) ? found | (1 << at) : found), 0);
  return bits & 1 && !markdown.includes('@') ? bits | NO_MAIL : bits;
};

export function paperRemarkPlugins(markdown: string): PluggableList {
  return pluginsFor(gfmMask(markdown));
}

function pluginsFor(mask: number): PluggableList {
  let plugins = remarkPluginsByMask.get(mask);
  if (!plugins) remarkPluginsByMask.set(mask, (plugins = [remarkGfmOnly(mask), remarkMath]));
  return plugins;
}

// rehype-highlight registers every common language anew each time it is
// attached, and react-markdown attaches the plugins on every draw (for a
// paper drawn in parts, once per part): attached once, here.
const highlightCode = rehypeHighlight({ detect: false });
const rehypeHighlightCode = () => highlightCode;

/**
 * Takes out the comments that end the pieces of a long paragraph broken in a
 * list item (they draw nothing): `join` as the block scan chose it for the
 * text, or else the one of the paper being read. Nothing when there is none:
 * a comment the paper writes itself always stays.
 */
function rehypeDropJoins(options?: { join?: string | null }) {
  return (tree: Root) => {
    const join = options?.join ?? readingJoin();
    if (!join) return;
    const walk = (parent: Root | Element) => {
      const kept = parent.children.filter((node) => node.type !== 'raw' || node.value !== join);
      if (kept.length !== parent.children.length) parent.children = kept as typeof parent.children;
      for (const node of parent.children) if (node.type === 'element') walk(node);
    };
    walk(tree);
  };
}

/** The steps on the HTML tree: tables first, so maths in their cells goes with the rest; no language is guessed. */
const rehypeSteps = (maths: Pluggable, join: string | null = null): PluggableList => [[rehypeDropJoins, { join }], rehypeHtmlTables, maths, rehypeHighlightCode];

/** A Markdown text drawn whole, its maths typeset by KaTeX in the tree. */
export const REHYPE_PLUGINS = rehypeSteps(rehypeKatex);

/** `REHYPE_PLUGINS` for a text the block scan broke (see `readerText`), `join` its comment that ends pieces. */
export const rehypePluginsFor = (join: string | null): PluggableList => (join ? rehypeSteps(rehypeKatex, join) : REHYPE_PLUGINS);

/** A part of the paper: maths as slots, typeset when they are drawn (see maths.tsx). */
export const PAPER_REHYPE_PLUGINS = rehypeSteps(rehypeMathSlots);

/** `PAPER_REHYPE_PLUGINS` for a whole text the block scan broke. */
export const paperRehypePluginsFor = (join: string | null): PluggableList => (join ? rehypeSteps(rehypeMathSlots, join) : PAPER_REHYPE_PLUGINS);

const toMarkdownTree = unified().use(remarkParse).use(REMARK_PLUGINS).freeze();

/** A Markdown text's tree (mdast), as the chain parses it: for what is read of a text before it is drawn. */
export function markdownTree(markdown: string): MdastRoot {
  return toMarkdownTree.runSync(toMarkdownTree.parse(markdown)) as MdastRoot;
}

/** micromark is told the labels a part may use from elsewhere in the paper. */
function remarkKnownLabels(this: Processor) {
  const data = this.data() as { micromarkExtensions?: unknown[] };
  (data.micromarkExtensions ??= []).push(knownLabels);
}

// One chain per set of GFM constructs, kept: parsed with the paper's labels,
// the tree given the link definitions the part uses, footnote calls numbered
// by the paper's count, then the paper's steps on the HTML tree.
const partChains = new Map<number, Processor>();

/**
 * A part of a paper (or its footnote definitions, or its headings) read into
 * its HTML tree with what it is told of the rest of the paper, through the
 * steps of a paper's part: what react-markdown then draws as it stands.
 */
export function readPart(markdown: string, reading: Reading): Root {
  const processor = partChain(gfmMask(markdown) | literalBrackets(markdown, reading));
  const how = markdown.length >= JOIN_FROM ? { ...reading, joinRuns: true } : reading;
  return withReading(how, () => processor.runSync(processor.parse(markdown)) as Root);
}

/** A Markdown tree parsed already (the paper's footnote definitions) through the same steps. */
export function readTree(tree: MdastRoot, reading: Reading): Root {
  const processor = partChain(ALL_GFM);
  return withReading(reading, () => processor.runSync(tree) as Root);
}

function partChain(mask: number): Processor {
  let chain = partChains.get(mask);
  if (!chain) {
    chain = unified()
      .use(remarkParse)
      .use(pluginsFor(mask))
      .use(remarkKnownLabels)
      .use(remarkKnownDefinitions)
      .use(remarkKeepNotes)
      .use(remarkRehype, { allowDangerousHtml: true, handlers: PAPER_HANDLERS })
      .use(PAPER_REHYPE_PLUGINS)
      .freeze() as unknown as Processor;
    partChains.set(mask, chain);
  }
  return chain;
}
