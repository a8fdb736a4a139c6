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
// Then papers shaped as real ones (tests/browser/support/paperShapes.ts):
// about 400 KB with some 5,900 formulas and 194 headings carrying maths, the
// same with 150 footnotes, with reference-style links, and with CR LF line
// endings, each to its first painted frame beside the small paper; and a
// 1.3 MB paper just opened, jumped from the outline to its last heading: the
// longest the page's main thread was kept from answering a click meanwhile.
//
// MO_BENCH_BASELINE_DIST=<a built ui/dist> runs the same pages of another
// build (today's main, say) in the same browser and prints the ratios;
// several built folders, separated by colons, are each compared alike.
// MO_BENCH_RUNS sets the number of runs (5).
import { expect, inject, it } from 'vitest';
import type { CDPSession } from 'playwright-core';
import { fixtureText, openApp } from '../tests/browser/support/app';
import { useBrowser } from '../tests/browser/support/browser';
import { longPaper } from '../tests/browser/support/longPaper';
import { startPageServer } from '../tests/browser/support/pageServer';
import { paperShapes, savedPaperReply, shapedPaper, type ShapedPaper } from '../tests/browser/support/paperShapes';
import { PAINT_CLOCK, RUNS, machineLoad, median, paintTimes, reportPair } from './support';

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

/** The reader opened on `paper` with its reply held, the browser quiet; `release` answers it and starts the clocks. */
async function openHeld(url: string, paper: unknown) {
  const { page, close } = await openApp(browser(), url, '#/paper/7', { replies: replies(paper), initScripts: [PAINT_CLOCK] });
  await page.getByText('Opening the saved paper').waitFor({ state: 'attached' });
  const pageSession = await page.context().newCDPSession(page);
  await pageSession.send('Performance.enable');
  const browserSession = await browser().newBrowserCDPSession();
  await untilQuiet(browserSession);
  const release = () => page.evaluate(() => (window as unknown as { __moRelease: () => void }).__moRelease());
  const closeAll = async () => {
    await browserSession.detach();
    await close();
  };
  return { page, pageSession, browserSession, release, close: closeAll };
}

async function openOnce(url: string, paper: unknown): Promise<Times> {
  const { page, pageSession, browserSession, release, close } = await openHeld(url, paper);
  const busyBefore = await mainThreadMs(pageSession);
  const cpuBefore = await processCpuMs(browserSession);
  await release();
  const [whole] = await paintTimes(page, 'whole');
  const busyAfter = await mainThreadMs(pageSession);
  const cpu = cpuSpent(cpuBefore, await processCpuMs(browserSession));
  const [first] = await paintTimes(page, 'first');
  expect(await page.locator('.paper-body mark[data-passage]').count()).toBeGreaterThanOrEqual(2);
  await close();
  return { first: first as number, whole: whole as number, busy: busyAfter - busyBefore, cpu: cpu.all, renderer: cpu.renderer };
}

/** The reply to the first frame painted with the text, in ms. */
async function firstPaint(url: string, paper: unknown): Promise<number> {
  const { page, release, close } = await openHeld(url, paper);
  await release();
  const [first] = await paintTimes(page, 'first');
  await close();
  return first as number;
}

// Installed once the paper is painted: a frame heartbeat and the page's long
// tasks, from the moment the reader reaches for the outline until a second
// after the jump has landed on the heading (focused) whose text starts so.
const JUMP_WATCH = `(prefix) => {
  const watch = { longestFrameGap: 0, longestTask: 0, landed: null, start: performance.now(), done: false };
  let last = performance.now();
  const beat = () => {
    const now = performance.now();
    watch.longestFrameGap = Math.max(watch.longestFrameGap, now - last);
    last = now;
    if (!watch.done) requestAnimationFrame(beat);
  };
  requestAnimationFrame(beat);
  const tasks = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) watch.longestTask = Math.max(watch.longestTask, entry.duration);
  });
  tasks.observe({ type: 'longtask' });
  document.addEventListener('focusin', (event) => {
    const target = event.target;
    if (watch.landed !== null || !/^H[1-3]$/.test(target.tagName) || !target.textContent.startsWith(prefix)) return;
    watch.landed = performance.now();
    setTimeout(() => {
      watch.done = true;
      for (const entry of tasks.takeRecords()) watch.longestTask = Math.max(watch.longestTask, entry.duration);
      tasks.disconnect();
    }, 1000);
  });
  window.__moJump = watch;
}`;

type Jump = { longestFrameGap: number; longestTask: number; toLanding: number };

/** The paper opened, painted, and straight away its outline's last heading clicked (scrolled to first, as a reader must). */
async function jumpOnce(url: string, paper: ShapedPaper): Promise<Jump> {
  const { page, release, close } = await openHeld(url, savedPaperReply(paper));
  await release();
  await paintTimes(page, 'first');
  const last = paper.headings.at(-1) as string;
  const prefix = `${last.split(' ')[0]} `;
  await page.evaluate(`(${JUMP_WATCH})(${JSON.stringify(prefix)})`);
  const button = page
    .getByRole('navigation', { name: 'In this paper' })
    .getByRole('button', { name: new RegExp(`^${prefix.replace(/\./g, '\\.')}`) });
  await button.click({ timeout: 600_000 });
  await page.waitForFunction(() => (window as unknown as { __moJump: { done: boolean } }).__moJump.done, undefined, { timeout: 600_000 });
  const watch = (await page.evaluate(() => (window as unknown as { __moJump: unknown }).__moJump)) as Jump & { start: number; landed: number };
  await close();
  return { longestFrameGap: watch.longestFrameGap, longestTask: watch.longestTask, toLanding: watch.landed - watch.start };
}

/** This build, and each baseline build named in MO_BENCH_BASELINE_DIST, served; `stop` closes their servers. */
async function buildsToCompare() {
  const baselineDirs = (process.env.MO_BENCH_BASELINE_DIST ?? '').split(':').filter((dir) => dir !== '');
  const baselines = await Promise.all(baselineDirs.map((dir) => startPageServer(dir)));
  const builds: (readonly [string, string])[] = [
    ['this build', distUrl],
    ...baselines.map((server, at) => [`baseline ${baselineDirs[at]}`, server.url] as const),
  ];
  return { builds, stop: () => Promise.all(baselines.map((server) => server.close())) };
}

const runCount = () => Number(process.env.MO_BENCH_RUNS) || RUNS;

const ms = (runs: number[]) => `${median(runs).toFixed(0)} ms (runs: ${runs.map((v) => v.toFixed(0)).join(', ')})`;

it('first paint of a small and a 323 KB paper, and the long one whole', async () => {
  const small = JSON.parse(fixtureText('reader_paper'));
  const long = longPaper();
  expect(long.transcript.markdown.length).toBeGreaterThan(320_000);
  expect(long.transcript.markdown.length).toBeLessThan(330_000);
  const { builds, stop } = await buildsToCompare();
  const runs = new Map(builds.map(([name]) => [name, { small: [] as Times[], long: [] as Times[] }]));
  try {
    // Interleaved, so a change of load on the machine touches every figure alike.
    for (let run = 0; run < runCount(); run++) {
      for (const [name, url] of builds) {
        const into = runs.get(name) as { small: Times[]; long: Times[] };
        into.small.push(await openOnce(url, small));
        into.long.push(await openOnce(url, long));
        console.log(`run ${run + 1}, ${name}: small ${JSON.stringify(into.small.at(-1))}, long ${JSON.stringify(into.long.at(-1))}`);
      }
    }
  } finally {
    await stop();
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

it('first paint of papers shaped as real ones, each beside the small paper', async () => {
  const small = JSON.parse(fixtureText('reader_paper'));
  // About 400 KB, 194 headings (most with maths), some 5,900 formulas.
  const shapes = paperShapes({ sections: 19, subsections: 7, paragraphs: 3 }).map(([name, paper]) => [name, savedPaperReply(paper)] as const);
  for (const [name, paper] of shapes) console.log(`${name}: ${(paper.transcript.markdown.length / 1000).toFixed(0)} KB`);
  const { builds, stop } = await buildsToCompare();
  console.log(`load before: ${machineLoad()}`);
  const runs = new Map(builds.map(([name]) => [name, new Map<string, number[]>()]));
  const add = (build: string, paper: string, ms: number) => {
    const into = runs.get(build) as Map<string, number[]>;
    into.set(paper, [...(into.get(paper) ?? []), ms]);
  };
  try {
    // Interleaved, so a change of load on the machine touches every figure alike.
    for (let run = 0; run < runCount(); run++) {
      for (const [build, url] of builds) {
        add(build, 'small', await firstPaint(url, small));
        for (const [name, paper] of shapes) add(build, name, await firstPaint(url, paper));
        console.log(`run ${run + 1}, ${build}: ${JSON.stringify(Object.fromEntries([...(runs.get(build) as Map<string, number[]>)].map(([k, v]) => [k, Math.round(v.at(-1) as number)])))}`);
      }
    }
  } finally {
    await stop();
  }
  console.log(`load after: ${machineLoad()}`);
  for (const [build] of builds) {
    const times = runs.get(build) as Map<string, number[]>;
    for (const [name] of shapes) {
      const ratio = reportPair(
        `${build}: reply to the first frame painted with the text`,
        { label: 'small paper (3 KB)', runs: times.get('small') as number[] },
        { label: name, runs: times.get(name) as number[] },
      );
      console.log(`${build}: first paint, ${name} / small: ${ratio.toFixed(2)} (goal ≤ 2)`);
    }
  }
  // Today's main reads a footnoted paper whole before its first paint: on a loaded machine that takes a while.
}, 3_600_000);

it('the page answering while a 1.3 MB paper just opened jumps to its last heading', async () => {
  // 83 sections and appendices of 7 subsections: 666 headings, some 20,000 formulas.
  const paper = shapedPaper({ sections: 66, subsections: 7, paragraphs: 3 });
  console.log(`paper: ${(paper.markdown.length / 1e6).toFixed(2)} MB, ${paper.headings.length} headings`);
  const { builds, stop } = await buildsToCompare();
  console.log(`load before: ${machineLoad()}`);
  const runs = new Map(builds.map(([name]) => [name, [] as Jump[]]));
  try {
    for (let run = 0; run < runCount(); run++) {
      for (const [build, url] of builds) {
        const jump = await jumpOnce(url, paper);
        (runs.get(build) as Jump[]).push(jump);
        console.log(`run ${run + 1}, ${build}: ${JSON.stringify(Object.fromEntries(Object.entries(jump).map(([k, v]) => [k, Math.round(v)])))}`);
      }
    }
  } finally {
    await stop();
  }
  console.log(`load after: ${machineLoad()}`);
  for (const [build] of builds) {
    const jumps = runs.get(build) as Jump[];
    console.log(`${build}: longest gap between frames, from the click to a second after landing: ${ms(jumps.map((j) => j.longestFrameGap))} (goal ≤ 200)`);
    console.log(`${build}: longest main-thread task meanwhile: ${ms(jumps.map((j) => j.longestTask))} (goal ≤ 200)`);
    console.log(`${build}: from reaching for the outline (its scroll and click) to the heading focused: ${ms(jumps.map((j) => j.toLanding))}`);
  }
  // Today's main draws all of it in one task: tens of seconds a run on a loaded machine.
}, 3_600_000);
