// A paragraph that cannot be cut and that takes seconds to read (3 MB of
// prose, one emphasis from `2*3` near its start to a `*` at its end, so
// micromark must read it whole) in the built pages: the page answers a
// script while the paragraph is still being read, the paper's start is
// drawn, and the paragraph's text shows as written until it is drawn.
import path from 'node:path';
import { describe, expect, inject, it } from 'vitest';
import { openSavedPaper, reply } from './support/app';
import { POLL_MS, resultsDir, useBrowser } from './support/browser';
import { prose } from './support/hostilePapers';

const browser = useBrowser();
const distUrl = inject('distUrl');

const LONG = `The product 2*3 ${prose(3_000_000)} end*`;

describe('a paragraph that takes long to read', () => {
  it('leaves the page answering, the start drawn and its text shown as written meanwhile', async () => {
    const markdown = `# Stuck\n\n## Before\n\nThe paragraph before it.\n\n${LONG}\n\nThe paragraph after it.`;
    const { page, consoleErrors, close } = await openSavedPaper(browser(), distUrl, markdown, 'Stuck');
    try {
      await page.getByText('The paragraph before it.').waitFor({ timeout: POLL_MS });
      // What stands on the page when a trivial script gets its turn: the long paragraph is not drawn yet.
      const seen = await page.evaluate(() => ({
        drawn: Array.from(document.querySelectorAll('.paper-body p:not([data-paper-plain])')).some((p) => (p.textContent ?? '').length > 70_000),
        before: document.body.textContent?.includes('The paragraph before it.') ?? false,
      }));
      expect(seen).toEqual({ drawn: false, before: true });
      // Read in the reader's worker, which loaded and stands.
      expect(page.workers().map((worker) => new URL(worker.url()).pathname)).toEqual([expect.stringMatching(/^\/assets\/paperReading\.worker-[\w-]{8}\.js$/)]);
      // Its text, as written, where the reader goes on reading.
      const plain = page.locator('[data-paper-plain]');
      await expect.poll(async () => (await plain.allTextContents()).join('').includes('The product 2*3'), { timeout: POLL_MS }).toBe(true);
      await page.screenshot({ path: path.join(resultsDir, 'reader-paragraph-being-read.png') });
      // Still answering: a key goes through, and a script after it.
      await page.keyboard.press('End');
      expect(await page.evaluate(() => 1)).toBe(1);
      // Another paper, opened while that paragraph is still being read, is drawn at once, not behind it.
      const other = { paper_id: 8, meta: { title: 'Next' }, transcript: { status: 'succeeded', reason: null, markdown: '# Next\n\nThe next paper, *drawn*.' },
        figures: [], insights: null, references: null, citations: null, evidence: { paper_id: 8, projects: [] }, notes: [], pdf: { available: false, status: null, reason: null } };
      await reply(page, 'offline_read_paper', `{ value: ${JSON.stringify(other)} }`);
      await page.evaluate(() => {
        location.hash = '#/paper/8';
      });
      await page.locator('.paper-body em', { hasText: 'drawn' }).waitFor({ timeout: POLL_MS });
      expect(consoleErrors).toEqual([]);
    } finally {
      await close();
    }
  }, 300_000);

  it('shows the text as written from the start where the paper begins with it, the page answering', async () => {
    const markdown = `# Stuck at once\n\n${LONG}\n\n## After\n\nThe paragraph after it.`;
    const { page, consoleErrors, close } = await openSavedPaper(browser(), distUrl, markdown, 'Stuck at once');
    try {
      // Nothing of it is drawn yet: its text stands as written, the text's place marked busy.
      const plain = page.locator('.paper-body[data-paper-plain][aria-busy="true"]');
      await expect.poll(async () => (await plain.textContent())?.startsWith('The product 2*3') ?? false, { timeout: POLL_MS }).toBe(true);
      await page.screenshot({ path: path.join(resultsDir, 'reader-start-being-read.png') });
      await page.keyboard.press('End');
      expect(await page.evaluate(() => document.querySelectorAll('.paper-body em, .paper-body strong').length)).toBe(0);
      expect(consoleErrors).toEqual([]);
    } finally {
      await close();
    }
  }, 300_000);
});
