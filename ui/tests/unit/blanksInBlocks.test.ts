// A paper's blanks other than a space or a tab, and its control characters,
// wherever they stand: the block scan reads them as micromark does (a no-break
// or thin space is a character, never a blank), always comes to its end, and
// the paper drawn in parts is the paper drawn whole.
import { describe, expect, it } from 'vitest';
import { scanBlocks } from '../../src/markdown/blockScan';
import { paperParts, labelText } from '../../src/markdown/paperParts';
import { asText, headingsOf, inParts, seeded, wholeTree } from './support/partsTree';

// Every character Unicode calls white space but LF, the zero-width and
// joining characters met in converted text, and every control character.
const BLANKS: [string, string][] = [
  ...Array.from({ length: 32 }, (_, code) => code)
    .filter((code) => code !== 0x0a)
    .map((code): [string, string] => [`U+${code.toString(16).padStart(4, '0').toUpperCase()}`, String.fromCharCode(code)]),
  ...[0x7f, 0x85, 0xa0, 0x1680, 0x180e, ...Array.from({ length: 14 }, (_, i) => 0x2000 + i), 0x2028, 0x2029, 0x202f, 0x205f, 0x2060, 0x3000, 0xfeff].map(
    (code): [string, string] => [`U+${code.toString(16).padStart(4, '0').toUpperCase()}`, String.fromCharCode(code)],
  ),
];

/** The paper drawn in parts, cut wherever the scan allows, against the paper drawn whole. */
function expectSameAsWhole(text: string) {
  const whole = wholeTree(text).children;
  expect(asText(inParts(text)), JSON.stringify(text)).toBe(asText(whole));
  expect(paperParts(text, 1).parts.flatMap((part) => part.headings()).map(labelText), JSON.stringify(text)).toEqual(headingsOf(whole));
  return whole;
}

const tablesIn = (nodes: unknown) => (asText(nodes).match(/"tagName":"table"/g) ?? []).length;

describe('a blank other than a space or a tab', () => {
  it.each(BLANKS)('%s in a table header, its delimiter row, its body and a footnote label reads as micromark reads it', (_, b) => {
    const header = `| The${b}string | method${b} | ${b} |\n| --- | --- | --- |\n| a | b | c |`;
    const leading = `${b}Fig.${b}1 | 10${b}eV\n--- | ---\n1${b}000 | x`;
    // Whatever the blank (but a line break), this is a table.
    expect(tablesIn(expectSameAsWhole(`${header}\n\n## After${b}it\n\nText.`))).toBe(b === '\r' ? 0 : 1);
    expectSameAsWhole(`Before.\n\n${leading}\n\nAfter.`);
    expectSameAsWhole(`| a | b |\n|${b}--- | ---${b}|\n| c | d |`);
    expectSameAsWhole(`| a | b |\n| - | - |\n| ${b} | c${b}d |\n${b}| e |`);
    // A footnote whose label holds it: the note keeps its text, numbered once.
    const notes = expectSameAsWhole(`A call[^a${b}b] here.\n\n[^a${b}b]: The note's text.\n\nMore.`);
    if (b !== ' ' && b !== '\t' && b !== '\r') expect(asText(notes)).toContain("The note's text.");
  });
});

describe('the block scan', () => {
  // Blocks of every kind, blanks and controls thrown in where they may change
  // what a line reads as: at line starts, inside markers and labels, at ends.
  const PIECES = [
    '| a | b |\n| - | - |\n| 1 | 2 |', 'a | b\n:-: | --\nc | d', '| x |\n|---|', 'para\n| h | i |\n| - | - |', '|\n| - |',
    '[^a]: Note a.', 'Call[^a] and[^b].', '[^b]: Note b\n    more\n\n    again', '[r]: /r "t"', '[r] and [s][]', '[s]:\n/s',
    '- item\n- two', '1. one\n2. two', '> quoted\nlazy', '> | q | r |\n> | - | - |', '# Heading', '## Two ##', 'Setext\n---',
    '```\ncode\n```', '$$\nx\n$$', '    indented', '<div>\nx\n</div>', '***', 'Plain *words* and `code`.', '[1] A. Author, a paper.',
  ];
  const blanks = BLANKS.map(([, b]) => b);
  const sprinkle = (text: string, next: () => number) =>
    Array.from(text)
      .map((ch, at) => (next() % 4 === 0 ? `${blanks[next() % blanks.length]}${ch}` : at === text.length - 1 && next() % 3 === 0 ? `${ch}${blanks[next() % blanks.length]}` : ch))
      .join('');

  // 300 texts in batches: no one test keeps the worker busy for long.
  it.each(Array.from({ length: 12 }, (_, batch) => batch))('ends and agrees with micromark over generated texts (batch %i)', (batch) => {
    const next = seeded(1000 + batch);
    for (let mix = 0; mix < 25; mix++) {
      const count = 2 + (next() % 8);
      const text = Array.from({ length: count }, () => {
        const piece = PIECES[next() % PIECES.length] as string;
        return next() % 2 ? sprinkle(piece, next) : piece;
      }).join(next() % 3 ? '\n\n' : '\n');
      scanBlocks(text);
      expectSameAsWhole(text);
    }
  });
});
