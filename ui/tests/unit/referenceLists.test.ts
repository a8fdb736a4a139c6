// A reference list written "[1] Author, …", the usual style in physics and
// engineering, holds no link definition: the paper is read for definitions
// only where a paragraph opens with one as CommonMark reads it.
import { describe, expect, it } from 'vitest';
import { scanBlocks } from '../../src/markdown/blockScan';
import { asText, inParts, wholeTree } from './support/partsTree';

const reference = (n: number) =>
  `[${n}] A. Writer, B. Other and C. Third, "A study of estimators, part ${n}", *Journal of Examples* **${n % 40}**, ${100 + n} (${1990 + (n % 30)}).`;

describe('link definitions in a reference list', () => {
  it('are sought in no paragraph of 2,000 references written [n] (each blank-separated or one a line)', () => {
    const list = Array.from({ length: 2000 }, (_, at) => reference(at + 1));
    for (const text of [`## References\n\n${list.join('\n\n')}`, `## References\n\n${list.join('\n')}`, list.map((r) => `- ${r}`).join('\n')]) {
      // Each block listed here is parsed on its own before the first paint: none is.
      expect(scanBlocks(text).definitionBlocks).toEqual([]);
    }
  });

  it.each([
    ['a definition among references', `${reference(1)}\n\n[2]: https://doi.org/10.1/2 "Two"\n\n${reference(3)}`, ['[2]: https://doi.org/10.1/2 "Two"']],
    ['a label over two lines', '[a long\nlabel]: /l\n\n[a long label]', ['[a long\nlabel]: /l']],
    ['an escaped bracket in the label', '[a\\]b]: /ab\n\n[a\\]b]', ['[a\\]b]: /ab']],
    ['definitions one after another', '  [x]: /x\n[y]: /y "t"\nText after.', ['  [x]: /x\n[y]: /y "t"\nText after.']],
    ['in a quotation and a list item', '> [q]: /q\n\n- [l]:\n  /l', ['[q]: /q', '[l]:\n/l']],
    ['a citation, a footnote call and a reference', '[1, 2] show it.\n\n[^1] too.\n\n[see] also.', []],
  ])('%s', (_, text, blocks) => {
    expect(scanBlocks(text).definitionBlocks).toEqual(blocks);
    expect(asText(inParts(text))).toBe(asText(wholeTree(text).children));
  });
});
