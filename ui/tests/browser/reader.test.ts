// The paper reader as users meet it: the built pages in Chromium, the fake
// bridge answering with the core's recorded paper (maths in the title,
// numbered formulas, a wide HTML table, a figure from the test server and one
// that cannot load, passages, a note).
import path from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { callsOf, emit, fixtureText, openApp, reply, screenshotBothThemes } from './support/app';
import { POLL_MS, resultsDir, screenshot, unexpectedViolations, useBrowser } from './support/browser';
import { TEST_FIGURE_PATH } from './support/globalSetup';
import { LONG_PAPER_SECTIONS, longPaper } from './support/longPaper';
import { smokeScript } from './support/smokeScripts';

const browser = useBrowser();
const distUrl = inject('distUrl');

const poll = <T>(what: () => Promise<T>, message?: string) => expect.poll(what, { timeout: POLL_MS, message });

function readerPaper(): string {
  const paper = JSON.parse(fixtureText('reader_paper')) as { figures: { path: string; url: string }[] };
  (paper.figures[0] as { url: string }).url = `${distUrl}${TEST_FIGURE_PATH}`;
  return JSON.stringify(paper);
}

/** Where the wide table's box sits against the text column and the window. */
const tableBox = (page: Page) =>
  page.evaluate(() => {
    const table = document.querySelector('.paper-table') as HTMLElement;
    const column = document.querySelector('.paper-body') as HTMLElement;
    const box = table.getBoundingClientRect();
    return {
      left: Math.round(box.left),
      right: Math.round(document.documentElement.clientWidth - box.right),
      width: Math.round(box.width),
      column: Math.round(column.getBoundingClientRect().width),
      scrolls: table.scrollWidth > table.clientWidth,
    };
  });

describe('paper reader', () => {
  it('shows the saved paper with maths, tables, figures, passages and outline, and opens the PDF', async () => {
    const { page, violations, close } = await openApp(browser(), distUrl, '#/paper/7', {
      width: 1100,
      replies: `{
        offline_read_paper: { value: ${readerPaper()} },
        offline_storage: { value: ${fixtureText('storage_use')} },
        offline_open_pdf: { reject: { code: 'failed' } },
      }`,
    });
    const title = page.locator('h1').first();
    await title.waitFor();
    expect(await page.evaluate(() => document.querySelector('h1')?.closest('article') !== null)).toBe(true);
    expect(await title.locator('.katex').count()).toBe(1);
    expect(await title.locator('.katex-html').textContent()).toBe('λ');
    expect(await page.getByText('Lord Rayleigh, Ann B. Smith · 1899 · physics.optics · arXiv:1899.00001').count()).toBe(1);
    expect(await page.getByText('Saved 5 March 2025 · the copy on Morsella may be newer').count()).toBe(1);
    // The repeated title and the lines under it are gone; the body starts at the first section.
    expect(await page.locator('.paper-body > [data-paper-part]:first-child > :first-child').textContent()).toBe('1 Introduction');

    // Numbered formulas: the number beside it, and in a block of its own after it.
    expect(await page.locator('.paper-body .katex-display .tag').allTextContents()).toEqual(['(3)', '(4)']);
    // The cleaned table: header promoted, no script, maths in its cells.
    expect(await page.locator('.paper-table thead th').count()).toBe(8);
    expect(await page.locator('.paper-table td[rowspan="2"]').count()).toBe(1);
    expect(await page.locator('.paper-body script').count()).toBe(0);
    expect(await page.evaluate(() => document.title)).toBe('Morsella');
    expect(await page.locator('.paper-table .katex').count()).toBeGreaterThan(0);
    expect(await page.locator('p.paper-caption').count()).toBe(2);

    // The figure the test server serves loads; the saved one that cannot shows its alternative text.
    await poll(() => page.evaluate(smokeScript('D'))).toMatch(/complete=true natural=320x120$/);
    await poll(() => page.locator('.paper-body img').count()).toBe(1);
    expect(await page.locator('.paper-body').getByText('A plate that was not saved', { exact: true }).count()).toBe(1);

    // Passages are marked in the text, never in KaTeX's hidden copy.
    expect(await page.locator('.paper-body mark[data-passage]').count()).toBeGreaterThanOrEqual(2);
    expect(await page.locator('.katex-mathml mark').count()).toBe(0);
    expect(await page.locator('.paper-body mark[data-passage]').evaluateAll((ms) => ms.map((m) => m.textContent).join(''))).toBe(
      'photons one by one as they scatter\noff particles' + 'which is why the sky is blue',
    );
    expect(await page.getByText('Section 1 Introduction').count()).toBe(1);
    expect(await page.getByText('Section 2 Measurements').count()).toBe(1);
    expect(await page.getByText('Check the 650 nm row.').count()).toBe(0);

    // The table grows past the text column but stays 1rem inside the window.
    for (const width of [1100, 800]) {
      await page.setViewportSize({ width, height: 860 });
      await poll(async () => {
        const box = await tableBox(page);
        return box.left >= 16 && box.right >= 16 && box.width > box.column && box.width <= 1024;
      }, `at ${width} px`).toBe(true);
      if (width === 800) expect((await tableBox(page)).width).toBe(800 - 2 * 16 - (await page.evaluate(() => innerWidth - document.documentElement.clientWidth)));
    }
    await page.setViewportSize({ width: 1100, height: 860 });

    // The outline: Tab onto "REFERENCES (12)" and Enter puts the focus on that heading.
    const outline = page.getByRole('navigation', { name: 'In this paper' });
    expect(await outline.getByRole('button').allTextContents()).toEqual(['1 Introduction', '2 Measurements', 'REFERENCES (12)']);
    await outline.getByRole('button', { name: '2 Measurements' }).focus();
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('REFERENCES (12)');
    await page.keyboard.press('Enter');
    await poll(() => page.evaluate(() => `${document.activeElement?.tagName} ${document.activeElement?.textContent}`)).toBe('H2 REFERENCES');

    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshotBothThemes(page, 'reader-paper');

    // Open PDF, refused without a message.
    await page.getByRole('button', { name: 'Open PDF' }).click();
    expect(await callsOf(page, 'offline_open_pdf')).toEqual([{ cmd: 'offline_open_pdf', args: { paperId: 7 } }]);
    await poll(() => page.locator('[data-toast-id]').textContent()).toBe("Couldn't open the PDF.");


    await emit(page, { type: 'connectivity', reach: 'offline' });
    await poll(() => page.getByText('Saving new passages needs a connection.').count()).toBe(1);
    expect(await page.locator('.paper-body mark[data-passage]').count()).toBeGreaterThanOrEqual(2);

    // A paper not saved here (the toast dismissed first, with Escape).
    await page.keyboard.press('Escape');
    await page.locator('[data-toast-id]').waitFor({ state: 'detached' });
    await reply(page, 'offline_read_paper', `{ reject: { code: 'not_found', message: 'That paper is not saved on this computer.' } }`);
    await page.evaluate(() => {
      location.hash = '#/paper/404';
    });
    await poll(() => page.getByRole('alert').textContent()).toBe("This paper isn't saved on this computer.");
    expect(await page.locator('h1').count()).toBe(0);
    await screenshot(page, 'reader-not-found');
    expect(unexpectedViolations(await violations())).toEqual([]);
    await close();
    // One page walks the whole reader; on a loaded machine that takes a while.
  }, 360_000);

  it('answers the smoke run\'s scripts C and D from the library to a loaded figure', async () => {
    const TITLE = 'Mock paper on Rayleigh scattering';
    const storage = JSON.parse(fixtureText('storage_use')) as { papers: { paper_id: number; title: string }[] };
    const entry = storage.papers.find((p) => p.paper_id === 7) as { paper_id: number; title: string };
    entry.title = TITLE;
    const paper = {
      ...JSON.parse(fixtureText('saved_paper_view')),
      meta: { id: 7, title: TITLE },
      transcript: { status: 'succeeded', reason: null, markdown: `# ${TITLE}\n\nWe count photons.\n\n![Plate](figures/wave.svg)\n` },
      figures: [{ path: 'figures/wave.svg', url: `${distUrl}${TEST_FIGURE_PATH}` }],
    };
    const { page, close } = await openApp(browser(), distUrl, '#/library', {
      replies: `{ offline_storage: { value: ${JSON.stringify(storage)} }, offline_read_paper: { value: ${JSON.stringify(paper)} } }`,
    });
    await poll(() => page.evaluate(smokeScript('C', TITLE))).toMatch(/^Mock paper on Rayleigh scattering\|\|.*We count photons.*\|\|#\/paper\/7$/s);
    // The smoke run waits on D the same way, until the figure has loaded.
    await poll(() => page.evaluate(smokeScript('D'))).toContain('complete=true');
    const figure = await page.evaluate(smokeScript('D'));
    expect(figure).not.toContain('natural=0x');
    expect(figure).not.toContain('x0');
    await close();
  });

  it('draws a paper with maths, big delimiters and figures without a word on the console', async () => {
    const paper = JSON.parse(readerPaper()) as { figures: { url: string }[] };
    for (const figure of paper.figures) figure.url = `${distUrl}${TEST_FIGURE_PATH}`;
    const { page, consoleErrors, violations, close } = await openApp(browser(), distUrl, '#/paper/7', {
      replies: `{ offline_read_paper: { value: ${JSON.stringify(paper)} }, offline_storage: { value: ${fixtureText('storage_use')} } }`,
    });
    await page.locator('.paper-body .katex-display').first().waitFor();
    // The formula (3) sets its brackets in KaTeX's Size fonts: they are fetched, from the program's own files.
    await page.evaluate(() => document.fonts.ready);
    await poll(() => page.evaluate(() => document.fonts.check('16px KaTeX_Size3'))).toBe(true);
    // Every other face too, those no formula of this paper asks for included: one
    // that arrives only once a part deep in a long paper needs it has the page lay
    // out again all the text drawn by then.
    const notLoaded = () =>
      page.evaluate(() => {
        const faces: string[] = [];
        document.fonts.forEach((face) => {
          if (face.status !== 'loaded') faces.push(`${face.family} ${face.style} ${face.weight}: ${face.status}`);
        });
        return { faces, of: document.fonts.size };
      });
    await poll(notLoaded).toEqual({ faces: [], of: expect.any(Number) });
    expect((await notLoaded()).of).toBeGreaterThan(20);
    await poll(() => page.evaluate(() => [...document.images].every((img) => img.complete))).toBe(true);
    expect(await violations()).toEqual([]);
    expect(consoleErrors).toEqual([]);
    await close();
  });

  describe('a long paper', () => {
    const paper = longPaper();
    const lastPassage = paper.evidence.projects[0]?.items.at(-1)?.text as string;
    const open = () =>
      openApp(browser(), distUrl, '#/paper/7', {
        replies: `{ offline_read_paper: { value: ${JSON.stringify(paper)} }, offline_storage: { value: ${fixtureText('storage_use')} } }`,
      });
    const lastHeading = `${LONG_PAPER_SECTIONS} Section ${LONG_PAPER_SECTIONS}`;

    it('marks a passage of its last section once the reader gets there', async () => {
      const { page, close } = await open();
      await page.locator('.paper-body > :first-child').waitFor();
      // The outline knows every section at once, drawn or not.
      const outline = page.getByRole('navigation', { name: 'In this paper' }).getByRole('button');
      expect(await outline.count()).toBe(LONG_PAPER_SECTIONS);
      // Down to the end of the paper, as far as there is to go (the rest arrives as the reader nears it).
      const end = page.getByText(`Table ${LONG_PAPER_SECTIONS}: Measured values.`);
      await expect
        .poll(
          async () => {
            await page.keyboard.press('End');
            return end.isVisible();
          },
          { timeout: 4 * POLL_MS },
        )
        .toBe(true);
      const mark = page.locator('.paper-body mark[data-passage]').filter({ hasText: lastPassage.split(' ').slice(0, 3).join(' ') });
      await poll(() => mark.count()).toBeGreaterThan(0);
      expect(await mark.evaluateAll((ms) => ms.map((m) => m.textContent).join(''))).toBe(lastPassage);
      // It sits in the last section.
      expect(
        await mark.first().evaluate((m, heading) => {
          const headings = [...document.querySelectorAll('.paper-body h2')];
          const before = headings.filter((h) => h.compareDocumentPosition(m) & Node.DOCUMENT_POSITION_FOLLOWING);
          return before.at(-1)?.textContent === heading;
        }, lastHeading),
      ).toBe(true);
      // Every passage of the paper is marked once, each in its own section.
      expect(await page.locator('.paper-body mark[data-passage]').count()).toBe(paper.evidence.projects[0]?.items.length);
      await close();
    }, 360_000);

    it('jumps from the outline to its last section straight away and focuses the heading', async () => {
      const { page, close } = await open();
      const last = page.getByRole('navigation', { name: 'In this paper' }).getByRole('button', { name: lastHeading });
      await last.waitFor();
      await last.click();
      await poll(() => page.evaluate(() => `${document.activeElement?.tagName} ${document.activeElement?.textContent}`)).toBe(`H2 ${lastHeading}`);
      // The smooth scroll ends with the heading at the top of the view (to within a pixel: the
      // scroll ends there, and the view kept in place while the rest is drawn may round).
      const atTop = async () => {
        const top = await page.evaluate(() => (document.activeElement as HTMLElement).getBoundingClientRect().top);
        await page.waitForTimeout(100);
        const still = await page.evaluate(() => (document.activeElement as HTMLElement).getBoundingClientRect().top);
        return Math.abs(top - still) <= 1 && top > -1.5 && top < 40;
      };
      await poll(atTop).toBe(true);
      // Pictured once the rest of the paper is drawn around it, the heading still there: a picture
      // taken while the browser is busy drawing a slice can show a frame it has not filled in yet.
      await expect.poll(() => page.locator('[data-paper-rest], [data-paper-gap]').count(), { timeout: 4 * POLL_MS }).toBe(0);
      await poll(atTop).toBe(true);
      await page.screenshot({ path: path.join(resultsDir, 'reader-long-last-section.png') });
      await close();
    }, 240_000);
  });
});
