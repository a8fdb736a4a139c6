// What the reader benchmarks share: the reader opened on a paper whose reply
// the bench holds, the clocks the reply starts (the first frame painted with
// the text, the frame painted once the paper is whole), the CPU counted from
// a quiet browser, and the builds compared in one run.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import type { Browser, CDPSession, Page } from 'playwright-core';
import { fixtureText, openApp } from '../tests/browser/support/app';
import { startPageServer } from '../tests/browser/support/pageServer';
import { PAINT_CLOCK, RUNS } from './support';

// Whether the paper is whole: nothing kept for parts still to come, after the
// text or inside it. Read from the text's own blocks only (a search of the
// whole document would cost the page more, the more of the paper is drawn).
export const PAPER_WHOLE = `(() => {
  const body = document.querySelector('.paper-body');
  if (!body || body.nextElementSibling?.hasAttribute('data-paper-rest')) return false;
  // Room kept stands among the text's blocks, or (in builds that keep a block for every part) inside one.
  for (const block of body.children) if (block.hasAttribute('data-paper-gap') || block.firstElementChild?.hasAttribute('data-paper-gap')) return false;
  return true;
})`;

// Whether the text has begun to show: the text's block holds words (an empty
// block standing in while the paper is read does not count).
const TEXT_SHOWN = `(() => {
  const body = document.querySelector('.paper-body');
  if (!body) return false;
  const words = document.createTreeWalker(body, NodeFilter.SHOW_TEXT, { acceptNode: (node) => (/\\S/.test(node.nodeValue) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP) });
  return words.nextNode() !== null;
})`;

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
    __moPaint.watch('first', t0, ${TEXT_SHOWN});
    __moPaint.watch('whole', t0, ${PAPER_WHOLE});
    answer(paper);
  };
  return {
    offline_storage: { value: ${fixtureText('storage_use')} },
    offline_read_paper: { fn: () => reply },
  };
})()`;

/** The page's main-thread task time so far, in ms (Chrome's TaskDuration). */
export async function mainThreadMs(session: CDPSession): Promise<number> {
  const { metrics } = await session.send('Performance.getMetrics');
  return (metrics.find((m) => m.name === 'TaskDuration')?.value ?? Number.NaN) * 1000;
}

export type ProcessTimes = Map<number, { type: string; ms: number }>;

/** CPU time of every process of the browser so far, in ms. */
export async function processCpuMs(session: CDPSession): Promise<ProcessTimes> {
  const { processInfo } = (await session.send('SystemInfo.getProcessInfo')) as {
    processInfo: { id: number; type: string; cpuTime: number }[];
  };
  return new Map(processInfo.map((p) => [p.id, { type: p.type, ms: p.cpuTime * 1000 }]));
}

/** The CPU spent between two readings: by all processes, and by the busiest renderer (the page's own). */
export function cpuSpent(before: ProcessTimes, after: ProcessTimes): { all: number; renderer: number } {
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

/** The reader opened on `paper` with its reply held, the browser quiet; `release` answers it and starts the clocks. */
export async function openHeld(browser: Browser, url: string, paper: unknown) {
  const { page, close } = await openApp(browser, url, '#/paper/7', { replies: replies(paper), initScripts: [PAINT_CLOCK] });
  await page.getByText('Opening the saved paper').waitFor({ state: 'attached' });
  const pageSession = await page.context().newCDPSession(page);
  await pageSession.send('Performance.enable');
  const browserSession = await browser.newBrowserCDPSession();
  await untilQuiet(browserSession);
  const release = () => page.evaluate(() => (window as unknown as { __moRelease: () => void }).__moRelease());
  const closeAll = async () => {
    await browserSession.detach();
    await close();
  };
  return { page, pageSession, browserSession, release, close: closeAll };
}

export const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * A trivial script sent to the page again and again, `everyMs` after each
 * answer, until `stop`: the longest wait for an answer. One still awaited a
 * moment after the stop counts for as long as it was awaited, and is marked
 * `unanswered` (it was longer). Stopping again only says the same.
 */
export function keepAsking(page: Page, everyMs: number) {
  let asking = true;
  let longest = 0;
  let awaited: number | null = null;
  const asker = (async () => {
    while (asking) {
      const sent = performance.now();
      awaited = sent;
      // (A page closed meanwhile answers nothing.)
      await page.evaluate('1').catch(() => undefined);
      awaited = null;
      longest = Math.max(longest, performance.now() - sent);
      await sleep(everyMs);
    }
  })();
  return {
    async stop(): Promise<{ longest: number; unanswered: boolean }> {
      asking = false;
      const sent = awaited;
      const answered = await Promise.race([asker.then(() => true), sleep(2000).then(() => false)]);
      if (answered || sent === null) return { longest, unanswered: false };
      return { longest: Math.max(longest, performance.now() - sent), unanswered: true };
    },
  };
}

/**
 * A built folder (…/ui/dist) named by the checkout it was built in and that
 * checkout's commit, marked when its pages' sources hold changes; outside a
 * checkout (a copy), by the folder above ui/.
 */
function buildName(dir: string): string {
  const checkout = path.dirname(path.dirname(path.resolve(dir)));
  try {
    const git = (...args: string[]) => execFileSync('git', ['-C', checkout, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
    const changed = git('--no-optional-locks', 'status', '--porcelain', '--', 'ui/src') !== '';
    return `${path.basename(checkout)}@${git('rev-parse', '--short', 'HEAD')}${changed ? '+changes' : ''}`;
  } catch {
    return path.basename(checkout);
  }
}

export type Build = { name: string; url: string };

/**
 * This build, and each baseline build named in MO_BENCH_BASELINE_DIST
 * (folders separated by colons), served; `stop` closes their servers.
 * `named` gives each the checkout and commit it was built from.
 */
export async function buildsToCompare(distUrl: string, distDir: string, { named = false } = {}) {
  const baselineDirs = (process.env.MO_BENCH_BASELINE_DIST ?? '').split(':').filter((dir) => dir !== '');
  const baselines = await Promise.all(baselineDirs.map((dir) => startPageServer(dir)));
  const builds: Build[] = [
    { name: named ? buildName(distDir) : 'this build', url: distUrl },
    ...baselines.map((server, at) => ({ name: named ? buildName(baselineDirs[at] as string) : `baseline ${baselineDirs[at]}`, url: server.url })),
  ];
  return { builds, stop: () => Promise.all(baselines.map((server) => server.close())) };
}

export const runCount = (runs = RUNS) => Number(process.env.MO_BENCH_RUNS) || runs;
