// Long paragraphs that offer no place to cut: a mark near the start that
// micromark leaves open while one that could close it follows, far on, or
// marks of that kind sprinkled all through, with words and whole inline
// constructs between them (spread over lines now and then). Seeded: the
// same texts on every run.
import { seeded } from './partsTree';

/** What keeps a paragraph from being cut: its opening, what is sprinkled through it, its end, and the marks no construct between may hold (they would close the opening early). */
export type Spine = { open: string; among: string[]; close: string; avoid?: string };

export const SPINES: Record<string, Spine> = {
  // Emphasis runs that may open, each with a run of the same mark after it.
  'emphasis runs opening everywhere': { open: '*a_', among: ['*a_', '_b*', '*a_ _b'], close: 'end*' },
  'an intraword star near the start, one at the end': { open: 'the product 2*3 of', among: [], close: 'end*' },
  // Emphasis and strike-through runs that cross, over the whole paragraph.
  'crossing emphasis and strike-through': { open: '~~struck *a', among: ['*a ~~b', 'c* d~~', '~~e *f', 'g~~ h*'], close: 'i~~ j*' },
  // Brackets that open no link, closed far on or never.
  'brackets opened everywhere, one closing at the end': { open: '[', among: ['[', '[[', '[a'], close: 'end](' },
  'a stray bracket before literal addresses': { open: 'a stray [ bracket', among: ['http://example.org/x', 'www.example.org/y', 'mail@example.org', 'http://example.org/a*b*c', 'www.example.org/a.[^1]'], close: 'end.' },
  // Openings whose closing stands at the paragraph's end: a code span, a formula, raw HTML.
  'a code span over the whole, longer runs inside': { open: '`code', among: ['``', '```x'], close: 'end`', avoid: '`' },
  'a formula over the whole, double dollars inside': { open: '$x +', among: ['$$', 'y$$z'], close: 'end$', avoid: '$' },
  'raw HTML over the whole': { open: '<a1 b="', among: ['<b', "<a c='"], close: 'end">' },
};

const WORDS = 'the field of a charged particle moving at constant velocity obeys these relations so that energy and momentum transform'.split(' ');

// Whole constructs among the words, each closed where it opens.
const CONSTRUCTS: ((at: number) => string)[] = [
  (at) => `$E = m c^2 + ${at}$`,
  (at) => `[a link ${at}](https://example.org/p${at})`,
  (at) => `![a figure ${at}](fig/${at}.png)`,
  (at) => `\`code ${at}\``,
  (at) => `*stressed ${at}*`,
  (at) => `**strong ${at}**`,
  (at) => `~~struck ${at}~~`,
  (at) => `<span>html ${at}</span>`,
  (at) => `as noted.[^${at % 3}]`,
  () => '&amp; \\* &copy;',
];

/**
 * A paragraph of about `chars` characters on `spine`: its opening, then
 * words, with about `sprinkled` of them the spine's marks and `constructs`
 * whole constructs, then its end. The notes it calls are defined after it.
 */
export function uncuttableParagraph(seed: number, chars: number, spine: Spine, { sprinkled = 0.05, constructs = 0.08 } = {}): string {
  const raw = seeded(seed);
  // The generator's high bits: its low bits repeat soon.
  const next = () => raw() >>> 8;
  const pick = <T>(list: readonly T[]): T => list[next() % list.length] as T;
  const chance = (p: number) => next() % 10_000 < p * 10_000;
  const constructsHere = CONSTRUCTS.filter((construct) => ![...(spine.avoid ?? '')].some((mark) => construct(0).includes(mark)));
  let text = spine.open;
  for (let at = 0; text.length < chars; at++) {
    let word: string;
    if (spine.among.length > 0 && chance(sprinkled)) word = pick(spine.among);
    else if (chance(constructs)) word = pick(constructsHere)(at);
    else word = pick(WORDS);
    // A line break now and then, before a plain word only (so no line opens a block).
    text += WORDS.includes(word) && chance(0.05) ? `\n${word}` : ` ${word}`;
  }
  return `${text} ${spine.close}\n\nAfter the paragraph.\n\n${[0, 1, 2].map((n) => `[^${n}]: Note ${n}.`).join('\n')}`;
}
