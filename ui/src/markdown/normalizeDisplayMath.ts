// Saved transcripts write display formulas as one-line "$$ … $$" paragraphs,
// often with the equation number beside them or in a block of its own. The
// Markdown parser reads such a line as inline maths; this rewrite turns each
// into a fenced display block, with the number as a \tag. Saved papers may
// end their lines with CR LF or a lone CR: both are read as LF first, as
// Markdown itself reads them, so blank lines are found whatever the endings.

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

/** The text with every line ending (CR LF, CR) as LF. */
export function normalizeLineEndings(text: string): string {
  return text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text;
}

export function normalizeDisplayMath(text: string): string {
  const blocks = normalizeLineEndings(text).split(BLANK_LINE);
  const out: string[] = [];
  for (let i = 0; i < blocks.length; i++) {
    const block = blocks[i] as string;
    let formula = displayMathBody(block);
    if (formula === null) {
      out.push(block);
      continue;
    }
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
    out.push(`$$\n${formula}${number === undefined ? '' : ` \\tag{${number}}`}\n$$`);
  }
  return out.join('\n\n');
}
