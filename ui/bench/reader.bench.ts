// The reader as a user waits for it: the built pages on the fake bridge, the
// clock started when the saved paper's reply arrives. Two papers side by side
// in one run: the small fixture paper and a 323 KB transcript with 560
// formulas, 20 HTML tables and 10 passages. For each: the first frame painted
// with the text in the document, and for the long one also the frame painted
// once the whole paper is in the document, with the CPU spent getting there
// (counted from a quiet browser, see `untilQuiet`):
// the browser's processes, the page's renderer, and its main thread's tasks
// (Chrome's TaskDuration).
//
// MO_BENCH_BASELINE_DIST=<a built ui/dist> runs the same pages of another
// build (today's main, say) in the same browser and prints the ratios;
// several built folders, separated by colons, are each compared alike.
import { expect, inject, it } from 'vitest';
import type { CDPSession } from 'playwright-core';
import { fixtureText, openApp } from '../tests/browser/support/app';
import { useBrowser } from '../tests/browser/support/browser';
import { longPaper } from '../tests/browser/support/longPaper';
import { startPageServer } from '../tests/browser/support/pageServer';
import { PAINT_CLOCK, RUNS, median, paintTimes, reportPair } from './support';

const browser = useBrowser();
const distUrl = inject('distUrl');

// The paper's reply waits for the bench. Releasing it starts the page clock
// (support.ts); it stops at the first frame painted with the text in the
// document, and again once no part of the text is still to come (a page that
// draws it all at once meets both in the same frame).
const replies = (paper: unknown) => `(() => {
  const paper = ${JSON.stringify(paper)};
  let answer;
  const reply = new Promise((resolve) => { answer = resolve; });
  window.__moRelease = () => {
    const t0 = performance.now();
    __moPaint.watch('first', t0, () => !!document.querySelector('.paper-body'));
    __moPaint.watch('whole', t0, () => !!document.querySelector('.paper-body') && !document.querySelector('[data-paper-rest]'));
    answer(paper);
  };
  return {
    offline_storage: { value: ${fixtureText('storage_use')} },
    offline_read_paper: { fn: () => reply },
  };
})()`;

type Times = { first: number; whole: number; busy: number; cpu: number; renderer: number };

/** The page's main-thread task time so far, in ms (Chrome's TaskDuration). */
async function mainThreadMs(session: CDPSession): Promise<number> {
  const { metrics } = await session.send('Performance.getMetrics');
  return (metrics.find((m) => m.name === 'TaskDuration')?.value ?? Number.NaN) * 1000;
}

type ProcessTimes = Map<number, { type: string; ms: number }>;

/** CPU time of every process of the browser so far, in ms. */
async function processCpuMs(session: CDPSession): Promise<ProcessTimes> {
  const { processInfo } = (await session.send('SystemInfo.getProcessInfo')) as {
    processInfo: { id: number; type: string; cpuTime: number }[];
  };
  return new Map(processInfo.map((p) => [p.id, { type: p.type, ms: p.cpuTime * 1000 }]));
}

/** The CPU spent between two readings: by all processes, and by the busiest renderer (the page's own). */
function cpuSpent(before: ProcessTimes, after: ProcessTimes): { all: number; renderer: number } {
  let all = 0;
  let renderer = 0;
  for (const [id, { type, ms }] of after) {
    const spent = ms - (before.get(id)?.ms ?? 0);
    all += spent;
    if (type === 'renderer') renderer = Math.max(renderer, spent);
  }
  return { all, renderer };
}

/** The CPU of every process together, in ms. */
const totalMs = (times: ProcessTimes) => [...times.values()].reduce((sum, { ms }) => sum + ms, 0);

// A new window starts Chromium's own pages beside ours (the address bar's
// pop-up is a renderer of its own), and they may still be loading when the
// page waits for its paper. The clock starts once the browser has been quiet
// for a moment, so that what it counts is the paper's work alone.
const QUIET = { windowMs: 250, busyMs: 25, longestMs: 5000 };

async function untilQuiet(session: CDPSession): Promise<void> {
  const deadline = Date.now() + QUIET.longestMs;
  let before = totalMs(await processCpuMs(session));
  while (Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, QUIET.windowMs));
    const now = totalMs(await processCpuMs(session));
    if (now - before < QUIET.busyMs) return;
    before = now;
  }
}

async function openOnce(url: string, paper: unknown): Promise<Times> {
  const { page, close } = await openApp(browser(), url, '#/paper/7', { replies: replies(paper), initScripts: [PAINT_CLOCK] });
  await page.getByText('Opening the saved paper').waitFor({ state: 'attached' });
  const pageSession = await page.context().newCDPSession(page);
  await pageSession.send('Performance.enable');
  const browserSession = await browser().newBrowserCDPSession();
  await untilQuiet(browserSession);
  const busyBefore = await mainThreadMs(pageSession);
  const cpuBefore = await processCpuMs(browserSession);
  await page.evaluate(() => (window as unknown as { __moRelease: () => void }).__moRelease());
  const [whole] = await paintTimes(page, 'whole');
  const busyAfter = await mainThreadMs(pageSession);
  const cpu = cpuSpent(cpuBefore, await processCpuMs(browserSession));
  const [first] = await paintTimes(page, 'first');
  expect(await page.locator('.paper-body mark[data-passage]').count()).toBeGreaterThanOrEqual(2);
  await browserSession.detach();
  await close();
  return { first: first as number, whole: whole as number, busy: busyAfter - busyBefore, cpu: cpu.all, renderer: cpu.renderer };
}

const ms = (runs: number[]) => `${median(runs).toFixed(0)} ms (runs: ${runs.map((v) => v.toFixed(0)).join(', ')})`;

it('first paint of a small and a 323 KB paper, and the long one whole', async () => {
  const small = JSON.parse(fixtureText('reader_paper'));
  const long = longPaper();
  expect(long.transcript.markdown.length).toBeGreaterThan(320_000);
  expect(long.transcript.markdown.length).toBeLessThan(330_000);
  const baselineDirs = (process.env.MO_BENCH_BASELINE_DIST ?? '').split(':').filter((dir) => dir !== '');
  const baselines = await Promise.all(baselineDirs.map((dir) => startPageServer(dir)));
  const builds: (readonly [string, string])[] = [
    ['this build', distUrl],
    ...baselines.map((server, at) => [`baseline ${baselineDirs[at]}`, server.url] as const),
  ];
  const runs = new Map(builds.map(([name]) => [name, { small: [] as Times[], long: [] as Times[] }]));
  try {
    // Interleaved, so a change of load on the machine touches every figure alike.
    for (let run = 0; run < (Number(process.env.MO_BENCH_RUNS) || RUNS); run++) {
      for (const [name, url] of builds) {
        const into = runs.get(name) as { small: Times[]; long: Times[] };
        into.small.push(await openOnce(url, small));
        into.long.push(await openOnce(url, long));
        console.log(`run ${run + 1}, ${name}: small ${JSON.stringify(into.small.at(-1))}, long ${JSON.stringify(into.long.at(-1))}`);
      }
    }
  } finally {
    await Promise.all(baselines.map((server) => server.close()));
  }
  const figures = new Map<string, { busy: number; cpu: number; renderer: number }>();
  for (const [name] of builds) {
    const { small: s, long: l } = runs.get(name) as { small: Times[]; long: Times[] };
    const firstRatio = reportPair(
      `${name}: reply to the first frame painted with the text`,
      { label: 'small paper (3 KB)', runs: s.map((t) => t.first) },
      { label: '323 KB paper', runs: l.map((t) => t.first) },
    );
    console.log(`${name}: first paint 323 KB / small: ${firstRatio.toFixed(2)} (goal ≤ 2)`);
    console.log(`${name}: 323 KB paper whole and painted: ${ms(l.map((t) => t.whole))}`);
    console.log(`${name}: main-thread task time, reply to 323 KB paper whole: ${ms(l.map((t) => t.busy))}`);
    console.log(`${name}: browser CPU (all processes), reply to 323 KB paper whole: ${ms(l.map((t) => t.cpu))}`);
    console.log(`${name}: CPU of the page's renderer process, reply to 323 KB paper whole: ${ms(l.map((t) => t.renderer))}`);
    figures.set(name, {
      busy: median(l.map((t) => t.busy)),
      cpu: median(l.map((t) => t.cpu)),
      renderer: median(l.map((t) => t.renderer)),
    });
  }
  const ours = figures.get('this build') as { busy: number; cpu: number; renderer: number };
  for (const [name] of builds.slice(1)) {
    const base = figures.get(name) as { busy: number; cpu: number; renderer: number };
    console.log(`browser CPU to the whole 323 KB paper, this build / ${name}: ${(ours.cpu / base.cpu).toFixed(2)} (goal ≤ 0.4)`);
    console.log(`renderer CPU to the whole 323 KB paper, this build / ${name}: ${(ours.renderer / base.renderer).toFixed(2)}`);
    console.log(`main-thread task time to the whole 323 KB paper, this build / ${name}: ${(ours.busy / base.busy).toFixed(2)}`);
  }
  // Today's main draws the long paper in one go: on a loaded machine that takes a while.
}, 1_800_000);
