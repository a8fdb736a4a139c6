// The one chain every Markdown text goes through, run by react-markdown:
// GitHub Flavored Markdown with maths, the HTML tree, cleaned raw tables,
// maths, highlighting for named languages; react-markdown then shows any raw
// HTML that is left as its literal text and passes every link and image
// address through the filter. Only the maths step differs between a text
// drawn whole (KaTeX's output in the tree) and the paper drawn part by part
// (slots typeset when they are drawn).
import type { Root } from 'hast';
import rehypeHighlight from 'rehype-highlight';
import rehypeKatex from 'rehype-katex';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified, type Pluggable, type PluggableList } from 'unified';
import { rehypeMathSlots } from './maths';
import { rehypeHtmlTables } from './rehypeHtmlTables';

export const REMARK_PLUGINS: PluggableList = [remarkGfm, remarkMath];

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
