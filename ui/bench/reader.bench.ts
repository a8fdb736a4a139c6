// The reader with a long saved paper: a 300 KB transcript with 400 formulas
// and 20 HTML tables, drawn with its passages marked, then new passages on
// the same text (the marks come out and go in again).
import { expect, inject, it } from 'vitest';
import { openPage } from '../tests/browser/support/browser';
import { useBrowser } from '../tests/browser/support/browser';
import { RUNS, report } from './support';

const browser = useBrowser();
const benchUrl = inject('benchUrl');

const WORDS = 'the scattered light of small particles grows with the fourth power of the frequency while its polarisation follows the angle'.split(' ');
const sentence = (seed: number, length = 24) =>
  Array.from({ length }, (_, i) => WORDS[(seed * 7 + i * 3) % WORDS.length]).join(' ');

function transcript(): { markdown: string; passages: string[] } {
  const parts: string[] = ['# A long paper on scattering', ''];
  const passages: string[] = [];
  let formulas = 0;
  let tables = 0;
  for (let section = 1; section <= 20; section++) {
    parts.push(`## ${section} Section ${section}`, '');
    for (let paragraph = 0; paragraph < 20; paragraph++) {
      const n = section * 100 + paragraph;
      // 12 paragraphs of each section hold an inline formula, and 8 are followed by a numbered one.
      const inline = paragraph < 12 ? ` $x_{${n}}^2 + y$` : '';
      formulas += inline ? 1 : 0;
      parts.push(`${sentence(n)}${inline} ${sentence(n + 1, 30)}. ${sentence(n + 2, 40)}.`, '');
      if (paragraph % 5 < 2) {
        parts.push(`$$ E_{${n}} = \\sum_{i=1}^{N} \\frac{a_i}{b_i + ${n}} \\quad (${n}) $$`, '');
        formulas += 1;
      }
      if (paragraph === 10) passages.push(sentence(n + 1, 12));
    }
    const row = (r: number) => `<tr>${Array.from({ length: 8 }, (_, c) => `<td>${(r * 8 + c) / 10}</td>`).join('')}</tr>`;
    parts.push(
      `<table><tr>${Array.from({ length: 8 }, (_, c) => `<td>Column ${c} at $\\theta = ${c}$</td>`).join('')}</tr>${Array.from({ length: 30 }, (_, r) => row(r)).join('')}</table>`,
      '',
      `Table ${section}: Measured values.`,
      '',
    );
    tables += 1;
  }
  expect([formulas, tables]).toEqual([400, 20]);
  return { markdown: parts.join('\n'), passages };
}

it('renders a 300 KB transcript with its passages marked, then marks new passages', async () => {
  const { markdown, passages } = transcript();
  expect(markdown.length).toBeGreaterThan(290_000);
  expect(markdown.length).toBeLessThan(330_000);
  console.log(`transcript: ${Math.round(markdown.length / 1000)} KB, ${passages.length} passages`);
  const evidence = (texts: string[]) => ({
    paper_id: 7,
    projects: [{ project_id: 3, project_name: 'Reading group', items: texts.map((text, id) => ({ id, kind: 'quote', text })) }],
  });
  const paper = {
    paper_id: 7,
    meta: { title: 'A long paper on scattering' },
    transcript: { status: 'succeeded', reason: null, markdown },
    figures: [],
    insights: null,
    references: { total: 40 },
    citations: null,
    evidence: evidence(passages.slice(0, 10)),
    notes: [],
    pdf: { available: true, status: 'ok', reason: null },
  };

  const { page, close } = await openPage(browser(), `${benchUrl}/index.html`, { viewport: { width: 1280, height: 860 } });
  await page.waitForFunction(() => '__moBench' in window);
  type Bench = {
    render: (p: unknown) => number;
    marks: () => number;
    withPassages: (p: unknown, e: unknown) => number;
  };
  const renders: number[] = [];
  const reapplied: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    renders.push(await page.evaluate((p) => (window as unknown as { __moBench: Bench }).__moBench.render(p), paper));
    expect(await page.evaluate(() => (window as unknown as { __moBench: Bench }).__moBench.marks())).toBeGreaterThanOrEqual(10);
    expect(await page.locator('.paper-body .katex-display').count()).toBe(160);
    expect(await page.locator('.paper-body .katex').count()).toBe(400 + 20 * 8);
    expect(await page.locator('.paper-table').count()).toBe(20);
    reapplied.push(
      await page.evaluate(
        ([p, e]) => (window as unknown as { __moBench: Bench }).__moBench.withPassages(p, e),
        [paper, evidence(passages.slice(10).concat(passages.slice(0, 5)))] as const,
      ),
    );
    expect(await page.evaluate(() => (window as unknown as { __moBench: Bench }).__moBench.marks())).toBeGreaterThanOrEqual(15);
  }
  report('render of a 300 KB transcript with 400 formulas and 20 tables, passages marked', renders);
  report('new passages on the same text (marks cleared and applied again)', reapplied);
  await close();
});
