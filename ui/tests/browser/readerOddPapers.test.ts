// Papers no reader should choke on, opened in the built pages: tables whose
// header, delimiter row and body hold every blank other than a space or a tab
// (no-break and thin spaces are common in text converted from PDFs), and
// quotations and lists nested thousands deep with text after them. Each
// paints, its page frame stays and the page answers.
import path from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { openSavedPaper } from './support/app';
import { POLL_MS, resultsDir, useBrowser } from './support/browser';
import { BLANKS, blanksInTables, deepNesting } from './support/hostilePapers';
import { partParagraph } from './support/paperShapes';

const browser = useBrowser();
const distUrl = inject('distUrl');

function openPaper(markdown: string) {
  return openSavedPaper(browser(), distUrl, markdown, 'An odd paper');
}

/** The reader has drawn all of the paper and answers: the outline's first button takes the focus to its heading. */
async function drawnAndAnswering(page: Page) {
  await expect.poll(() => page.locator('[data-paper-rest]').count(), { timeout: POLL_MS }).toBe(0);
  await page.getByRole('navigation', { name: 'In this paper' }).getByRole('button').first().click();
  await expect.poll(() => page.evaluate(() => document.activeElement?.tagName), { timeout: POLL_MS }).toBe('H2');
  expect(await page.getByRole('navigation', { name: 'Offline screens' }).isVisible()).toBe(true);
}

describe('odd papers', () => {
  it('draws tables whose header, delimiter row and body hold any blank', async () => {
    const markdown = blanksInTables();
    const { page, consoleErrors, close } = await openPaper(`# An odd paper\n\n${markdown}`);
    await page.locator('.paper-body table').first().waitFor();
    await drawnAndAnswering(page);
    // Each blank reads as a character of the cell, and the header has its three cells.
    const threeColumns = await page.locator('.paper-body table thead').evaluateAll((heads) => heads.filter((head) => head.querySelectorAll('th').length === 3).length);
    expect(threeColumns).toBe(BLANKS.length);
    expect(await page.locator('.paper-body p', { hasText: /^After table / }).count()).toBe(BLANKS.length);
    const nbsp = page.locator('.paper-body h2', { hasText: 'Blank 00A0' }).locator('xpath=following-sibling::*[1]');
    expect(await nbsp.locator('th').first().textContent()).toBe('The\u00a0string');
    expect(consoleErrors).toEqual([]);
    // The no-break space's table at the top of the window (the outline's scroll long over).
    await page.locator('.paper-body h2', { hasText: 'Blank 00A0' }).click();
    await page.keyboard.press('Home');
    await page.locator('.paper-body h2', { hasText: 'Blank 00A0' }).evaluate((h) => h.scrollIntoView({ block: 'start' }));
    await page.screenshot({ path: path.join(resultsDir, 'reader-blanks-in-tables.png') });
    await close();
  });

  it('draws quotations and lists nested thousands deep, and the text after them', async () => {
    const markdown = deepNesting({ quotes: 3000, items: 2000, both: 1500 });
    const { page, consoleErrors, close } = await openPaper(markdown);
    await page.locator('.paper-body').getByText('After both.').waitFor();
    await drawnAndAnswering(page);
    for (const text of ['After the quotations.', 'After the lists.', 'After both.']) {
      expect(await page.locator('.paper-body').getByText(text, { exact: true }).isVisible()).toBe(true);
    }
    // The deepest block's rest is its text.
    expect(await page.locator('.paper-body blockquote p').filter({ hasText: /The deepest quoted words\.$/ }).last().textContent()).toMatch(/^(> ){2900}/);
    expect(await page.locator('.paper-body li').filter({ hasText: /The deepest item\.$/ }).last().textContent()).toMatch(/^(- ){1900}/);
    expect(consoleErrors).toEqual([]);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(resultsDir, 'reader-deep-nesting.png') });
    await page.locator('.paper-body').getByText('After the lists.', { exact: true }).evaluate((p) => p.scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: path.join(resultsDir, 'reader-deep-nesting-after-lists.png') });
    await close();
  });
});

describe('a paper drawn in parts', () => {
  // One part a unit: a paragraph just short of where the text may be cut,
  // then the block the part ends on, so the next part opens right after it.
  const ENDINGS = ['## A section', '### A subsection', '#### A paragraph heading', '---', '- a loose item\n\n  its second paragraph\n\n- another item', '1. one\n\n2. two', '$$\nx = 1\n$$', '| a | b |\n| - | - |\n| 1 | 2 |'];
  const markdown = [
    '## Start',
    ...Array.from({ length: 4 * ENDINGS.length }, (_, at) => `${partParagraph(at)}\n\n${ENDINGS[at % ENDINGS.length]}`),
    'The last paragraph.',
  ].join('\n\n');

  /** Where each top-level block stands and its margins differ from the same blocks standing in the text itself (a copy without the parts' wrappers). */
  const unlikeFlat = (page: Page) =>
    page.evaluate(() => {
      const body = document.querySelector('.paper-body') as HTMLElement;
      const flat = body.cloneNode(true) as HTMLElement;
      for (const part of Array.from(flat.children)) if (part.hasAttribute('data-paper-part')) part.replaceWith(...Array.from(part.childNodes));
      body.after(flat);
      const blocks = Array.from(body.children).flatMap((child) => (child.hasAttribute('data-paper-part') ? Array.from(child.children) : [child]));
      // Every part laid out as the parts near the view are, and every block, none left at the size
      // guessed for it away from the view.
      const parts = Array.from(body.children);
      for (const block of [...parts, ...blocks, ...Array.from(flat.children)]) (block as HTMLElement).style.setProperty('content-visibility', 'visible', 'important');
      const seen = (element: Element, from: Element) => {
        const box = element.getBoundingClientRect();
        const { marginTop, marginBottom } = getComputedStyle(element);
        return `top ${Math.round(box.top - from.getBoundingClientRect().top)} height ${Math.round(box.height)} margins ${marginTop} ${marginBottom}`;
      };
      const unlike = blocks.flatMap((block, at) => {
        const other = flat.children[at];
        const drawn = seen(block, body);
        const wanted = other ? seen(other, flat) : 'missing';
        return drawn === wanted ? [] : [`${at} ${block.tagName} "${(block.textContent ?? '').slice(0, 24)}": ${drawn}, not ${wanted}`];
      });
      if (blocks.length !== flat.children.length) unlike.push(`${blocks.length} blocks, not ${flat.children.length}`);
      if (Math.round(body.getBoundingClientRect().height) !== Math.round(flat.getBoundingClientRect().height)) unlike.push('the text\'s height');
      flat.remove();
      for (const block of [...parts, ...blocks]) (block as HTMLElement).style.removeProperty('content-visibility');
      return unlike;
    });

  it('lays out as its blocks standing in the text itself, across every kind of cut', async () => {
    const { page, consoleErrors, close } = await openPaper(markdown);
    await page.locator('.paper-body').getByText('The last paragraph.').waitFor();
    await expect.poll(() => page.locator('[data-paper-rest], [data-paper-gap]').count(), { timeout: POLL_MS }).toBe(0);
    // Parts do end right after a heading and a rule, so the next part's first block leans on them.
    for (const tag of ['h2', 'h3', 'h4', 'hr']) expect(await page.locator(`.paper-body > [data-paper-part][data-ends-with="${tag}"]`).count(), tag).toBeGreaterThan(0);
    expect(await unlikeFlat(page)).toEqual([]);
    // The narrow window's prose sizes too.
    await page.setViewportSize({ width: 700, height: 860 });
    expect(await unlikeFlat(page)).toEqual([]);
    expect(consoleErrors).toEqual([]);
    await close();
  });
});
