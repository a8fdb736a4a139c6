// Paragraphs longer than any paper's (the parser's work on one grows faster
// than its length, and the page draws no less than a paragraph at a time):
// broken into paragraphs of at most `LONG_PARAGRAPH` characters, each begun
// where it reads as the same prose. Nothing of the text is lost, and drawn in
// parts the paper is the paper drawn whole. The footnotes section of a paper
// of many notes is made a batch of notes at a time, and is the same.
import type { Element, Root, RootContent } from 'hast';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';
import { describe, expect, it } from 'vitest';
import { LONG_PARAGRAPH, scanBlocks } from '../../src/markdown/blockScan';
import { normalizeDisplayMath } from '../../src/markdown/normalizeDisplayMath';
import { paperParts } from '../../src/markdown/paperParts';
import { PAPER_REHYPE_PLUGINS, REMARK_PLUGINS } from '../../src/markdown/pipeline';
import { asText, inParts, wholeTree } from './support/partsTree';
import { letTheRunnerIn } from './support/runnerTurn';

// The text as the chain reads it untouched.
const plainChain = unified().use(remarkParse).use(REMARK_PLUGINS).use(remarkRehype, { allowDangerousHtml: true }).use(PAPER_REHYPE_PLUGINS);
const asWritten = (text: string) => plainChain.runSync(plainChain.parse(normalizeDisplayMath(text))) as Root;

/** Every character shown (formulas as their TeX), blanks left out: what must survive a break. */
function shown(tree: Root): string {
  const out: string[] = [];
  const walk = (node: RootContent) => {
    if (node.type === 'text') out.push(node.value);
    else if (node.type === 'element') {
      if (typeof node.properties.dataTex === 'string') out.push(node.properties.dataTex);
      node.children.forEach((child) => walk(child as RootContent));
    }
  };
  tree.children.forEach(walk);
  return out.join('').replace(/\s+/g, '');
}

/** The longest paragraph's text. */
function longestParagraph(tree: Root): number {
  let longest = 0;
  const walk = (node: RootContent) => {
    if (node.type !== 'element') return;
    if (node.tagName === 'p') longest = Math.max(longest, asText((node as Element).children).length > 0 ? textOf(node) : 0);
    node.children.forEach((child) => walk(child as RootContent));
  };
  const textOf = (node: RootContent): number => (node.type === 'text' ? node.value.length : node.type === 'element' ? node.children.reduce((sum, child) => sum + textOf(child as RootContent), 0) : 0);
  tree.children.forEach(walk);
  return longest;
}

const words = (count: number, word: (at: number) => string) => Array.from({ length: count }, (_, at) => word(at)).join(' ');

describe('a paragraph longer than any paper\'s', () => {
  it.each([
    ['one line of words', words(5000, (at) => `word${at % 97}`)],
    ['footnote calls, their notes after', `${words(800, (at) => `Claim ${at}.[^${at}]`)}\n\n${Array.from({ length: 800 }, (_, at) => `[^${at}]: Note ${at}.`).join('\n')}`],
    ['inline formulas', `## Maths\n\n${words(3000, (at) => `w $x_{${at % 97}}$`)}\n\nAfter.`],
    ['emphasis that never closes', words(1200, (at) => `*a* b_${at}_ **c**`)],
    ['references one a line', Array.from({ length: 300 }, (_, at) => `[${at + 1}] A. Writer, "A study", *J. Ex.* **${at % 40}**, ${at} (1990).`).join('\n')],
    ['in a quotation, some lines lazy', Array.from({ length: 400 }, (_, at) => `${at % 3 ? '' : '> '}${words(12, (w) => `q${at}w${w}`)}`).join('\n')],
    ['in a list item and a footnote', `- ${words(4000, (at) => `item${at}`)}\n\nCall.[^n]\n\n[^n]: ${words(4000, (at) => `note${at}`)}`],
    // Nowhere to break before prose (or no blank at all): left whole, drawn as written.
    ['one word with no space', `Before.\n\n${'x'.repeat(25_000)}\n\nAfter.`, 'whole'],
    ['block openers wherever a break may come', 'Start ' + words(6000, (at) => ['#', '-', '1.', '>', '~~~', '$$', '[a]:', '<div>', '|', '+', '***'][at % 11] as string), 'whole'],
    // A run of backticks opens no fence where another follows on its line: a piece may begin with it.
    ['block openers, and backtick runs that open no fence', 'Start ' + words(6000, (at) => ['#', '-', '1.', '>', '```', '$$', '[a]:', '<div>', '|', '+', '***'][at % 11] as string)],
    ['blanks and openers with no prose after them', `Start ${'$'.repeat(12_000)} ${'#'.repeat(12_000)} ${'1. '.repeat(5000)}`, 'whole'],
  ])('%s: broken short, nothing lost, parts equal to the whole', async (_, text, kept = 'broken') => {
    const scan = scanBlocks(text);
    expect(scan.capped).toBe(kept === 'broken');
    const whole = wholeTree(text);
    if (kept === 'broken') expect(longestParagraph(whole)).toBeLessThanOrEqual(LONG_PARAGRAPH);
    else expect(scan.lines.join('\n')).toBe(text);
    await letTheRunnerIn();
    // What the page shows, character for character.
    expect(shown(whole)).toBe(shown(asWritten(text)));
    await letTheRunnerIn();
    expect(asText(inParts(text))).toBe(asText(whole.children));
  }, 300_000);

  it('leaves a paragraph as long as a paper\'s as it is, and a long one made of short ones', () => {
    for (const text of [words(1000, (at) => `word${at}`), Array.from({ length: 300 }, (_, at) => words(20, (w) => `p${at}w${w}`)).join('\n\n')]) {
      const scan = scanBlocks(text);
      expect(scan.capped).toBe(false);
      expect(scan.lines.join('\n')).toBe(text);
    }
  });
});

describe('the footnotes section made a batch of notes at a time', () => {
  it.each([
    ['notes called out of their order, one called thrice, one never', 'A[^b] B[^a] C[^b] D[^c]\n\n[^a]: Ay.\n\n[^b]: Bee.\n\n[^c]: Sea\n    more.\n\n[^d]: Never called.\n\nE[^b] F[^z]'],
    ['a note calling notes', 'A[^a] B[^b]\n\n[^a]: See[^c] and[^b].\n\n[^b]: Bee.\n\n[^c]: Sea[^a] and[^d].\n\n[^d]: Dee.'],
    ['notes in containers, one defined twice', '> A[^q]\n>\n> [^q]: Quoted.\n\n- B[^l]\n\n  [^l]: Listed.\n\n[^q]: Again.'],
    ['many notes', `${words(600, (at) => `C${at}.[^${at}]`)}\n\n${Array.from({ length: 600 }, (_, at) => `[^${at}]: Note *${at}* $x_${at}$.`).join('\n')}`],
  ])('%s: is the section made at once', async (_, text) => {
    const whole = asText(wholeTree(text).children);
    for (const chars of [1, 50, 2000, Infinity]) {
      await letTheRunnerIn();
      expect(asText(inParts(text, chars)), String(chars)).toBe(whole);
    }
  }, 300_000);

  it('reads no more than about the batch asked for at a time', () => {
    const paper = paperParts(`${words(3000, (at) => `C${at}.[^${at}]`)}\n\n${Array.from({ length: 3000 }, (_, at) => `[^${at}]: Note ${at}.`).join('\n')}`);
    let steps = 0;
    while (!paper.readOn(2000)) steps += 1;
    // 3,000 notes of about 15 characters: a batch of about 130.
    expect(steps).toBeGreaterThan(15);
    expect(paper.notes()?.pieces.flat().filter((node) => node.type === 'element')).toHaveLength(3000);
  });
});
