// The sync folders page with one link whose folder holds 5,000 PDFs that need
// help: from the summary reply to the painted page, and a reload after a
// "sync" event (the counts change, the rows come back equal), timed inside
// the page.
import { expect, inject, it } from 'vitest';
import { emit, openApp } from '../tests/browser/support/app';
import { useBrowser } from '../tests/browser/support/browser';
import { RUNS, report } from './support';

const browser = useBrowser();
const distUrl = inject('distUrl');
const ROWS = 5000;

function summary() {
  const needsHelp = Array.from({ length: ROWS }, (_, i) => ({
    path: `inbox/batch ${Math.floor(i / 100)}/scan ${i}.pdf`,
    state: i % 10 === 0 ? 'failed' : 'needs_help',
    word: i % 10 === 0 ? 'failed' : 'needs help',
    identifier: i % 7 === 0 ? `doi:10.1000/${i}` : null,
    source: null,
    candidates:
      i % 3 === 0
        ? [
            { identifier: `doi:10.1000/${i}`, source: 'found on the first page' },
            { identifier: `arxiv:2101.${String(i).padStart(5, '0')}`, source: 'found in the file name' },
          ]
        : [],
    detail: i % 3 === 0 ? 'several ids found; choose one' : 'no arXiv id or DOI found; type one',
    manual: i % 7 === 0,
  }));
  return {
    link: { id: 1, project_id: 3, folder: '/home/ada/Scans', options: { add_pdfs: true, mirror: true, files: false }, created_at: 0 },
    status: { state: 'up_to_date', at: 1_741_219_200 },
    pdfs: { found: ROWS, matched: 0, being_added: 0, needs_help: ROWS, ignored: 0 },
    being_added: [],
    needs_help: needsHelp,
    allowance: { used: 3, limit: 20, remaining: 17, oldest_drops_out_at: null, plan_name: null },
    pending: null,
    skipped: [],
    mirror: null,
    files: null,
  };
}

// Each summary reply starts a clock; it stops at the first frame painted after
// the page shows what the reply holds (the found count, the last row).
const REPLIES = `(() => {
  const summary = ${JSON.stringify(summary())};
  window.__moTimes = [];
  let replies = 0;
  const painted = (t0) => requestAnimationFrame(() => setTimeout(() => window.__moTimes.push(performance.now() - t0), 0));
  return {
    sync_list_links: { value: [summary.link] },
    projects_list: { value: [{ id: 3, name: 'Scans', paper_count: 0 }] },
    offline_storage: { reject: 'x' },
    sync_summary: { fn: () => {
      const found = ${ROWS} + replies++;
      const t0 = performance.now();
      const observer = new MutationObserver(() => {
        const tile = document.querySelector('main section .text-h1');
        if (tile && tile.textContent === String(found) && document.querySelectorAll('main li').length === ${ROWS}) {
          observer.disconnect();
          painted(t0);
        }
      });
      observer.observe(document.body, { childList: true, subtree: true, characterData: true });
      return { ...summary, pdfs: { ...summary.pdfs, found } };
    } },
  };
})()`;

const times = (page: import('playwright-core').Page, count: number) =>
  page.waitForFunction((n) => (window as unknown as { __moTimes: number[] }).__moTimes.length >= n, count, { timeout: 60_000 }).then(() =>
    page.evaluate(() => (window as unknown as { __moTimes: number[] }).__moTimes),
  );

it('5,000 rows that need help: first paint, and a reload', async () => {
  const first: number[] = [];
  const reload: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    const { page, close } = await openApp(browser(), distUrl, '#/sync', { replies: REPLIES });
    const [shown] = await times(page, 1);
    first.push(shown as number);
    await emit(page, { type: 'sync', link_id: 1, status: { state: 'up_to_date', at: 1_741_219_300 }, message: null });
    const all = await times(page, 2);
    reload.push(all[1] as number);
    expect(await page.locator('main li').count()).toBe(ROWS);
    await close();
  }
  report('summary reply to painted page, 5,000 needs-help rows', first);
  report('reload after a sync event, 5,000 rows unchanged', reload);
});
