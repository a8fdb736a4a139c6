import { act, fireEvent, render, waitFor } from '@testing-library/react';
import remarkParse from 'remark-parse';
import { unified, type PluggableList } from 'unified';
import { describe, expect, it, vi } from 'vitest';
import { MarkdownView } from '../../src/markdown/MarkdownView';
import { scanBlocks } from '../../src/markdown/blockScan';
import { cutBlocks, labelText, paperParts } from '../../src/markdown/paperParts';
import { paperRemarkPlugins, REMARK_PLUGINS } from '../../src/markdown/pipeline';
import { PaperText, type OutlineEntry, type PaperTextHandle } from '../../src/screens/reader/PaperText';
import { shapeOf, unwrapped } from './support/elementShape';
import { asText, headingsOf, inParts, seeded, wholeTree } from './support/partsTree';
import { letTheRunnerIn } from './support/runnerTurn';

const filler = (n: number) =>
  Array.from({ length: n }, (_, i) => `Paragraph ${i} of plain words that fill a part of the paper until it is long enough to cut.`).join('\n\n');

// Everything the paper variant draws, spread over more parts than the first paint takes.
const RICH = [
  '## 1 Introduction',
  'We count *photons* with $\\lambda$ and **bold** text, ~~struck~~, a [web link](https://example.org) and www.example.org.',
  '$$ E = mc^2 \\quad (3) $$',
  'Figure 1: A caption.',
  filler(30),
  '## 2 Tables',
  '| Left | Right |\n|:-----|------:|\n| a | $b$ |\n| c | d |',
  '<table><tr><td>A</td><td>B at $\\theta$</td></tr>\n<tr><td rowspan="2">1</td><td>2<script>x</script></td></tr></table>',
  'Table 1: Values.',
  filler(30),
  '### 2.1 Lists',
  '3. three\n4. four\n\n   still four\n5. five',
  '- [x] done\n- [ ] open',
  '> A quotation\n> over two lines.',
  '```js\nconst a = 1;\n\nconst b = 2;\n```',
  '```\nno language\n```',
  '$$\n\\badcommand{x}\n$$',
  '<!-- a comment\n\nover a blank line -->',
  'A <b>raw</b> bit and ![a figure](fig/1.png).',
  '---',
  filler(30),
  '# REFERENCES',
  '1. J. Tyndall (1869).',
].join('\n\n');

const WITH_NOTES = `A claim.[^1]\n\n${RICH}\n\n[^1]: The note.`;

function drawWhole(text: string) {
  const resolve = (src: string) => `resolved/${src}`;
  const outline = vi.fn<(entries: OutlineEntry[]) => void>();
  const handle: { current: PaperTextHandle | null } = { current: null };
  const view = render(
    <PaperText ref={handle} text={text} scope="7" resolveImageSrc={resolve} passages={[]} markClasses="m" onOutline={outline} />,
  );
  return { view, outline, handle, resolve };
}

describe('PaperText', () => {
  it.each([
    ['cut between blocks', RICH],
    ['with a footnote, numbered across the parts', WITH_NOTES],
  ])('drawn part by part, %s, gives the elements of the text drawn whole', async (_, text) => {
    expect(paperParts(text).parts.length).toBeGreaterThan(2);
    const { view, resolve } = drawWhole(text);
    const body = view.container.querySelector('.paper-body') as HTMLElement;
    expect(view.container.querySelector('[data-paper-rest]')).not.toBeNull();
    await letTheRunnerIn();
    // Printing draws whatever is still to come.
    act(() => {
      window.dispatchEvent(new Event('beforeprint'));
    });
    expect(view.container.querySelector('[data-paper-rest]')).toBeNull();
    await letTheRunnerIn();
    const whole = render(
      <MarkdownView variant="paper" resolveImageSrc={resolve}>
        {text}
      </MarkdownView>,
    ).container;
    expect(shapeOf(unwrapped(body))).toBe(shapeOf(whole.childNodes));
    // The rich text is drawn twice over in jsdom: slow on a loaded machine.
  }, 300_000);

  it('knows every heading before its part is drawn, draws its part first on demand, and the parts before it after that', async () => {
    const { view, outline, handle, resolve } = drawWhole(RICH);
    const drawnHeadings = () => (outline.mock.lastCall?.[0] ?? []).map((entry) => [entry.text, entry.element !== null]);
    expect(drawnHeadings()).toEqual([
      ['1 Introduction', true],
      ['2 Tables', false],
      ['2.1 Lists', false],
      ['REFERENCES', false],
    ]);
    let heading: HTMLElement | null = null;
    act(() => {
      handle.current?.heading(3, (element) => {
        heading = element;
      });
    });
    // At once, ahead of the parts before it, which stand as room kept for them.
    const body = view.container.querySelector('.paper-body') as HTMLElement;
    expect((heading as HTMLElement | null)?.textContent).toBe('REFERENCES');
    expect(body.contains(heading)).toBe(true);
    expect(drawnHeadings()).toEqual([
      ['1 Introduction', true],
      ['2 Tables', false],
      ['2.1 Lists', false],
      ['REFERENCES', true],
    ]);
    const gap = body.querySelector(':scope > [data-paper-part] > [data-paper-gap]') as HTMLElement;
    expect(gap.compareDocumentPosition(heading as unknown as Node) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    // Then filled in: the heading drawn once, the whole text as it is drawn in one go.
    await waitFor(() => expect(view.container.querySelector('[data-paper-rest], [data-paper-gap]')).toBeNull());
    expect(drawnHeadings().every(([, drawn]) => drawn)).toBe(true);
    expect(body.contains(heading)).toBe(true);
    const whole = render(
      <MarkdownView variant="paper" resolveImageSrc={resolve}>
        {RICH}
      </MarkdownView>,
    ).container;
    expect(shapeOf(unwrapped(body))).toBe(shapeOf(whole.childNodes));
  });

  it('has each formula that numbers equations start them where the whole paper does, drawn ahead of the parts before it or not', async () => {
    const formula = (tex: string) => `$$\n${tex}\n$$`;
    const text = [
      '## 1 Start',
      filler(30),
      formula('\\begin{align} a &= b \\\\ c &= d \\end{align}'),
      formula('\\begin{equation} e = f \\notag \\end{equation}'),
      formula('\\begin{equation} g = h \\end{equation}'),
      filler(30),
      '## 2 End',
      formula('\\begin{equation} i = j \\end{equation}'),
      formula('\\begin{gather} k \\\\ l \\end{gather}'),
    ].join('\n\n');
    const { view, handle } = drawWhole(text);
    // Each formula's own start (counter-set): a part skipped by the page starts the page's counters again inside it.
    // A formula after a part not arrived yet that may number equations shows no number ('unknown') until it has.
    const starts = () =>
      Array.from(view.container.querySelectorAll<HTMLElement>('.paper-body .katex-display')).map((shown) =>
        shown.closest('[data-numbers-unknown]') ? 'unknown' : shown.style.counterSet,
      );
    const wholeStarts = ['katexEqnNo 0 mmlEqnNo 0', '', 'katexEqnNo 2 mmlEqnNo 2', 'katexEqnNo 3 mmlEqnNo 3', 'katexEqnNo 4 mmlEqnNo 4'];
    act(() => handle.current?.heading(1, () => {}));
    expect(view.container.querySelector('[data-paper-gap]'), 'drawn ahead').not.toBeNull();
    // After the rows before it (two aligned, one left unnumbered, one), or none till those are known.
    const landed = starts().slice(-2);
    expect([['unknown', 'unknown'], wholeStarts.slice(-2)]).toContainEqual(landed);
    await waitFor(() => expect(starts().slice(-2)).toEqual(wholeStarts.slice(-2)));
    await waitFor(() => expect(view.container.querySelector('[data-paper-rest], [data-paper-gap]')).toBeNull());
    expect(starts()).toEqual(wholeStarts);
  });

  it('reads a paper too long to read at once in tasks, standing busy meanwhile, then draws its start as a short one', async () => {
    // Some 60,000 lines: more than the steps read at once.
    const text = `${RICH}\n\n${filler(30_000)}`;
    const { view } = drawWhole(text);
    expect(view.container.querySelector('[data-paper-preparing][aria-busy="true"]')).not.toBeNull();
    expect(view.container.querySelector('.paper-body')).toBeNull();
    // (The text shows as written meanwhile, once the reading is late.)
    await waitFor(() => expect(view.container.querySelector('.paper-body > [data-paper-part]')).not.toBeNull(), { timeout: 60_000 });
    expect(view.container.querySelector('[data-paper-preparing]')).toBeNull();
    const first = view.container.querySelector('.paper-body > [data-paper-part]') as HTMLElement;
    const alone = render(<MarkdownView variant="paper" resolveImageSrc={(src) => `resolved/${src}`}>{paperParts(text).parts[0]?.markdown ?? ''}</MarkdownView>).container;
    expect(first.textContent).toBe(alone.textContent);
    expect(first.querySelectorAll('*').length).toBe(alone.querySelectorAll('*').length);
  }, 120_000);

  it('draws every note of a footnotes section too long to read in one slice, nobody scrolling', async () => {
    // 200 notes of about 1,000 characters: more than the largest slice reads.
    const claims = Array.from({ length: 20 }, (_, p) => Array.from({ length: 10 }, (_, k) => `Claim ${p * 10 + k}.[^${p * 10 + k}]`).join(' '));
    const notes = Array.from({ length: 200 }, (_, n) => `[^${n}]: Note ${n} ${'of many words '.repeat(70)}end ${n}.`);
    const { view } = drawWhole(`${claims.join('\n\n')}\n\n${notes.join('\n')}`);
    await waitFor(
      () => {
        expect(view.container.querySelector('[data-paper-rest], [data-paper-partial]')).toBeNull();
        expect(view.container.querySelectorAll('section[data-footnotes] li')).toHaveLength(200);
      },
      // Alone this takes seconds; beside the whole suite on a busy machine, minutes. The wait only catches a hang.
      { timeout: 270_000 },
    );
    expect(Array.from(view.container.querySelectorAll('section[data-footnotes] li')).at(-1)?.textContent).toContain('end 199.');
  }, 300_000);

  it('marks a passage of a part once that part is drawn, across the cut', () => {
    const passages = ['Paragraph 5 of plain words', 'one by one'];
    const text = `${filler(30)}\n\n${filler(60).replace('Paragraph 59 of plain words', 'one by\n\none')}`;
    const view = render(<PaperText text={text} scope="8" resolveImageSrc={(s) => s} passages={passages} markClasses="m" onOutline={() => {}} />);
    const marks = () => Array.from(view.container.querySelectorAll('mark[data-passage]'), (m) => m.textContent);
    expect(marks()).toEqual(['Paragraph 5 of plain words']);
    act(() => {
      window.dispatchEvent(new Event('beforeprint'));
    });
    expect(marks()).toEqual(['Paragraph 5 of plain words', 'one by', '\n', 'one']);
  });

  it('follows an in-page link to a note that is not drawn yet', async () => {
    const scrolled = vi.fn();
    const original = Object.getOwnPropertyDescriptor(Element.prototype, 'scrollIntoView');
    Element.prototype.scrollIntoView = scrolled;
    try {
      const { view } = drawWhole(WITH_NOTES);
      expect(view.container.querySelector('#user-content-fn-1')).toBeNull();
      fireEvent.click(view.container.querySelector('a[href="#user-content-fn-1"]') as HTMLAnchorElement);
      await waitFor(() => expect(scrolled.mock.contexts[0]).toBe(view.container.querySelector('#user-content-fn-1')));
    } finally {
      if (original) Object.defineProperty(Element.prototype, 'scrollIntoView', original);
    }
  });

  it('follows an in-page link to a place the paper does not have: the whole text is drawn, nothing scrolls, and it stays whole', async () => {
    const scrolled = vi.fn();
    const original = Object.getOwnPropertyDescriptor(Element.prototype, 'scrollIntoView');
    Element.prototype.scrollIntoView = scrolled;
    try {
      const { view } = drawWhole(`See [nowhere](#nowhere).\n\n${WITH_NOTES}`);
      fireEvent.click(view.container.querySelector('a[href="#nowhere"]') as HTMLAnchorElement);
      await waitFor(() => expect(view.container.querySelector('[data-paper-rest], [data-paper-gap]')).toBeNull(), { timeout: 60_000 });
      expect(view.container.querySelector('#user-content-fn-1')).not.toBeNull();
      expect(scrolled).not.toHaveBeenCalled();
    } finally {
      if (original) Object.defineProperty(Element.prototype, 'scrollIntoView', original);
    }
  }, 120_000);
});

describe('cutBlocks', () => {
  const cutAt = (text: string) => cutBlocks(text, 1).map((cut) => cut.text.split('\n')[0]);
  it.each([
    ['paragraphs and headings', 'A.\n\n## B\n\nC.', ['A.', '## B', 'C.']],
    ['not inside fenced code', '```\nA\n\nB\n```\n\nC.', ['```', 'C.']],
    ['not inside fenced maths', '$$\na\n\nb\n$$\n\nC.', ['$$', 'C.']],
    ['not inside an HTML comment', '<!--\n\nA\n\n-->\n\nC.', ['<!--', 'C.']],
    ['between the items of a list at the margin, not before an indented line', '- a\n\n- b\n\n  c\n\nD.', ['- a', '- b', 'D.']],
    ['not between the items of a list in a list item', '- a\n  - b\n  - c\n- d', ['- a', '- d']],
    ['not before a quotation or a table row', '> a\n\n> b\n\n| c |\n\nD.', ['> a', 'D.']],
    ['after a fence left open in a list item, closed by the item', '- a\n\n  ```\n  b\n\nC\n\nD.', ['- a', 'D.']],
    ['not inside a footnote', '[^1]: A\n\n    B\n\nC.', ['[^1]: A', 'C.']],
    ['before each footnote defined one a line', 'A.\n[^1]: One.\n[^2]: Two.\n    more\n[^3]: Three.', ['A.', '[^1]: One.', '[^2]: Two.', '[^3]: Three.']],
  ])('%s', (_, text, starts) => {
    expect(cutAt(text)).toEqual(starts);
    expect(cutBlocks(text, 1).map((cut) => cut.text).join('\n')).toBe(text);
  });
});

describe('paperParts', () => {
  it('reads each heading line as it reads alone, however the lines would read together', () => {
    const filler = (n: number) => `${'Plain words. '.repeat(200)}${n}\n\n`;
    const text =
      `# One *emphasised* and \`code $x$\`\n\n${filler(1)}## Maths $a^2$ ##\n\n#\n\n${filler(2)}` +
      `### <span title="a\n\n#### Four\n\n${filler(3)}## \\[^1] [link][x] ~~gone~~ \n\n${filler(4)}`;
    const { parts } = paperParts(text);
    expect(parts.length).toBeGreaterThan(3);
    expect(parts.flatMap((part) => part.headings()).map(labelText)).toEqual([
      'One emphasised and code $x$',
      'Maths $a^2$',
      '<span title="a',
      '[^1] [link][x] gone',
    ]);
  });
});

describe('paperRemarkPlugins', () => {
  // The Markdown tree as remark-gfm gives it, positions and all.
  const treeWith = (plugins: PluggableList, text: string) => {
    const processor = unified().use(remarkParse).use(plugins);
    return JSON.stringify(processor.runSync(processor.parse(text)));
  };
  const sameTree = (text: string) => expect(treeWith(paperRemarkPlugins(text), text)).toBe(treeWith(REMARK_PLUGINS, text));

  it.each([
    ['prose with maths', 'Plain words with $x^2$ and *emphasis*, 3 - 2 = 1.\n\n$$\na^2\n$$'],
    ['an e-mail address', 'Write to ada@example.org today.'],
    ['a web address without its scheme', 'See WWW.example.org/a?b for more.'],
    ['a web address', 'See HTTPS://example.org/a. Or mailto:ada@example.org.'],
    ['web addresses beside marks and words, no mail address', 'x_www.a.org_ *www.b.org* (http://c.org) ~www.d.org~ a.www.e.org 1http://f.org\n_https://g.org/p?q=1._ w.www.h.org+x [www.i.org](u) mailto:j.org'],
    ['a footnote', 'A claim.[^1]\n\n[^1]: The note.'],
    ['a strikethrough with one tilde', 'An ~old~ word.'],
    ['a table with pipes', '| a | b |\n| - | - |\n| 1 | 2 |'],
    ['a table without a pipe, aligned left', 'a\n:-\nb'],
    ['a table without a pipe, aligned right', 'a\n--:'],
    ['a setext heading, not a table', 'a\n---'],
    ['a task list', '- [ ] open\n- [x] done\n-\t[X]\tdone too'],
    ['a citation in brackets', 'As shown [1], and [a].'],
  ])('%s: the same tree as with all of GFM', (_, text) => sameTree(text));

  it('gives the same tree for texts mixing every construct and its near misses', async () => {
    const pieces = ['ada@x.org', 'www.x.org', 'http://x.org', 'w w w.', '[^1]', '[^1]: n', '~a~', '~~b~~', '| c |', ':-', '-:', '---', '- [ ] t', '[x]', '$y$', '*e*', 'word', '\n', '\n\n', ' '];
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    for (let text = 0; text < 300; text++) {
      sameTree(Array.from({ length: 1 + (next() % 12) }, () => pieces[next() % pieces.length]).join(next() % 2 ? ' ' : '\n'));
      if (text % 25 === 24) await letTheRunnerIn();
    }
  });

  it('leaves out what a part of plain prose cannot hold, and keeps one list per choice', () => {
    const prose = 'Plain words with $x^2$.';
    expect(paperRemarkPlugins(prose)).not.toBe(REMARK_PLUGINS);
    expect(paperRemarkPlugins('Other plain words.')).toBe(paperRemarkPlugins(prose));
    expect(paperRemarkPlugins('ada@x.org [^1] ~a~ | [x]')).toBe(REMARK_PLUGINS);
  });
});

describe('a paper read in parts', () => {
  // Blocks of every kind, definitions where CommonMark finds them, and the lines micromark reads its own way.
  const PIECES = [
    'Plain words.', 'A call[^a] here.', 'Two calls[^b] and[^a].', '[ref link][r]', '[Shortcut]', '![img][r]',
    '[^a]: Note a with [ref link][r].', '[^b]: Note b\n    continued\n\n    second para', '[r]: https://r.org "T"', '[shortcut]: /s',
    '- item\n- item two', '- [^c]: note in a list item', '> [q]: https://q.org', '> quote\nlazy', '> ## Quoted heading',
    '1. one\n2. two', '2. starts at two', '   - indented item', '-\n  empty start', '- a\n\n  b', '* * *', '---',
    'Setext one\n===', 'Setext two\n---', '[d]: /d\nSetext with a definition\n===', '# ATX $x^2$', '## ATX ##', '### Three *em*',
    '```\nfence\n\n# inside\n```', '~~~\r\nCR LF fence\r\n~~~', '```js\nfence never closed', '- item\n\n  ```\n  open in an item',
    '    indented code', '$$\nx = 1\n$$', '$$ y = 2 (3) $$', '<div>\nhtml\n</div>', '<!--\ncomment\n\n-->', '<a href="x">\ntype seven',
    '| a | b |\n| - | - |\n| 1 | 2 |', 'a|b\n-|-\n===', 'para\n| h |\n| - |', '[^c]: Note c', 'Call c[^c] and [shortcut].',
    '\tTabbed', '>\ttab quote', '- \ttab item\n\n\tcontinued', 'x\n    [r2]: /r2', '[r2]', '[Mixed Case]: /m\n\n[mixed   case]',
    '> - [^d]: deep note\n>   more', 'deep call[^d]', '[^e]:\n    late start', 'e call[^e] [^e]', 'text\r\rCR only\r', '  [ind]: /i "t"\n[ind]',
    '> > nested\n> back', '- a\n  > q in item\n  lazy', '<pre>\nraw\n\nstill</pre>', '<?php\n\n?>', '<![CDATA[\n\n]]>', 'para\n<div>',
    'para\n    indented continuation', '1) paren\n1. dot', '10. ten\n11. eleven', '- a\n - b\n  - c', '+ plus\n\n\n+ after two blanks',
    '> ```\n> code\nlazy', '[multi\nline]: /ml\n\n[multi line]', '[^f]: f\n\n      indented in a note\n\n  [^g]: nested', 'f[^f] g[^g]',
    '[r3]:\n/r3\n"title"\n\n[r3]', '[r4]: <a b> (t)\n[r4]', '- [ ] task\n- [x] done', '$$$\n$$\n$$$', '[^h]: h\n[^h]: again', 'h[^h]',
  ];

  // 300 mixed texts, made in one sequence and compared 30 to a test.
  const MIXES = (() => {
    const next = seeded(11);
    const wrap = (piece: string): string => {
      const lines = piece.split('\n');
      switch (next() % 9) {
        case 0: return lines.map((line) => `> ${line}`).join('\n');
        case 1: return lines.map((line, at) => (at ? `  ${line}` : `- ${line}`)).join('\n');
        case 2: return lines.map((line, at) => (at ? `    ${line}` : `[^w${next() % 3}]: ${line}`)).join('\n');
        case 3: return lines.map((line, at) => (at ? `\t${line}` : `1.\t${line}`)).join('\n');
        case 4: return lines.map((line, at) => (at && next() % 2 ? line : `>${line}`)).join('\n');
        case 5: return wrap(wrap(piece));
        default: return piece;
      }
    };
    return Array.from({ length: 300 }, () => {
      const count = 3 + (next() % 14);
      return (
        Array.from({ length: count }, () => wrap(PIECES[next() % PIECES.length] as string)).join(next() % 3 ? '\n\n' : '\n') +
        (next() % 2 ? '\n\nw[^w0] w[^w1] w[^w2]' : '')
      );
    });
  })();

  it.each(Array.from({ length: 10 }, (_, at) => [at * 30 + 1, at * 30 + 30]))(
    'gives the whole text\'s tree and foresees its headings, for texts mixing blocks inside one another (mixes %i to %i)',
    (first, last) => {
      for (const text of MIXES.slice(first - 1, last)) {
        const whole = wholeTree(text).children;
        expect(asText(inParts(text)), text).toBe(asText(whole));
        expect(paperParts(text, 1).parts.flatMap((part) => part.headings()).map(labelText), text).toEqual(headingsOf(whole));
      }
    },
    300_000,
  );

  it('finds definitions in list items, quotations and footnotes, and none in code, tables or lazy lines', () => {
    const scan = scanBlocks(
      [
        '    [h]: /h', '- [a]: /a', '> [b]: /b', '[^n]: Note\n\n    [c]: /c', '```\n[d]: /d\n```', '| x |\n| - |\n[e]: /e',
        'Para\n[f]: /f', '- item\n[g]: /g', '1. > [^m]: quoted note',
      ].join('\n\n'),
    );
    expect(scan.definitionBlocks).toEqual(['[a]: /a', '[b]: /b', '[c]: /c']);
    expect(scan.notes.map((note) => note.identifier)).toEqual(['N', 'M']);
  });
});
