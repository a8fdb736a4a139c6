// The block scan reads a paper's lines as micromark does, without parsing
// them: every character that can follow a block opener (a fence, display
// maths, a heading's number signs or underline, a list marker, a quotation's
// sign, a table row, a definition's label) must leave the scan where
// micromark is. Checked: the headings (line and level), that no block runs
// over a line the scan lets a part begin at, the link and footnote
// definitions, the outline's labels, and the paper drawn in parts against
// the paper drawn whole.
//
// Characters that no regular expression of the scan and no class of
// micromark's tells apart read alike: without MO_LONG_SEEDS three of each
// such class are tried, with every ASCII character, the line and paragraph
// separators and the other named ones; with it, every character of the
// Basic Multilingual Plane and 64 of each class beyond it: one to two
// minutes an opener on a busy machine; pick openers with -t and run a few
// processes side by side.
import type { Nodes, Root as MdastRoot } from 'mdast';
import remarkParse from 'remark-parse';
import { unified } from 'unified';
import { describe, expect, it } from 'vitest';
import { BETWEEN_BLOCKS, BETWEEN_ITEMS, scanBlocks } from '../../src/markdown/blockScan';
import { paperDefinitions } from '../../src/markdown/definitions';
import { normalizeDisplayMath } from '../../src/markdown/normalizeDisplayMath';
import { labelText, PART_CHARS, paperParts } from '../../src/markdown/paperParts';
import { markdownTree, REMARK_PLUGINS } from '../../src/markdown/pipeline';
import { asText, headingsOf, inParts, wholeTree } from './support/partsTree';
import { letTheRunnerIn } from './support/runnerTurn';

const EVERY_CHARACTER = Number(process.env.MO_LONG_SEEDS ?? 0) > 0;

const micromark = unified().use(remarkParse).use(REMARK_PLUGINS);
const micromarkTree = (text: string) => micromark.runSync(micromark.parse(text)) as MdastRoot;

// What tells one character from another, to the scan's regular expressions
// (blanks, line terminators, letters, digits, word characters, case folding
// into ASCII, case changes that change the length) and to micromark (Unicode
// white space and punctuation).
const CLASS_TESTS: ((text: string) => boolean)[] = [
  (c) => /\s/.test(c),
  (c) => /^.$/.test(c),
  (c) => /^.$/u.test(c),
  (c) => /\p{L}/u.test(c),
  (c) => /\p{N}/u.test(c),
  (c) => /\p{P}/u.test(c),
  (c) => /\p{S}/u.test(c),
  (c) => /\p{Zs}/u.test(c),
  (c) => /\p{Cc}|\p{Cf}/u.test(c),
  (c) => /\p{Cn}/u.test(c),
  (c) => /\p{M}/u.test(c),
  (c) => /\w/iu.test(c),
  (c) => /[a-z]/iu.test(c),
  (c) => c.toLowerCase() !== c,
  (c) => c.toUpperCase() !== c,
  (c) => c.toLowerCase().length !== c.length || c.toUpperCase().length !== c.length,
  (c) => c.toLowerCase().toUpperCase() !== c.toUpperCase(),
  (c) => c.normalize('NFC') !== c,
  (c) => c.length > 1,
];

// Named, whatever their class: the line and paragraph separators, NEL, the
// byte order mark, the replacement character, and characters that fold into
// ASCII letters (Kelvin, long s, dotted capital I).
const NAMED = [0x2028, 0x2029, 0x85, 0xa0, 0xfeff, 0xfffd, 0x212a, 0x17f, 0x130, 0x1680, 0x3000, 0x200b];

/**
 * The characters tried: every ASCII character, the named ones and a few of
 * every class (the first, the last and one between); in the long run every
 * character of the Basic Multilingual Plane and 64 of every class beyond it.
 */
function charactersTried(): number[] {
  const classes = new Map<string, number[]>();
  for (let code = 0x80; code <= 0x10ffff; code++) {
    if (code >= 0xd800 && code <= 0xdfff) continue;
    const text = String.fromCodePoint(code);
    const key = CLASS_TESTS.map((test) => (test(text) ? '1' : '0')).join('');
    let members = classes.get(key);
    if (!members) classes.set(key, (members = []));
    members.push(code);
  }
  const tried = new Set<number>([...Array.from({ length: 0x80 }, (_, code) => code), ...NAMED]);
  const each = EVERY_CHARACTER ? 64 : 3;
  for (const members of classes.values()) {
    const beyond = EVERY_CHARACTER ? members.filter((code) => code > 0xffff) : members;
    for (let at = 0; at < each && beyond.length > 0; at++) tried.add(beyond[Math.floor((at * (beyond.length - 1)) / (each - 1))] as number);
    if (EVERY_CHARACTER) for (const code of members) if (code <= 0xffff) tried.add(code);
  }
  return [...tried].sort((a, b) => a - b);
}

// Each opener with the character put right after it, and lines after it that
// show what the opener began: a heading inside a fence, display maths or HTML
// is text; one after a list item or a quotation closes it.
const OPENERS: [string, (c: string) => string][] = [
  ['a backtick fence', (c) => `\`\`\`${c}info\n# Inside the code\n\`\`\``],
  ['a tilde fence', (c) => `~~~${c}\n# Inside the code\n~~~`],
  ['a backtick fence\'s closing line', (c) => `\`\`\`\ncode\n\`\`\`${c}\n# Closed?\n\`\`\``],
  ['a tilde fence\'s closing line', (c) => `~~~~\ncode\n~~~~${c}\n# Closed?\n~~~~`],
  ['display maths', (c) => `$$${c}\n# Inside the formula\n$$`],
  ['display maths\' closing line', (c) => `$$\nx\n$$${c}\n# Closed?\n$$`],
  ['indented code', (c) => `Text.\n\n    ${c}code\n# After`],
  ['indented code\'s blank line', (c) => `    code\n${c}\n    # Still code?\n# After`],
  ['an ATX heading', (c) => `#${c}Heading\n# After`],
  ['a level 6 ATX heading', (c) => `######${c}Heading\n# After`],
  ['an ATX heading\'s text', (c) => `## ${c}Heading ${c}#\n# After`],
  ['a setext underline', (c) => `A heading\n===${c}\n# After`],
  ['a setext dash underline', (c) => `A heading\n---${c}\n# After`],
  ['a setext heading\'s text', (c) => `${c}A heading\n===\n# After`],
  ['a thematic break of asterisks', (c) => `***${c}\n# After`],
  ['a thematic break of dashes', (c) => `Text\n\n- -${c}-\n# After`],
  ['a thematic break of underscores', (c) => `_${c}__\n# After`],
  ['a bullet list item', (c) => `-${c}item\n  # In the item?\n# After`],
  ['a plus bullet list item', (c) => `+${c}item\n  # In the item?\n# After`],
  ['an asterisk bullet list item', (c) => `*${c}item\n  # In the item?\n# After`],
  ['a bullet list item\'s text', (c) => `* ${c}item\n  # In the item?\n# After`],
  ['an ordered list item', (c) => `1.${c}item\n   # In the item?\n# After`],
  ['an ordered list item with a parenthesis', (c) => `1)${c}item\n   # In the item?\n# After`],
  ['an ordered list item\'s text', (c) => `1) ${c}item\n   # In the item?\n# After`],
  ['a list item interrupting a paragraph', (c) => `Text\n-${c}item\n  # In the item?\n# After`],
  ['a quotation', (c) => `>${c}quoted\n> # In the quotation\n# After`],
  ['a quotation\'s text', (c) => `> ${c}quoted\nlazy\n# After`],
  ['a table\'s head row', (c) => `|${c}a | b |\n| --- | --- |\n| 1 | 2 |\n# After`],
  ['a table\'s delimiter row', (c) => `| a | b |\n|${c}--- | --- |\n| 1 | 2 |\n# After`],
  ['a table\'s delimiter row\'s end', (c) => `a | b\n--- | :---:${c}\n1 | 2\n# After`],
  ['a table\'s body row', (c) => `a | b\n--- | ---\n${c}| 2\n# After`],
  // (A label of its own for each character: many cases are read as one text.)
  ['a footnote definition', (c) => `A call.[^n${c.codePointAt(0)}]\n\n[^n${c.codePointAt(0)}]:${c}The note\n    # In the note\n# After`],
  ['a footnote definition\'s label', (c) => `A call.[^a${c}]\n\n[^a${c}]: The note\n    # In the note\n# After`],
  ['a link definition', (c) => `[a]:${c}/url\n[a]\n# After`],
  ['a link definition\'s label', (c) => `[a${c}]: /url\n[a${c}]\n# After`],
  ['a link definition\'s title', (c) => `[a]: /url${c}"title"\n[a]\n# After`],
  ['an HTML block', (c) => `<div${c}>\n# Inside the HTML\n</div>`],
  ['an HTML closing tag block', (c) => `</div${c}\n# Inside the HTML?\n\n# After`],
  ['an HTML comment', (c) => `<!--${c}\n# Inside the comment\n-->\n# After`],
  ['an HTML processing instruction', (c) => `<?${c}\n# Inside it\n?>\n# After`],
  ['an HTML declaration', (c) => `<!${c}DOCTYPE\n# Inside it\n>\n# After`],
  ['an HTML CDATA section', (c) => `<![CDATA[${c}\n# Inside it\n]]>\n# After`],
  ['a raw HTML block', (c) => `<pre${c}>\n# Inside it\n</pre>\n# After`],
  ['a complete HTML tag', (c) => `<a${c}href="x">\n# Inside it?\n\n# After`],
  ['a complete HTML tag after a paragraph', (c) => `Text\n<a href="x">${c}\n# After`],
];

type Case = { code: number; text: string };

/** How the scan and micromark part on a text: one line per disagreement, empty when they agree. */
function disagreements(text: string, tree: MdastRoot = micromarkTree(text), partChars = 1): string[] {
  const found: string[] = [];
  const scan = scanBlocks(text);

  // Headings of levels 1 to 3 outside footnotes, by the line they end on.
  const headings: string[] = [];
  const definitions = new Set<string>();
  const notes: string[] = [];
  const walk = (node: Nodes, inNote: boolean) => {
    if (node.type === 'heading' && node.depth <= 3 && !inNote) headings.push(`${(node.position?.end.line ?? 0) - 1}:${node.depth}`);
    if (node.type === 'definition' && !definitions.has(node.identifier.toUpperCase())) definitions.add(node.identifier.toUpperCase());
    if (node.type === 'footnoteDefinition') notes.push(`${(node.position?.start.line ?? 0) - 1}:${node.identifier.toUpperCase()}`);
    if ('children' in node && node.type !== 'paragraph' && node.type !== 'heading') {
      for (const child of node.children as Nodes[]) walk(child, inNote || node.type === 'footnoteDefinition');
    }
  };
  walk(tree, false);
  const scanned = scan.headings.map((heading) => `${heading.line}:${heading.level}`);
  if (asText(scanned) !== asText(headings)) found.push(`headings: scan ${asText(scanned)}, micromark ${asText(headings)}`);

  // No block of micromark's runs over a line where the scan lets a part begin, but a list at the margin, where one of its items begins there.
  for (const node of tree.children) {
    const start = (node.position?.start.line ?? 1) - 1;
    const end = (node.position?.end.line ?? 1) - 1;
    const items = new Set(node.type === 'list' ? node.children.map((item) => (item.position?.start.line ?? 0) - 1) : []);
    for (let line = start + 1; line <= end; line++) {
      const cut = scan.cutBefore[line];
      if (cut === BETWEEN_BLOCKS || (cut === BETWEEN_ITEMS && !items.has(line))) found.push(`a part may begin at line ${line}, inside micromark's ${node.type} (lines ${start}-${end})`);
    }
  }

  const scannedDefinitions = [...paperDefinitions(scan.definitionBlocks.map((block) => markdownTree(block)), []).links.keys()].sort();
  if (asText(scannedDefinitions) !== asText([...definitions].sort())) found.push(`link definitions: scan ${asText(scannedDefinitions)}, micromark ${asText([...definitions].sort())}`);
  const scannedNotes = scan.notes.map((note) => `${note.line}:${note.identifier.toUpperCase()}`);
  if (asText(scannedNotes) !== asText(notes)) found.push(`footnote definitions: scan ${asText(scannedNotes)}, micromark ${asText(notes)}`);

  // The reader's parts (of one case: cut wherever the scan allows), the footnotes section after them.
  const paper = paperParts(text, partChars);
  const drawn = inParts(text, 1, paper);
  const whole = wholeTree(text).children;
  if (asText(drawn) !== asText(whole)) found.push('drawn in parts, it differs from the paper drawn whole');
  const outline = paper.parts.flatMap((part) => part.headings()).map(labelText);
  if (asText(outline) !== asText(headingsOf(whole))) found.push(`outline: ${asText(outline)}, drawn ${asText(headingsOf(whole))}`);
  return found;
}

/** Cases joined by blank lines, and the line each begins on. */
function joined(cases: readonly Case[]): { text: string; firstLines: number[] } {
  const firstLines: number[] = [];
  let line = 0;
  for (const one of cases) {
    firstLines.push(line);
    line += one.text.split('\n').length + 1;
  }
  return { text: cases.map((one) => one.text).join('\n\n'), firstLines };
}

/** Whether micromark reads every case of the text as a block of its own (no block runs from one case into the next). */
function apart(tree: MdastRoot, firstLines: readonly number[]): boolean {
  for (const node of tree.children) {
    const start = (node.position?.start.line ?? 1) - 1;
    const end = (node.position?.end.line ?? 1) - 1;
    let index = firstLines.length - 1;
    while (index > 0 && (firstLines[index] as number) > start) index -= 1;
    if (end >= (firstLines[index + 1] ?? Infinity)) return false;
  }
  return true;
}

/**
 * The cases on which the scan and micromark part, each with its first
 * disagreement. Many cases are read as one text while micromark reads them
 * apart and the scan agrees; otherwise halved until each is read alone.
 */
function failingCases(cases: readonly Case[]): string[] {
  if (cases.length === 0) return [];
  if (cases.length > 1) {
    const { text, firstLines } = joined(cases);
    const tree = micromarkTree(text);
    // (Many cases together are drawn in parts of the reader's own size: the cuts are checked above.)
    if (apart(tree, firstLines) && disagreements(text, tree, PART_CHARS).length === 0) return [];
    const half = Math.ceil(cases.length / 2);
    return [...failingCases(cases.slice(0, half)), ...failingCases(cases.slice(half))];
  }
  const one = cases[0] as Case;
  const found = disagreements(one.text);
  const name = `U+${one.code.toString(16).toUpperCase().padStart(4, '0')}`;
  return found.length > 0 ? [`${name} ${JSON.stringify(one.text)}: ${found[0]}`] : [];
}

describe('the block scan after a block opener', () => {
  const characters = charactersTried();
  const BATCH = 2048;

  it.each(OPENERS)('%s, followed by any character, reads as micromark reads it', async (_, make) => {
    const failures: string[] = [];
    for (let from = 0; from < characters.length; from += BATCH) {
      await letTheRunnerIn();
      // The text as the reader has it when it scans it: line endings LF, display formulas rewritten.
      const cases = characters.slice(from, from + BATCH).map((code) => ({ code, text: normalizeDisplayMath(make(String.fromCodePoint(code))) }));
      failures.push(...failingCases(cases));
    }
    // All of them, a line each (the first 40 shown).
    expect(failures.slice(0, 40).join('\n') + (failures.length > 40 ? `\n… and ${failures.length - 40} more` : '')).toBe('');
    // The long run takes minutes per opener: its limit, too, only catches a hang.
  }, EVERY_CHARACTER ? 3_600_000 : undefined);
});
