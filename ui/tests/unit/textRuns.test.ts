// micromark's inline text with its runs of plain text joined as they are
// read gives the events it gives without: the same tokens, kinds and extents,
// in the same order, whatever the text holds (constructs over line breaks,
// hard breaks, trailing blanks, brackets before literal addresses, emphasis
// left open, and long paragraphs of every kind).
import { parse, postprocess, preprocess } from 'micromark';
import { gfmAutolinkLiteral } from 'micromark-extension-gfm-autolink-literal';
import { gfmFootnote } from 'micromark-extension-gfm-footnote';
import { gfmStrikethrough } from 'micromark-extension-gfm-strikethrough';
import { gfmTable } from 'micromark-extension-gfm-table';
import { math } from 'micromark-extension-math';
import { describe, expect, it } from 'vitest';
import { joinTextRuns } from '../../src/markdown/textRuns';
import { longProse } from './support/longProse';
import { SPINES, uncuttableParagraph } from './support/uncuttable';

const EXTENSIONS = [gfmAutolinkLiteral(), gfmFootnote(), gfmStrikethrough(), gfmTable(), math()];

/** Every event of the text's reading: enter or exit, the token's kind and its extent. */
function events(text: string, joined: boolean): string[] {
  const parser = parse({ extensions: EXTENSIONS });
  if (joined) joinTextRuns(parser);
  const read = postprocess(parser.document().write(preprocess()(text, undefined, true)));
  return read.map(([kind, token]) => `${kind} ${token.type} ${token.start.offset}-${token.end.offset}`);
}

describe('runs of plain text joined as they are read', () => {
  it.each([
    ['prose over lines, with addresses', 'Some words on a line\nand more words, see www.example.org and\nmail@example.org or https://example.org/a_b.'],
    ['hard breaks and trailing blanks', 'a line with two blanks  \nthen a backslash\\\nthen trailing tabs\t\t\nand the end   '],
    ['constructs over line breaks', 'a `code\nspan` and $a +\nb$ and [a link\nover lines](https://example.org) and *emphasis\nover* <span\nclass="x">'],
    ['a stray bracket before addresses', `A stray [ bracket ${'word and http://example.org/x more words\n'.repeat(50)} end.`],
    ['emphasis left open, closed at the end', `The product 2*3 ${'the field of a charged particle\n'.repeat(80)} end*`],
    ['escapes, entities and footnote calls', 'costs \\$5 &amp; &#x41; \\*not\\* and a note.[^1]\nmore &copy; text\n\n[^1]: The note.'],
    ['a table and a list around paragraphs', '| a | b |\n| - | - |\n| c d | e |\n\n- item one\n  goes on\n- item two\n\nA last paragraph\nof two lines.'],
  ])('%s', (_, text) => {
    expect(events(text, true)).toEqual(events(text, false));
  });

  it.each([
    ...Object.entries(SPINES).map(([name, spine], at): [string, string] => [name, uncuttableParagraph(at + 1, 6_000, spine)]),
    ['long prose in a list item', longProse(4, 8_000, 'list item').markdown],
    ['long prose in a quotation', longProse(3, 8_000, 'quote').markdown],
  ])('a long paragraph: %s', (_, text) => {
    expect(events(text, true)).toEqual(events(text, false));
  });
});
