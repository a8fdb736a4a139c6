// Saved transcripts write display formulas as one-line "$$ … $$" paragraphs,
// often with the equation number beside them or in a block of its own. The
// Markdown parser reads such a line as inline maths; this rewrite turns each
// into a fenced display block, with the number as a \tag. Saved papers may
// end their lines with CR LF or a lone CR: both are read as LF first, as
// Markdown itself reads them, so blank lines are found whatever the endings.
// A formula indented into a list item or a footnote stays in it: the fenced
// block keeps the indentation those containers take (past it, as at the
// margin, the block's own indentation goes).
import { containerColumns, normalizeLineEndings } from './blockScan';

export { normalizeLineEndings };

const BLANK_LINE = /\n[ \t]*\n/;
const FORMULA_BLOCK = /^\$\$([\s\S]+?)\$\$$/;
const NUMBERED = /\\begin\{(?:align|equation|gather|multline|eqnarray)\*?\}|\\tag\b/;
const TRAILING_NUMBER = /(?:\s|\\quad|\\qquad|\\[,;:! ]|~)*\(\s*([A-Z]?\.?\d+(?:\.\d+)*[a-z]?)\s*\)\s*$/;
const NUMBER_BLOCK = /^\(\s*([A-Z]?\.?\d+(?:\.\d+)*[a-z]?)\s*\)$/;
const UNESCAPED_AMPERSAND = /(?:^|[^\\])&/;

/** The formula of a block that is one "$$ … $$" and nothing else, trimmed. */
export function displayMathBody(block: string): string | null {
  const match = FORMULA_BLOCK.exec(block.trim());
  if (!match) return null;
  const inside = match[1] as string;
  if (inside.includes('$$')) return null;
  const formula = inside.trim();
  return formula.length > 0 ? formula : null;
}

const NOT_BLANK = /[^ \t\n]/;

export function normalizeDisplayMath(text: string): string {
  const whole = normalizeLineEndings(text);
  const blocks = whole.split(BLANK_LINE);
  const formulas = blocks.map(displayMathBody);
  // The line each formula block begins on, where it is indented (it may stand in a container).
  const indented = new Map<number, number>();
  for (let i = 0, line = 0; i < blocks.length; i++) {
    const block = blocks[i] as string;
    if (formulas[i] !== null) {
      const first = block.search(NOT_BLANK);
      const lineStart = block.lastIndexOf('\n', first) + 1;
      if (lineStart < first) indented.set(i, line + countLines(block, first));
    }
    line += countLines(block, block.length) + 2;
  }
  const columns = indented.size > 0 ? containerColumns(whole, [...indented.values()]) : null;
  const out: string[] = [];
  for (let i = 0; i < blocks.length; i++) {
    const block = blocks[i] as string;
    let formula = formulas[i] as string | null;
    if (formula === null) {
      out.push(block);
      continue;
    }
    const at = indented.get(i);
    const indent = ' '.repeat(at === undefined ? 0 : (columns?.get(at) ?? 0));
    let number: string | undefined;
    if (!NUMBERED.test(formula)) {
      const trailing = TRAILING_NUMBER.exec(formula);
      if (trailing) {
        // A formula that is nothing but "(3)" stays as it is.
        const before = formula.slice(0, trailing.index).trim();
        if (before.length > 0) {
          number = trailing[1];
          formula = before;
        }
      } else {
        const next = NUMBER_BLOCK.exec((blocks[i + 1] ?? '').trim());
        if (next) {
          number = next[1];
          i += 1;
        }
      }
    }
    if (UNESCAPED_AMPERSAND.test(formula) && !formula.includes('\\begin{')) {
      formula = `\\begin{aligned}\n${formula}\n\\end{aligned}`;
    }
    const fenced = `$$\n${formula}${number === undefined ? '' : ` \\tag{${number}}`}\n$$`;
    out.push(indent ? fenced.replace(/^/gm, indent) : fenced);
  }
  return out.join('\n\n');
}

/** The line breaks in `text` before `end`. */
function countLines(text: string, end: number): number {
  let count = 0;
  for (let at = text.indexOf('\n'); at >= 0 && at < end; at = text.indexOf('\n', at + 1)) count += 1;
  return count;
}
