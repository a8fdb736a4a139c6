import { fireEvent, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { fragmentIds, safeAddress } from '../../src/markdown/elements';
import katex from 'katex';
import { mayNumber, numbersOf, TexMath, TypesetScope } from '../../src/markdown/maths';
import { MarkdownView } from '../../src/markdown/MarkdownView';
import { paperParts } from '../../src/markdown/paperParts';
import { normalizeDisplayMath } from '../../src/markdown/normalizeDisplayMath';
import type { Root } from 'hast';
import { fromDom } from 'hast-util-from-dom';
import { cleanFragment, sanitizeTableNode } from '../../src/markdown/rehypeHtmlTables';

const paper = (text: string) => render(<MarkdownView variant="paper">{text}</MarkdownView>).container;

describe('normalizeDisplayMath', () => {
  it.each([
    ['$$ E = mc^2 \\quad (3) $$', '$$\nE = mc^2 \\tag{3}\n$$'],
    ['$$x = 1$$\n\n(3)\n\nNext.', '$$\nx = 1 \\tag{3}\n$$\n\nNext.'],
    ['$$y\\,~(A.1a)$$', '$$\ny \\tag{A.1a}\n$$'],
    ['$$x \\tag{2} (3)$$', '$$\nx \\tag{2} (3)\n$$'],
    ['$$\\begin{equation}x\\end{equation} (4)$$', '$$\n\\begin{equation}x\\end{equation} (4)\n$$'],
    ['$$a &= b$$', '$$\n\\begin{aligned}\na &= b\n\\end{aligned}\n$$'],
    ['$$a \\& b$$', '$$\na \\& b\n$$'],
    ['$$a$$ and $$b$$', '$$a$$ and $$b$$'],
    ['$$(3)$$', '$$\n(3)\n$$'],
    ['Prose (3) stays.\n\n(3)', 'Prose (3) stays.\n\n(3)'],
    // A formula indented into a note or a list item stays in it; past that indentation, as at the margin, the block's own goes.
    ['[^n]: Note.\n\n    $$ x (2) $$', '[^n]: Note.\n\n    $$\n    x \\tag{2}\n    $$'],
    ['- item\n\n  $$a &= b$$', '- item\n\n  $$\n  \\begin{aligned}\n  a &= b\n  \\end{aligned}\n  $$'],
    ['- item\n\n      $$x$$', '- item\n\n  $$\n  x\n  $$'],
    ['1. item\n\n   [^n]: Note.\n\n       $$x$$', '1. item\n\n   [^n]: Note.\n\n       $$\n       x\n       $$'],
    ['[^n]: Note.\r\n\r\n\t$$x$$', '[^n]: Note.\n\n    $$\n    x\n    $$'],
    ['Text.\n\n    $$x$$', 'Text.\n\n$$\nx\n$$'],
    ['[^n]: Note.\n\n  $$x$$', '[^n]: Note.\n\n$$\nx\n$$'],
  ])('%j', (text, normalized) => {
    expect(normalizeDisplayMath(text)).toBe(normalized);
  });
});

describe('cleanFragment', () => {
  // The same as cleaning the full HTML tree of the fragment.
  const viaTree = (html: string) => {
    const template = document.createElement('template');
    template.innerHTML = html;
    return (fromDom(template.content) as Root).children.flatMap((node) => sanitizeTableNode(node));
  };
  it.each([
    ['spans of every kind', '<table><tr><td rowspan="2" colspan=" 3 ">a</td><td rowspan="" colspan="x">b</td><th rowspan=1001 colspan=2.0>c</th></tr></table>'],
    ['dropped and unknown tags, comments', '<table><caption>t<script>x</script></caption><tr><td><style>s</style><iframe>i</iframe><template><td>t</td></template><b>bold</b><!-- c -->$x$ and $$y$$</td></tr></table>'],
    ['names read as selectors', '<table><tr><td.wide>a</td.wide><td#x>b</td#x></tr></table><p.x>c</p.x>'],
    ['foreign content', '<table><tr><td><svg><td rowspan="2">s</td><foreignObject><table><tr><td colspan="2">f</td></tr></table></foreignObject></svg><math><mi>m</mi></math></td></tr></table>'],
    ['nested tables and text around', 'before<table><thead><tr><th>h</th></tr></thead><tbody><tr><td><table><tr><td>in</td></tr></table></td></tr></tbody><tfoot><tr><td>f</td></tr></tfoot></table>after'],
  ])('%s', (_, html) => {
    expect(cleanFragment(html)).toEqual(viaTree(html));
  });
});

describe('MarkdownView tables', () => {
  const table = (html: string) => paper(html).querySelector('.paper-table table') as HTMLTableElement;

  it('keeps only table tags and whole spans from 2 to 1000, and the text of the rest', () => {
    const t = table(
      '<table class="x" style="color:red"><tr><th>h</th><th>i</th></tr><tr>' +
        '<td rowspan="2">a</td><td colspan="1000">b</td><td rowspan="1">c</td><td colspan="1001">d</td><td colspan="2.5">e</td>' +
        '<td>f<script>alert(1)</script><a href="https://x.org">link</a><img src="x.png"><span class="y">g</span></td>' +
        '<td><iframe src="x"></iframe><style>td{}</style>h</td></tr></table>',
    );
    const cells = Array.from(t.querySelectorAll('td'));
    expect(cells.map((c) => [c.getAttribute('rowspan'), c.getAttribute('colspan')])).toEqual([
      ['2', null], [null, '1000'], [null, null], [null, null], [null, null], [null, null], [null, null],
    ]);
    expect(cells[5]?.innerHTML).toBe('flinkg');
    expect(cells[6]?.innerHTML).toBe('h');
    expect(t.getAttribute('class')).toBeNull();
    expect(t.getAttribute('style')).toBeNull();
    expect(t.querySelector('thead')).toBeNull();
  });

  it.each([
    ['<table><tr><td>A</td><td>B</td></tr><tr><td>1</td><td>2</td></tr></table>', 'thead:A,B|1,2'],
    ['<table><tr><td>A</td><td>B</td></tr></table>', 'A,B'],
    ['<table><tr><td>A</td><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>', 'A,B|1,2'],
    ['<table>\n<tr><td>$x^2$</td></tr>\n<tr><td>$$y$$</td></tr></table>', 'thead:x2x^2|y'],
  ])('header promotion of %j', (html, rows) => {
    const t = table(html);
    const shape = Array.from(t.querySelectorAll('tr'))
      .map((tr) => {
        const cells = Array.from(tr.children).map((c) => (c.querySelector('.katex-html') ?? c).textContent?.trim());
        return (tr.parentElement?.tagName === 'THEAD' ? 'thead:' : '') + cells.join(',');
      })
      .join('|');
    expect(shape).toBe(rows.replace('x2x^2', 'x2'));
    if (html.includes('$$y$$')) expect(t.querySelector('.katex-display')).not.toBeNull();
  });

  it('cleans a table only up to a blank line, and shows any other HTML as its text', () => {
    const c = paper('<table><tr><td>kept</td></tr>\n\n<tr><td>after</td></tr></table>\n\nA <b>bold</b> claim.');
    expect(c.querySelectorAll('table')).toHaveLength(1);
    expect(c.textContent).toContain('<tr><td>after</td></tr></table>');
    expect(c.querySelector('b')).toBeNull();
    expect(c.textContent).toContain('A <b>bold</b> claim.');
  });
});

describe('MarkdownView text', () => {
  it.each([
    ['javascript:alert(1)', ''],
    ['JaVaScRiPt:alert(1)', ''],
    ['https://example.org/a', 'https://example.org/a'],
    ['MAILTO:a@b.org', 'MAILTO:a@b.org'],
    ['figures/fig:1.png', 'figures/fig:1.png'],
    ['data:image/png;base64,AAAA', ''],
    ['mo-offline://localhost/papers/7/figures/a.png', ''],
  ])('the address filter turns %j into %j', (address, kept) => {
    expect(safeAddress(address)).toBe(kept);
  });

  it('opens web links in a new window without an opener, and no other link', () => {
    const c = paper('[bad](javascript:alert(1)) [web](https://example.org) [here](sections/2)');
    const [bad, web, here] = Array.from(c.querySelectorAll('a'));
    expect(bad?.getAttribute('href')).toBe('');
    expect([web?.getAttribute('target'), web?.getAttribute('rel')]).toEqual(['_blank', 'noopener noreferrer']);
    expect([here?.getAttribute('href'), here?.getAttribute('target'), here?.getAttribute('rel')]).toEqual(['sections/2', null, null]);
  });

  it('follows a link to a place in the text by scrolling there, not by changing the route', () => {
    const scrolled = vi.fn();
    const original = Object.getOwnPropertyDescriptor(Element.prototype, 'scrollIntoView');
    Element.prototype.scrollIntoView = scrolled;
    try {
      const c = paper('A claim.[^1]\n\n[^1]: The note.');
      const ref = c.querySelector('a[href="#user-content-fn-1"]') as HTMLAnchorElement;
      expect(fireEvent.click(ref)).toBe(false);
      expect(scrolled.mock.contexts[0]).toBe(c.querySelector('#user-content-fn-1'));
    } finally {
      if (original) Object.defineProperty(Element.prototype, 'scrollIntoView', original);
      else delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
    }
  });

  it.each([
    ['Figure 2: The set-up.', true],
    ['Fig. IV. Results.', true],
    ['table 3 | Timing.', true],
    ['Figures show the trend.', false],
    ['**Figure 2:** in bold.', false],
    ['[Figure 2:](x) as a link.', false],
  ])('a paragraph %j is a caption: %s', (text, caption) => {
    expect(paper(text).querySelector('p')?.className === 'paper-caption').toBe(caption);
  });

  it('renders bad maths in KaTeX\'s error form and the rest as usual', () => {
    const c = paper('Before $\\frac{1}{$ inline.\n\n$$ a^2 \\quad (1) $$\n\n$$\n\\badcommand{x}\n$$\n\nAfter the maths.');
    expect(c.querySelector('.katex-error')).not.toBeNull();
    expect(c.querySelector('.katex-display .tag')?.textContent).toBe('(1)');
    expect(c.textContent).toContain('After the maths.');
  });

  it('reads a one-line $$ formula as inline maths in a note and as display maths in the paper', () => {
    const note = render(<MarkdownView>{'$$x^2$$'}</MarkdownView>).container;
    expect(note.querySelector('.katex')).not.toBeNull();
    expect(note.querySelector('.katex-display')).toBeNull();
    expect(paper('$$x^2$$').querySelector('.katex-display')).not.toBeNull();
  });

  it('highlights only blocks that name a known language', () => {
    const c = paper('```js\nconst a = 1;\n```\n\n```nosuchlanguage\nplain <text>\n```\n\n```\nno language\n```');
    const [js, unknown, none] = Array.from(c.querySelectorAll('pre code'));
    expect(js?.className.split(' ')[0]).toBe('hljs');
    expect(js?.querySelector('[class^="hljs-"]')).not.toBeNull();
    expect(unknown?.className.split(' ')[0]).toBe('hljs');
    expect(unknown?.innerHTML).toBe('plain &lt;text&gt;\n');
    expect(none?.className).toBe('');
  });

  it('draws figures through the resolver, their alternative text when they fail, and none when images are off', () => {
    const resolve = (src: string) => `resolved/${src}`;
    const c = render(
      <MarkdownView variant="paper" resolveImageSrc={resolve}>
        {'![The wave](fig/wave.png)\n\n![](<javascript:alert(1)>)'}
      </MarkdownView>,
    ).container;
    const img = c.querySelector('img') as HTMLImageElement;
    expect(img.getAttribute('src')).toBe('resolved/fig/wave.png');
    expect(img.getAttribute('loading')).toBe('lazy');
    fireEvent.error(img);
    expect(c.querySelector('img')).toBeNull();
    expect(c.textContent).toContain('The wave');
    expect(c.textContent).toContain('Image unavailable');
    const off = render(<MarkdownView allowImages={false}>{'![A chart](a.png) and ![](b.png)'}</MarkdownView>).container;
    expect(off.textContent).toBe('[image: A chart] and [image]');
  });
});

describe('the ids a link to a place in the page names', () => {
  // As the browser seeks them: the fragment as written, then percent-decoded as UTF-8.
  it.each([
    ['ASCII', '#user-content-fn-1', ['user-content-fn-1']],
    ['a note labelled in Greek', '#user-content-fn-%CF%83', ['user-content-fn-%CF%83', 'user-content-fn-σ']],
    ['an emoji', '#x-%F0%9F%99%82', ['x-%F0%9F%99%82', 'x-🙂']],
    ['a percent sign that starts no escape', '#a%2', ['a%2']],
    ['bytes that are no UTF-8', '#a%FFb', ['a%FFb', 'a\uFFFDb']],
    ['characters written as they are', '#注-%41', ['注-%41', '注-A']],
  ])('%s', (_, href, ids) => {
    expect(fragmentIds(href)).toEqual(ids);
  });
});

describe('equation numbers a part takes', () => {
  // KaTeX counts them in the stylesheet across the whole page; a part laid out on its own starts
  // from the count of the parts before it, so the count must be KaTeX's own, wherever the formula
  // stands, and a text that may number any must be told from one that cannot before it is read.
  const display = (tex: string) => `$$\n${tex}\n$$`;
  it.each([
    ['an equation', display('\\begin{equation} a \\end{equation}'), 1],
    ['three aligned lines', display('\\begin{align} a &= 1 \\\\ b &= 2 \\\\ c &= 3 \\end{align}'), 3],
    ['an aligned line left unnumbered', display('\\begin{align} a &= 1 \\nonumber \\\\ b &= 2 \\end{align}'), 1],
    ['starred and tagged', `${display('\\begin{equation*} a \\end{equation*}')}\n\n${display('a \\tag{7}')}`, 0],
    ['tagged and unnumbered rows among numbered ones', display('\\begin{align} a &= 1 \\tag{A} \\\\ b &= 2 \\notag \\\\ c &= 3 \\end{align}'), 1],
    ['inline and plain display', 'Text $a = 1$ and\n\n$$\nb = 2\n$$', 0],
    ['in a quotation and a list', '> $$\n> \\begin{equation} a \\end{equation}\n> $$\n\n- item\n\n  $$\n  \\begin{gather} a \\\\ b \\end{gather}\n  $$', 3],
    ['a break after the last aligned line', display('\\begin{align} a &= 1 \\\\ b &= 2 \\\\\n\\end{align}'), 2],
    ['cases and a split inside', `${display('\\begin{align} f &= \\begin{cases} 1 \\\\ 0 \\end{cases} \\\\ g &= 2 \\notag \\end{align}')}\n\n${display('\\begin{equation}\\begin{split} a &= b \\\\ &= c \\end{split}\\end{equation}')}`, 2],
    // (KaTeX knows neither multline nor eqnarray: it numbers nothing in them.)
    ['multline over three lines', display('\\begin{multline} a \\\\ b \\\\ c \\end{multline}'), 0],
    ['eqnarray rows', display('\\begin{eqnarray} a &=& b \\\\ c &=& d \\end{eqnarray}'), 0],
    ['rows cut by \\cr', display('\\begin{align} a &= b \\cr c &= d \\cr e &= f \\end{align}'), 3],
    ['a formula KaTeX refuses', display('\\begin{equation} \\frac{a \\end{equation}'), 0],
    ['an environment KaTeX does not know', display('\\begin{theorem} a \\end{theorem}'), 0],
    ['inside a code fence, a code span and inline maths', '```\n$$\n\\begin{equation} a \\end{equation}\n$$\n```\n\nSee `\\begin{equation}` and $\\begin{equation} b \\end{equation}$.', 0],
    ['in a fenced block of maths', '```math\n\\begin{gather} a \\\\ b \\end{gather}\n```', 2],
    ['in an HTML table, written with character references', '<table><tr><td>$$&#92;begin{equation} a &#92;end{equation}$$</td></tr></table>', 1],
    ['alignment points the display rewrite wraps', display('a &= b \\\\ c &= d'), 0],
    ['in notes: after a blank line, on the next line, fenced as maths', `A[^a] B[^b] C[^c]\n\n[^a]: Note.\n\n    $$\n    \\begin{equation} a \\end{equation}\n    $$\n\n[^b]: ${display('\\begin{align} a &= 1 \\\\ b &= 2 \\end{align}').replace(/\n/g, '\n    ')}\n\n[^c]: Note.\n\n    \`\`\`math\n    \\begin{gather} a \\tag{9} \\\\ b \\end{gather}\n    \`\`\``, 4],
  ])('%s', (_, markdown, count) => {
    const parts = paperParts(markdown);
    let drawn = 0;
    let mathml = 0;
    for (let part = 0; part < parts.parts.length; part++) {
      const own = numbersOf(parts.tree(part));
      drawn += own.drawn;
      mathml += own.mathml;
      // A part that numbers any is never taken for one that cannot before it is read.
      if (own.drawn + own.mathml > 0) expect(mayNumber(parts.parts[part]?.markdown ?? '')).toBe(true);
    }
    // The notes' own, after the text's.
    for (const own of parts.notes()?.numbers ?? []) {
      drawn += own.drawn;
      mathml += own.mathml;
    }
    // What KaTeX draws for the same text.
    const whole = paper(markdown);
    expect(drawn).toBe(count);
    expect(whole.querySelectorAll('.eqn-num')).toHaveLength(count);
    expect(mathml).toBe(whole.querySelectorAll('.mml-eqn-num').length);
  });

  it.each([
    ['plain prose', 'Some text and $x$ maths.', false],
    ['the aligned block the display rewrite makes', normalizeDisplayMath('$$a &= b$$'), false],
    ['an environment', '$$\n\\begin{gather} a \\end{gather}\n$$', true],
    ['an HTML table with character references', '<TABLE><tr><td>&#92;</td></tr></TABLE>', true],
    ['character references without a table', 'A &amp; B', false],
  ])('may number equations before it is read: %s', (_, markdown, may) => {
    expect(mayNumber(markdown)).toBe(may);
  });
});

describe('formulas drawn in a paper', () => {
  // Drawn again and again, a formula is copied from nodes kept after its first drawing.
  const slots = (list: [string, boolean][]) => (
    <TypesetScope.Provider value="copies">
      {list.map(([tex, display], at) => (
        <TexMath key={at} data-tex={tex} data-mode={display ? 'display' : 'inline'} />
      ))}
    </TypesetScope.Provider>
  );
  const whole = (tex: string, display: boolean) => katex.renderToString(tex, { displayMode: display, throwOnError: true });

  it('draws each formula as KaTeX does, in its own mode, and never fills an element again over what is drawn in it', () => {
    const list: [string, boolean][] = [['x_1', false], ['x_1', true], ['x_1', false], ['x_1', true], ['y', false], ['x_1', false], ['\\tag{2} z', true], ['\\tag{2} z', true]];
    const drawn = render(slots(list));
    const spans = () => Array.from(drawn.container.children) as HTMLElement[];
    expect(spans().map((span) => span.outerHTML)).toEqual(list.map(([tex, display]) => whole(tex, display)));

    // A passage mark in a copied formula stays through a drawing again; a slot given another formula takes it.
    spans()[5]?.querySelector('.katex-html')?.append(Object.assign(document.createElement('mark'), { textContent: 'marked' }));
    const next: [string, boolean][] = list.map((slot, at) => (at === 2 ? ['y', false] : slot));
    drawn.rerender(slots(next));
    expect(spans()[5]?.querySelectorAll('mark')).toHaveLength(1);
    spans()[5]?.querySelector('mark')?.remove();
    expect(spans().map((span) => span.outerHTML)).toEqual(next.map(([tex, display]) => whole(tex, display)));
  });
});
