// A long list drawn by the reader in parts, in the built pages, set beside
// the same text drawn whole by the Markdown pipeline on a plain page of the
// same width and stylesheet: once the paper is whole and laid out as the
// text, every item stands where the whole render puts it, with the marker
// it gives it (the list numbered on across parts, loose or tight as a whole).
import { readFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, inject, it } from 'vitest';
import { MarkdownView } from '../../src/markdown/MarkdownView';
import { openSavedPaper } from './support/app';
import { POLL_MS, resultsDir, useBrowser } from './support/browser';

const browser = useBrowser();
const distUrl = inject('distUrl');
const distDir = inject('distDir');

type Item = { top: number; marker: string };

/**
 * Every list item of the text: where it stands below the text's top, and
 * its marker as the page lays it out (the number an ordered list gives it).
 */
async function itemsLaidOut(page: Page, body: string): Promise<Item[]> {
  await page.evaluate((body) => {
    const root = document.querySelector(body) as Element;
    const top = root.getBoundingClientRect().top;
    root.querySelectorAll('li').forEach((item, at) => {
      item.setAttribute('data-test-item', `${at} ${Math.round(item.getBoundingClientRect().top - top)}`);
    });
  }, body);
  const session = await page.context().newCDPSession(page);
  type Snapshot = {
    documents: { nodes: { parentIndex: number[]; attributes: number[][]; pseudoType?: { index: number[]; value: number[] } }; layout: { nodeIndex: number[]; text: number[] } }[];
    strings: string[];
  };
  const { documents, strings } = (await session.send('DOMSnapshot.captureSnapshot', { computedStyles: [] })) as Snapshot;
  await session.detach();
  const snapshot = documents[0] as Snapshot['documents'][number];
  const items = new Map<number, Item>();
  // Each item by the node that carries its mark.
  const itemAt = new Map<number, Item>();
  snapshot.nodes.attributes.forEach((attributes, node) => {
    for (let pair = 0; pair < attributes.length; pair += 2) {
      if (strings[attributes[pair] as number] !== 'data-test-item') continue;
      const [index, top] = (strings[attributes[pair + 1] as number] as string).split(' ').map(Number);
      const item = { top: top as number, marker: '' };
      items.set(index as number, item);
      itemAt.set(node, item);
    }
  });
  // A marker is a pseudo-element of its item: the text it lays out.
  const pseudo = snapshot.nodes.pseudoType;
  const markers = new Set(pseudo?.index.filter((_, at) => strings[pseudo.value[at] as number] === 'marker'));
  snapshot.layout.nodeIndex.forEach((node, index) => {
    const item = markers.has(node) ? itemAt.get(snapshot.nodes.parentIndex[node] ?? -1) : undefined;
    if (item) item.marker += strings[snapshot.layout.text[index] ?? -1] ?? '';
  });
  return [...items.entries()].sort((a, b) => a[0] - b[0]).map(([, item]) => item);
}

/** Where each display formula under `root` stands below its top. */
const formulaTops = (page: Page, root: string) =>
  page.evaluate((root) => {
    const top = (document.querySelector(root) as Element).getBoundingClientRect().top;
    return Array.from(document.querySelectorAll(`${root} .katex-display`), (formula) => Math.round(formula.getBoundingClientRect().top - top));
  }, root);

/** The text drawn whole by the pipeline on a plain page, in a text column as wide as the reader's: its items, and its notes' formulas. */
async function wholeItems(text: string, width: number): Promise<Item[]>;
async function wholeItems(text: string, width: number, notes: true): Promise<{ items: Item[]; formulas: number[] }>;
async function wholeItems(text: string, width: number, notes = false): Promise<Item[] | { items: Item[]; formulas: number[] }> {
  const html = renderToStaticMarkup(createElement(MarkdownView, { variant: 'paper', children: text }));
  const context = await browser().newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const index = readFileSync(path.join(distDir, 'index.html'), 'utf8');
  const styles = [...index.matchAll(/<link rel="stylesheet"[^>]*href="\.?\/?([^"]+)"/g)].map((match) => `${distUrl}/${match[1]}`);
  await page.setContent(
    `<!doctype html><html><head><meta charset="utf-8">${styles.map((href) => `<link rel="stylesheet" href="${href}">`).join('')}</head>` +
      `<body><div class="paper-body prose max-w-none md:prose-lg" style="width: ${width}px">${html}</div></body></html>`,
  );
  await page.evaluate(() => document.fonts.ready);
  const items = await itemsLaidOut(page, notes ? 'section[data-footnotes]' : '.paper-body');
  const formulas = notes ? await formulaTops(page, 'section[data-footnotes]') : [];
  await context.close();
  return notes ? { items, formulas } : items;
}

describe('a long list drawn in parts', () => {
  const formula = (n: number) => `   $$\n   \\begin{equation} \\text{item ${n}} = x_{${n}} \\end{equation}\n   $$`;
  // An ordered list counting from 3, each item with words and a numbered formula, loose only by a blank line far down; then a tight list.
  const markdown = [
    '# Lists',
    '## Results',
    Array.from({ length: 240 }, (_, n) => `${n === 0 ? 3 : 1}. Result ${n} holds for every sample of the process.\n${formula(n)}`)
      .join('\n')
      .replace('1. Result 200', '\n1. Result 200'),
    '## Checks',
    Array.from({ length: 300 }, (_, n) => `- Check ${n} is done, ${'and so on '.repeat(n % 7)}to the end.`).join('\n'),
    'The paragraph after the lists.',
  ].join('\n\n');

  it('puts every item where the whole render does, numbered on across parts', async () => {
    const { page, consoleErrors, close } = await openSavedPaper(browser(), distUrl, markdown, 'Lists');
    await expect.poll(() => page.locator('[data-paper-gap], [data-paper-rest], [data-paper-partial]').count(), { timeout: POLL_MS }).toBe(0);
    // Drawn in parts: the lists stand in many copies, each going on from the one before.
    expect(await page.locator('.paper-body [data-list-cut-before]').count()).toBeGreaterThan(10);
    // Every part laid out as the text (none skipped away from the view), the fonts in.
    await page.evaluate(() => document.querySelectorAll('.paper-body [data-paper-part]').forEach((part) => part.setAttribute('data-near', '')));
    await page.evaluate(() => document.fonts.ready);
    const width = await page.locator('.paper-body').evaluate((body) => body.getBoundingClientRect().width);
    const drawn = await itemsLaidOut(page, '.paper-body');
    const whole = await wholeItems(markdown.slice(markdown.indexOf('\n\n') + 2), width);
    expect(drawn).toHaveLength(540);
    expect(drawn.map((item) => item.marker)).toEqual(whole.map((item) => item.marker));
    expect(drawn[0]?.marker).toMatch(/^3\./);
    const first = (items: Item[]) => items[0]?.top ?? 0;
    expect(drawn.map((item) => item.top - first(drawn))).toEqual(whole.map((item) => item.top - first(whole)));
    // A cut between two items, at the top of the window.
    await page.locator('.paper-body [data-list-cut-before]').nth(3).evaluate((list) => list.scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: path.join(resultsDir, 'reader-list-cut.png') });
    expect(consoleErrors).toEqual([]);
    await close();
  });

  it('draws a note far longer than a part in pieces, its blocks where the whole render puts them, one marker', async () => {
    const note = Array.from({ length: 150 }, (_, n) => `    Step ${n} of the note.\n\n    $$\n    \\begin{equation} \\text{step ${n}} \\end{equation}\n    $$`).join('\n\n');
    const text = `A claim.[^long] Another.[^short]\n\n[^long]: The long note.\n\n${note}\n\n[^short]: A short note.`;
    const { page, consoleErrors, close } = await openSavedPaper(browser(), distUrl, `# Notes\n\n${text}`, 'Notes');
    await expect.poll(() => page.locator('[data-paper-gap], [data-paper-rest], [data-paper-partial]').count(), { timeout: POLL_MS }).toBe(0);
    expect(await page.locator('section[data-footnotes] [data-item-cut-before]').count()).toBeGreaterThan(5);
    await page.evaluate(() => document.querySelectorAll('.paper-body [data-paper-part], .paper-body [data-note-piece]').forEach((part) => part.setAttribute('data-near', '')));
    await page.evaluate(() => document.fonts.ready);
    const width = await page.locator('.paper-body').evaluate((body) => body.getBoundingClientRect().width);
    const whole = await wholeItems(text, width, true);
    const markers = (await itemsLaidOut(page, 'section[data-footnotes]')).map((item) => item.marker).filter((marker) => marker !== '');
    expect(markers).toEqual(whole.items.map((item) => item.marker));
    expect(markers).toEqual(['1. ', '2. ']);
    expect(await formulaTops(page, 'section[data-footnotes]')).toEqual(whole.formulas);
    await page.locator('section[data-footnotes] [data-item-cut-before]').nth(2).evaluate((copy) => copy.scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: path.join(resultsDir, 'reader-long-note.png') });
    expect(consoleErrors).toEqual([]);
    await close();
  });
});
