// The reader draws a paper a part at a time, and a paragraph longer than any
// paper's in several. Whatever it cuts, the reader must show what micromark
// (with the reader's own extensions) gives for the whole text: the same text
// in order, the same link and image targets, the same formulas and the same
// extent of every emphasis, code span, link and heading. A paragraph may only
// be drawn in several where no inline construct is open, and a link
// definition is never cut.
//
// MO_LONG_SEEDS=n runs n more generated paragraphs of 12,000 to 200,000
// characters, and every Markdown file under /usr/share/doc; without it the
// run stays within seconds.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { gunzipSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import type { RootContent } from 'hast';
import { scanBlocks } from '../../src/markdown/blockScan';
import { paperShapes } from '../browser/support/paperShapes';
import { longProse, type ProseShape } from './support/longProse';
import { seeded, wholeTree } from './support/partsTree';
import { departures } from './support/renderFacts';
import { letTheRunnerIn } from './support/runnerTurn';

const LONG_SEEDS = Number(process.env.MO_LONG_SEEDS ?? 0);

// The long run's texts take minutes on a busy machine: their limit only catches a hang.
const LIMIT = LONG_SEEDS > 0 ? 1_800_000 : undefined;

const SHAPES: ProseShape[] = ['top', 'quote', 'list item', 'tight list', 'setext heading', 'footnote'];

/** The checks of one text: every departure from the whole render, named. */
async function expectAsWhole(markdown: string, name: string) {
  await letTheRunnerIn();
  const found = await departures(markdown);
  expect(found.join('\n\n'), name).toBe('');
}

describe('a long paragraph of prose with inline constructs everywhere', () => {
  // [seed, characters of the paragraph, where the paragraph stands]
  const quick: [number, number, ProseShape][] = [
    [1, 12_000, 'top'],
    [2, 24_000, 'top'],
    [3, 13_000, 'quote'],
    [4, 13_000, 'list item'],
    [5, 12_500, 'tight list'],
    [6, 12_500, 'setext heading'],
    [7, 60_000, 'top'],
    [8, 13_000, 'footnote'],
    // An emphasis opened before a cut and closed far after it, a struck
    // run between them that may not close: the reader paired them otherwise.
    [1003, 14_934, 'tight list'],
  ];
  const next = seeded(95);
  const long: [number, number, ProseShape][] = Array.from({ length: LONG_SEEDS }, (_, at) => [
    1000 + at,
    12_000 + ((next() >>> 8) % 188_000),
    SHAPES[at % SHAPES.length] as ProseShape,
  ]);

  it.each([...quick, ...long])('seed %i, %i characters, %s: drawn as micromark reads it whole', async (seed, chars, shape) => {
    const { markdown, paragraphChars } = longProse(seed, chars, shape);
    expect(paragraphChars).toBeGreaterThanOrEqual(chars);
    await expectAsWhole(markdown, `seed ${seed}`);
  }, LIMIT);

  it('holds a formula with spaces over the place the old break fell', async () => {
    // A formula whose blanks come just before the 10,000th character and a
    // link whose text runs over it: a cut there would read them inside out.
    const filler = 'word '.repeat(1990);
    const text = `${filler}then $a + b = c$ and [a link over it](https://example.org/x) and *emphasis over it* and \`a code span\`.`;
    await expectAsWhole(`${text}\n\nAfter.`, 'around the 10,000th character');
  });

  it.each([
    ['strike-through first', '~~struck~~', 'a *b x ~~c* d~~ e'],
    ['emphasis first', '*stressed*', 'a ~~b x *c~~ d* e'],
    // (A run that pairs with nothing inside a link's text is merged into the text around it.)
    ['emphasis first, inside a link\'s text', '[see *this](https://example.org/)', 'a ~~b x *c~~ d* e'],
  ])('pairs emphasis and strike-through runs in the order the whole paragraph meets them: %s', async (_, opening, crossing) => {
    // micromark pairs the kind of run a paragraph meets first before the
    // other; the crossing runs pair one way or the other by that order. A
    // piece that met the other kind first read them the other way.
    const text = `${opening} ${Array.from({ length: 500 }, (_, at) => `word ${at} then ${crossing}`).join(' ')}.`;
    expect(text.length).toBeGreaterThan(12_000);
    expect(scanBlocks(text).capped, 'drawn in pieces').toBe(true);
    await expectAsWhole(`${text}\n\nAfter.`, 'crossing runs');
  });

  // Marks at random among words, opening and closing anything: emphasis and
  // strike-through runs of every length, which cross everywhere; and those
  // among every other inline construct's marks.
  const RUNS = ['*', '**', '***', '_', '~', '~~', '~~~'];
  const EVERY = [...RUNS, '`', '``', '$', '$$', '[', ']', '](u)', '![', '<', '>', '\\', '&amp;', '[^1]', 'http://e.org/a', 'www.e.org', '<b>', '</b>', '<!--', '-->'];
  const marksSeeds: [string, number][] = [
    ...Array.from({ length: LONG_SEEDS > 0 ? 150 : 8 }, (_, at): [string, number] => ['runs', at + 1]),
    ...Array.from({ length: LONG_SEEDS > 0 ? 300 : 3 }, (_, at): [string, number] => ['every construct', at + 1]),
  ];
  it.each(marksSeeds)('pairs marks at random as the whole paragraph does: %s, seed %i', async (kind, seed) => {
    const marks = kind === 'runs' ? RUNS : EVERY;
    const next = seeded(seed * (kind === 'runs' ? 7919 : 104729));
    const pick = <T>(list: readonly T[]): T => list[(next() >>> 8) % list.length] as T;
    const words: string[] = [];
    for (let chars = 0; chars < 12_500; chars += (words.at(-1) as string).length + 1) {
      if ((next() >>> 8) % 100 < 60) words.push(pick(['alpha', 'beta', 'gamma', 'delta', 'x', 'word']));
      else {
        const [mark, word] = [pick(marks), pick(['a', 'bc', 'de'])];
        words.push((next() >>> 8) % 2 ? `${mark}${word}` : `${word}${mark}`);
      }
    }
    await expectAsWhole(`${words.join(' ')}\n\nAfter.\n\n[^1]: A note.`, `${kind}, seed ${seed}`);
  }, LIMIT);

  it.each([
    ['closed far on', 'see http://example.org/a.[^1] then', ' and the bracket closes here] after it.'],
    ['never closed', 'see http://example.org/a*b*c then', ' and nothing closes it.'],
  ])('keeps a bracket that opens no link with the literal addresses after it: %s', async (_, address, close) => {
    // An opening bracket still waiting keeps GFM from reading a literal
    // address in micromark: whole, the address stops short of the footnote
    // call or emphasis after it; cut after the bracket, it ran on over them.
    const words = (count: number) => 'word '.repeat(count);
    const text = `${words(1000)}a [bracket ${words(2400)}${address} ${words(500)}${close}`;
    await expectAsWhole(`${text}\n\n[^1]: The note.`, 'a waiting bracket');
  });
});

describe('a paper that writes the comment that ends a broken paragraph\'s pieces', () => {
  it('keeps its own comments while the ones the reader adds draw nothing', async () => {
    const own = ['<!--\uE000-->', '<!--\uE000\uE000-->'];
    const long = Array.from({ length: 300 }, (_, at) => `word ${at} of a long item in a tight list, read in pieces`).join('\n  ');
    const text = `Intro ${own[0]} and ${own[1]}.\n\n- short\n- ${long}\n- ${own[0]}\n\n${own[1]}\n`;
    expect(scanBlocks(text).capped).toBe(true);
    await expectAsWhole(text, 'own comments');
    // Read whole, as a paper drawn at once is: each of them still there.
    const raws: string[] = [];
    const walk = (node: RootContent) => {
      if (node.type === 'raw') raws.push(node.value);
      if (node.type === 'element') node.children.forEach(walk);
    };
    wholeTree(text).children.forEach(walk);
    expect(raws).toEqual([own[0], own[1], own[0], own[1]]);
  });
});

describe('a run of hundreds of link definitions', () => {
  // Every form a definition takes: titles in three quotes or on the next
  // line, addresses in angle brackets, labels that differ in case and
  // spacing, a label defined twice (the first wins).
  const definition = (n: number) =>
    [
      `[ref ${n}]: https://example.org/cve/${n}`,
      `[Ref  ${n}]: <https://example.org/with space/${n}> "Title ${n}"`,
      `[ref ${n}]:\n  https://example.org/next-line/${n}\n  'Title ${n}'`,
      `[ref ${n}]: https://example.org/paren/${n} (Title ${n})`,
      `   [REF ${n}]: /relative/${n}`,
    ][n % 5] as string;
  const uses = (count: number) =>
    Array.from({ length: count }, (_, n) => [`[ref ${n}]`, `[see it][REF ${n}]`, `[ref  ${n}][]`][n % 3]).join(', ');

  it.each([
    ['at the margin', (defs: string) => defs],
    ['in a quotation', (defs: string) => defs.replace(/^/gm, '> ')],
    ['in a list item', (defs: string) => `- ${defs.replace(/\n/g, '\n  ')}`],
    ['after a paragraph it cannot interrupt', (defs: string) => `Text first.\n${defs}`],
  ])('%s: every later reference still links', async (_, place) => {
    const defs = Array.from({ length: 400 }, (_, n) => definition(n));
    defs.push('[ref 7]: https://example.org/second-definition-loses');
    const text = `## References\n\n${uses(400)}.\n\n${place(defs.join('\n'))}\n\nAfter them: ${uses(400)}.`;
    expect(defs.join('\n').length).toBeGreaterThan(10_000);
    await expectAsWhole(text, 'definitions');
  });
});

describe('papers shaped as real ones', () => {
  it.each(paperShapes({ sections: 3, subsections: 3, paragraphs: 3 }))('%s: drawn as micromark reads it whole', async (name, paper) => {
    await expectAsWhole(paper.markdown, name);
  });
});

// Real Markdown on this machine: Debian's own package documents, among them
// openssl's NEWS.md, whose 295 CVE links are defined in one long run.
const REAL_FILES = ['/usr/share/doc/openssl/NEWS.md.gz', '/usr/share/doc/nodejs/api/errors.md'];

function markdownFilesUnder(dir: string): string[] {
  let names: string[];
  try {
    names = readdirSync(dir);
  } catch {
    return [];
  }
  return names.flatMap((name) => {
    const full = path.join(dir, name);
    let stat;
    try {
      stat = statSync(full);
    } catch {
      return [];
    }
    if (stat.isDirectory()) return markdownFilesUnder(full);
    return /\.md(?:\.gz)?$/.test(name) && stat.size > 2000 ? [full] : [];
  });
}

const readMarkdown = (file: string) => {
  const bytes = readFileSync(file);
  return (file.endsWith('.gz') ? gunzipSync(bytes) : bytes).toString('utf8');
};

describe('real Markdown files', () => {
  const files = LONG_SEEDS > 0 ? markdownFilesUnder('/usr/share/doc') : REAL_FILES.filter((file) => existsSync(file));
  // A machine without these documents (a container with /usr/share/doc left out) has nothing to read.
  it.skipIf(files.length === 0).each(files)('%s: drawn as micromark reads it whole', async (file) => {
    await expectAsWhole(readMarkdown(file), file);
  }, LIMIT);
});
