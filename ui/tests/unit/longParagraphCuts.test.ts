// A paragraph longer than any paper's is drawn in pieces only where no inline
// construct is open, and a run of link definitions is never cut inside a
// definition: broken, the paper shows the text, links, images, formulas, code
// and emphasis of the same paper read untouched. The block scan keeps in step
// with the render after a line or paragraph separator; a long setext heading
// stays a heading, a short list with one long item stays tight, and
// indentation does not count toward a paragraph's length. A paragraph with
// nowhere to cut (marks left open with ones that may close them far on, or
// sprinkled all through) draws as the whole render, however it is read.
//
// MO_LONG_SEEDS=n adds n such paragraphs of 20,000 to 80,000 characters;
// without it they stay just past the length at which a paragraph is cut.
import type { Element, Root, RootContent } from 'hast';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';
import { describe, expect, it } from 'vitest';
import { finish } from '../../src/lib/steps';
import { LONG_PARAGRAPH, scanBlocks } from '../../src/markdown/blockScan';
import { inlineCuts, inlineCutSteps, type CutWork } from '../../src/markdown/inlineCuts';
import { paperParts, paperPartSteps } from '../../src/markdown/paperParts';
import { normalizeDisplayMath } from '../../src/markdown/normalizeDisplayMath';
import { PAPER_REHYPE_PLUGINS, REMARK_PLUGINS } from '../../src/markdown/pipeline';
import { asText, headingsOf, inParts, seeded, wholeTree } from './support/partsTree';
import { departures } from './support/renderFacts';
import { letTheRunnerIn } from './support/runnerTurn';
import { SPINES, uncuttableParagraph } from './support/uncuttable';

const LONG_SEEDS = Number(process.env.MO_LONG_SEEDS ?? 0);

// The text as the chain reads it untouched.
const plainChain = unified().use(remarkParse).use(REMARK_PLUGINS).use(remarkRehype, { allowDangerousHtml: true }).use(PAPER_REHYPE_PLUGINS);
const asWritten = (text: string) => plainChain.runSync(plainChain.parse(normalizeDisplayMath(text))) as Root;

const KEPT = ['href', 'src', 'alt', 'title', 'dataTex', 'dataMode'];

/**
 * What a reader sees of the inline text, paragraphs run together: every
 * character (blanks left out), and each element that is not a paragraph with
 * its tag, its addresses, formula and extent.
 */
function inline(nodes: readonly RootContent[]): string {
  const out: string[] = [];
  const walk = (node: RootContent) => {
    if (node.type === 'text') out.push(node.value.replace(/\s+/g, ''));
    else if (node.type === 'raw') out.push(node.value.replace(/\s+/g, ''));
    else if (node.type === 'element') {
      const element = node as Element;
      if (element.tagName === 'p') {
        element.children.forEach((child) => walk(child as RootContent));
        return;
      }
      const props = KEPT.filter((key) => element.properties[key] !== undefined).map((key) => `${key}=${String(element.properties[key])}`);
      out.push(`<${element.tagName} ${props.join(' ')}>`);
      element.children.forEach((child) => walk(child as RootContent));
      out.push(`</${element.tagName}>`);
    }
  };
  nodes.forEach(walk);
  return out.join('');
}

const WORDS = 'the field of a charged particle moving at constant velocity obeys these relations so that energy and momentum transform together'.split(' ');

/** A long paragraph of prose, with every inline construct (blanks inside most) among the words. */
function paragraph(seed: number, chars: number, notes: string[]): string {
  const next = seeded(seed);
  // (The generator's low bits repeat soon.)
  const pick = (count: number) => (next() >> 12) % count;
  const pieces: string[] = [];
  let size = 0;
  for (let at = 0; size < chars; at++) {
    let piece: string;
    switch (pick(16)) {
      case 0:
      case 1:
      case 2:
        piece = `$E = m c^2 + \\alpha_{${at}} \\, dx$`;
        break;
      case 3:
        piece = `[the result of Smith et al. ${at}](https://example.org/p${at} "A title with spaces")`;
        break;
      case 4:
        piece = `![a figure of case ${at}](fig/${at}.png)`;
        break;
      case 5:
        piece = `\`code with spaces ${at}\``;
        break;
      case 6:
        piece = `*emphasis over several words ${at}*`;
        break;
      case 7:
        piece = `**strong words held ${at}** and ~~struck words ${at}~~`;
        break;
      case 8:
        piece = `$$ x + y = ${at} $$`;
        break;
      case 9:
        notes.push(`n${at}`);
        piece = `as shown before.[^n${at}]`;
        break;
      case 10:
        piece = `costs \\$5 and \\*not emphasis\\* &amp; &#x41; &copy;`;
        break;
      case 11:
        piece = `<span class="x">raw html words ${at}</span>`;
        break;
      case 12:
        piece = `see [cited work ${at % 7}][ref${at % 7}] and <https://example.org/auto${at}>`;
        break;
      case 13:
        piece = `a formula over\nthe line $a +\nb = ${at}$ here`;
        break;
      default:
        piece = Array.from({ length: 3 + pick(8) }, () => WORDS[pick(WORDS.length)]).join(' ');
    }
    pieces.push(piece);
    size += piece.length + 1;
  }
  return pieces.join(' ');
}

const REFS = Array.from({ length: 7 }, (_, at) => `[ref${at}]: https://example.org/ref${at} "Reference ${at}"`).join('\n');

function paper(seed: number, chars: number, where: (text: string) => string = (text) => text): string {
  const notes: string[] = [];
  const body = where(paragraph(seed, chars, notes));
  return `## A section\n\n${body}\n\nAfter the paragraph.\n\n${REFS}\n\n${notes.map((id) => `[^${id}]: A note ${id}.`).join('\n')}\n`;
}

describe('a long paragraph drawn in pieces', () => {
  it.each([
    ['a physics paragraph of 14,000 characters', 1, 14_000, undefined],
    ['another seed, 40,000 characters', 7, 40_000, undefined],
    ['120,000 characters', 3, 120_000, undefined],
    ['in a quotation', 11, 30_000, (text: string) => text.split('\n').map((line) => `> ${line}`).join('\n')],
    ['in a footnote', 5, 25_000, (text: string) => `Called.[^long]\n\n[^long]: ${text.split('\n').join('\n    ')}`],
    ['in the one long item of a short list', 9, 25_000, (text: string) => `- short\n- ${text.split('\n').join('\n  ')}\n- short again`],
  ])('%s: shows what the paper read untouched shows', async (_, seed, chars, where) => {
    const text = paper(seed, chars, where);
    expect(scanBlocks(text).capped).toBe(true);
    const whole = wholeTree(text);
    await letTheRunnerIn();
    expect(inline(whole.children)).toBe(inline(asWritten(text).children));
    await letTheRunnerIn();
    expect(asText(inParts(text))).toBe(asText(whole.children));
  }, 300_000);

  it('keeps a short list with one long item tight', () => {
    const text = paper(9, 25_000, (body) => `- short\n- ${body.split('\n').join('\n  ')}\n- short again`);
    const list = wholeTree(text).children.find((node): node is Element => node.type === 'element' && node.tagName === 'ul');
    const items = list?.children.filter((node): node is Element => node.type === 'element') ?? [];
    expect(items).toHaveLength(3);
    for (const item of items) expect(item.children.some((node) => node.type === 'element' && node.tagName === 'p')).toBe(false);
  });
});

/** Link definitions as a NEWS file ends with them: hundreds, one a line, in one paragraph. */
const DEFINITIONS = Array.from({ length: 300 }, (_, at) => `[CVE-2023-${1000 + at}]: https://www.openssl.org/news/vulnerabilities.html#CVE-2023-${1000 + at}`).join('\n');
const CALLS = Array.from({ length: 300 }, (_, at) => `- Fixed [CVE-2023-${1000 + at}]`).join('\n');

const hrefs = (nodes: readonly RootContent[]) => [...inline(nodes).matchAll(/href=(\S+)>/g)].map((match) => match[1]);

describe('a run of link definitions longer than a paragraph may be', () => {
  it.each([
    ['after the text that uses them', `# News\n\n${CALLS}\n\n${DEFINITIONS}\n`],
    ['before the text that uses them, prose after them', `# News\n\n${DEFINITIONS}\n${'Then a long tail of prose follows the definitions. '.repeat(300)}\n\n${CALLS}\n`],
    ['in a quotation', `# News\n\n${CALLS}\n\n${DEFINITIONS.split('\n').map((line) => `> ${line}`).join('\n')}\n`],
  ])('%s: every link keeps its address', (_, text) => {
    const whole = wholeTree(text);
    const links = hrefs(whole.children);
    expect(links.length).toBeGreaterThanOrEqual(300);
    expect(links).toEqual(hrefs(asWritten(text).children));
    // No definition shows as text.
    expect(inline(whole.children)).not.toContain('[CVE-2023-1000]:');
    expect(asText(inParts(text))).toBe(asText(whole.children));
  });
});

describe('the block scan in step with the render', () => {
  it.each([
    ['a line separator after a fence opener', '```\u2028\n# a comment, not a heading\n```'],
    ['a paragraph separator after a fence opener', '~~~\u2029x\n# a comment, not a heading\n~~~'],
    ['a line separator in a table delimiter row', '| a | b |\n| --- | ---\u2028 |\n| # c | d |'],
    ['a separator in a heading', '# A \u2028 heading'],
  ])('%s: the outline finds the headings the page draws', (_, block) => {
    const text = `# Title\n\n${block}\n\n## After`;
    const drawn = headingsOf(asWritten(text).children);
    expect(drawn).toContain('After');
    expect(scanBlocks(text).headings.map((heading) => heading.source.replace(/^#+\s*/, '').trim())).toEqual(drawn.map((label) => label.trim()));
    expect(headingsOf(inParts(text))).toEqual(drawn);
  });

  it('leaves a very long setext heading a heading', () => {
    const text = `${paragraph(2, 12_000, [])}\n===\n\nAfter.`;
    const tree = wholeTree(text);
    const first = tree.children.find((node): node is Element => node.type === 'element');
    expect(first?.tagName).toBe('h1');
    expect(inline(tree.children)).toBe(inline(asWritten(text).children));
  });

  it.each([
    ['blanks', ' '.repeat(40)],
    ['tabs', '\t'.repeat(10)],
  ])('does not count indentation toward a paragraph\'s length: %s', (_, indent) => {
    // 9,000 characters of text on lines of 60, each after the first indented.
    const lines = Array.from({ length: 150 }, (_, at) => `${WORDS.slice(0, 10).join(' ')} ${at}`.padEnd(59, '.'));
    const text = lines.map((line, at) => (at === 0 ? line : `${indent}${line}`)).join('\n');
    expect(text.length).toBeGreaterThan(10_000);
    expect(scanBlocks(text).capped).toBe(false);
  });
});

describe('a paper read in steps', () => {
  it.each([
    ['dense emphasis', Array.from({ length: 6_000 }, (_, at) => `*w${at}* `).join('')],
    ['formulas and links', Array.from({ length: 2_500 }, (_, at) => `see $a + ${at}$ and [x](u${at}) `).join('')],
  ])('%s: a long paragraph is read a window at a time, in steps of their own, and cut as when read at once', (_, paragraph) => {
    const text = `## Start\n\n${paragraph}\n\nAfter.`;
    const steps = paperPartSteps(text);
    let count = 0;
    while (!steps.next().done) count += 1;
    // The inline reading hands back between windows, not once for the paragraph.
    expect(count).toBeGreaterThan(paragraph.length / 20_000);
    expect(finish(paperPartSteps(text)).parts.map((part) => part.markdown)).toEqual(paperParts(text).parts.map((part) => part.markdown));
  }, 120_000);
});

describe('a paragraph with few safe places to cut', () => {
  // Openers left over that a run far on could close, as far as one window
  // knows (each `a*` closes the `**` before it, leaving one `*` open): a
  // safe cut is rare, and a window grown to find each one would read the
  // rest of the paragraph again for every cut (tens of seconds for 44,000
  // characters).
  const tangle = (chars: number) => {
    let text = '';
    while (text.length < chars) text += '**a* b ';
    return text;
  };

  it('reads a bounded number of windows, then leaves the rest whole', () => {
    const steps = inlineCutSteps(tangle(44_000), 0, 10_000, () => ({ links: [], notes: [] }), () => true);
    let windows = 0;
    for (;;) {
      const step = steps.next();
      if (step.done) break;
      windows += 1;
    }
    expect(windows).toBeLessThanOrEqual(8);
  }, 120_000);

  it('still cuts after a bracket that waits on past its windows, literal addresses after it', () => {
    // Whole, micromark walks back to the bracket from every address: its
    // work grows with the square of the paragraph. Left whole, 700,000
    // characters of this took minutes; cut, each piece reads in a moment.
    const text = `A stray [ bracket ${'word and http://example.org/x more words here '.repeat(4000)} end.`;
    const cuts = inlineCuts(text, 0, 10_000, () => ({ links: [], notes: [] }), () => true);
    const sizes = [...cuts, text.length].map((cut, at) => cut - (at === 0 ? 0 : (cuts[at - 1] as number)));
    expect(Math.max(...sizes)).toBeLessThanOrEqual(10_001);
  });

  it('draws as the paper read untouched does', async () => {
    const text = `## A section\n\n${tangle(16_000)}\n\nAfter the paragraph.\n`;
    const whole = wholeTree(text);
    await letTheRunnerIn();
    expect(asText(inParts(text))).toBe(asText(whole.children));
  }, 300_000);
});

describe('a long paragraph with nowhere to cut', () => {
  const spines = Object.entries(SPINES);
  // [spine, seed, characters]: each spine once, just past the length at which a paragraph is cut; more and longer in the long run.
  const quick = spines.map(([name], at): [string, number, number] => [name, at + 1, LONG_PARAGRAPH + 1000]);
  const next = seeded(31);
  const long = Array.from({ length: LONG_SEEDS }, (_, at): [string, number, number] => [
    (spines[at % spines.length] as [string, unknown])[0],
    100 + at,
    20_000 + ((next() >>> 8) % 60_000),
  ]);

  it.each([...quick, ...long])('%s, seed %i, %i characters: drawn as micromark reads it whole', async (name, seed, chars) => {
    const markdown = uncuttableParagraph(seed, chars, SPINES[name] as (typeof SPINES)[string]);
    expect(markdown.indexOf('\n\n')).toBeGreaterThan(chars);
    await letTheRunnerIn();
    expect((await departures(markdown)).join('\n\n'), `${name}, seed ${seed}`).toBe('');
  }, LONG_SEEDS > 0 ? 1_800_000 : 300_000);
});

/** Runs of backticks and of dollars of every length up to `count` among words, each length once: none closes another. */
const unevenRuns = (count: number) =>
  Array.from({ length: count }, (_, at) => `${'`'.repeat(at + 1)}x and ${'$'.repeat(at + 1)}y then some more words to fill the line`).join(' ');

describe('marks that cannot pair across a place', () => {
  const NO_LABELS = () => ({ links: [], notes: [] });
  const cutsOf = (paragraph: string) => inlineCuts(paragraph, 0, LONG_PARAGRAPH, NO_LABELS, () => true);

  // [what, the paragraph, the least number of cuts (a paragraph is cut
  // while more than its longest piece is left)]. Emphasis that opens
  // where no run after it may close (each `*` follows a blank, each `_` only
  // closes), and brackets with no `)` after them nor any label defined, pair
  // with nothing: every blank between them is a place to cut, pieces
  // beginning with the marks included.
  it.each([
    ['runs of `*a_ `', '*a_ '.repeat(4000), 8],
    ['tildes that only open, and underscores', '~a b_ '.repeat(3000), 6],
    ['brackets that open no link', '[a b] c [d e '.repeat(1200), 4],
    // Marks with nothing after them that could close them: read as prose.
    ['tags that never close', '<a1 b="'.repeat(3000), 2],
    ['emphasis that only opens, a lone dollar and backtick', `it costs $5, a \` tick, ${'*a '.repeat(6000)}`, 1],
    ['runs of backticks and dollars, no two as long', unevenRuns(100), 1],
    // (Both readings of an address leave the stops that end a sentence out of its link.)
    ['a stray bracket, then addresses that end sentences', `A stray [ bracket ${'words, see http://example.org/x. Or www.example.org/a/b, or a.b@example.org; or https://example.org/c? At www.example.org! Note http://example.org/d/e.f: yes '.repeat(600)}end.`, 3],
  ])('%s: drawn as whole, in pieces', async (what, paragraph, least) => {
    expect(cutsOf(paragraph).length, what).toBeGreaterThanOrEqual(least);
    await letTheRunnerIn();
    expect((await departures(`## A section\n\n${paragraph}\n\nAfter.\n`)).join('\n\n'), what).toBe('');
  }, 300_000);

  // The same marks with something after them that they may pair with: they
  // must still draw as whole, wherever they are cut.
  it.each([
    ['runs of `*a_ `, a `*` that may close at the end', `${'*a_ '.repeat(4000)}end a* here.`, ''],
    ['runs of `*a_ `, a `_` that may open before them', `a _b ${'*a_ '.repeat(4000)}`, ''],
    ['tildes, one that may close at the end', `${'~a b_ '.repeat(3000)}end b~ here.`, ''],
    ['images that open nothing', 'see ![a figure [b '.repeat(1000), ''],
    // (Read with brackets as text: no label is defined and no `)` follows.)
    ['brackets with emphasis, tags and code among them, no blank', '[*a[b]*]![_c_]<b>[`d]`'.repeat(600), ''],
    ['brackets with emphasis across them', '[*a [b] c* ![d '.repeat(1000), ''],
    ['brackets, an inline link at the end', `${'[a b] c [d e '.repeat(1200)}end](https://example.org/x) here.`, ''],
    ['brackets, a label the paper defines', `${'[a b] c [d e '.repeat(1200)}end.`, '\n\n[d e]: https://example.org/d'],
    ['brackets, a footnote the paper defines', `${'[a b] c [^n] [d e '.repeat(1200)}end.`, '\n\n[^n]: A note.'],
    ['runs of backticks and dollars, one as long as an earlier one at the end', `${unevenRuns(100)} and \`\`\`x here.`, ''],
    ['a lone backtick, closed at the end', `it costs $5, a \` tick, ${'*a '.repeat(6000)}end\` here.`, ''],
    ['emphasis that only opens, then crossing strike-through', `${'*a '.repeat(4000)}then ~~b _c~~ d_ e ~~f~~ g`, ''],
    // A bracket that never closes keeps micromark from reading the literal
    // addresses after it: whole, they are found in the text drawn, ended by
    // the emphasis or call after them; a piece without the bracket reads them on.
    ['a stray bracket, then an address running into emphasis', `A stray [ bracket ${'words and http://example.org/x here '.repeat(2000)}see http://example.org/a*b*c end.`, ''],
    ['a stray bracket, then an address running into a footnote call', `A stray [ bracket ${'words and http://example.org/x here '.repeat(400)}see www.example.org/a.[^1] then ${'more words and plain prose here '.repeat(2000)}end.`, '\n\n[^1]: A note.'],
    ['a stray bracket, then an address right after a digit', `A stray [ bracket ${'words and http://example.org/x here '.repeat(2000)}see 1http://example.org/a end.`, ''],
  ])('%s: drawn as whole', async (what, paragraph, after) => {
    await letTheRunnerIn();
    expect((await departures(`## A section\n\n${paragraph}\n\nAfter.${after}\n`)).join('\n\n'), what).toBe('');
  }, 300_000);

  it('cuts no tag that closes among tags that never do', () => {
    // (Raw HTML shows as its text whole or cut: the cuts themselves are looked at.)
    const before = '<a1 b="'.repeat(1428);
    const tag = '<a1 b="">';
    const cuts = cutsOf(`${before}${tag}${'<a1 b="'.repeat(1500)}`);
    expect(cuts.length).toBeGreaterThan(0);
    expect(cuts.filter((cut) => cut > before.length && cut < before.length + tag.length)).toEqual([]);
  });

  it('cuts nowhere an opening run may pair with one at the end', () => {
    // (Each `*` of `*a_ ` follows a blank: none closes, until the last.)
    const paragraph = `${'*a_ '.repeat(4000)}end a* here.`;
    expect(cutsOf(paragraph)).toEqual([]);
  });
});

/** `count` words, as filler. */
const filler = (count: number) => Array.from({ length: count }, (_, at) => WORDS[at % WORDS.length]).join(' ');

describe('pieces that begin or end by a run of backticks or dollars', () => {
  const piecesOf = (markdown: string) => paperParts(markdown, 1).parts.length;

  // [what, the paragraph, the least number of pieces it is drawn in]. A
  // line that begins with three backticks or more (two dollars or more)
  // stays in its paragraph only while the same mark follows on it: a piece
  // may begin with such a run, and a row of the paragraph may, but no cut
  // comes between the run and that mark.
  it.each([
    ['backtick runs of every length after blanks, none closed', Array.from({ length: 240 }, (_, at) => `${'`'.repeat(at + 1)}a`).join(' '), 3],
    ['backtick runs of every length after blanks, each closed by the next run as long', Array.from({ length: 120 }, (_, at) => `${'`'.repeat(at + 1)}a ${'`'.repeat(at + 1)}`).join(' '), 1],
    ['rows opening with backtick runs, closed later on the row', Array.from({ length: 150 }, (_, at) => `${'`'.repeat(3 + at)}x ${filler(30)} \`\`b\`\` end`).join('\n'), 2],
    ['rows opening with dollar runs, closed later on the row', Array.from({ length: 150 }, (_, at) => `${'$'.repeat(2 + at)}x ${filler(30)} $b$ end`).join('\n'), 2],
    ['a piece opening with a backtick run, its closing mark a piece on', `start ${'q'.repeat(9980)} \`\`\`${'y'.repeat(50)} ${filler(2500)} \`\`b\`\` end ${filler(1500)}`, 2],
  ])('%s: drawn as whole, in pieces', async (what, paragraph, least) => {
    const markdown = `## A section\n\n${paragraph}\n\nAfter.\n`;
    expect(piecesOf(markdown) - 2, what).toBeGreaterThanOrEqual(least);
    await letTheRunnerIn();
    expect((await departures(markdown)).join('\n\n'), what).toBe('');
  }, 300_000);
});

describe('the cut search on a long paragraph', () => {
  // [what, a run of the paragraph]: as the paragraph grows fourfold, what
  // micromark is given to read (characters, and the square of the runs of
  // marks in each window, which its pairing walks over) grows no more than
  // fourfold, with slack for where the last window falls.
  it.each([
    ['emphasis that pairs with nothing', '*a_ '],
    ['tags that never close', '<a1 b="'],
    ['brackets that open no link', '[a b] c [d e '],
    ['openers left over as far as a window knows', '**a* b '],
    ['emphasis and links', '*w* [x](u) '],
    ['prose', 'the field of a charged particle '],
  ])('%s: grows with its length', (_, run) => {
    const workOn = (chars: number): CutWork => {
      const work = { chars: 0, runsSquared: 0 };
      finish(inlineCutSteps(run.repeat(Math.ceil(chars / run.length)), 0, LONG_PARAGRAPH, () => ({ links: [], notes: [] }), () => true, work));
      return work;
    };
    const small = workOn(60_000);
    const large = workOn(240_000);
    expect(large.chars).toBeLessThanOrEqual(4.5 * small.chars + 50_000);
    expect(large.runsSquared).toBeLessThanOrEqual(4.5 * small.runsSquared + 4 * 1_000 ** 2);
  }, 300_000);

  it('gives up on a paragraph with nowhere to cut after reading a bounded stretch', () => {
    const work = { chars: 0, runsSquared: 0 };
    const paragraph = `The product 2*3 ${'the field of a charged particle '.repeat(30_000)} end*`;
    finish(inlineCutSteps(paragraph, 0, LONG_PARAGRAPH, () => ({ links: [], notes: [] }), () => true, work));
    expect(work.chars).toBeLessThanOrEqual(20 * LONG_PARAGRAPH);
  }, 120_000);

  it('stops growing a window past an emphasis that nothing within reach may close', () => {
    // (The one run that may close it ends the paragraph: no window grown from it reaches that far.)
    const work = { chars: 0, runsSquared: 0 };
    const paragraph = `The product 2*3 ${'the field of a charged particle '.repeat(30_000)} end*`;
    expect(finish(inlineCutSteps(paragraph, 0, LONG_PARAGRAPH, () => ({ links: [], notes: [] }), () => true, work))).toEqual([11]);
    expect(work.chars).toBeLessThanOrEqual(3 * LONG_PARAGRAPH);
  });

  it('reads no window of a paragraph without a blank or a line break', () => {
    const work = { chars: 0, runsSquared: 0 };
    expect(finish(inlineCutSteps(`${'['.repeat(300_000)}${']('.repeat(100_000)}`, 0, LONG_PARAGRAPH, () => ({ links: [], notes: [] }), () => true, work))).toEqual([]);
    expect(work.chars).toBe(0);
  });
});
