// Long paragraphs of real prose (the licence texts every Debian machine
// carries, their line breaks kept) with inline constructs of every kind
// wherever a word may stand: formulas holding spaces, links, images, code
// spans, emphasis, footnote calls, escapes, entities and HTML, many of them
// over a line break. Seeded: the same texts on every run.
import { readFileSync } from 'node:fs';
import { seeded } from './partsTree';

const LICENCES = ['GPL-3', 'Apache-2.0', 'MPL-2.0', 'GFDL-1.3', 'LGPL-2.1', 'Artistic'];

// Should the licences be missing, a paragraph of prose of our own.
const FALLBACK = `The estimator converges for every sample drawn from a mixing process, and the
constant in the bound depends on the dimension alone. When the process is only
weakly dependent, the same argument gives a slower rate; the proof follows the
blocking technique of the earlier work, with blocks whose length grows with the
sample. We state the result first and prove it in the next section.`;

let corpus: string[] | undefined;

/** The licences' lines, trimmed, each made to read as a paragraph's continuation line. */
export function proseLines(): string[] {
  if (corpus) return corpus;
  const lines: string[] = [];
  for (const name of LICENCES) {
    let text: string;
    try {
      text = readFileSync(`/usr/share/common-licenses/${name}`, 'utf8');
    } catch {
      continue;
    }
    for (const raw of text.split(/\r?\n/)) {
      const line = raw.trim();
      if (line.length === 0) continue;
      // A line that would open a block (or underline the one before) reads as prose after a word.
      lines.push(/^(?:[-#>*+=|`~<$[_:!]|\d+[.)])/.test(line) ? `and ${line}` : line);
    }
  }
  corpus = lines.length > 0 ? lines : FALLBACK.split('\n');
  return corpus;
}

const TEX = [
  'a + b', 'x_{i} + y_{i} = z', '\\alpha \\cdot \\beta', '\\frac{a + 1}{b - 2}', '\\sum_{i = 1}^{n} x_i',
  'f(x) = \\int_0^1 g(t) \\, dt', 'E = m c^2', 'p < q', 'a \\le b \\le c', '\\{ x : x > 0 \\}', 'n = 10^{3}',
  '\\mathrm{d} x', 'A \\cap B', '\\lvert x \\rvert', '\\text{for all } x',
];

const BLOCK_START = /^[ \t]*(?:[-#>*+=|`~<$_:]|\d+[.)]|\[)/;

/** What the generator made: the text, and what it holds (for the test's own checks). */
export type LongProse = { markdown: string; paragraphChars: number };

export type ProseShape = 'top' | 'quote' | 'list item' | 'tight list' | 'setext heading' | 'footnote';

/**
 * A paper holding one paragraph of about `chars` characters of prose in the
 * given place, inline constructs over about `density` of its words, its link
 * and footnote definitions after it.
 */
export function longProse(seed: number, chars: number, shape: ProseShape = 'top', density = 0.35): LongProse {
  // The generator's high bits: its low bits repeat with a short period.
  const raw = seeded(seed);
  const next = () => raw() >>> 8;
  const pick = <T>(list: readonly T[]): T => list[next() % list.length] as T;
  const chance = (p: number) => next() % 10_000 < p * 10_000;
  const lines = proseLines();
  let line = next() % lines.length;
  // Words with the line breaks between them, taken from the licences in order, as they are asked for.
  const words: string[] = [];
  const more = () => {
    const lineWords = (lines[line] as string).split(/\s+/).filter((word) => word.length > 0);
    lineWords.forEach((word, at) => words.push(at === 0 ? `\n${word}` : word));
    line = (line + 1) % lines.length;
  };

  let links = 0;
  let notes = 0;
  const definitions: string[] = [];
  const noteDefinitions: string[] = [];
  const out: string[] = [];
  const tex = () => pick(TEX);
  // Words taken whole (a construct then spans them, line breaks and all).
  const span = (count: number) => {
    while (words.length < count) more();
    const taken = words.splice(0, count);
    return taken.map((word, at) => (at === 0 ? word.replace(/^\n/, '') : word.startsWith('\n') ? word : ` ${word}`)).join('');
  };
  const wrap = (open: string, close: string) => `${open}${span(1 + (next() % 5))}${close}`;

  const constructs: (() => string)[] = [
    () => `$${tex()}$`,
    () => `$${tex()}\n+ ${tex()}$`,
    () => `$$${tex()}$$`,
    () => `$$ ${tex()} $$`,
    () => `$$ ${tex()}\n${tex()} $$`,
    () => `[${span(1 + (next() % 5))}](https://example.org/${seed}/${++links} "Title ${links}")`,
    () => `[${span(1 + (next() % 4))} *${span(1)}*](<https://example.org/with space/${++links}>)`,
    () => {
      const label = `ref ${++links}`;
      definitions.push(`[${label}]: https://example.org/ref/${seed}/${links} "Reference ${links}"`);
      return pick([`[${span(1 + (next() % 4))}][${label}]`, `[${label}]`, `[${label.toUpperCase()}][]`]);
    },
    () => `![${span(1 + (next() % 3))}](fig/${++links}.png)`,
    () => wrap('`', '`'),
    () => `\`\` a \` ${span(1)} \`\``,
    () => wrap('*', '*'),
    () => wrap('_', '_'),
    () => wrap('**', '**'),
    () => wrap('~~', '~~'),
    () => `*${span(1)} **${span(1 + (next() % 2))}** ${span(1)}*`,
    () => {
      const id = `n${++notes}`;
      noteDefinitions.push(`[^${id}]: A note holding $${tex()}$ and *emphasis* over ${span(0) || 'words'}.`);
      return `${span(1)}[^${id}]`;
    },
    () => pick(['\\*', '\\_', '\\$', '\\[', '\\]', '\\\\', '\\`', '\\<', '\\#', '\\&amp;']) + span(1),
    () => pick(['&amp;', '&copy;', '&#169;', '&#x3B1;', '&nbsp;', '&lt;b&gt;', '&ThisIsNotOne;']),
    () => wrap('<span class="note">', '</span>'),
    () => `<abbr title="a title with spaces">${span(1)}</abbr>`,
    () => pick(['<br>', '<br/>', '<wbr>', '<!-- a comment\nover a line -->', '<?php echo 1; ?>']),
    () => pick(['<https://example.org/auto>', 'www.example.org/literal', 'https://example.org/bare?q=1', 'someone@example.org']),
    // Openings left open: a lone dollar, a lone star, a bracket, a backtick.
    () => pick(['$', '*', '[', '`', '_', '<', '~']) + span(1),
  ];

  let size = 0;
  while (size < chars) {
    // Now and then a display formula on lines of its own, which ends the paragraph there.
    let made: string;
    if (chance(0.0004)) made = `\n$$\n${tex()}\n$$\n`;
    else if (chance(density)) made = (pick(constructs) as () => string)();
    else made = span(1);
    out.push(made);
    size += made.length + 1;
  }
  let paragraph = out.join(' ').replace(/ \n/g, '\n').replace(/\n /g, '\n').replace(/\n+/g, '\n');
  paragraph = paragraph.replace(/^\n+|\n+$/g, '');
  // A line that would open a block of its own (a list item, a heading, HTML,
  // display maths, a fence) is made a continuation line: the paragraph stays
  // one, as long as asked for, but for the display formulas put in on purpose.
  paragraph = paragraph
    .split('\n')
    .map((text, at, all) => {
      const display = text === '$$' || /^\$\$$/.test(all[at - 1] ?? '') || /^\$\$$/.test(all[at + 1] ?? '');
      return at > 0 && !display && BLOCK_START.test(text) ? `so ${text}` : text;
    })
    .join('\n');

  let body: string;
  switch (shape) {
    case 'quote':
      // Some lines lazy (not display maths, which would leave the quotation).
      body = paragraph
        .split('\n')
        .map((text, at, all) => (at % 7 === 3 && !/^\$\$$/.test(text) && all[at - 1] !== '$$' ? text : `> ${text}`))
        .join('\n');
      break;
    case 'list item':
      body = `- ${paragraph.split('\n').join('\n  ')}`;
      break;
    case 'tight list':
      body = `- A short item.\n- ${paragraph.split('\n').join('\n  ')}\n- Another short item.\n- The last one.`;
      break;
    case 'setext heading':
      // A heading set over many lines, as converters write a long one.
      body = `${paragraph}\n===`;
      break;
    case 'footnote':
      // The paragraph is a footnote's, called before and after it.
      body = `A call to the long note.[^long]\n\n[^long]: ${paragraph.split('\n').join('\n    ')}\n\nAnd again.[^long]`;
      break;
    default:
      body = paragraph;
  }
  const markdown = [`## A section before it`, 'A short paragraph first.', body, 'A short paragraph after it.', ...definitions, ...noteDefinitions].join('\n\n');
  return { markdown, paragraphChars: paragraph.length };
}
