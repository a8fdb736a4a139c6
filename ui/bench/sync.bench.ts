// The sync folders page with one link whose folder holds 5 or 5,000 PDFs that
// need help, measured in the same runs: from the summary reply to the first
// painted frame that shows it, and the same for the reload after a "sync"
// event (the counts change, the rows come back equal).
import { inject, it } from 'vitest';
import { emit, openApp } from '../tests/browser/support/app';
import { useBrowser } from '../tests/browser/support/browser';
import { manyNeedsHelp } from '../tests/browser/support/longLists';
import { PAINT_CLOCK, RUNS, paintTimes, reportPair } from './support';

const browser = useBrowser();
const distUrl = inject('distUrl');
const SMALL = 5;
const LARGE = 5000;

// Each summary reply starts a clock under its own name ("first", then
// "reload"); it stops at the first frame painted once the page shows what
// the reply holds: its found count (one more per reply) and the first row.
const replies = (rows: number) => `(() => {
  const summary = ${JSON.stringify(manyNeedsHelp(rows))};
  let replies = 0;
  return {
    sync_list_links: { value: [summary.link] },
    projects_list: { value: [{ id: 3, name: 'Scans', paper_count: 0 }] },
    offline_storage: { reject: 'x' },
    sync_summary: { fn: () => {
      const found = String(${rows} + replies);
      const reply = { ...summary, pdfs: { ...summary.pdfs, found: ${rows} + replies } };
      __moPaint.watch(replies++ === 0 ? 'first' : 'reload', performance.now(), () => {
        const tile = document.querySelector('main section .text-h1');
        return !!tile && tile.textContent === found && !!document.querySelector('main li input, main li button');
      });
      return reply;
    } },
  };
})()`;

async function measure(rows: number, into: Record<string, number[]>) {
  const { page, close } = await openApp(browser(), distUrl, '#/sync', {
    replies: replies(rows),
    initScripts: [PAINT_CLOCK],
    timeout: 120_000,
  });
  (into.first ||= []).push((await paintTimes(page, 'first'))[0] as number);
  await emit(page, { type: 'sync', link_id: 1, status: { state: 'up_to_date', at: 1_741_219_300 }, message: null });
  (into.reload ||= []).push((await paintTimes(page, 'reload'))[0] as number);
  await close();
}

it('5 and 5,000 rows that need help: first paint, and a reload', async () => {
  const small: Record<string, number[]> = {};
  const large: Record<string, number[]> = {};
  // Small and large take turns, so a change in the machine's load falls on both.
  for (let run = 0; run < RUNS; run++) {
    await measure(SMALL, small);
    await measure(LARGE, large);
  }
  reportPair('summary reply to painted page', { label: `${SMALL} rows`, runs: small.first as number[] }, { label: `${LARGE} rows`, runs: large.first as number[] });
  reportPair('reload after a sync event, rows unchanged', { label: `${SMALL} rows`, runs: small.reload as number[] }, { label: `${LARGE} rows`, runs: large.reload as number[] });
}, 900_000);
