// Where the reader's in-page links land and what equation numbers it shows
// there, in the built pages, against what Chromium itself makes of the same
// text drawn whole on a plain page: there, a link is followed by the browser's
// own fragment navigation (its `:target`), and the equation numbers are
// counted by the page's counters through every formula, nothing skipped.
// The reader draws a long paper in parts, so a link leads to a note not drawn
// yet and a jump lands on a heading whose parts before it are not drawn.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import Markdown from 'react-markdown';
import type { Browser, Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { fixtureText, openApp } from './support/app';
import { POLL_MS, resultsDir, useBrowser } from './support/browser';
import { HOLD_IDLE, holdTrees } from './support/holds';
import { REHYPE_PLUGINS, REMARK_PLUGINS } from '../../src/markdown/pipeline';
import { partParagraph, savedPaperReply } from './support/paperShapes';

const browser = useBrowser();
const distUrl = inject('distUrl');
const distDir = inject('distDir');

const LONG_MS = 300_000;

type Held = { __moReleaseIdle: () => void; __moHoldNear: () => void; __moReleaseTrees: () => void };

function open(markdown: string, initScripts: string[] = []) {
  return openApp(browser(), distUrl, '#/paper/7', {
    initScripts,
    replies: `{ offline_read_paper: { value: ${JSON.stringify(savedPaperReply({ markdown, title: 'Landings' }))} }, offline_storage: { value: ${fixtureText('storage_use')} } }`,
  });
}

/** The paper drawn whole: its text's HTML once no room is kept for anything still to come. */
async function drawnWhole(markdown: string): Promise<string> {
  const { page, close } = await open(markdown);
  await page.locator('.paper-body > :first-child').waitFor({ timeout: LONG_MS });
  await expect.poll(() => page.locator('[data-paper-gap], [data-paper-rest], [data-paper-partial]').count(), { timeout: LONG_MS }).toBe(0);
  const html = await page.locator('.paper-body').evaluate((body) => body.innerHTML);
  await close();
  return html;
}

/** A plain page holding `html` (with the pages' own stylesheets), no script of ours. */
async function plainPage(browser: Browser, html: string): Promise<{ page: Page; close: () => Promise<void> }> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const index = readFileSync(path.join(distDir, 'index.html'), 'utf8');
  const styles = [...index.matchAll(/<link rel="stylesheet"[^>]*href="\.?\/?([^"]+)"/g)].map((match) => `${distUrl}/${match[1]}`);
  await page.setContent(`<!doctype html><html><head><meta charset="utf-8">${styles.map((href) => `<link rel="stylesheet" href="${href}">`).join('')}</head><body><div class="paper-body">${html}</div></body></html>`);
  return { page, close: () => context.close() };
}

/** Where the browser's own fragment navigation takes each in-page link of a plain page of `html`: the `:target`'s id. */
async function nativeTargets(html: string): Promise<Map<string, string | null>> {
  const { page, close } = await plainPage(browser(), html);
  const targets = new Map<string, string | null>();
  const hrefs = await page.evaluate(() => Array.from(document.querySelectorAll('a[href^="#"]'), (a) => a.getAttribute('href') as string));
  for (const href of hrefs) {
    const id = await page.evaluate((href) => {
      const link = Array.from(document.querySelectorAll('a')).find((a) => a.getAttribute('href') === href);
      link?.click();
      return document.querySelector(':target')?.id ?? null;
    }, href);
    targets.set(href, id);
  }
  await close();
  return targets;
}

/** Whether the element with this id stands at the top of the view and has stopped moving. */
const landedOn = async (page: Page, id: string) => {
  const top = () => page.evaluate((id) => document.getElementById(id)?.getBoundingClientRect().top ?? NaN, id);
  const before = await top();
  await page.waitForTimeout(120);
  const after = await top();
  return Math.abs(after - before) <= 1 && Math.abs(after) <= 2;
};

const clickLink = (page: Page, href: string, within: string) =>
  page.evaluate(
    ([href, within]) => {
      const link = Array.from(document.querySelectorAll<HTMLAnchorElement>(`${within} a`)).find((a) => a.getAttribute('href') === href);
      link?.click();
      return link !== undefined;
    },
    [href, within] as const,
  );

describe('in-page links under any label', () => {
  // Each note's label as its call writes it and as its definition does: ASCII, Latin with accents,
  // Greek, CJK, emoji (one with joiners), labels that fold to other letters or cases, a label of
  // marks, and one written percent-encoded, beside the letter it decodes to.
  const LABELS: [string, string][] = [
    ['plain', 'plain'],
    ['Café', 'Café'],
    ['naïve-résumé', 'naïve-résumé'],
    ['σ', 'σ'],
    ['ΣΑΣ', 'σας'],
    ['注1', '注1'],
    ['🙂', '🙂'],
    ['👩‍🔬', '👩‍🔬'],
    ['STRASSE', 'Straße'],
    ['MiXeD', 'mixed'],
    ['ǅ', 'ǆ'],
    ['Q&A<b>', 'q&a<b>'],
    ['%41', '%41'],
    ['A', 'a'],
  ];
  // The calls at the start, a long text between them and the notes, each note long enough to be a piece of its own.
  const markdown = [
    '# Landings',
    ...LABELS.map(([call], at) => `Claim ${at} calls its note.[^${call}]`),
    ...Array.from({ length: 40 }, (_, at) => partParagraph(at)),
    ...LABELS.map(([, defined], at) => `[^${defined}]: Note ${at}. ${'The note goes on at length. '.repeat(90)}`),
  ].join('\n\n');

  it('lands on every note and back where the browser itself would, the notes not drawn yet', async () => {
    const whole = await drawnWhole(markdown);
    const { page, consoleErrors, close } = await open(markdown, [HOLD_IDLE]);
    await page.locator('.paper-body > :first-child').waitFor({ timeout: LONG_MS });
    await page.evaluate(() => (window as unknown as Held).__moHoldNear());
    const calls = await page.locator('.paper-body a[data-footnote-ref]').evaluateAll((links) => links.map((a) => a.getAttribute('href') as string));
    expect(calls).toHaveLength(LABELS.length);
    expect(await page.locator('section[data-footnotes]').count(), 'the notes not drawn yet').toBe(0);
    // Every call and back link of the whole text, and where the browser takes each.
    const targets = await nativeTargets(whole);
    for (const [at, call] of calls.entries()) {
      const note = targets.get(call);
      expect(note, `the browser's target of ${call}`).toMatch(/^user-content-fn-/);
      expect(await clickLink(page, call, '.paper-body')).toBe(true);
      await expect.poll(() => landedOn(page, note as string), { timeout: POLL_MS, message: `${LABELS[at]?.[0]}: on its note` }).toBe(true);
      if (at === 5) await page.screenshot({ path: path.join(resultsDir, 'reader-note-cjk-label.png') });
      const back = await page.evaluate((id) => document.getElementById(id)?.querySelector('a[data-footnote-backref]')?.getAttribute('href') ?? null, note as string);
      expect(back, `${LABELS[at]?.[0]}: its back link`).not.toBeNull();
      const reference = targets.get(back as string);
      expect(reference, `the browser's target of ${back}`).toMatch(/^user-content-fnref-/);
      expect(await clickLink(page, back as string, 'section[data-footnotes]')).toBe(true);
      await expect.poll(() => landedOn(page, reference as string), { timeout: POLL_MS, message: `${LABELS[at]?.[0]}: back on its call` }).toBe(true);
    }
    expect(consoleErrors).toEqual([]);
    await close();
  }, 3 * LONG_MS);
});

/**
 * The equation numbers the page shows now, by formula: each KaTeX number
 * drawn (the text its counters give it, which only the page's layout holds)
 * keyed by its formula's mark (F and a number, written in the formula) and
 * its row among the numbered rows of that formula. Only what is laid out
 * within a view of the view (`all`: everything laid out); a number left out
 * (not known yet) is not shown, so not counted.
 */
async function shownNumbers(page: Page, all = false): Promise<Map<string, string>> {
  await page.evaluate(() => {
    for (const formula of document.querySelectorAll('.paper-body .katex-display')) {
      const mark = /F(\d+)/.exec(formula.querySelector('.katex-html')?.textContent ?? '')?.[1] ?? '?';
      formula.querySelectorAll('.eqn-num').forEach((number, row) => number.setAttribute('data-test-num', `F${mark}#${row}`));
    }
  });
  const session = await page.context().newCDPSession(page);
  type Snapshot = {
    documents: {
      nodes: { parentIndex: number[]; attributes: number[][] };
      layout: { nodeIndex: number[]; text: number[]; bounds: number[][] };
      scrollOffsetY: number;
    }[];
    strings: string[];
  };
  const { documents, strings } = (await session.send('DOMSnapshot.captureSnapshot', { computedStyles: [] })) as Snapshot;
  await session.detach();
  const snapshot = documents[0];
  const shown = new Map<string, string>();
  if (!snapshot) return shown;
  const height = (await page.evaluate(() => innerHeight)) as number;
  const top = snapshot.scrollOffsetY - height;
  const keyOf = (node: number): string | null => {
    for (let at = node, up = 0; at >= 0 && up < 4; at = snapshot.nodes.parentIndex[at] ?? -1, up++) {
      const attributes = snapshot.nodes.attributes[at] ?? [];
      for (let pair = 0; pair < attributes.length; pair += 2) {
        if (strings[attributes[pair] as number] === 'data-test-num') return strings[attributes[pair + 1] as number] as string;
      }
    }
    return null;
  };
  snapshot.layout.nodeIndex.forEach((node, index) => {
    const text = snapshot.layout.text[index] ?? -1;
    const y = snapshot.layout.bounds[index]?.[1] ?? NaN;
    if (text < 0 || (!all && !(y >= top && y <= top + 3 * height))) return;
    const key = keyOf(node);
    if (key) shown.set(key, `${shown.get(key) ?? ''}${strings[text]}`);
  });
  return shown;
}

// Every kind of display formula, numbered by KaTeX or not.
const KINDS = [
  (f: string) => `$$\n\\begin{equation} \\text{${f}} = 1 \\end{equation}\n$$`,
  (f: string) => `$$\n\\begin{align} \\text{${f}} &= 1 \\\\ b &= 2 \\notag \\\\ c &= 3 \\tag{A} \\\\ d &= 4 \\end{align}\n$$`,
  (f: string) => `$$\n\\begin{gather} \\text{${f}} \\\\ b \\end{gather}\n$$`,
  (f: string) => `$$\n\\begin{align} \\text{${f}} &= 1 \\cr b &= 2 \\cr c &= 3 \\end{align}\n$$`,
  (f: string) => `$$\n\\begin{alignat}{2} \\text{${f}} &= 1 & x &= 2 \\\\ b &= 3 & y &= 4 \\end{alignat}\n$$`,
  (f: string) => `$$\n\\begin{equation*} \\text{${f}} \\end{equation*}\n$$`,
  (f: string) => `$$\n\\begin{multline} \\text{${f}} \\\\ b \\end{multline}\n$$`,
  (f: string) => `$$\n\\begin{eqnarray} \\text{${f}} &=& 1 \\\\ b &=& 2 \\end{eqnarray}\n$$`,
  (f: string) => `$$\n\\begin{equation} \\text{${f}} \\frac{a \\end{equation}\n$$`,
  (f: string) => `\`\`\`\n$$\n\\begin{equation} ${f} \\end{equation}\n$$\n\`\`\``,
  (f: string) => `In code \`\\begin{equation} ${f} \\end{equation}\` and inline $\\begin{equation} ${f} \\end{equation}$ maths.`,
  (f: string) => `$$\n\\text{${f}} \\tag{7}\n$$`,
  (f: string) => `$$ \\text{${f}} = mc^2 \\quad (9) $$`,
  (f: string) => `<table><tr><td>$$&#92;begin{equation} &#92;text{${f}} &#92;end{equation}$$</td></tr></table>`,
  (f: string) => `$$\n\\begin{gather*} \\text{${f}} \\end{gather*}\n$$`,
  (f: string) => `\`\`\`math\n\\begin{equation} \\text{${f}} \\end{equation}\n\`\`\``,
];

describe('equation numbers where a jump lands', () => {
  const SECTIONS = 2 * KINDS.length;
  const markdown = [
    '# Numbers',
    ...Array.from({ length: SECTIONS }, (_, at) => {
      const kind = KINDS[at % KINDS.length] as (f: string) => string;
      return [`## ${at + 1} Section`, kind(`F${at + 1}`), partParagraph(2 * at), partParagraph(2 * at + 1)].join('\n\n');
    }),
  ].join('\n\n');

  it('shows at every landing only the numbers of the whole paper, and shows them once the parts before are known', async () => {
    // The reading has not got to the parts of the first half of the paper past its first screenful.
    const { page, consoleErrors, close } = await open(markdown, [HOLD_IDLE, holdTrees(4, SECTIONS)]);
    await page.locator('.paper-body > :first-child').waitFor({ timeout: LONG_MS });
    await page.evaluate(() => (window as unknown as Held).__moHoldNear());
    const seen: [string, string, string][] = [];
    const outline = page.getByRole('navigation', { name: 'In this paper' });
    const unknownInView = () =>
      page.evaluate(
        () =>
          Array.from(document.querySelectorAll('.paper-body [data-numbers-unknown] .eqn-num')).filter((number) => {
            const box = number.getBoundingClientRect();
            return box.bottom > 0 && box.top < innerHeight;
          }).length,
      );
    const jump = async (at: number) => {
      await outline.getByRole('button', { name: new RegExp(`^${at} Section$`) }).click({ timeout: LONG_MS });
      const focused = page.locator(':focus');
      await expect.poll(() => focused.textContent().catch(() => null), { timeout: LONG_MS }).toBe(`${at} Section`);
      for (const [key, number] of await shownNumbers(page)) seen.push([`${at} Section, at once`, key, number]);
    };
    // Landed ahead of parts not read yet: what shows is the whole paper's, or nothing.
    let unknown = 0;
    for (let at = SECTIONS; at > SECTIONS - 4; at--) {
      await jump(at);
      unknown += await unknownInView();
    }
    await page.screenshot({ path: path.join(resultsDir, 'reader-landing-numbers-not-known.png') });
    await page.evaluate(() => (window as unknown as Held).__moReleaseTrees());
    // From the last heading up: each lands ahead of parts not drawn yet, and comes to show every number in the view.
    for (let at = SECTIONS; at >= 1; at--) {
      await jump(at);
      await expect.poll(unknownInView, { timeout: POLL_MS, message: `${at} Section: numbers known` }).toBe(0);
      for (const [key, number] of await shownNumbers(page)) seen.push([`${at} Section`, key, number]);
    }
    // Drawn whole, then laid out on a plain page with nothing skipped and no count set by the reader: the page's own counters.
    await page.evaluate(() => (window as unknown as Held).__moReleaseIdle());
    await expect.poll(() => page.locator('[data-paper-gap], [data-paper-rest]').count(), { timeout: LONG_MS }).toBe(0);
    // And whole, wherever the reader scrolls.
    for (let at = 1; at <= SECTIONS; at++) {
      await page.locator('.paper-body h2', { hasText: new RegExp(`^${at} Section$`) }).evaluate((heading) => heading.scrollIntoView({ block: 'start' }));
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      for (const [key, number] of await shownNumbers(page)) seen.push([`${at} Section, drawn whole`, key, number]);
    }
    await page.locator('.paper-body .katex-display').nth(3).evaluate((formula) => formula.scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: path.join(resultsDir, 'reader-landing-numbers.png') });
    // (A page that has skipped a part and lays it out again keeps counters it counted before: a fresh one counts anew.)
    const html = (await page.locator('.paper-body').evaluate((body) => body.innerHTML))
      .replace(/ data-skip=""/g, '')
      .replace(/counter-set:[^;"]*;?/g, '');
    const plain = await plainPage(browser(), html);
    const whole = await shownNumbers(plain.page, true);
    await plain.close();
    expect(whole.size, 'numbered rows in the paper').toBeGreaterThan(KINDS.length);
    for (const [where, key, number] of seen) expect(number, `${where}: ${key}`).toBe(whole.get(key));
    // (Some were not known where the first jumps landed: the test went where it means to.)
    expect(unknown, 'numbers left out while not known').toBeGreaterThan(0);
    // Every landing came to show its numbers: all that the whole paper has, by the end.
    const seenKeys = new Set(seen.map(([, key]) => key));
    expect([...whole.keys()].filter((key) => !seenKeys.has(key)), 'numbers never shown').toEqual([]);
    expect(consoleErrors).toEqual([]);
    await close();
  }, 3 * LONG_MS);
});

/**
 * The equation numbers of `text` drawn whole by the Markdown pipeline alone
 * (react-markdown with the chain's plugins, nothing of the reader's: no
 * parts, no engine, no display rewrite) on a plain page, counted by the
 * page's own counters in page order: the numbers every reader must show.
 */
async function wholeNumbers(text: string): Promise<Map<string, string>> {
  const html = renderToStaticMarkup(createElement(Markdown, { remarkPlugins: REMARK_PLUGINS, rehypePlugins: REHYPE_PLUGINS }, text));
  const plain = await plainPage(browser(), html);
  const numbers = await shownNumbers(plain.page, true);
  await plain.close();
  return numbers;
}

/**
 * Brings the formula marked `key` (F and its number, a row after #) to the
 * top of the view and waits until it shows its number there, then every
 * number shown: each look brings it there again (a scroll to a heading on
 * its way when the look began may take the view back to its heading once).
 */
async function numbersOnceShown(page: Page, key: string, where: string): Promise<[string, string, string][]> {
  const mark = key.slice(0, key.indexOf('#'));
  const bring = () =>
    page.evaluate((mark) => {
      const formula = Array.from(document.querySelectorAll('.paper-body .katex-display')).find((each) => new RegExp(`${mark}(?!\\d)`).test(each.querySelector('.katex-html')?.textContent ?? ''));
      formula?.scrollIntoView({ block: 'start' });
    }, mark);
  await expect
    .poll(
      async () => {
        await bring();
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        return (await shownNumbers(page)).has(key);
      },
      { timeout: POLL_MS, message: `${where}: ${key} shown` },
    )
    .toBe(true);
  return [...(await shownNumbers(page))].map(([shownKey, number]) => [where, shownKey, number]);
}

describe('equation numbers in the notes', () => {
  // Formulas fenced on lines of their own, as micromark reads them with no rewrite: a note's stay in it after a blank line.
  const equation = (f: string) => `$$\n\\begin{equation} \\text{${f}} \\end{equation}\n$$`;
  const inNote = (block: string) => `    ${block.replace(/\n/g, '\n    ')}`;
  const note = (label: string, ...blocks: string[]) => [`[^${label}]: The note ${label}.`, ...blocks.map(inNote)].join('\n\n');
  // Notes defined before, between and after the text's equations, in a paper of one part and one of many;
  // a note holding several equations, aligned rows (one left unnumbered), a tag; and a note for every kind of formula.
  const PAPERS: [string, string][] = [
    ['one part', ['# Short', equation('F1'), 'A claim with a note.[^a]', note('a', equation('F101')), equation('F2'), equation('F3')].join('\n\n')],
    [
      'many parts',
      [
        '# Long',
        `Claims.[^before] [^between] [^after] [^tags]`,
        ...Array.from({ length: 28 }, (_, at) =>
          [
            `## ${at + 1} Section`,
            equation(`F${at + 1}`),
            partParagraph(2 * at),
            ...(at === 0 ? [note('before', equation('F101'))] : []),
            ...(at === 13
              ? [
                  note('between', equation('F102'), equation('F103'), '$$\n\\begin{align} \\text{F104} &= 1 \\\\ b &= 2 \\notag \\\\ c &= 3 \\end{align}\n$$'),
                  note('tags', '$$\n\\text{F105} \\tag{T}\n$$', equation('F106')),
                ]
              : []),
            partParagraph(2 * at + 1),
          ].join('\n\n'),
        ),
        note('after', '$$\n\\begin{gather} \\text{F107} \\\\ b \\end{gather}\n$$'),
      ].join('\n\n'),
    ],
    [
      'every kind of formula in notes',
      [
        '# Kinds',
        ...KINDS.map((kind, at) =>
          [`## ${at + 1} Section`, equation(`F${at + 1}`), partParagraph(at), `A claim.[^k${at}]`, note(`k${at}`, kind(`F${101 + at}`))].join('\n\n'),
        ),
      ].join('\n\n'),
    ],
  ];

  it.each(PAPERS)('numbers the notes\' formulas of a paper in %s as the whole render does, at every landing and once whole', async (_, markdown) => {
    const text = markdown.slice(markdown.indexOf('\n\n') + 2);
    const whole = await wholeNumbers(text);
    const keys = [...whole.keys()];
    const noted = keys.filter((key) => Number(key.slice(1, key.indexOf('#'))) > 100);
    expect(noted.length, 'numbered rows in the notes').toBeGreaterThan(0);
    // (The notes come after the text: their numbers after all of the text's.)
    const textRows = keys.length - noted.length;
    for (const key of noted) expect(Number(/\d+/.exec(whole.get(key) ?? '')?.[0]), key).toBeGreaterThan(textRows);

    // Most parts held back: the jumps land ahead of parts not read yet.
    const { page, consoleErrors, close } = await open(markdown, [HOLD_IDLE, holdTrees(3, 10_000)]);
    await page.locator('.paper-body > :first-child').waitFor({ timeout: LONG_MS });
    await page.evaluate(() => (window as unknown as Held).__moHoldNear());
    const seen: [string, string, string][] = [];
    const shownNow = async (where: string) => {
      for (const [key, number] of await shownNumbers(page)) seen.push([where, key, number]);
    };
    // A note's call clicked while the text is not all read: the notes drawn, their numbers shown only once known.
    const call = await page.locator('.paper-body a[data-footnote-ref]').first().getAttribute('href');
    if (call) {
      expect(await clickLink(page, call, '.paper-body')).toBe(true);
      // (At the top of the view, or in it where the paper is too short to bring it there.)
      const inView = () => page.evaluate((id) => {
        const box = document.getElementById(id)?.getBoundingClientRect();
        return box !== undefined && box.top >= -2 && box.bottom <= innerHeight;
      }, call.slice(1));
      await expect.poll(async () => (await landedOn(page, call.slice(1))) || (await inView()), { timeout: POLL_MS, message: 'on the first note' }).toBe(true);
      await shownNow('the first note, the text not all read');
    }
    const outline = page.getByRole('navigation', { name: 'In this paper' });
    const last = outline.getByRole('button').last();
    const label = (await last.textContent()) ?? '';
    await last.click();
    await expect.poll(() => page.locator(':focus').textContent().catch(() => null), { timeout: LONG_MS }).toBe(label);
    await shownNow('the last section, the text not all read');
    await page.evaluate(() => (window as unknown as Held).__moReleaseTrees());
    await page.evaluate(() => (window as unknown as Held).__moReleaseIdle());
    await expect.poll(() => page.locator('[data-paper-gap], [data-paper-rest], [data-paper-partial]').count(), { timeout: LONG_MS }).toBe(0);
    // Once whole: every formula brought to the top of the view, its number waited for, then all numbers shown there.
    for (const key of keys) seen.push(...(await numbersOnceShown(page, key, `${key} drawn whole`)));
    await page.locator('section[data-footnotes]').evaluate((section) => section.scrollIntoView({ block: 'start' }));
    await page.screenshot({ path: path.join(resultsDir, `reader-note-numbers-${keys.length}.png`) });
    for (const [where, key, number] of seen) expect(number, `${where}: ${key}`).toBe(whole.get(key));
    expect(consoleErrors).toEqual([]);
    await close();
  }, 3 * LONG_MS);
});
