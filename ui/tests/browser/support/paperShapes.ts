// Saved papers shaped as real ones, for the reader's tests and benchmark:
// numbered sections and subsections whose headings carry maths, prose dense
// with inline formulas, display formulas in the forms transcripts write them
// (one-line and numbered, numbered in a block of their own, aligned, fenced),
// pipe tables, wide raw HTML tables, code with blank lines, lists, quoted
// theorems, figures with captions, a references list and appendices after
// it. Optionally: footnotes referenced through the text (most defined at the
// end, some beside their paragraph, one in two paragraphs), citations as
// reference-style links defined at the end, and other line endings.

export type PaperShape = {
  /** Numbered sections (h2), each with its subsections (h3). */
  sections: number;
  subsections: number;
  /** Paragraphs of prose per subsection. */
  paragraphs: number;
  /** Footnotes referenced through the text, in order; the last one in the last subsection's first paragraph. */
  footnotes?: number;
  /** Citations written as reference-style links, with their definitions at the end. */
  referenceLinks?: boolean;
  lineEnding?: '\n' | '\r\n' | '\r';
};

export type ShapedPaper = {
  markdown: string;
  /** The title its first heading repeats. */
  title: string;
  /** The h2 and h3 headings' Markdown text, in order (the title's excepted). */
  headings: string[];
  /** The heading of the subsection whose first paragraph refers to the last footnote, and that footnote's label. */
  lastFootnote: { label: string; heading: string } | null;
};

const WORDS = (
  'we show that the estimator converges under mild assumptions on the data distribution and bound its error in terms of ' +
  'the sample size our results extend prior work by relaxing the conditions on the model while the training loss stays ' +
  'smooth each gradient step reduces the regularised objective and the experiments confirm the predicted rate across ' +
  'all settings considered here with a constant that depends only on the dimension of the feature space'
).split(' ');

// Headings as papers title them, their formulas differing from one heading to the next.
const SECTION_TITLES = [
  () => 'Introduction',
  (n: number) => `Related work on $\\ell_{${n}}$-regularised estimation`,
  () => 'Problem setting',
  (n: number) => `Convergence of $\\hat{\\theta}_{n,${n}}$ under $\\beta_{${n}}$-mixing`,
  () => 'Method',
  (n: number) => `Bounds on $\\|\\nabla \\mathcal{L}_{${n}}(\\theta)\\|_2 \\le C_{${n}}$`,
  () => 'Experiments',
  (n: number) => `Scaling with $n^{${n}}$ and $d = 2^{${n}}$`,
  () => 'Ablations',
  (n: number) => `Discussion of $\\mathcal{O}(\\sqrt{d / n_{${n}}})$`,
];

const SUBSECTION_TITLES = [
  () => 'Notation',
  (n: number) => `The case $p > ${n}$`,
  (n: number) => `Assumptions on $\\mathcal{D}_{${n}}$`,
  (n: number) => `Rates for $\\sigma_{${n}}^2 \\to 0$`,
  () => 'Implementation details',
  (n: number) => `Choosing $\\lambda_{\\max}^{(${n})}$`,
  (n: number) => `A lower bound of order $n^{-1/${n}}$`,
  () => 'Datasets',
  (n: number) => `Results for $k \\in \\{1, ${n}, ${2 * n}\\}$`,
  () => 'Limitations',
];

/** A small deterministic generator, so every run reads the same paper. */
function randomFrom(seed: number) {
  let state = seed >>> 0;
  const next = () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
  return {
    below: (n: number) => Math.floor(next() * n),
    pick: <T>(items: readonly T[]) => items[Math.floor(next() * items.length)] as T,
  };
}

export function shapedPaper(shape: PaperShape): ShapedPaper {
  const random = randomFrom(shape.sections * 7919 + shape.subsections * 104729 + shape.paragraphs);
  let formula = 0;
  const inlineMaths = () => {
    formula += 1;
    const i = formula % 97;
    return random.pick([
      `$x_{${i}}$`,
      '$\\alpha$',
      `$\\theta^{(${i % 9})}$`,
      `$\\mathbb{E}[X_{${i}}]$`,
      `$\\mathcal{O}(n^{${(i % 3) + 1}} \\log n)$`,
      '$\\|\\hat{\\theta}_n - \\theta^\\ast\\|_2$',
      `$p(y \\mid x; \\phi_{${i}})$`,
      '$\\lambda_{\\max}$',
      `$n = ${(i + 1) * 1000}$`,
      `$\\sum_{j=1}^{${i + 2}} w_j$`,
      `$f:\\mathbb{R}^{${i + 1}}\\to\\mathbb{R}$`,
      '$\\sigma^2$',
      '$t \\in [0, T]$',
      '$\\nabla_\\theta \\mathcal{L}$',
      `$\\epsilon < 10^{-${(i % 6) + 2}}$`,
      '$k$',
    ]);
  };
  const displayMaths = (number: string) => {
    formula += 1;
    const i = formula % 89;
    return random.pick([
      `$$ \\mathcal{L}_{${i}}(\\theta) = \\frac{1}{n} \\sum_{i=1}^{n} \\ell\\big(f_\\theta(x_i), y_i\\big) + \\lambda \\|\\theta\\|_2^2 \\quad (${number}) $$`,
      `$$ \\Pr\\Big[\\,|\\hat{\\mu}_n - \\mu| > \\epsilon\\Big] \\le 2 \\exp\\!\\left(-\\frac{2 n \\epsilon^2}{(b - a)^2}\\right) + ${i} $$\n\n(${number})`,
      `$$ \\theta_{t+1} &= \\theta_t - \\eta_t \\nabla \\mathcal{L}(\\theta_t) \\\\ \\eta_t &= \\eta_0 / \\sqrt{t + ${i}} $$`,
      `$$\n\\begin{equation}\n\\hat{\\beta} = (X^\\top X + \\lambda I)^{-1} X^\\top y_{${i}}\n\\end{equation}\n$$`,
      `$$ \\int_0^{T} \\|u(t)\\|^2 \\, dt \\le C_{${i}} \\, e^{\\kappa T} \\|u_0\\|^2 \\quad (${number}) $$`,
    ]);
  };

  let sentenceCount = 0;
  const sentence = (extra: string, maths = true) => {
    sentenceCount += 1;
    const length = 14 + random.below(12);
    const words = Array.from({ length }, () => random.pick(WORDS));
    words[0] = (words[0] as string).replace(/^./, (c) => c.toUpperCase());
    // Formulas every few words, as dense as a theory paper's.
    if (maths) for (let at = 3 + random.below(3); at < words.length; at += 5 + random.below(3)) words[at] = `${words[at]} ${inlineMaths()}`;
    if (sentenceCount % 9 === 0) words[2] = `*${words[2]}*`;
    if (sentenceCount % 13 === 0) words[4] = `\`${words[4]}_fn\``;
    return `${words.join(' ')}${extra}.`;
  };

  // Citations: plain numbers, or reference-style links defined at the end.
  const REFERENCES = 48;
  const citation = () => {
    const key = random.below(REFERENCES) + 1;
    if (!shape.referenceLinks) return ` [${key}]`;
    const name = `ref${key}`;
    switch (key % 4) {
      case 0:
        return ` [${name}][]`;
      case 1:
        return ` [as in Author ${key} et al.][${name}]`;
      case 2:
        return ` ([code][github])`;
      default:
        return ` [${name}]`;
    }
  };

  const footnotes = shape.footnotes ?? 0;
  // The paragraphs before the last numbered subsection.
  const spread = shape.sections * shape.subsections * shape.paragraphs - shape.paragraphs;
  let paragraphCount = 0;
  let nextFootnote = 1;
  const endNotes: string[] = [];
  const footnoteText = (label: string, n: number) =>
    n % 17 === 0
      ? `[^${label}]: The data for this run, with seed ${n}, are in the supplement; see https://example.org/data/${n}.\n\n    A second paragraph of the note, indented, with ${inlineMaths()}.`
      : `[^${label}]: ${sentence(n % 3 === 0 ? `, as noted by ${inlineMaths()}` : '', false)}`;

  const lines: string[] = [];
  const title = 'Rates of convergence for regularised estimators under dependence';
  lines.push(`# ${title}`, '', 'A. Author, B. Author and C. Author', 'Institute of Examples, Somewhere', '');
  lines.push('## Abstract', '', sentence(citation()) + ' ' + sentence(''), '');
  const headings: string[] = ['Abstract'];
  let lastFootnote: ShapedPaper['lastFootnote'] = null;
  let equation = 0;
  let furniture = 0;

  /** A subsection: its heading, its paragraphs (with the footnotes they refer to), a formula, and one piece of furniture. */
  const subsection = (number: string, u: number, title: string, { notes: withNotes, last }: { notes: boolean; last: boolean }) => {
    const heading = `${number} ${title}`;
    lines.push(`### ${heading}`, '');
    headings.push(heading);
    for (let p = 0; p < shape.paragraphs; p++) {
      paragraphCount += 1;
      // Footnote references spread evenly over the text before the last numbered subsection, whose first paragraph refers to the last note.
      const refs: number[] = [];
      while (withNotes && !last && nextFootnote < footnotes && nextFootnote * spread <= paragraphCount * (footnotes - 1)) refs.push(nextFootnote++);
      if (last && p === 0 && footnotes > 0) {
        refs.push(footnotes);
        lastFootnote = { label: String(footnotes), heading };
      }
      let notes = refs.map((n) => `[^${n}]`).join('');
      // Some notes are referred to again later in the text.
      if (withNotes && paragraphCount % 11 === 0 && nextFootnote > 3) notes += `[^${nextFootnote - 3}]`;
      lines.push(`${sentence(citation())}${notes} ${sentence('')} ${sentence(citation())}`, '');
      // Every tenth note is defined right after its paragraph, the rest at the end.
      for (const n of refs) {
        if (n % 10 === 0) lines.push(footnoteText(String(n), n), '');
        else endNotes.push(footnoteText(String(n), n));
      }
      if (p === 0) {
        equation += 1;
        lines.push(displayMaths(`${number.split('.')[0]}.${equation}`), '');
      }
    }
    // One piece of furniture per subsection, in turn.
    furniture += 1;
    switch (furniture % 6) {
      case 0:
        lines.push(
          `| Method | $n$ | Error $\\|\\hat\\theta - \\theta\\|$ | Time (s) |`,
          '|:-------|----:|:-----------------:|---------:|',
          ...Array.from({ length: 5 }, (_, r) => `| Variant ${r + 1} | ${(r + 1) * 500} | $${(0.5 / (r + 1)).toFixed(3)}$ | ${(r * 1.7 + 2).toFixed(1)} |`),
          '',
          `Table ${number}: Error and running time for $\\lambda = 10^{-${u}}$.`,
          '',
        );
        break;
      case 1:
        lines.push(
          `<table><tr>${Array.from({ length: 11 }, (_, c) => `<td>Setting ${c} with $d = ${2 ** c}$</td>`).join('')}</tr>` +
            Array.from({ length: 6 }, (_, r) => `<tr>${Array.from({ length: 11 }, (_, c) => `<td${r === 0 && c === 0 ? ' rowspan="2"' : ''}>${((r + 1) * (c + 3)) / 10}</td>`).join('')}</tr>`).join('') +
            '</table>',
          '',
          `Table ${number}: Mean squared error for each dimension $d$.`,
          '',
        );
        break;
      case 2:
        lines.push(
          '```python',
          'import numpy as np',
          '',
          'def step(theta, grad, eta):',
          '    return theta - eta * grad',
          '',
          '# Train until the loss stops falling.',
          `for t in range(${number.length * 100 + u}):`,
          '    theta = step(theta, grad(theta), eta0 / np.sqrt(t + 1))',
          '```',
          '',
        );
        break;
      case 3:
        lines.push(
          `1. Draw $n$ samples from $\\mathcal{D}_{${u}}$.`,
          '2. Fit the estimator with',
          '',
          `   $$ \\hat{\\theta} = \\arg\\min_\\theta \\mathcal{L}_{${u}}(\\theta) $$`,
          '',
          '3. Report the error on held-out data, see https://github.com/example/rates.',
          '- with a **fixed** seed;',
          '- and five repetitions.',
          '',
        );
        break;
      case 4:
        lines.push(
          `> **Theorem ${number}.** Let $\\theta^\\ast$ minimise $\\mathcal{L}$. Then for all $\\delta \\in (0, 1)$, with probability $1 - \\delta$,`,
          '>',
          `> $$ \\|\\hat{\\theta}_n - \\theta^\\ast\\| \\le C \\sqrt{\\frac{d \\log(1/\\delta)}{n}} $$`,
          '',
        );
        break;
      default:
        lines.push(
          `![Convergence of the error for $s = ${u}$](figures/fig${number}.png)`,
          '',
          `Figure ${number}: The error falls as $n^{-1/2}$ until it meets the noise floor $\\sigma^2$.`,
          '',
        );
    }
  };

  for (let s = 1; s <= shape.sections; s++) {
    const heading = `${s} ${(SECTION_TITLES[(s - 1) % SECTION_TITLES.length] as (n: number) => string)(s)}`;
    lines.push(`## ${heading}`, '');
    headings.push(heading);
    lines.push(sentence(citation()) + ' ' + sentence(''), '');
    for (let u = 1; u <= shape.subsections; u++) {
      const last = s === shape.sections && u === shape.subsections;
      subsection(`${s}.${u}`, u, (SUBSECTION_TITLES[(s * 3 + u) % SUBSECTION_TITLES.length] as (n: number) => string)(s * 10 + u), { notes: true, last });
    }
  }

  lines.push('## References', '');
  for (let r = 1; r <= REFERENCES; r++) {
    lines.push(`${r}. A. Writer${r}, B. Other. A study of estimators, part ${r}. *Journal of Examples*, ${1990 + (r % 30)}.`);
  }
  lines.push('');
  headings.push('References');

  // The appendices, after the references as arXiv papers have them: a quarter as long again as the rest.
  for (let a = 0; a < Math.max(1, Math.round(shape.sections / 4)); a++) {
    const letter = String.fromCharCode(65 + (a % 26));
    const heading = `${letter} ${a === 0 ? 'Proofs for $\\hat{\\theta}_n$' : `Further results on $\\mathcal{D}_{${a}}$`}`;
    lines.push(`## ${heading}`, '');
    headings.push(heading);
    for (let u = 1; u <= shape.subsections; u++) {
      subsection(`${letter}.${u}`, u, u % 2 === 1 ? `Proof of Lemma ${letter}.${u}` : `Bounds on $\\sigma_{${a * 10 + u}}^2$`, { notes: false, last: false });
    }
  }

  if (shape.referenceLinks) {
    for (let r = 1; r <= REFERENCES; r++) lines.push(`[ref${r}]: https://doi.org/10.1000/example.${r} "A study of estimators, part ${r}"`);
    lines.push('[github]: https://github.com/example/rates', '');
  }
  if (endNotes.length > 0) lines.push(endNotes.join('\n\n'), '');

  const markdown = lines.join('\n').replace(/\n/g, shape.lineEnding ?? '\n');
  return { markdown, title, headings, lastFootnote };
}

/** The four shapes at a given scale: headings with maths; with footnotes; with reference links; with CR LF. */
export function paperShapes(scale: Omit<PaperShape, 'footnotes' | 'referenceLinks' | 'lineEnding'>, footnotes = 150) {
  return [
    ['headings with maths', shapedPaper(scale)],
    [`${footnotes} footnotes`, shapedPaper({ ...scale, footnotes })],
    ['reference-style links', shapedPaper({ ...scale, referenceLinks: true })],
    ['CR LF line endings', shapedPaper({ ...scale, lineEnding: '\r\n' })],
  ] as const;
}

/** A paragraph of plain prose just short of where the reader may cut the text: each one, with what follows it, makes a part. */
export const partParagraph = (n: number) => `${`Words ${n} `.padEnd(1995, 'of plain prose ')}.`;

/** The `offline_read_paper` reply of a generated paper (its figures not saved, no passages). */
export function savedPaperReply(paper: Pick<ShapedPaper, 'markdown' | 'title'>) {
  return {
    paper_id: 7,
    meta: { title: paper.title },
    transcript: { status: 'succeeded', reason: null, markdown: paper.markdown },
    figures: [],
    insights: null,
    references: { total: 48 },
    citations: null,
    evidence: { paper_id: 7, projects: [] },
    notes: [],
    pdf: { available: false, status: null, reason: null },
  };
}
