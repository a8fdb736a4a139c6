// Containers nested past any paper's depth: the reader reads the rest of the
// deepest block as its text, so the paper draws (its text after the nesting
// too) instead of overflowing the stack, and drawn in parts it is the paper
// drawn whole.
import type { Element, Root, RootContent } from 'hast';
import { describe, expect, it } from 'vitest';
import { MAX_DEPTH, scanBlocks } from '../../src/markdown/blockScan';
import { asText, inParts, wholeTree } from './support/partsTree';

const AFTER = 'The text after the nesting.';

/** How deep elements of a tag nest in the tree. */
function depthOf(tree: Root, tag: string): number {
  let deepest = 0;
  const ahead: [RootContent, number][] = tree.children.map((node) => [node, 0]);
  while (ahead.length > 0) {
    const [node, depth] = ahead.pop() as [RootContent, number];
    if (node.type !== 'element') continue;
    const own = depth + (node.tagName === tag ? 1 : 0);
    deepest = Math.max(deepest, own);
    for (const child of (node as Element).children) ahead.push([child as RootContent, own]);
  }
  return deepest;
}

describe('containers nested past any paper', () => {
  it.each([
    ['quotations 3,000 deep', `${'> '.repeat(3000)}The deepest words.\n${'> '.repeat(3000)}And more of them.\n\n${AFTER}`, 'blockquote', '> > The deepest'],
    ['quotations written >>>, 3,000 deep', `${'>'.repeat(3000)} The deepest words.\n\n${AFTER}`, 'blockquote', '>>> The deepest words.'],
    ['list items 2,000 deep', `${'- '.repeat(2000)}The deepest item.\n\n${AFTER}`, 'ul', '- - The deepest item.'],
    ['numbered items 2,000 deep', `${'1. '.repeat(2000)}The deepest item.\n\n${AFTER}`, 'ol', '1. 1. The deepest item.'],
    [
      'list items indented 150 deep, one a line',
      `${Array.from({ length: 150 }, (_, at) => `${'  '.repeat(at)}- Item ${at}`).join('\n')}\n\n${AFTER}`,
      'ul',
      '- Item 149',
    ],
    ['quotations and items in turn, 3,000 deep', `${'> - '.repeat(1500)}The deepest words.\n\n${AFTER}`, 'blockquote', '> - The deepest words.'],
    ['footnotes 1,000 deep', `Calls.[^n0][^n99]\n\n${Array.from({ length: 1000 }, (_, at) => `[^n${at}]: `).join('')}The deepest note.\n\n${AFTER}`, 'section', 'The deepest note.'],
  ])('%s: reads its deepest text as text, and the text after it', (_, text, tag, deepest) => {
    const scan = scanBlocks(text);
    expect(scan.capped).toBe(true);
    const whole = wholeTree(text);
    // Drawn whole, as it is drawn in parts.
    expect(asText(inParts(text))).toBe(asText(whole.children));
    const drawn = asText(whole.children);
    expect(drawn).toContain(AFTER);
    expect(drawn).toContain(JSON.stringify(deepest).slice(1, -1));
    if (tag !== 'section') expect(depthOf(whole, tag)).toBeLessThanOrEqual(MAX_DEPTH);
  });

  it('leaves a paper nested as deep as papers are as it is', () => {
    const text = `${'> '.repeat(MAX_DEPTH)}Deep.\n\n${Array.from({ length: 30 }, (_, at) => `${'  '.repeat(at)}- Item ${at}`).join('\n')}\n\n${AFTER}`;
    const scan = scanBlocks(text);
    expect(scan.capped).toBe(false);
    expect(scan.lines.join('\n')).toBe(text);
    expect(depthOf(wholeTree(text), 'blockquote')).toBe(MAX_DEPTH);
  });
});
