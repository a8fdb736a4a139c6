// The reader draws a paper part by part; whatever the paper's shape, what it
// ends up drawing must be what the same Markdown drawn whole gives: the same
// elements, footnote numbers, back links, in-page links and footnotes
// section. The outline must know every heading that whole render shows from
// the first paint, and no heading the reader hides.
import { act, render, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { describe, expect, it } from 'vitest';
import { AppProvider, type SavedPaperView } from '../../src/bridge';
import { MarkdownView } from '../../src/markdown/MarkdownView';
import { PaperView } from '../../src/screens/reader/PaperView';
import { paperShapes, shapedPaper } from '../browser/support/paperShapes';
import { shapeOf, shapesOf, unwrapped } from './support/elementShape';
import { letTheRunnerIn } from './support/runnerTurn';
import { screenApi } from './support/screenApi';

const asLf = (text: string) => text.replace(/\r\n?/g, '\n');

const WORDS = 'the bound holds for every sample drawn from the mixing process and the constant depends on the dimension alone'.split(' ');
/** Paragraphs of prose with inline maths, about 130 characters each. */
const prose = (count: number, seed = 0) =>
  Array.from({ length: count }, (_, i) => {
    const n = seed * 1000 + i;
    const words = Array.from({ length: 18 }, (_, w) => WORDS[(n * 5 + w * 3) % WORDS.length]);
    return `${words.slice(0, 9).join(' ')} $x_{${n}}$ ${words.slice(9).join(' ')}.`;
  }).join('\n\n');

const CODE_WITH_BLANK_LINES = Array.from(
  { length: 30 },
  (_, i) => `def step_${i}(theta, grad):\n\n    # move against the gradient\n    return theta - ${i} * grad\n`,
).join('\n');

const AFTER_THE_CODE = '## 3 After the code\n\n$$ \\|\\hat\\theta - \\theta\\| \\le \\epsilon \\quad (3) $$\n\nThe rate $n^{-1/2}$ holds.\n\n### 3.1 The case $p > 2$';

// Odd papers met among real ones, each long enough to be drawn in parts.
const ODD_PAPERS: [string, string][] = [
  [
    'footnotes defined in a list item, a quotation and a quoted list item',
    `## 1 Setting\n\nA first claim.[^a] A second one.[^b] A third.[^c]\n\n${prose(40, 1)}\n\n- A point.\n- [^a]: The note in a list item, with $\\alpha$.\n- Another point.\n\n${prose(30, 2)}\n\n> [^b]: The note in a quotation.\n\n${prose(30, 3)}\n\n1. > [^c]: A note in a quotation in a list item.\n\nThe first note again.[^a]`,
  ],
  [
    'links defined in a quotation and a list item',
    `## 1 Setting\n\nAs [the paper][p] shows, and [the code] too; [the data][] agree.\n\n${prose(40, 4)}\n\n> [p]: https://example.org/paper "The paper"\n\n${prose(30, 5)}\n\n- [the code]: https://github.com/example/code\n- [the data]: <https://example.org/data set>\n\n${prose(10, 6)}\n\nOnce more [the paper][p].`,
  ],
  [
    'a code fence whose opening line ends in CR LF, in an LF paper',
    `## 1 Code\n\n${prose(10, 7)}\n\n\`\`\`python\r\n${CODE_WITH_BLANK_LINES}\`\`\`\n\n${AFTER_THE_CODE}\n\n${prose(30, 8)}`,
  ],
  [
    'a fence left open in a list item, then a plain fence with blank lines',
    `## 1 Running it\n\n1. Train:\n\n   \`\`\`bash\n   python train.py --epochs 10\n\n2. Then read the log.\n\n## 2 Results\n\n$$ E = mc^2 \\quad (1) $$\n\n${prose(20, 9)}\n\n\`\`\`\n${CODE_WITH_BLANK_LINES}\`\`\`\n\n${AFTER_THE_CODE}\n\n${prose(30, 10)}`,
  ],
  ['CR-only line endings', shapedPaper({ sections: 1, subsections: 3, paragraphs: 2, lineEnding: '\r' }).markdown],
  [
    'setext headings',
    `Introduction to $\\beta$-mixing\n==============================\n\n${prose(30, 11)}\n\nResults\n-------\n\n${prose(30, 12)}\n\nA heading set\nover two lines\n---\n\n${prose(30, 13)}\n\n---\n\nAfter a rule.`,
  ],
  [
    'headings in quotations and list items',
    `## 1 Setting\n\n${prose(20, 14)}\n\n> ## Theorem 1 (a bound on $\\theta$)\n>\n> It holds.\n\n${prose(30, 15)}\n\n> > ### Proof sketch\n\n${prose(30, 16)}\n\n- ## A heading in a list item\n\n${prose(20, 17)}`,
  ],
];

const paperOf = (markdown: string): SavedPaperView =>
  ({
    paper_id: 7,
    // No title: the whole text is the body.
    meta: null,
    transcript: { status: 'succeeded', reason: null, markdown },
    figures: [],
    insights: null,
    references: null,
    citations: null,
    evidence: null,
    notes: [],
    pdf: { available: false, status: null, reason: null },
  }) as unknown as SavedPaperView;

const outlineLabels = () =>
  Array.from(document.querySelectorAll('nav[aria-label="In this paper"] button'), (button) => (button.textContent ?? '').trim());

/** The h1, h2 and h3 headings the page shows, with their texts, in order. */
const shownHeadings = (root: Element) =>
  Array.from(root.querySelectorAll('h1, h2, h3'))
    .filter((heading) => !heading.matches('.sr-only'))
    .map((heading) => ({ text: (heading.textContent ?? '').trim(), maths: heading.querySelector('.katex') !== null }))
    .filter((heading) => heading.text.length > 0);

/**
 * Opens the paper in the reader and draws it to the end; checks the outline
 * from the first paint on, and that the reader drew it in parts. Each big
 * step (the first paint, the rest) hands the event loop back after it.
 */
async function readInParts(markdown: string, whole: Element) {
  const { api } = screenApi({});
  const view = render(
    <MemoryRouter>
      <AppProvider api={api}>
        <PaperView paper={paperOf(markdown)} savedAt={null} />
      </AppProvider>
    </MemoryRouter>,
  );
  const expected = shownHeadings(whole);
  // The first paint: the rest of the text is still to come, and the outline has every heading already.
  // (Soft: the text is still compared when the outline is wrong.)
  expect.soft(view.container.querySelector('[data-paper-rest]'), 'drawn in parts').not.toBeNull();
  const first = outlineLabels();
  expect.soft(first, 'the outline at the first paint').toHaveLength(expected.length);
  // Headings with maths may show their formulas once they are typeset; the others read as drawn.
  expect
    .soft(first.filter((_, at) => !expected[at]?.maths), 'the outline at the first paint')
    .toEqual(expected.filter((heading) => !heading.maths).map((heading) => heading.text));
  await letTheRunnerIn();

  // Printing draws the whole text.
  act(() => {
    window.dispatchEvent(new Event('beforeprint'));
  });
  await letTheRunnerIn();
  await waitFor(() => expect(view.container.querySelector('[data-paper-rest]')).toBeNull(), { timeout: 120_000 });
  // Once all is drawn (and any formula of the outline typeset), every heading as the page shows it.
  const labels = expected.map((heading) => heading.text);
  await waitFor(() => expect(outlineLabels()).toEqual(labels), { timeout: 120_000 }).catch(() => {});
  expect.soft(outlineLabels(), 'the outline').toEqual(labels);
  return view.container.querySelector('.paper-body') as HTMLElement;
}

/** The paper as the page would draw it in one go, its line endings read as LF. */
const drawWhole = (markdown: string) => render(<MarkdownView variant="paper">{asLf(markdown)}</MarkdownView>).container;

async function expectSameAsWhole(markdown: string) {
  const whole = drawWhole(markdown);
  await letTheRunnerIn();
  const body = await readInParts(markdown, whole);
  const drawn = shapesOf(unwrapped(body), { sameLineEndings: true });
  await letTheRunnerIn();
  const wanted = shapesOf(whole.childNodes, { sameLineEndings: true });
  await letTheRunnerIn();
  expect(drawn).toEqual(wanted);
  return { body, whole };
}

describe('a paper drawn in parts reads as the same paper drawn whole', () => {
  // Real papers' shapes, at a scale jsdom draws twice in reasonable time.
  it.each(paperShapes({ sections: 2, subsections: 3, paragraphs: 2 }))(
    '%s',
    async (_, paper) => {
      const { whole } = await expectSameAsWhole(paper.markdown);
      if (paper.lastFootnote) expect(whole.querySelectorAll('section[data-footnotes] li')).toHaveLength(150);
    },
    300_000,
  );

  it.each(ODD_PAPERS)('%s', async (_, markdown) => {
    await expectSameAsWhole(markdown);
  }, 300_000);

  it.each([
    ['CR LF', '\r\n'],
    ['CR', '\r'],
  ])('one-line $$ formulas under %s line endings are display maths, as under LF, drawn whole too', (_, ending) => {
    const lf = 'The loss is\n\n$$ \\mathcal{L}(\\theta) = \\sum_i \\ell_i \\quad (3) $$\n\nand the step\n\n$$ \\theta_{t+1} = \\theta_t - \\eta g_t $$\n\n(4)\n\nas before.';
    const drawn = render(<MarkdownView variant="paper">{lf.replace(/\n/g, ending)}</MarkdownView>).container;
    expect(drawn.querySelectorAll('.katex-display .tag')).toHaveLength(2);
    expect(shapeOf(drawn.childNodes, { sameLineEndings: true })).toBe(shapeOf(drawWhole(lf).childNodes, { sameLineEndings: true }));
  });
});
