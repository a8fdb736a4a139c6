// Papers no reader should choke on, shared by the browser tests and the
// hostile-paper bench: tables whose rows hold every blank, containers nested
// thousands deep, and paragraphs whose marks make an inline reading slow
// (runs that may all pair with one far on, brackets and HTML openers that
// never close, a megabyte with nowhere safe to cut), each as one saved paper.
import { proseLines } from '../../unit/support/longProse';
import { shapedPaper, type ShapedPaper } from './paperShapes';

// Every white-space and control character but LF and CR (which end the line).
export const BLANKS = [
  ...Array.from({ length: 32 }, (_, code) => code).filter((code) => code !== 0x0a && code !== 0x0d),
  0x7f, 0x85, 0xa0, 0x1680, 0x180e, ...Array.from({ length: 14 }, (_, i) => 0x2000 + i), 0x2028, 0x2029, 0x202f, 0x205f, 0x2060, 0x3000, 0xfeff,
];

const hex = (code: number) => code.toString(16).padStart(4, '0').toUpperCase();

/** A section per blank: a table with it in its header, delimiter row and body, then one where only its delimiter row allows it. */
export const blanksInTables = () =>
  BLANKS.map((code) => {
    const b = String.fromCharCode(code);
    // The first a table whatever the blank; the second one only where its delimiter row allows the blank.
    return `## Blank ${hex(code)}\n\n| The${b}string | method${b} | ${b} |\n| --- | --- | --- |\n| 10${b}eV | Fig.${b}1 | ${b} |\n\n| a | b |\n|${b}--- | ---${b}|\n| c${b} | d |\n\nAfter table ${hex(code)}.`;
  }).join('\n\n');

/** Quotations, lists and both nested as deep as asked, each followed by a paragraph. */
export const deepNesting = (depths: { quotes: number; items: number; both: number }) =>
  [
    '## Quotations',
    `${'> '.repeat(depths.quotes)}The deepest quoted words.`,
    'After the quotations.',
    '## Lists',
    `${'- '.repeat(depths.items)}The deepest item.`,
    'After the lists.',
    '## Both',
    `${'> 1. '.repeat(depths.both)}The deepest of both.`,
    'After both.',
  ].join('\n\n');

/** Ordinary prose (the licence texts every Debian machine carries, lines holding marks left out), about `chars` characters of it, its line breaks kept. */
export function prose(chars: number): string {
  const lines = proseLines().filter((line) => !/[*_~$`\\<>[\]]/.test(line));
  const taken: string[] = [];
  for (let size = 0, at = 0; size < chars; at++) {
    const line = lines[at % lines.length] as string;
    taken.push(line);
    size += line.length + 1;
  }
  return taken.join('\n');
}

/** `unit` repeated to about `chars` characters. */
const runOf = (unit: string, chars: number) => unit.repeat(Math.ceil(chars / unit.length));

/** A paragraph of 200,000 inline formulas among words, on one line: about 3 MB. */
const formulasParagraph = (count: number) => Array.from({ length: count }, (_, at) => `word $x_{${at % 997}} + ${at % 13}$`).join(' ');

/** Backtick runs of every length from 1 to `longest`, each once, none closed by another. */
const backtickRuns = (longest: number) => Array.from({ length: longest }, (_, at) => `${'`'.repeat(at + 1)}a`).join(' ');

/** `count` footnote calls in one paragraph, the notes defined one a line after it. */
const notesInOneParagraph = (count: number) =>
  `${Array.from({ length: count }, (_, at) => `Claim ${at}.[^${at}]`).join(' ')}\n\n${Array.from({ length: count }, (_, at) => `[^${at}]: Note ${at}.`).join('\n')}`;

/** A paper of `count` footnotes: ten calls a paragraph, the notes defined one a line after the text. */
export function footnotesPaper(count: number): ShapedPaper {
  const paragraphs = Array.from({ length: count / 10 }, (_, p) =>
    Array.from({ length: 10 }, (_, k) => `Claim ${p * 10 + k}.[^${p * 10 + k}]`).join(' '),
  );
  const notes = Array.from({ length: count }, (_, at) => `[^${at}]: Note ${at}.`);
  const base = shapedPaper({ sections: 1, subsections: 1, paragraphs: 1 });
  return { ...base, markdown: `${base.markdown}\n\n## Claims\n\n${paragraphs.join('\n\n')}\n\n${notes.join('\n')}\n` };
}

/** A display formula fenced on lines of its own, numbered (`equation`) or not (`equation*`), marked `mark`. */
const fenced = (mark: string, numbered: boolean, indent = '') =>
  [`$$`, `\\begin{equation${numbered ? '' : '*'}} \\text{${mark}} = x_{${mark.length}} \\end{equation${numbered ? '' : '*'}}`, `$$`].map((line) => indent + line).join('\n');

/** Aligned rows, numbered (`align`) or not (`align*`). */
const aligned = (mark: string, numbered: boolean) =>
  `$$\n\\begin{align${numbered ? '' : '*'}} \\text{${mark}} &= a + b \\\\ c &= d \\end{align${numbered ? '' : '*'}}\n$$`;

/** `sections` sections, each of `each` equations and `each` aligns of two rows between short paragraphs, numbered or not. */
export const equationSections = (sections: number, each: number, numbered: boolean) =>
  Array.from({ length: sections }, (_, s) =>
    [
      `## ${s + 1} Section`,
      ...Array.from({ length: each }, (_, k) => [`The claim ${s}.${k} follows.`, fenced(`E${s}.${k}`, numbered), `And so does its pair.`, aligned(`A${s}.${k}`, numbered)].join('\n\n')),
    ].join('\n\n'),
  ).join('\n\n');

/** `count` display formulas, numbered or not: each an item of one list (its words, then the formula), or a paragraph and a formula. */
export const formulaItems = (count: number, numbered: boolean, inList: boolean) =>
  Array.from({ length: count }, (_, at) => (inList ? `- Item ${at} holds\n${fenced(`F${at}`, numbered, '  ')}` : `Item ${at} holds\n\n${fenced(`F${at}`, numbered)}`)).join(inList ? '\n' : '\n\n');

/**
 * Numbered equations written inside footnote definitions, between the
 * text's: `sections` sections of an equation and prose each, a note defined
 * (two equations and an aligned pair in it) in every fifth section.
 */
export const equationsInNotes = (sections: number) =>
  Array.from({ length: sections }, (_, s) =>
    [
      `## ${s + 1} Section`,
      fenced(`T${s}`, true),
      prose(3000),
      ...(s % 5 === 2
        ? [
            `A claim with a note.[^n${s}]`,
            `[^n${s}]: The note of section ${s + 1}.\n\n${fenced(`N${s}`, true, '    ')}\n\n    ${aligned(`M${s}`, true).replace(/\n/g, '\n    ')}`,
          ]
        : []),
    ].join('\n\n'),
  ).join('\n\n');

export type HostilePaper = {
  name: string;
  /** The paper's text, its title heading first. */
  markdown: () => string;
};

/** The text as a paper: its title heading (which the reader takes off), the body, a closing paragraph. */
const paper = (body: string) => `# A hostile paper\n\n${body}\n\nThe paragraph after it.\n`;

/**
 * The hostile papers the reader has met so far, by name. Each body stands
 * first in its paper, so nothing before it can paint in its place.
 */
export const HOSTILE_PAPERS: HostilePaper[] = [
  // Emphasis runs that may open with a run of the same mark after them, over the whole paragraph.
  { name: '80 KB of `*a_ ` repeated', markdown: () => paper(runOf('*a_ ', 80_000)) },
  { name: '1 MB of prose, `2*3` near its start, one `*` at its end', markdown: () => paper(`The product 2*3 ${prose(1_000_000)} end*`) },
  { name: '300,000 `[` then 100,000 `](`', markdown: () => paper(`${'['.repeat(300_000)}${']('.repeat(100_000)}`) },
  { name: '1 MB of plain prose in one paragraph', markdown: () => paper(`${prose(1_000_000)}.`) },
  { name: '1.8 MB of `<a1 b="` runs', markdown: () => paper(runOf('<a1 b="', 1_800_000)) },
  { name: '100,000 footnote calls in one paragraph', markdown: () => paper(notesInOneParagraph(100_000)) },
  { name: 'every blank in table headers', markdown: () => paper(blanksInTables()) },
  { name: 'nesting 3,000 / 2,000 / 1,500 deep', markdown: () => paper(deepNesting({ quotes: 3000, items: 2000, both: 1500 })) },
  { name: 'nesting 10,000 deep', markdown: () => paper(deepNesting({ quotes: 10_000, items: 10_000, both: 10_000 })) },
  { name: 'a stray `[` before 700 KB of literal addresses', markdown: () => paper(`A stray [ bracket ${runOf('word and http://example.org/x more words here ', 700_000)} end.`) },
  { name: '560 KB of unclosed emphasis (`*a `)', markdown: () => paper(runOf('*a ', 560_000)) },
  { name: '1 MB run of `<`', markdown: () => paper('<'.repeat(1_000_000)) },
  { name: 'backtick runs 1 to 1,000 long, none closed', markdown: () => paper(backtickRuns(1000)) },
  { name: 'a 5 MB line of `$`', markdown: () => paper('$'.repeat(5_000_000)) },
  { name: '3 MB paragraph of 200,000 formulas', markdown: () => paper(formulasParagraph(200_000)) },
  { name: '100 sections of 10 equations and 10 aligns, numbered', markdown: () => paper(equationSections(100, 10, true)) },
  { name: 'the same 100 sections, unnumbered', markdown: () => paper(equationSections(100, 10, false)) },
  { name: '3,000 numbered formulas as paragraphs', markdown: () => paper(formulaItems(3000, true, false)) },
  { name: 'a list of 300 items holding numbered formulas', markdown: () => paper(formulaItems(300, true, true)) },
  { name: 'a list of 3,000 items holding numbered formulas', markdown: () => paper(formulaItems(3000, true, true)) },
  { name: 'a list of 3,000 items holding unnumbered formulas', markdown: () => paper(formulaItems(3000, false, true)) },
  { name: '28 sections, numbered equations in notes between them', markdown: () => paper(equationsInNotes(28)) },
];
