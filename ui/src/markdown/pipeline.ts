// The one chain every Markdown text goes through, run by react-markdown:
// GitHub Flavored Markdown with maths, the HTML tree, cleaned raw tables,
// maths, highlighting for named languages; react-markdown then shows any raw
// HTML that is left as its literal text and passes every link and image
// address through the filter. Only the maths step differs between a text
// drawn whole (KaTeX's output in the tree) and the paper drawn part by part
// (slots typeset when they are drawn).
import type { Root } from 'hast';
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
import { rehypeMathSlots } from './maths';
import { rehypeHtmlTables } from './rehypeHtmlTables';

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

/** remark-gfm's work with only the constructs chosen by `mask` (one bit per entry of GFM_CONSTRUCTS). */
function remarkGfmOnly(mask: number) {
  const chosen = GFM_CONSTRUCTS.filter((_, at) => mask & (1 << at));
  return function gfmOnly(this: Processor) {
    const data = this.data() as { micromarkExtensions?: unknown[]; fromMarkdownExtensions?: unknown[] };
    (data.micromarkExtensions ??= []).push(...chosen.map((construct) => construct.syntax()));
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
export function paperRemarkPlugins(markdown: string): PluggableList {
  const mask = GFM_CONSTRUCTS.reduce((bits, construct, at) => (construct.occurs.test(markdown) ? bits | (1 << at) : bits), 0);
  let plugins = remarkPluginsByMask.get(mask);
  if (!plugins) remarkPluginsByMask.set(mask, (plugins = [remarkGfmOnly(mask), remarkMath]));
  return plugins;
}

// rehype-highlight registers every common language anew each time it is
// attached, and react-markdown attaches the plugins on every draw (for a
// paper drawn in parts, once per part): attached once, here.
const highlightCode = rehypeHighlight({ detect: false });
const rehypeHighlightCode = () => highlightCode;

/** The steps on the HTML tree: tables first, so maths in their cells goes with the rest; no language is guessed. */
const rehypeSteps = (maths: Pluggable): PluggableList => [rehypeHtmlTables, maths, rehypeHighlightCode];

/** A Markdown text drawn whole, its maths typeset by KaTeX in the tree. */
export const REHYPE_PLUGINS = rehypeSteps(rehypeKatex);

/** A part of the paper: maths as slots, typeset when they are drawn (see maths.tsx). */
export const PAPER_REHYPE_PLUGINS = rehypeSteps(rehypeMathSlots);

const toHtmlTree = unified().use(remarkParse).use(REMARK_PLUGINS).use(remarkRehype, { allowDangerousHtml: true }).freeze();

/**
 * A Markdown text's HTML tree as the chain's steps find it (raw HTML as raw
 * nodes, maths as marked code): for what is read of a text before it is
 * drawn, and a text that must be read whole before it is drawn in parts.
 */
export function htmlTree(markdown: string): Root {
  return toHtmlTree.runSync(toHtmlTree.parse(markdown)) as Root;
}
