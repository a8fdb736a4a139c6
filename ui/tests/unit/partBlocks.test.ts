import { createElement, Fragment } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { noneDrawn, withParts, type Drawn } from '../../src/screens/reader/drawnParts';
import { PartBlocks } from '../../src/screens/reader/paperBlocks';
import { ReadPaper } from '../../src/screens/reader/readPaper';
import { partNumbering } from '../../src/screens/reader/slices';

// A paper of many small parts, each a paragraph of its own; the parts of `numbered` hold one numbered equation.
const TOTAL = 2000;
const numbered = new Set([7, 900]);

function paperOf(total: number): ReadPaper {
  const sizes = Array.from({ length: total }, () => 100);
  const paper = new ReadPaper({ kind: 'parts', sizes, markdown: sizes.map((_, part) => `Part ${part}.`), hasNotes: false });
  for (let part = 0; part < total; part++) {
    paper.take({ kind: 'tree', part, tree: { type: 'root', children: [{ type: 'element', tagName: 'p', properties: {}, children: [{ type: 'text', value: `Part ${part}.` }] }] } });
  }
  return paper;
}

const range = (from: number, to: number) => Array.from({ length: to - from }, (_, at) => from + at);
const engine = { sizes: Array.from({ length: TOTAL }, () => 100), skippedRoom: (part: number) => `auto ${part % 7}px`, formulaNumbers: () => new Map() };
const numbering = (drawn: Drawn) => partNumbering(drawn.parts, (part) => (numbered.has(part) ? { drawn: 1, mathml: 1 } : { drawn: 0, mathml: 0 }));
const html = (blocks: unknown[]) => renderToStaticMarkup(createElement(Fragment, null, ...(blocks as never[])));

describe('the parts drawn as blocks', () => {
  it('makes anew only the blocks whose part changed, and gives what blocks made from scratch give', () => {
    const paper = paperOf(TOTAL);
    const components = {};
    const blocks = new PartBlocks(paper, engine, () => () => {});
    let drawn = withParts(noneDrawn(TOTAL), range(0, 5));
    const show = (at: Drawn, plainTo = 0) => {
      const made = blocks.blocks({ drawn: at, rate: 0.5, plainTo }, numbering(at), components);
      const fresh = new PartBlocks(paper, engine, () => () => {}).blocks({ drawn: at, rate: 0.5, plainTo }, numbering(at), components);
      expect(made.restChars).toBe(fresh.restChars);
      expect(html(made.blocks)).toBe(html(fresh.blocks));
      return blocks.rebuilt;
    };
    expect(show(drawn)).toBe(TOTAL);
    // Each step: what it draws, how many blocks change (the parts drawn, room kept moved, numbering that follows).
    const steps: [string, number[], number][] = [
      ['a slice after the first parts', range(5, 7), 2],
      // Part 7 numbers its equation: it is skipped only once every part before it is drawn, which they are.
      ['a part numbering equations, the parts before it drawn', [7], 1],
      ['a jump far ahead: its parts, and room kept in the block of the first part before them', range(1200, 1210), 11],
      ['a slice filling the room in part: its parts, and the room moved on', range(8, 20), 13],
      // Part 900 numbers equations with parts before it not drawn: not skipped, its count set from those foreseen.
      ['a part drawn ahead of those before it, numbering equations', [900], 3],
      ['the last of the room before it filled', range(20, 900), 880 + 1],
    ];
    for (const [what, parts, changed] of steps) {
      drawn = withParts(drawn, parts);
      expect(show(drawn), what).toBe(changed);
    }
    // Nothing changed, nothing made; the text shown as written past the end changes only its own blocks.
    expect(show(drawn)).toBe(0);
    expect(show(drawn, 1300)).toBe(1300 - 1210);
  });
});
