// What a reader sees of a Markdown text, read off an HTML tree: the text in
// order (formulas as marks in it, blanks as one space), every link and image
// target, every formula's TeX and mode, and what each emphasis, code span,
// link and heading covers. Two trees that agree on these draw the same paper,
// whatever paragraphs the text was drawn in.
import type { Element, ElementContent, Root, RootContent } from 'hast';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';
import { MATH_SLOT } from '../../../src/markdown/maths';
import { ITEM_CUT_BEFORE, PART_CHARS, paperParts } from '../../../src/markdown/paperParts';
import { normalizeDisplayMath } from '../../../src/markdown/normalizeDisplayMath';
import { REMARK_PLUGINS } from '../../../src/markdown/pipeline';
import { rehypeHtmlTables } from '../../../src/markdown/rehypeHtmlTables';
import { inParts } from './partsTree';
import { letTheRunnerIn } from './runnerTurn';

export type RenderFacts = {
  /** The text as shown, each formula a mark, every run of blanks one space. */
  text: string;
  /** Link targets and image addresses with their alternative text, in order. */
  targets: string[];
  /** Each formula's mode and TeX, in order. */
  maths: string[];
  /** Each emphasis, strong, struck, code span, link and heading with the text it covers, in order; each list item's spacing. */
  extents: string[];
};

// micromark with the reader's own extensions (GFM and maths), the display
// maths rewrite of the paper, HTML tables cleaned: the text read whole, with
// no step of the reader's own drawing in between.
const wholeChain = unified().use(remarkParse).use(REMARK_PLUGINS).use(remarkRehype, { allowDangerousHtml: true }).use(rehypeHtmlTables);

/** The paper's Markdown read whole by micromark. */
export const wholeRender = (markdown: string): Root => wholeChain.runSync(wholeChain.parse(normalizeDisplayMath(markdown))) as Root;

/**
 * The paper's Markdown as the reader reads it, in parts of the page's own
 * size or (`least` 1) cut wherever it may be cut, its footnotes section after
 * it.
 */
export const readerRender = (markdown: string, least = PART_CHARS): Root => ({
  type: 'root',
  children: inParts(markdown, 1, paperParts(markdown, least), false),
});

/** Where a formula stands in the text of `RenderFacts`. */
export const FORMULA = '\u2983m\u2984';
const MATH_CLASSES = ['language-math', 'math-inline', 'math-display'];

const classesOf = (element: Element): string[] => (Array.isArray(element.properties.className) ? element.properties.className.map(String) : []);

/** The formula an element stands for, if it is one: a slot of the reader's, or micromark's maths code (in a pre for display maths). */
function formulaOf(element: Element): { tex: string; display: boolean } | null {
  if (element.tagName === MATH_SLOT) return { tex: String(element.properties.dataTex ?? ''), display: element.properties.dataMode === 'display' };
  if (element.tagName === 'pre') {
    const code = element.children.find((child): child is Element => child.type === 'element');
    if (code && code.tagName === 'code' && classesOf(code).includes('language-math')) return { tex: plainText(code), display: true };
    return null;
  }
  const classes = classesOf(element);
  if (classes.some((name) => MATH_CLASSES.includes(name))) return { tex: plainText(element), display: classes.includes('math-display') };
  return null;
}

function plainText(node: ElementContent | RootContent): string {
  if (node.type === 'text' || node.type === 'raw') return node.value;
  return node.type === 'element' ? node.children.map(plainText).join('') : '';
}

const oneSpace = (text: string) => text.replace(/\s+/g, ' ');

const EXTENT_TAGS = new Set(['em', 'strong', 'del', 'code', 'a', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6']);

export function factsOf(tree: Root): RenderFacts {
  const targets: string[] = [];
  const maths: string[] = [];
  const extents: string[] = [];
  // The text shown inside an element, formulas as marks.
  const shown = (node: ElementContent | RootContent): string => {
    if (node.type === 'text' || node.type === 'raw') return node.value;
    if (node.type !== 'element') return '';
    const formula = formulaOf(node);
    if (formula) {
      maths.push(`${formula.display ? 'display' : 'inline'} ${formula.tex}`);
      return FORMULA;
    }
    if (node.tagName === 'a') targets.push(`link ${String(node.properties.href ?? '')}`);
    if (node.tagName === 'img') targets.push(`image ${String(node.properties.src ?? '')} [${String(node.properties.alt ?? '')}]`);
    // (A copy of a list item that goes on from the last copy is that item still.)
    const goesOn = node.tagName === 'li' && ITEM_CUT_BEFORE in node.properties;
    let at = extents.length;
    if (goesOn) while (at > 0 && !(extents[at - 1] as string).startsWith('li ')) at -= 1;
    if (goesOn) at -= 1;
    if ((EXTENT_TAGS.has(node.tagName) || node.tagName === 'li') && !goesOn) extents.push('');
    const inside = node.children.map(shown).join('');
    if (node.tagName === 'li') {
      const loose = node.children.some((child) => child.type === 'element' && child.tagName === 'p');
      if (!goesOn || loose) extents[at] = `li ${loose ? 'loose' : 'tight'}`;
    } else if (EXTENT_TAGS.has(node.tagName)) {
      extents[at] = `${node.tagName}${node.tagName === 'a' ? ` ${String(node.properties.href ?? '')}` : ''}: ${oneSpace(inside).trim()}`;
    }
    return inside;
  };
  const text = tree.children.map(shown).join('');
  return { text: oneSpace(text).trim(), targets, maths, extents };
}

/** Where two lists first differ, with a little on either side: a readable failure for texts of 200,000 characters. */
export function firstDifference(whole: readonly string[], reader: readonly string[]): string | null {
  const end = Math.max(whole.length, reader.length);
  for (let at = 0; at < end; at++) {
    if (whole[at] !== reader[at]) {
      const around = (list: readonly string[]) => list.slice(Math.max(0, at - 2), at + 3).map((item) => JSON.stringify(item));
      return `at ${at} of ${whole.length} (reader: ${reader.length})\nwhole:  ${around(whole).join('\n        ')}\nreader: ${around(reader).join('\n        ')}`;
    }
  }
  return null;
}

/** Where two texts first differ, with 120 characters on either side. */
export function firstTextDifference(whole: string, reader: string): string | null {
  if (whole === reader) return null;
  let at = 0;
  while (at < whole.length && whole[at] === reader[at]) at += 1;
  const around = (text: string) => JSON.stringify(text.slice(Math.max(0, at - 120), at + 120));
  return `at character ${at} of ${whole.length} (reader: ${reader.length})\nwhole:  ${around(whole)}\nreader: ${around(reader)}`;
}

/**
 * Every way the reader's facts of a text depart from the whole render's, one
 * line each (in the page's parts, then cut wherever it may be); empty when
 * they agree. Each render may take seconds on a hostile text: the test
 * runner gets a turn between them.
 */
export async function departures(markdown: string): Promise<string[]> {
  const whole = factsOf(wholeRender(markdown));
  const found: string[] = [];
  for (const least of [PART_CHARS, 1]) {
    await letTheRunnerIn();
    const reader = factsOf(readerRender(markdown, least));
    const text = firstTextDifference(whole.text, reader.text);
    if (text) found.push(`text ${text}`);
    for (const key of ['targets', 'maths', 'extents'] as const) {
      const difference = firstDifference(whole[key], reader[key]);
      if (difference) found.push(`${key} ${difference}`);
    }
    if (found.length > 0) return [`in parts of at least ${least} characters:`, ...found];
  }
  return found;
}
