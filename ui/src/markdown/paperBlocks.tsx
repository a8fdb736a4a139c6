// A part of the paper's tree as page elements, block by block. Most blocks of
// a paper hold nothing that lives in the page (links and pictures do: a link
// follows places in the text, a picture falls back to its text), and those
// are drawn as their markup under an element React makes: the page's own
// parser builds what React would otherwise build element by element, and the
// elements come out the same as the paper element map draws them.
import type { Element, ElementContent, Properties, Root, RootContent } from 'hast';
import { toHtml } from 'hast-util-to-html';
import { toJsxRuntime } from 'hast-util-to-jsx-runtime';
import { cloneElement, Fragment, type ReactElement, type ReactNode } from 'react';
import { jsx, jsxs } from 'react/jsx-runtime';
import { captionClass, PAPER_TABLE_CLASS, type ElementMap } from './elements';
import { MATH_SLOT, typeset } from './maths';
import { treeElements } from './pipeline';

const TABLE_PARTS = new Set(['table', 'tbody', 'thead', 'tfoot', 'tr']);
const isBlank = (node: ElementContent) => node.type === 'text' && /^[ \t\n\f\r]*$/.test(node.value);

/** Whether the node holds anything drawn by a component of its own (a link, a picture). */
function needsComponents(node: RootContent): boolean {
  if (node.type !== 'element') return false;
  if (node.tagName === 'a' || node.tagName === 'img') return true;
  return node.children.some(needsComponents);
}

/**
 * The node as the paper element map draws it, as a plain tree: captions
 * classed, tables in their wrapper, table cells' alignment as a style, the
 * blank text React leaves out of tables left out, formulas as KaTeX's markup.
 */
function asDrawn(node: ElementContent, scope: string): ElementContent {
  if (node.type !== 'element') return node;
  if (node.tagName === MATH_SLOT) {
    const made = typeset(String(node.properties.dataTex ?? ''), node.properties.dataMode === 'display', scope);
    const properties: Properties = { className: made.className.split(' ') };
    if (made.title !== undefined) properties.title = made.title;
    if (made.color) properties.style = `color: ${made.color};`;
    return { type: 'element', tagName: 'span', properties, children: [{ type: 'raw', value: made.html } as unknown as ElementContent] };
  }
  let children = node.children.map((child) => asDrawn(child, scope));
  if (TABLE_PARTS.has(node.tagName)) children = children.filter((child) => !isBlank(child));
  let properties = node.properties;
  if ((node.tagName === 'td' || node.tagName === 'th') && typeof properties.align === 'string') {
    const { align, ...rest } = properties;
    properties = { ...rest, style: `text-align: ${String(align)};` };
  }
  if (node.tagName === 'p') {
    const caption = captionClass(node);
    properties = { ...properties, className: caption ? [caption] : undefined };
  }
  const drawn: Element = { ...node, properties, children };
  return node.tagName === 'table'
    ? { type: 'element', tagName: 'div', properties: { className: [PAPER_TABLE_CLASS] }, children: [drawn] }
    : drawn;
}

const toReact = (node: Element) => toJsxRuntime(node, { Fragment, jsx, jsxs, ignoreInvalidStyle: true });

/** One block under its own element, its inside as markup. */
function blockAsMarkup(node: Element, scope: string, key: number): ReactNode {
  const drawn = asDrawn(node, scope) as Element;
  const outer = toReact({ ...drawn, children: [] }) as ReactElement;
  return cloneElement(outer, { key, dangerouslySetInnerHTML: { __html: toHtml(drawn.children, { allowDangerousHtml: true }) } });
}

/** A part of the paper's tree as page elements. */
export function paperBlocks(tree: Root, components: ElementMap, scope: string): ReactNode {
  return tree.children.map((node, key) => {
    if (node.type === 'text') return node.value;
    if (node.type !== 'element' || node.tagName === MATH_SLOT || node.children.length === 0 || needsComponents(node)) {
      return <Fragment key={key}>{treeElements({ type: 'root', children: [node] }, components)}</Fragment>;
    }
    return blockAsMarkup(node, scope, key);
  });
}
