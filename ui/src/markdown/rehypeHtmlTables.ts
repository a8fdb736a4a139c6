// Transcripts carry tables as raw HTML. Those alone are let through, rebuilt
// from scratch: only table tags, only whole-number row and column spans, and
// the text of everything else. Any other raw HTML stays literal text.
import type { Element, ElementContent, Nodes, Parents, Root } from 'hast';
import { fromHtmlIsomorphic } from 'hast-util-from-html-isomorphic';

const TABLE_TAGS = new Set(['table', 'caption', 'thead', 'tbody', 'tfoot', 'tr', 'th', 'td']);
const DROPPED_TAGS = new Set(['script', 'style', 'template', 'iframe', 'object', 'noscript']);
const RAW_TABLE = /^\s*<table[\s>]/i;
const MATH_IN_TEXT = /\$\$([^$]+)\$\$|\$([^$]+)\$/g;

function spanValue(value: unknown): number | undefined {
  const number = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  return Number.isInteger(number) && number >= 2 && number <= 1000 ? number : undefined;
}

function mathCode(tex: string, display: boolean): Element {
  return {
    type: 'element',
    tagName: 'code',
    properties: { className: ['language-math', display ? 'math-display' : 'math-inline'] },
    children: [{ type: 'text', value: tex }],
  };
}

/** A table cell's text with any $…$ or $$…$$ turned into maths, however it reads. */
export function mathInText(value: string): ElementContent[] {
  if (!value.includes('$')) return value === '' ? [] : [{ type: 'text', value }];
  const out: ElementContent[] = [];
  let at = 0;
  for (const match of value.matchAll(MATH_IN_TEXT)) {
    if (match.index > at) out.push({ type: 'text', value: value.slice(at, match.index) });
    const display = match[1] !== undefined;
    out.push(mathCode((display ? match[1] : match[2]) as string, display));
    at = match.index + match[0].length;
  }
  if (at < value.length) out.push({ type: 'text', value: value.slice(at) });
  return out;
}

/**
 * The nodes of a parsed fragment as the cleaning reads them: the text of a
 * text node, the name of an element (anything else is neither), its children
 * and its row and column spans.
 */
type FragmentNodes<N> = {
  text: (node: N) => string | undefined;
  name: (node: N) => string | undefined;
  children: (element: N) => Iterable<N>;
  span: (element: N, which: 'rowSpan' | 'colSpan') => unknown;
};

/** What is kept of `node`, added to `out`: table tags with their spans, the text of everything else. */
function cleanNode<N>(node: N, nodes: FragmentNodes<N>, out: ElementContent[]): void {
  const text = nodes.text(node);
  if (text !== undefined) {
    for (const piece of mathInText(text)) out.push(piece);
    return;
  }
  const tagName = nodes.name(node);
  if (tagName === undefined || DROPPED_TAGS.has(tagName)) return;
  const children: ElementContent[] = [];
  for (const child of nodes.children(node)) cleanNode(child, nodes, children);
  if (!TABLE_TAGS.has(tagName)) {
    for (const child of children) out.push(child);
    return;
  }
  const properties: Element['properties'] = {};
  const rowSpan = spanValue(nodes.span(node, 'rowSpan'));
  const colSpan = spanValue(nodes.span(node, 'colSpan'));
  if (rowSpan !== undefined) properties.rowSpan = rowSpan;
  if (colSpan !== undefined) properties.colSpan = colSpan;
  out.push({ type: 'element', tagName, properties, children });
}

const HAST_NODES: FragmentNodes<Nodes> = {
  text: (node) => (node.type === 'text' ? node.value : undefined),
  name: (node) => (node.type === 'element' ? node.tagName : undefined),
  children: (element) => (element.type === 'element' ? element.children : []),
  span: (element, which) => (element.type === 'element' ? element.properties[which] : undefined),
};

export function sanitizeTableNode(node: Nodes): ElementContent[] {
  const out: ElementContent[] = [];
  cleanNode(node, HAST_NODES, out);
  return out;
}

const HTML_SPACE = 'http://www.w3.org/1999/xhtml';
const TEXT_NODE = 3;
const ELEMENT_NODE = 1;

/**
 * An element's name as the HTML tree names it: lower case, and only what
 * comes before a dot or a hash (the tree's builder reads a name as a selector).
 */
function treeName(element: globalThis.Element): string {
  const name = element.tagName.toLowerCase();
  return name.includes('.') || name.includes('#') ? name.split(/[#.]/)[0] || 'div' : name;
}

function* childNodes(parent: Node): Iterable<Node> {
  for (let child = parent.firstChild; child; child = child.nextSibling) yield child;
}

/**
 * The page's own nodes, read as the HTML tree would have them: the tree
 * between would be built in full only for all but the spans and the text to
 * be thrown away.
 */
const DOM_NODES: FragmentNodes<Node> = {
  text: (node) => (node.nodeType === TEXT_NODE ? (node.nodeValue ?? '') : undefined),
  name: (node) => (node.nodeType === ELEMENT_NODE ? treeName(node as globalThis.Element) : undefined),
  children: childNodes,
  // Spans are HTML's: the same names elsewhere (in SVG) are no spans.
  span: (element, which) =>
    (element as globalThis.Element).namespaceURI === HTML_SPACE
      ? (element as globalThis.Element).getAttribute(which === 'rowSpan' ? 'rowspan' : 'colspan')
      : undefined,
};

/**
 * A raw HTML fragment, cleaned. Parsed by the page's own parser where there
 * is a page (an inert template: the same HTML5 parsing, a few times faster
 * than parse5 in script), by hast-util-from-html (parse5) where there is none.
 */
export function cleanFragment(html: string): ElementContent[] {
  if (typeof document === 'undefined') {
    return fromHtmlIsomorphic(html, { fragment: true }).children.flatMap((node) => sanitizeTableNode(node));
  }
  const template = document.createElement('template');
  template.innerHTML = html;
  const out: ElementContent[] = [];
  for (const node of childNodes(template.content)) cleanNode(node, DOM_NODES, out);
  return out;
}

function containsHeader(node: Element): boolean {
  return node.children.some(
    (child) => child.type === 'element' && (child.tagName === 'th' || child.tagName === 'thead' || containsHeader(child)),
  );
}

const elementsNamed = (parent: Element, tagName: string) =>
  parent.children.filter((child): child is Element => child.type === 'element' && child.tagName === tagName);

/** A table without any header gets its first row as one, when there are at least two rows. */
export function promoteHeaderRow(table: Element): void {
  if (containsHeader(table)) return;
  const holder = elementsNamed(table, 'tbody')[0] ?? table;
  const rows = elementsNamed(holder, 'tr');
  const first = rows[0];
  if (!first || rows.length < 2) return;
  holder.children.splice(holder.children.indexOf(first), 1);
  const header: Element = {
    ...first,
    children: first.children.map((cell) =>
      cell.type === 'element' && cell.tagName === 'td' ? { ...cell, tagName: 'th' } : cell,
    ),
  };
  const thead: Element = { type: 'element', tagName: 'thead', properties: {}, children: [header] };
  if (holder === table) table.children.unshift(thead);
  else table.children.splice(table.children.indexOf(holder), 0, thead);
}

// HTML the Markdown held, kept as source text by the Markdown-to-HTML step.
type Raw = { type: 'raw'; value: string };
const isRawTable = (node: { type: string }): node is Raw =>
  node.type === 'raw' && RAW_TABLE.test((node as Raw).value);

function cleanTables(parent: Parents): void {
  const children: (Root['children'][number])[] = [];
  let changed = false;
  for (const child of parent.children) {
    if (isRawTable(child)) {
      const cleaned = cleanFragment(child.value);
      for (const node of cleaned) if (node.type === 'element' && node.tagName === 'table') promoteHeaderRow(node);
      children.push(...cleaned);
      changed = true;
      continue;
    }
    if (child.type === 'element') cleanTables(child);
    children.push(child);
  }
  if (changed) parent.children = children as typeof parent.children;
}

/** The rehype step: every raw HTML table in the tree, cleaned in place. */
export function rehypeHtmlTables() {
  return (tree: Root) => {
    cleanTables(tree);
  };
}
