// The one chain every Markdown text goes through: GitHub Flavored Markdown
// with maths, the HTML tree, cleaned raw tables, maths left as slots for
// KaTeX (typeset when they are drawn, see maths.tsx), highlighting for named
// languages, then the address filter and any raw HTML that is left turned
// into its literal text. The tree comes out finished, so a tree that is kept
// can be drawn again with any element map.
import type { Element, Root } from 'hast';
import { toJsxRuntime, type Components } from 'hast-util-to-jsx-runtime';
import { urlAttributes } from 'html-url-attributes';
import type { ReactElement } from 'react';
import { Fragment, jsx, jsxs } from 'react/jsx-runtime';
import rehypeHighlight from 'rehype-highlight';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';
import { safeAddress } from './elements';
import { rehypeMathSlots } from './maths';
import { rehypeHtmlTables } from './rehypeHtmlTables';

/** Raw HTML that is still left becomes its text; every link and image address passes the filter. */
function finishTree(tree: Root): void {
  const walk = (node: Root | Element) => {
    const children = node.children;
    for (let at = 0; at < children.length; at++) {
      const child = children[at] as (typeof children)[number];
      if (child.type === 'raw') {
        children[at] = { type: 'text', value: child.value };
      } else if (child.type === 'element') {
        for (const key of Object.keys(child.properties)) {
          if (!Object.hasOwn(urlAttributes, key)) continue;
          const tags = urlAttributes[key];
          if (tags === null || tags?.includes(child.tagName)) {
            child.properties[key] = safeAddress(String(child.properties[key] || ''));
          }
        }
        walk(child);
      }
    }
  };
  walk(tree);
}

const processor = unified()
  .use(remarkParse)
  .use(remarkGfm)
  .use(remarkMath)
  .use(remarkRehype, { allowDangerousHtml: true })
  // Tables first, so maths in their cells become slots with the rest; no language is guessed.
  .use(rehypeHtmlTables)
  .use(rehypeMathSlots)
  .use(rehypeHighlight, { detect: false })
  .use(() => finishTree)
  .freeze();

/** The finished HTML tree of a Markdown text. */
export function markdownTree(markdown: string): Root {
  return processor.runSync(processor.parse(markdown)) as Root;
}

/** A finished tree as React elements, each element through the map. */
export function treeElements(tree: Root, components: Partial<Components>): ReactElement {
  return toJsxRuntime(tree, {
    Fragment,
    components,
    ignoreInvalidStyle: true,
    jsx,
    jsxs,
    passKeys: true,
    passNode: true,
  }) as ReactElement;
}
