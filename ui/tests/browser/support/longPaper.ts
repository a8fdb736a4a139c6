// A long saved paper for the reader's browser tests and benchmark: a 323 KB
// transcript in 20 sections of 20 paragraphs, with 400 formulas in the text,
// an HTML table closing each section (160 more formulas in their header
// cells), and a passage in every other section, the last one among them.

const WORDS = 'the scattered light of small particles grows with the fourth power of the frequency while its polarisation follows the angle'.split(' ');
const sentence = (seed: number, length = 24) =>
  Array.from({ length }, (_, i) => WORDS[(seed * 7 + i * 3) % WORDS.length]).join(' ');

export const LONG_PAPER_SECTIONS = 20;

export function longTranscript(): { markdown: string; passages: string[] } {
  const parts: string[] = ['# A long paper on scattering', ''];
  const passages: string[] = [];
  for (let section = 1; section <= LONG_PAPER_SECTIONS; section++) {
    parts.push(`## ${section} Section ${section}`, '');
    for (let paragraph = 0; paragraph < 20; paragraph++) {
      const n = section * 100 + paragraph;
      // 12 paragraphs of each section hold an inline formula, and 8 are followed by a numbered one.
      const inline = paragraph < 12 ? ` $x_{${n}}^2 + y$` : '';
      // The middle paragraph of each section says which it is, in words a passage can hold.
      const own = paragraph === 10 ? ` Section ${section} turns to the light of its own particles.` : '';
      parts.push(`${sentence(n)}${inline} ${sentence(n + 1, 30)}.${own} ${sentence(n + 2, 40)}.`, '');
      if (paragraph % 5 < 2) parts.push(`$$ E_{${n}} = \\sum_{i=1}^{N} \\frac{a_i}{b_i + ${n}} \\quad (${n}) $$`, '');
      if (paragraph === 10 && section % 2 === 0) passages.push(`Section ${section} turns to the light of its own particles.`);
    }
    const row = (r: number) => `<tr>${Array.from({ length: 8 }, (_, c) => `<td>${(r * 8 + c) / 10}</td>`).join('')}</tr>`;
    parts.push(
      `<table><tr>${Array.from({ length: 8 }, (_, c) => `<td>Column ${c} at $\\theta = ${c}$</td>`).join('')}</tr>${Array.from({ length: 30 }, (_, r) => row(r)).join('')}</table>`,
      '',
      `Table ${section}: Measured values.`,
      '',
    );
  }
  return { markdown: parts.join('\n'), passages };
}

/** The `offline_read_paper` reply of the long paper, its passages in one project. */
export function longPaper() {
  const { markdown, passages } = longTranscript();
  return {
    paper_id: 7,
    meta: { title: 'A long paper on scattering' },
    transcript: { status: 'succeeded', reason: null, markdown },
    figures: [],
    insights: null,
    references: { total: 40 },
    citations: null,
    evidence: {
      paper_id: 7,
      projects: [{ project_id: 3, project_name: 'Reading group', items: passages.map((text, id) => ({ id, kind: 'quote', text })) }],
    },
    notes: [],
    pdf: { available: true, status: 'ok', reason: null },
  };
}
