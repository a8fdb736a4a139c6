// A paper's text in parts that can be drawn one at a time, so the reader
// draws the first screenful without the rest.
//
// The text is cut between blocks, only where no block can run on across the
// cut: after a blank line, before a line at the left margin that cannot
// continue a list, outside fenced code, fenced maths and the HTML blocks that
// may hold blank lines. Drawn one after another (with the line break the
// whole text's tree has between two blocks), the parts then give exactly the
// elements of the whole text. Link and footnote definitions reach across the
// whole text, so a text that has any is read whole into its HTML tree, and
// that tree is handed out in parts.
import type { ElementContent, Root, RootContent } from 'hast';
import { MATH_SLOT, rehypeMathSlots, typesetText } from './maths';
import { normalizeDisplayMath } from './normalizeDisplayMath';
import { htmlTree } from './pipeline';

export type PaperPart = {
  /** Characters of Markdown: what the part costs to draw, roughly. */
  size: number;
  /** The part's Markdown: empty where the part is a share of the text read whole. */
  markdown: string;
  /** Its share of the whole text's HTML tree, as the chain's steps find it, for a text read whole. */
  nodes?: RootContent[];
  /** What comes before its first block: the line break between two blocks, for a part cut after another. */
  lead: string;
  /**
   * The texts of its h1, h2 and h3 headings as the page will show them,
   * for the outline before the part is drawn.
   */
  headings: () => string[];
};

/** Where a cut may come: at least this many characters into a part. */
export const PART_CHARS = 2000;

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const MATH_OPEN = /^ {0,3}(\${2,})[ \t]*[^$]*$/;
const ATX_HEADING = /^ {0,3}(#{1,6})(?:[ \t]|$)/;
const LIST_ITEM = /^(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
const DEFINITION = /^ {0,3}\[(?:[^\]\\\n]|\\.)+\]:/m;
// HTML blocks that end at a marker of their own, not at a blank line.
const HTML_UNTIL_MARKER: [RegExp, RegExp][] = [
  [/^ {0,3}<(?:script|pre|style|textarea)(?:[\s>]|$)/i, /<\/(?:script|pre|style|textarea)>/i],
  [/^ {0,3}<!--/, /-->/],
  [/^ {0,3}<\?/, /\?>/],
  [/^ {0,3}<!\[CDATA\[/, /\]\]>/],
  [/^ {0,3}<![A-Za-z]/, />/],
];
// HTML blocks that run to the next blank line: any heading line inside is their text.
const HTML_UNTIL_BLANK =
  /^ {0,3}<\/?(?:address|article|aside|base|basefont|blockquote|body|caption|center|col|colgroup|dd|details|dialog|dir|div|dl|dt|fieldset|figcaption|figure|footer|form|frame|frameset|h[1-6]|head|header|hr|html|iframe|legend|li|link|main|menu|menuitem|nav|noframes|ol|optgroup|option|p|param|search|section|summary|table|tbody|td|tfoot|th|thead|title|tr|track|ul)(?:[\s>]|\/>|$)/i;

const isBlank = (line: string) => /^[ \t]*$/.test(line);

type Cut = { text: string; headingLines: string[] };

/** The text cut at block boundaries into pieces of at least `least` characters (the last may be shorter). */
export function cutBlocks(text: string, least = PART_CHARS): Cut[] {
  const lines = text.split('\n');
  const cuts: Cut[] = [];
  let start = 0;
  let size = 0;
  let headingLines: string[] = [];
  let fence: { mark: string; length: number } | null = null;
  let maths = 0;
  let htmlEnd: RegExp | null = null;
  let htmlToBlank = false;

  for (let at = 0; at < lines.length; at++) {
    const line = lines[at] as string;
    const outside = fence === null && maths === 0 && htmlEnd === null;
    if (outside && at > start && size >= least && isBlank(lines[at - 1] as string) && /^[^\s>|]/.test(line) && !LIST_ITEM.test(line)) {
      cuts.push({ text: lines.slice(start, at).join('\n'), headingLines });
      start = at;
      size = 0;
      headingLines = [];
    }
    size += line.length + 1;

    if (fence) {
      const close = new RegExp(`^ {0,3}${fence.mark === '`' ? '`' : '~'}{${fence.length},}[ \\t]*$`);
      if (close.test(line)) fence = null;
      continue;
    }
    if (maths > 0) {
      const close = /^ {0,3}(\$+)[ \t]*$/.exec(line);
      if (close && (close[1] as string).length >= maths) maths = 0;
      continue;
    }
    if (htmlEnd) {
      if (htmlEnd.test(line)) htmlEnd = null;
      continue;
    }
    if (isBlank(line)) {
      htmlToBlank = false;
      continue;
    }
    if (htmlToBlank) continue;
    const opened = FENCE_OPEN.exec(line);
    if (opened && !((opened[1] as string)[0] === '`' && (opened[2] as string).includes('`'))) {
      fence = { mark: (opened[1] as string)[0] as string, length: (opened[1] as string).length };
      continue;
    }
    const mathOpened = MATH_OPEN.exec(line);
    if (mathOpened) {
      maths = (mathOpened[1] as string).length;
      continue;
    }
    const html = HTML_UNTIL_MARKER.find(([begins]) => begins.test(line));
    if (html) {
      // The end marker may stand on the same line, after the start.
      if (!html[1].test(line.replace(html[0], ''))) htmlEnd = html[1];
      continue;
    }
    if (HTML_UNTIL_BLANK.test(line)) {
      htmlToBlank = true;
      continue;
    }
    const heading = ATX_HEADING.exec(line);
    if (heading && (heading[1] as string).length <= 3) headingLines.push(line);
  }
  if (start < lines.length) cuts.push({ text: lines.slice(start).join('\n'), headingLines });
  return cuts.filter((cut, index) => index === 0 || cut.text.length > 0);
}

/** The text the page shows for a part of the tree (what `textContent` gives once it is drawn). */
export function shownText(node: Root | ElementContent, scope: string): string {
  if (node.type === 'text' || node.type === 'raw') return node.value;
  if (node.type !== 'element' && node.type !== 'root') return '';
  if (node.type === 'element') {
    if (node.tagName === MATH_SLOT) return typesetText(String(node.properties.dataTex ?? ''), node.properties.dataMode === 'display', scope);
    if (node.tagName === 'img') return '';
  }
  return (node.children as ElementContent[]).map((child) => shownText(child, scope)).join('');
}

/** The shown texts of the h1, h2 and h3 headings among `nodes`; `shared` when the tree is drawn later. */
function headingTexts(nodes: readonly RootContent[], scope: string, shared = true): string[] {
  const texts: string[] = [];
  const walk = (node: RootContent) => {
    if (node.type !== 'element') return;
    if (/^h[123]$/.test(node.tagName)) {
      // Its formulas as the chain draws them, on a copy where the tree itself goes through the chain later.
      const heading: Root = { type: 'root', children: [shared ? structuredClone(node) : node] };
      rehypeMathSlots()(heading);
      const text = shownText(heading, scope).trim();
      if (text) texts.push(text);
      return;
    }
    node.children.forEach(walk);
  };
  nodes.forEach(walk);
  return texts;
}

function once<T>(make: () => T): () => T {
  let made: { value: T } | null = null;
  return () => (made ??= { value: make() }).value;
}

/** The paper's Markdown (reader variant) in parts; `scope` is whose formulas they are. */
export function paperParts(markdown: string, scope: string): PaperPart[] {
  const text = normalizeDisplayMath(markdown);
  if (DEFINITION.test(text)) {
    const whole = htmlTree(text);
    const parts: PaperPart[] = [];
    let nodes: RootContent[] = [];
    let size = 0;
    const flush = () => {
      const children = nodes;
      parts.push({ size, markdown: '', nodes: children, lead: '', headings: once(() => headingTexts(children, scope)) });
      nodes = [];
      size = 0;
    };
    for (const node of whole.children) {
      nodes.push(node);
      const position = node.position;
      size += position ? (position.end.offset ?? 0) - (position.start.offset ?? 0) : 1;
      if (size >= PART_CHARS && node.type !== 'text') flush();
    }
    if (nodes.length > 0 || parts.length === 0) flush();
    return parts;
  }
  const cuts = cutBlocks(text);
  const headings = once(() => headingsOfCuts(cuts, scope));
  return cuts.map((cut, index) => ({
    size: cut.text.length,
    markdown: cut.text,
    lead: index > 0 ? '\n' : '',
    headings: () => headings()[index] as string[],
  }));
}

/**
 * The heading texts of every cut, read from the heading lines alone, so the
 * outline needs no part drawn. The outline wants them all at once: the lines
 * are read in one go, each a block of its own, as each would be read alone.
 */
function headingsOfCuts(cuts: readonly Cut[], scope: string): string[][] {
  const lines = cuts.flatMap((cut) => cut.headingLines);
  const read = (line: string) => headingTexts(htmlTree(line).children, scope, false);
  const elements = htmlTree(lines.join('\n\n')).children.filter((node) => node.type === 'element');
  // Each line is one heading; should the lines read otherwise together, each is read alone.
  if (elements.length !== lines.length) return cuts.map((cut) => cut.headingLines.flatMap(read));
  let at = 0;
  return cuts.map((cut) => elements.slice(at, (at += cut.headingLines.length)).flatMap((element) => headingTexts([element], scope, false)));
}
