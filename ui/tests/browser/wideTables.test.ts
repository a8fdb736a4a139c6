// A saved paper's tables in the reader at a wide window, as users meet them:
// the built pages in Chromium at 1,600 px, the fake bridge answering with a
// paper that holds a narrow table, one wider than the text column that still
// fits beside it, and one too wide for any room, which scrolls.
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { fixtureText, openApp } from './support/app';
import { POLL_MS, screenshot, unexpectedViolations, useBrowser } from './support/browser';

const browser = useBrowser();
const distUrl = inject('distUrl');

const poll = <T>(what: () => Promise<T>, message?: string) => expect.poll(what, { timeout: POLL_MS, message });

const row = (cells: string[]) => `| ${cells.join(' | ')} |`;
const table = (head: string[], rows: string[][]) =>
  [row(head), row(head.map(() => '---')), ...rows.map(row)].join('\n');

const PAPER_TEXT = [
  '# Scattering by small particles, measured',
  '',
  'Ann B. Smith',
  '',
  '## 1 Colours',
  '',
  'Light scattered by particles much smaller than its wavelength grows as the inverse fourth power of the wavelength, so blue light is scattered far more than red.',
  '',
  table(
    ['Colour', 'Wavelength (nm)', 'Relative intensity'],
    [
      ['Violet', '400', '9.4'],
      ['Blue', '450', '5.9'],
      ['Red', '700', '1.0'],
    ],
  ),
  '',
  'Table 1: Intensity by colour, relative to red.',
  '',
  '## 2 Measurements',
  '',
  'Each sample was measured at three angles and two polarisations.',
  '',
  table(
    ['Run', 'Wavelength (nm)', 'Particle size (nm)', 'Intensity at 0°', 'Intensity at 45°', 'Intensity at 90°'],
    [
      ['A-1', '450', '12', '1.000', '0.750', '0.500'],
      ['A-2', '450', '14', '0.970', '0.730', '0.490'],
      ['B-1', '650', '12', '0.230', '0.170', '0.120'],
    ],
  ),
  '',
  'Table 2: Measured intensities.',
  '',
  '## 3 Every run',
  '',
  table(
    [
      'Run',
      'Date of the run',
      'Wavelength of the incident light',
      'Particle radius in nanometres',
      'Refractive index of the particle',
      'Intensity at 0°',
      'Intensity at 45°',
      'Intensity at 90°',
      'Degree of polarisation',
      'Number of photons counted',
      'Last column',
    ],
    [
      ['1', '1899-05-01', '450 nm', '12', '1.33', '1.00', '0.75', '0.50', '0.98', '1204', 'end of run 1'],
      ['2', '1899-05-02', '650 nm', '14', '1.33', '0.23', '0.17', '0.12', '0.96', '276', 'end of run 2'],
    ],
  ),
  '',
  'Table 3: Every run, as recorded.',
  '',
  '## 4 Conclusion',
  '',
  'Violet scatters most of all, but the eye is more sensitive to blue, so the sky looks blue.',
].join('\n');

function wideTablesPaper(): string {
  const paper = JSON.parse(fixtureText('reader_paper')) as {
    paper_id: number;
    meta: { title: string };
    transcript: { markdown: string };
    evidence: unknown;
    notes: unknown[];
    figures: unknown[];
  };
  paper.meta.title = 'Scattering by small particles, measured';
  paper.transcript.markdown = PAPER_TEXT;
  paper.figures = [];
  paper.evidence = null;
  paper.notes = [];
  return JSON.stringify(paper);
}

type Box = { left: number; right: number; width: number };

/** Table `index` scrolled into view, and where it sits as the user sees it. */
const measure = (page: Page, index: number) =>
  page.evaluate((i) => {
    const wrapper = document.querySelectorAll<HTMLElement>('.paper-table')[i] as HTMLElement;
    wrapper.scrollIntoView({ block: 'center' });
    const box = (e: Element): Box => {
      const r = e.getBoundingClientRect();
      return { left: r.left, right: r.right, width: r.width };
    };
    const cells = wrapper.querySelectorAll('thead th');
    const last = cells[cells.length - 1] as HTMLElement;
    const at = last.getBoundingClientRect();
    const seen = document.elementFromPoint(at.left + at.width / 2, at.top + at.height / 2);
    return {
      wrapper: box(wrapper),
      table: box(wrapper.querySelector('table') as Element),
      column: box(document.querySelector('.paper-body') as Element),
      sheet: box(document.querySelector('.paper-article') as Element),
      side: box(document.querySelector('aside') as Element),
      room: wrapper.clientWidth,
      scrollRoom: wrapper.scrollWidth - wrapper.clientWidth,
      scrollLeft: wrapper.scrollLeft,
      lastCellSeen: seen !== null && last.contains(seen),
      pageScrollsSideways: document.documentElement.scrollWidth > document.documentElement.clientWidth,
    };
  }, index);

const centre = (b: Box) => (b.left + b.right) / 2;

describe('wide tables at a wide window', () => {
  it('keeps each table on the paper\'s sheet beside the side column, centred on the text, and scrolls one too wide', async () => {
    const { page, violations, close } = await openApp(browser(), distUrl, '#/paper/7', {
      width: 1600,
      replies: `{ offline_read_paper: { value: ${wideTablesPaper()} } }`,
    });
    await page.locator('h1').first().waitFor();
    await poll(() => page.locator('.paper-table').count()).toBe(3);
    await page.evaluate(() => document.fonts.ready);

    const [narrow, fits, tooWide] = [await measure(page, 0), await measure(page, 1), await measure(page, 2)];
    for (const [name, t] of Object.entries({ narrow, fits, tooWide })) {
      // Every table takes the whole sheet the text sits on, 1rem and more
      // inside the window, and stops short of the side column.
      expect(t.pageScrollsSideways, name).toBe(false);
      expect(Math.abs(t.wrapper.left - t.sheet.left), name).toBeLessThanOrEqual(1);
      expect(Math.abs(t.wrapper.right - t.sheet.right), name).toBeLessThanOrEqual(1);
      expect(t.wrapper.width, name).toBeGreaterThan(t.column.width);
      expect(t.wrapper.left, name).toBeGreaterThanOrEqual(16);
      expect(t.wrapper.right, name).toBeLessThan(t.side.left);
    }
    // Narrower than the text: centred on it, nothing to scroll.
    expect(narrow.table.width).toBeLessThan(narrow.column.width);
    expect(Math.abs(centre(narrow.table) - centre(narrow.column))).toBeLessThanOrEqual(1);
    expect(narrow.scrollRoom).toBe(0);
    // Wider than the text but within its room: whole, centred on the text.
    expect(fits.table.width).toBeGreaterThan(fits.column.width);
    expect(fits.table.width).toBeLessThanOrEqual(fits.room);
    expect(Math.abs(centre(fits.table) - centre(fits.column))).toBeLessThanOrEqual(1);
    expect(fits.scrollRoom).toBe(0);
    expect(fits.lastCellSeen).toBe(true);
    // Wider than any room: it starts at its left edge, its last column out of
    // sight until the user scrolls the table itself, and then in sight.
    expect(tooWide.table.width).toBeGreaterThan(tooWide.room);
    expect(tooWide.scrollRoom).toBeGreaterThan(0);
    expect(Math.abs(tooWide.table.left - tooWide.wrapper.left)).toBeLessThanOrEqual(1);
    expect(tooWide.lastCellSeen).toBe(false);
    await screenshot(page, 'reader-wide-tables-1600');

    // The pointer over the table, the wheel turned sideways, as a user scrolls it.
    const third = page.locator('.paper-table').nth(2);
    await poll(async () => {
      await third.hover();
      await page.mouse.wheel(400, 0);
      const now = await measure(page, 2);
      return now.scrollLeft >= now.scrollRoom - 1 && now.lastCellSeen && !now.pageScrollsSideways;
    }, 'the last column in sight after scrolling the table').toBe(true);
    await screenshot(page, 'reader-wide-tables-1600-scrolled');

    expect(unexpectedViolations(await violations())).toEqual([]);
    await close();
  });
});
