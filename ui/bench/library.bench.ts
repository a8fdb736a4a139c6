// The offline library with 2,000 saved papers: the first render of the
// StorageUse reply, and a change of the project chip, timed inside the page.
import { expect, inject, it } from 'vitest';
import { openApp } from '../tests/browser/support/app';
import { useBrowser } from '../tests/browser/support/browser';
import { RUNS, report } from './support';

const browser = useBrowser();
const distUrl = inject('distUrl');
const PAPERS = 2000;

function storage() {
  const projects = Array.from({ length: 20 }, (_, i) => ({ id: i + 1, name: `Project ${String.fromCharCode(65 + i)}` }));
  const papers = Array.from({ length: PAPERS }, (_, i) => ({
    paper_id: i + 1,
    title: `Paper ${(i * 7919) % PAPERS} on the theory of ${['waves', 'graphs', 'photons', 'Łódź transit'][i % 4]}`,
    state: i % 100 === 0 ? 'saving' : i % 97 === 0 ? 'failed' : 'ready',
    bytes: 100_000 + i * 1000,
    saved_at: i % 13 === 0 ? null : 1_700_000_000 + ((i * 104729) % 100_000),
    authors: 'Ann B. Smith, Carl Jones, Dana Lee',
    published_year: 1990 + (i % 35),
    category: 'cs.LG',
    projects: i % 5 === 0 ? [] : [projects[i % 20], projects[(i * 3) % 20]],
    has_text: true,
    has_figures: i % 2 === 0,
    has_pdf: i % 3 !== 0,
    error: i % 97 === 0 ? 'Timeout reading the PDF' : null,
    steps_done: 4,
    steps_total: 10,
  }));
  return { used_bytes: papers.reduce((sum, p) => sum + p.bytes, 0), cap_bytes: 2_000_000_000, papers };
}

// The reply starts the clock; the observer stops it once every row is in the document.
const REPLIES = `{ offline_storage: { fn: () => {
  const t0 = performance.now();
  const observer = new MutationObserver(() => {
    if (document.querySelectorAll('main li').length >= ${PAPERS}) {
      window.__moFirstRender = performance.now() - t0;
      observer.disconnect();
    }
  });
  observer.observe(document.body, { childList: true, subtree: true });
  return ${JSON.stringify(storage())};
} } }`;

it('first render of 2,000 papers, and a chip change', async () => {
  const first: number[] = [];
  const toProject: number[] = [];
  const toAll: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    const { page, close } = await openApp(browser(), distUrl, '#/library', { replies: REPLIES });
    await page.waitForFunction(() => typeof (window as unknown as { __moFirstRender?: number }).__moFirstRender === 'number', null, {
      timeout: 60_000,
    });
    first.push(await page.evaluate(() => (window as unknown as { __moFirstRender: number }).__moFirstRender));
    // A chip press is a discrete event: React commits it in the microtask after the click.
    const chipChange = (name: string) =>
      page.evaluate(async (label) => {
        const chip = Array.from(document.querySelectorAll('[aria-label="Filter by project"] button')).find(
          (b) => b.textContent === label,
        ) as HTMLButtonElement;
        const t0 = performance.now();
        chip.click();
        await null;
        const ms = performance.now() - t0;
        return { ms, pressed: chip.getAttribute('aria-pressed'), rows: document.querySelectorAll('main li').length };
      }, name);
    const narrowed = await chipChange('Project C');
    expect(narrowed.pressed).toBe('true');
    expect(narrowed.rows).toBeLessThan(PAPERS);
    toProject.push(narrowed.ms);
    const widened = await chipChange('All');
    expect(widened.rows).toBe(PAPERS);
    toAll.push(widened.ms);
    await close();
  }
  report('first render of a 2,000-paper StorageUse', first);
  report('chip change, All to one project', toProject);
  report('chip change, one project back to All', toAll);
});
