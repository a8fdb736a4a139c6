// A list at the margin may run for thousands of items (a references list, a
// list of results each with its formula): the reader draws it part by part,
// cut between its items. The list is read whole and its items shared out
// among copies of it, so its items read as they do in the whole list (loose
// or tight by what all of them hold), an ordered copy goes on counting where
// the last left off, and the copies joined again are the list read whole.
// So is a note far longer than a part, in the footnotes section.
import type { Element, Root, RootContent } from 'hast';
import { describe, expect, it } from 'vitest';
import { cutBlocks, ITEM_CUT_AFTER, ITEM_CUT_BEFORE, LIST_CUT_AFTER, LIST_CUT_BEFORE, PART_CHARS, paperParts } from '../../src/markdown/paperParts';
import { departures } from './support/renderFacts';
import { asText, inParts, wholeTree } from './support/partsTree';

const formula = (n: number, indent: string) => `${indent}$$\n${indent}\\begin{equation} x_{${n}} = ${n} \\end{equation}\n${indent}$$`;

// Lists as papers write them, each long enough to be cut many times over, with what makes a list's items read otherwise than alone.
const LISTS: [string, string][] = [
  ['tight, a formula in each item', Array.from({ length: 60 }, (_, n) => `- Result ${n} holds\n${formula(n, '  ')}`).join('\n')],
  ['loose, blank lines between the items', Array.from({ length: 60 }, (_, n) => `- Result ${n} holds for every sample.`).join('\n\n')],
  [
    'loose by one blank line far down, tight above it',
    Array.from({ length: 60 }, (_, n) => `- Result ${n} holds for every sample.`).join('\n').replace('- Result 50', '\n- Result 50'),
  ],
  ['one item of two paragraphs, far down', Array.from({ length: 60 }, (_, n) => `- Result ${n} holds.${n === 45 ? '\n\n  It holds twice.' : ''}`).join('\n')],
  ['ordered from 7 with parentheses', Array.from({ length: 60 }, (_, n) => `${n + 7}) Step ${n} of the proof.`).join('\n')],
  ['ordered from 0, every item numbered 1', Array.from({ length: 60 }, (_, n) => `${n === 0 ? 0 : 1}. Step ${n} of the proof.`).join('\n')],
  ['tasks, some done', Array.from({ length: 60 }, (_, n) => `- [${n % 3 ? ' ' : 'x'}] Check ${n}.`).join('\n')],
  [
    'nested lists, code with blank lines, notes and labels defined later',
    `${Array.from({ length: 40 }, (_, n) => `* Item ${n}[^${n % 5}] cites [the paper][p].\n  - inner ${n}\n  - inner ${n}b\n\n  \`\`\`\n  code ${n}\n\n  more code\n  \`\`\``).join('\n')}\n\n${Array.from({ length: 5 }, (_, n) => `[^${n}]: Note ${n}.`).join('\n')}\n\n[p]: https://example.org/paper`,
  ],
  ['lazy lines and items indented by three', Array.from({ length: 60 }, (_, n) => `${' '.repeat(n % 4)}- Item ${n} goes on\nlazily on the next line.`).join('\n')],
  [
    'the marker changing, which starts a new list, and a paragraph after',
    `${Array.from({ length: 30 }, (_, n) => `- Item ${n}.`).join('\n')}\n${Array.from({ length: 30 }, (_, n) => `+ Other ${n}.`).join('\n')}\nA paragraph right after.\n\nAnd one more.`,
  ],
  ['in a quotation: read whole, never cut', Array.from({ length: 60 }, (_, n) => `> - Quoted ${n}.`).join('\n')],
];

/** The copies of lists in a part's tree. */
const copiesIn = (tree: Root) => tree.children.filter((node): node is Element => node.type === 'element' && /^[uo]l$/.test(node.tagName));
const itemsIn = (list: Element) => list.children.filter((node) => node.type === 'element' && node.tagName === 'li').length;

describe('a long list at the margin, drawn in parts', () => {
  it.each(LISTS)('%s: cut between its items, its copies joined again are the list read whole', (name, text) => {
    const whole = wholeTree(text).children;
    for (const least of [1, 200, PART_CHARS]) {
      const paper = paperParts(text, least);
      // Joined again (tests/unit/support/partsTree.ts), exactly the whole list.
      expect(asText(inParts(text, 1, paper)), `${name}, parts of ${least}`).toBe(asText(whole));
      // Each copy says how it goes on, and an ordered one counts on from the items before it.
      const lists = paper.parts.flatMap((_, at) => copiesIn(paper.tree(at)));
      if (least === 1 && !name.startsWith('in a quotation')) expect(lists.filter((list) => LIST_CUT_BEFORE in list.properties).length, `${name}: cut`).toBeGreaterThan(10);
      for (const [at, list] of lists.entries()) {
        if (!(LIST_CUT_BEFORE in list.properties)) continue;
        const before = lists[at - 1] as Element;
        expect(LIST_CUT_AFTER in before.properties, `${name}: the copy before goes on`).toBe(true);
        if (list.tagName === 'ol') expect(Number(list.properties.start ?? 1)).toBe(Number(before.properties.start ?? 1) + itemsIn(before));
      }
    }
  });

  it('is cut into parts of about a part\'s size however many items it has', () => {
    const text = Array.from({ length: 3000 }, (_, n) => `- Item ${n} holds\n${formula(n, '  ')}`).join('\n');
    const paper = paperParts(text);
    expect(paper.parts.length).toBeGreaterThan(text.length / (4 * PART_CHARS));
    expect(Math.max(...paper.parts.map((part) => part.size))).toBeLessThan(2 * PART_CHARS);
    // Every part holds its share of the items, and every equation number is counted once.
    const items = paper.parts.reduce((sum, _, at) => sum + copiesIn(paper.tree(at)).reduce((count, list) => count + itemsIn(list), 0), 0);
    expect(items).toBe(3000);
    expect(paper.parts.reduce((sum, _, at) => sum + (paper.tree(at).data?.equationNumbers?.drawn ?? 0), 0)).toBe(3000);
  });

  it('cuts a list between its items only where a part cannot take the rest of it, so short lists never tie their parts together', () => {
    // A changelog: many short lists, each under a heading, one long list among them.
    const release = (n: number, items: number) =>
      `## Changes in 1.${n}\n\n${Array.from({ length: items }, (_, k) => `  * Fixed fault ${n}.${k} in the handshake's state machine, which ${'a'.repeat((k % 10) * 9)} lost a record.`).join('\n\n')}`;
    const sections = Array.from({ length: 40 }, (_, n) => release(n, n === 20 ? 300 : 8 + (n % 7)));
    const text = sections.join('\n\n');
    const cuts = cutBlocks(text);
    const longStart = text.indexOf('## Changes in 1.20\n');
    const longEnd = text.indexOf('## Changes in 1.21\n');
    let at = 0;
    for (const cut of cuts) {
      // A part begins between two items only inside the long list, and none is longer than two parts' worth of characters.
      if (cut.inList) expect(at > longStart && at < longEnd, `a part begins between items at ${at}, outside the long list`).toBe(true);
      expect(cut.text.length).toBeLessThanOrEqual(2 * PART_CHARS);
      at += cut.text.length + 1;
    }
    expect(cuts.filter((cut) => cut.inList).length).toBeGreaterThan(10);
    expect(asText(inParts(text, 1, paperParts(text)))).toBe(asText(wholeTree(text).children));
  });

  it('draws as the whole list reads: its text, formulas, links and each item loose or tight', async () => {
    for (const [name, text] of LISTS) expect((await departures(text)).join('\n'), name).toBe('');
  }, 120_000);

  it('leaves a list in a list item, or in a quotation, whole', () => {
    for (const text of [`- Outer\n${Array.from({ length: 200 }, (_, n) => `  - Inner ${n} of the nested list.`).join('\n')}`, LISTS.at(-1)?.[1] as string]) {
      const paper = paperParts(text, 1);
      expect(paper.parts).toHaveLength(1);
      const nodes: RootContent[] = paper.tree(0).children;
      expect(nodes.some((node) => node.type === 'element' && (LIST_CUT_AFTER in node.properties || LIST_CUT_BEFORE in node.properties))).toBe(false);
    }
  });

  it('draws a note of a thousand formulas in pieces of about a part\'s size, as the note reads whole', async () => {
    const note = Array.from({ length: 1000 }, (_, n) => `    Step ${n} of the note.\n\n${formula(n, '    ')}`).join('\n\n');
    const text = `A claim.[^long] Another.[^short]\n\n[^long]: The long note.\n\n${note}\n\n[^short]: A short note.`;
    const paper = paperParts(text);
    const section = paper.notes();
    expect(section?.pieces.length).toBeGreaterThan(20);
    expect(Math.max(...(section?.sizes ?? []))).toBeLessThan(2 * PART_CHARS);
    const copies = (section?.pieces ?? []).flat().filter((node): node is Element => node.type === 'element' && node.tagName === 'li');
    // The first copy holds the note's id (where its call lands); each other goes on from the one before; the short note whole after them.
    expect(copies[0]?.properties.id).toBe('user-content-fn-long');
    expect(copies.filter((copy) => ITEM_CUT_BEFORE in copy.properties)).toHaveLength(copies.length - 2);
    expect(copies.filter((copy) => ITEM_CUT_AFTER in copy.properties)).toHaveLength(copies.length - 2);
    expect(copies.at(-1)?.properties.id).toBe('user-content-fn-short');
    expect(section?.numbers.reduce((sum, numbers) => sum + numbers.drawn, 0)).toBe(1000);
    expect(asText(inParts(text))).toBe(asText(wholeTree(text).children));
    expect((await departures(text)).join('\n')).toBe('');
  });
});
