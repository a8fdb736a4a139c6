import { act, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { describe, expect, it, vi } from 'vitest';
import { AppProvider, type DesktopApi, type SavedPaperView } from '../../src/bridge';
import { PaperReaderPage } from '../../src/screens';
import { PaperView } from '../../src/screens/reader/PaperView';
import { clearPassageMarks, highlightPassages, visibleTextNodes } from '../../src/screens/reader/highlight';
import {
  locatePassage,
  makeFigureResolver,
  outlineLabel,
  sectionAt,
  splitInlineMath,
  stripTitleHeading,
} from '../../src/screens/reader/readerText';
import savedPaperFixture from '../fixtures/saved_paper_view.json';
import { screenApi } from './support/screenApi';

const lines = (n: number, text = 'A. Author') => Array.from({ length: n }, () => text).join('\n');

describe('stripTitleHeading', () => {
  const TITLE = 'Deep Nets for Graphs';
  it.each([
    ['the heading and the front matter under it go', `# Deep Nets for Graphs\n${lines(3)}\n\n## 1 Introduction\nText.`, '## 1 Introduction\nText.'],
    ['lines above the heading go with it', `arXiv:1234\n\n# Deep nets for graphs!\n\n## Abstract\nText.`, '## Abstract\nText.'],
    ['five short lines before it keep it', `${lines(5)}\n# Deep Nets for Graphs\nText.`, `${lines(5)}\n# Deep Nets for Graphs\nText.`],
    ['a sentence break before it keeps it', `Draft. Do not share\n# Deep Nets for Graphs\nText.`, `Draft. Do not share\n# Deep Nets for Graphs\nText.`],
    ['a first heading Abstract stays', `# Abstract\nText.`, `# Abstract\nText.`],
    ['a shorter heading under ten letters stays', `# Deep Nets\nText.`, `# Deep Nets\nText.`],
    ['thirteen lines then a heading: the lines go', `# Deep Nets for Graphs\n${lines(13)}\n## 1 Intro`, '## 1 Intro'],
    ['fourteen lines then a heading: only the title goes', `# Deep Nets for Graphs\n${lines(14)}\n## 1 Intro`, `${lines(14)}\n## 1 Intro`],
    ['a paragraph of 301 characters: only the title goes', `# Deep Nets for Graphs\n${'x'.repeat(301)}\n## 1 Intro`, `${'x'.repeat(301)}\n## 1 Intro`],
  ])('%s', (_, markdown, kept) => {
    expect(stripTitleHeading(markdown, TITLE)).toBe(kept);
  });

  it('leaves the text alone for a title without letters or digits', () => {
    expect(stripTitleHeading('# ---\nText.', '---')).toBe('# ---\nText.');
  });
});

describe('reader text', () => {
  const MARKDOWN = '# 1 Setting\n\nWe count\nphotons   one by one.\n\n```\n# not a heading\n```\n\n## 2 **Results**\n\nThe *rate* is [high](x).';

  it('finds passages across line breaks and as they read, case-sensitive, with their section', () => {
    expect(sectionAt(MARKDOWN, locatePassage('count photons one', MARKDOWN))).toBe('1 Setting');
    expect(locatePassage('Count photons', MARKDOWN)).toBe(-1);
    // As copied from the page, in Markdown, or with its emphasis: found by how it reads.
    expect(sectionAt(MARKDOWN, locatePassage('count **photons** one', MARKDOWN))).toBe('1 Setting');
    const at = locatePassage('The *rate* is', MARKDOWN);
    expect(sectionAt(MARKDOWN, at)).toBe('2 Results');
    expect(locatePassage('The rate is high', MARKDOWN)).toBe(-1);
    expect(sectionAt(MARKDOWN, MARKDOWN.indexOf('not a heading'))).toBe('1 Setting');
    expect(sectionAt('Text first.', 3)).toBeNull();
  });

  it.each([
    ['REFERENCES', 12, 'REFERENCES (12)'],
    ['Reference', 1, 'Reference (1)'],
    ['References and notes', 12, 'References and notes'],
    ['References', undefined, 'References'],
  ])('outline label of %j with %s references', (text, count, label) => {
    expect(outlineLabel(text, count)).toBe(label);
  });

  it.each([
    ['It costs $5 and $6 today', [['t', 'It costs $5 and $6 today']]],
    ['A \\$x$ stays', [['t', 'A $x$ stays']]],
    ['On $x^2$ and $$\\sum_i$$', [['t', 'On '], ['m', 'x^2'], ['t', ' and '], ['m', '\\sum_i']]],
    ['$ x$ and $y $', [['t', '$ x$ and $y $']]],
    ['', []],
  ])('splitInlineMath(%j)', (text, pieces) => {
    expect(splitInlineMath(text).map((p) => (p.math ? ['m', p.tex] : ['t', p.text]))).toEqual(pieces);
  });

  it('resolves a figure by its path, then by its file name, else leaves the address', () => {
    const resolve = makeFigureResolver([
      { path: 'figures/2.png', url: 'mo-offline://localhost/papers/7/figures/2.png' },
      { path: 'figures/3.png', url: 'mo-offline://localhost/papers/7/figures/3.png' },
    ]);
    expect(resolve('figures/2.png')).toBe('mo-offline://localhost/papers/7/figures/2.png');
    expect(resolve('fig/3.png')).toBe('mo-offline://localhost/papers/7/figures/3.png');
    expect(resolve('other/4.png')).toBe('other/4.png');
  });
});

describe('highlightPassages', () => {
  it('marks passages that overlap earlier marks, and still clears back to the text React made', () => {
    const box = document.createElement('div');
    box.innerHTML = '<p>We <em>count</em> photons.</p><p>photons again</p>';
    const html = box.innerHTML;
    const first = box.querySelector('p')?.firstChild;
    highlightPassages(box, ['count photons', 'otons.', 'We count', 'again'], 'x');
    const marked = Array.from(box.querySelectorAll('mark')).filter((m) => !m.querySelector('mark'));
    expect(marked.map((m) => m.textContent)).toEqual(['We ', 'count', 'otons', '.', 'again']);
    expect(box.textContent).toBe('We count photons.photons again');
    clearPassageMarks(box);
    expect(box.innerHTML).toBe(html);
    expect(box.querySelector('p')?.firstChild).toBe(first);
  });

  it('marks the first place across elements, skips hidden MathML, and clears back to the same nodes', () => {
    const box = document.createElement('div');
    box.innerHTML = '<p>We <em>count</em> photons.</p><span class="katex-mathml">hidden photons</span><p>photons again</p>';
    const nodesBefore = Array.from(box.querySelectorAll('p, em')).map((e) => e.firstChild);
    const html = box.innerHTML;
    highlightPassages(box, ['count photons', 'hidden', 'again'], 'bg-highlight');
    expect(Array.from(box.querySelectorAll('mark[data-passage]')).map((m) => m.textContent)).toEqual(['count', ' photons', 'again']);
    expect(box.querySelector('.katex-mathml mark')).toBeNull();
    clearPassageMarks(box);
    expect(box.innerHTML).toBe(html);
    expect(Array.from(box.querySelectorAll('p, em')).map((e) => e.firstChild)).toEqual(nodesBefore);
  });
});

describe('visibleTextNodes', () => {
  // Every text node outside the MathML copies, read the long way.
  const expected = (node: Node): string[] =>
    node.nodeType === Node.TEXT_NODE
      ? [(node as Text).data]
      : node.nodeType === Node.ELEMENT_NODE && (node as Element).classList.contains('katex-mathml')
        ? []
        : Array.from(node.childNodes).flatMap(expected);

  it('passes over every MathML copy, however it is placed, from the start and after any text node', () => {
    const box = document.createElement('div');
    box.innerHTML =
      'lead<p>a <span class="katex"><span class="katex-mathml"><math><mi>x</mi><mo>+</mo></math></span>' +
      '<span class="katex-html">x+</span></span> b</p>\n' +
      '<span class="katex-mathml"><b></b></span><p>c<span class="katex-mathml">m<span class="katex-mathml">n</span>o</span>d</p>' +
      '<p><span class="katex-mathml"></span>e<em>f</em></p><span class="katex-mathml">last</span>';
    const all = expected(box);
    expect(visibleTextNodes(box).map((node) => node.data)).toEqual(all);
    const nodes = visibleTextNodes(box);
    nodes.forEach((after, at) => {
      expect(visibleTextNodes(box, after).map((node) => node.data)).toEqual(all.slice(at + 1));
    });
    const gone = nodes[1] as Text;
    gone.remove();
    expect(visibleTextNodes(box, gone)).toEqual([]);
  });
});

function readerApi(read: (id: number) => Promise<SavedPaperView>) {
  return screenApi({
    offlineStorage: () => Promise.resolve({ used_bytes: 0, cap_bytes: 1, papers: [] }),
    offlineReadPaper: vi.fn(read),
  });
}

async function showReader(api: DesktopApi, path = '/paper/7') {
  const view = render(
    <MemoryRouter initialEntries={[path]}>
      <AppProvider api={api}>
        <Routes>
          <Route path="/paper/:paperId" element={<PaperReaderPage />} />
        </Routes>
      </AppProvider>
    </MemoryRouter>,
  );
  await act(async () => {});
  return view;
}

const savedPaper = savedPaperFixture as unknown as SavedPaperView;
const withPassages = (texts: string[]): SavedPaperView => ({
  ...savedPaper,
  evidence: {
    paper_id: 7,
    projects: [
      {
        project_id: 3,
        project_name: 'Reading group',
        items: [...texts.map((text, id) => ({ id, kind: 'quote', text })), { id: 99, kind: 'note', text: 'dominant models' }],
      },
      { project_id: 4, project_name: 'Only notes', items: [{ id: 5, kind: 'note', text: 'x' }, { id: 6, kind: 'quote', text: '' }] },
    ],
  },
});

describe('PaperReaderPage', () => {
  it('shows the outline at once, its formulas as TeX until the first paint is over, then typeset', async () => {
    let answer: (paper: SavedPaperView) => void = () => {};
    const { api } = readerApi(() => new Promise((resolve) => (answer = resolve)));
    await showReader(api);
    const markdown = '## 1 The case $p > 2$\n\nText.\n\n## 2 Plain words\n\nMore text.';
    await act(async () => answer({ ...savedPaper, meta: null, transcript: { status: 'succeeded', reason: null, markdown } }));
    const outline = screen.getByRole('navigation', { name: 'In this paper' });
    expect(Array.from(outline.querySelectorAll('button'), (button) => button.textContent)).toEqual(['1 The case p > 2', '2 Plain words']);
    expect(outline.querySelector('.katex')).toBeNull();
    await waitFor(() => expect(outline.querySelector('button .katex')).not.toBeNull());
    // Typeset, the label reads as the heading in the text does.
    const heading = document.querySelector('.paper-body h2') as HTMLElement;
    expect(outline.querySelector('button')?.textContent).toBe(heading.textContent);
  });

  it.each([
    [{ code: 'not_found', message: 'That paper is not saved on this computer.' }, "This paper isn't saved on this computer."],
    [{ code: 'not_available', message: 'That paper is not fully saved yet.' }, 'That paper is not fully saved yet.'],
    [{ code: 'failed', message: '' }, "Couldn't open this paper."],
    ['', "Couldn't open this paper."],
  ])('a refusal %j reads %j', async (refusal, text) => {
    const { api } = readerApi(() => Promise.reject(refusal));
    await showReader(api);
    expect(screen.getByRole('alert').textContent).toBe(text);
  });

  it('sends an id that is not a number as null, and drops the reply of a paper left behind', async () => {
    let answer: (paper: SavedPaperView) => void = () => {};
    const { api } = readerApi(() => new Promise((resolve) => (answer = resolve)));
    const view = await showReader(api, '/paper/abc');
    expect(JSON.stringify({ paperId: vi.mocked(api.offlineReadPaper).mock.calls[0]?.[0] })).toBe('{"paperId":null}');
    view.unmount();
    await act(async () => answer(savedPaper));
    expect(screen.queryByRole('heading', { level: 1 })).toBeNull();
  });

  it.each([
    [{ status: 'succeeded', reason: null, markdown: '' }, true, "The text of this paper wasn't ready on Morsella when it was saved. The PDF was saved: use Open PDF to read it."],
    [{ status: 'restricted', reason: null, markdown: null }, false, "The text of this paper isn't available offline: its publisher restricts it."],
    [{ status: 'something_new', reason: 'Withdrawn by its authors.', markdown: null }, false, 'Withdrawn by its authors.'],
    [{ status: null, reason: null, markdown: null }, false, "The text of this paper wasn't ready on Morsella when it was saved."],
  ])('without text, %j says why', async (transcript, pdf, notice) => {
    const { api } = readerApi(() =>
      Promise.resolve({ ...savedPaper, meta: null, transcript, pdf: { available: pdf, status: null, reason: null } }),
    );
    await showReader(api);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Saved paper');
    expect(screen.getByRole('status', { name: '' }).textContent).toBe(notice);
    expect(document.querySelector('.paper-body')).toBeNull();
  });

  it('keeps one set of marks through new passages on the same text, a change of reach and another paper', async () => {
    const { api, emit } = readerApi(() => Promise.reject(null));
    const view = (paper: SavedPaperView) => (
      <MemoryRouter>
        <AppProvider api={api}>
          <PaperView paper={paper} savedAt={null} />
        </AppProvider>
      </MemoryRouter>
    );
    const first = withPassages(['dominant models use', 'not in the text']);
    const { rerender } = render(view(first));
    await act(async () => {});
    const body = document.querySelector('.paper-body');
    const marks = () => Array.from(document.querySelectorAll('.paper-body mark[data-passage]')).map((m) => m.textContent);
    expect(marks()).toEqual(['dominant models use']);
    expect(screen.getAllByText('From the project “Reading group”')).toHaveLength(1);
    expect(screen.queryByText('From the project “Only notes”')).toBeNull();
    expect(screen.getByText('Section 1 Introduction')).toBeTruthy();

    emit({ type: 'connectivity', reach: 'offline' });
    expect(marks()).toEqual(['dominant models use']);
    expect(screen.getByText('Saving new passages needs a connection.')).toBeTruthy();

    // The same text read again with other passages: the marks move, the body stays.
    rerender(view({ ...withPassages(['attention:', 'dominant']), figures: [...first.figures] }));
    expect(marks()).toEqual(['dominant', 'attention:']);
    expect(document.querySelector('.paper-body')).toBe(body);

    // Another text: a new body, and only its marks.
    const other = withPassages(['Other words']);
    rerender(view({ ...other, transcript: { status: 'succeeded', reason: null, markdown: 'Other words here.' } }));
    expect(marks()).toEqual(['Other words']);
    expect(document.querySelectorAll('.paper-body')).toHaveLength(1);
    emit({ type: 'connectivity', reach: 'online' });
    expect(marks()).toEqual(['Other words']);
  });
});
