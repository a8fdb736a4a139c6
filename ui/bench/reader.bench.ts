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
// endings, each to its first painted frame beside the small paper; a 1.3 MB
// paper just opened, jumped from the outline to its last heading: from the
// click to the landing (beside the small paper's first paint in the same
// runs), and the longest gap between frames up to a second after it and
// until the paper is whole; the same paper whole in idle slices against one
// draw (the CPU it takes); and a paper whose 2,000 references are written
// "[n] Author, …", to its first painted frame beside the small paper.
//
// MO_BENCH_BASELINE_DIST=<a built ui/dist> runs the same pages of another
// build (today's main, say) in the same browser and prints the ratios;
// several built folders, separated by colons, are each compared alike.
// MO_BENCH_RUNS sets the number of runs (5).
import { expect, inject, it } from 'vitest';
import { fixtureText } from '../tests/browser/support/app';
import { useBrowser } from '../tests/browser/support/browser';
import { footnotesPaper } from '../tests/browser/support/hostilePapers';
import { longPaper } from '../tests/browser/support/longPaper';
import { paperShapes, savedPaperReply, shapedPaper, type ShapedPaper } from '../tests/browser/support/paperShapes';
import { PAPER_WHOLE, buildsToCompare, cpuSpent, keepAsking, mainThreadMs, openHeld, processCpuMs, runCount } from './readerRuns';
import { machineLoad, median, paintTimes, reportPair } from './support';

const browser = useBrowser();
const distUrl = inject('distUrl');
const distDir = inject('distDir');

type Times = { first: number; whole: number; busy: number; cpu: number; renderer: number };

async function openOnce(url: string, paper: unknown): Promise<Times> {
  const { page, pageSession, browserSession, release, close } = await openHeld(browser(), url, paper);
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
  const { page, release, close } = await openHeld(browser(), url, paper);
  await release();
  const [first] = await paintTimes(page, 'first');
  await close();
  return first as number;
}

// Installed once the paper is painted: a frame heartbeat and the page's long
// tasks, from the moment the reader reaches for the outline until the paper
// is whole; the click, the moment the jump lands on the heading (focused)
// whose text starts so, and whether the page showed the jump on its way. The
// frame gaps and long tasks are kept up to a second after the landing, and
// until the paper is whole.
const JUMP_WATCH = `(prefix) => {
  const watch = { longestFrameGap: 0, longestTask: 0, gapToWhole: 0, taskToWhole: 0, clicked: null, landed: null, whole: null, sign: false, start: performance.now(), done: false, landedDone: false };
  let last = performance.now();
  const isWhole = ${PAPER_WHOLE};
  const beat = () => {
    const now = performance.now();
    if (!watch.landedDone) watch.longestFrameGap = Math.max(watch.longestFrameGap, now - last);
    watch.gapToWhole = Math.max(watch.gapToWhole, now - last);
    last = now;
    // The sign stands after the text (sought there only, as above).
    for (let at = document.querySelector('.paper-body')?.nextElementSibling; at && !watch.sign; at = at.nextElementSibling) {
      watch.sign = (at.querySelector('[role="status"]')?.textContent ?? '').includes('Going there');
    }
    if (watch.landed !== null && watch.whole === null && isWhole()) watch.whole = now;
    if (watch.whole !== null && watch.landedDone) watch.done = true;
    if (!watch.done) requestAnimationFrame(beat);
  };
  requestAnimationFrame(beat);
  const tasks = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (!watch.landedDone) watch.longestTask = Math.max(watch.longestTask, entry.duration);
      watch.taskToWhole = Math.max(watch.taskToWhole, entry.duration);
    }
  });
  tasks.observe({ type: 'longtask' });
  document.addEventListener('click', () => (watch.clicked ??= performance.now()), true);
  document.addEventListener('focusin', (event) => {
    const target = event.target;
    if (watch.landed !== null || !/^H[1-3]$/.test(target.tagName) || !target.textContent.startsWith(prefix)) return;
    watch.landed = performance.now();
    setTimeout(() => {
      for (const entry of tasks.takeRecords()) watch.longestTask = Math.max(watch.longestTask, entry.duration);
      watch.landedDone = true;
    }, 1000);
  });
  window.__moJump = watch;
}`;

type Jump = { longestFrameGap: number; longestTask: number; gapToWhole: number; taskToWhole: number; toLanding: number; clickToLanding: number; toWhole: number; sign: boolean };

/** The paper opened, painted, and straight away its outline's last heading clicked (scrolled to first, as a reader must); watched until the paper is whole. */
async function jumpOnce(url: string, paper: ShapedPaper): Promise<Jump> {
  const { page, release, close } = await openHeld(browser(), url, savedPaperReply(paper));
  await release();
  await paintTimes(page, 'first');
  const last = paper.headings.at(-1) as string;
  const prefix = `${last.split(' ')[0]} `;
  // The outline's button is found before the watch starts: finding it by
  // role and name walks the whole page in one task of the browser's
  // (180-230 ms on the long paper), which is the bench's own work, not the reader's.
  const button = await page
    .getByRole('navigation', { name: 'In this paper' })
    .getByRole('button', { name: new RegExp(`^${prefix.replace(/\./g, '\\.')}`) })
    .elementHandle({ timeout: 600_000 });
  await page.evaluate(`(${JUMP_WATCH})(${JSON.stringify(prefix)})`);
  await button.click({ timeout: 600_000 });
  await page.waitForFunction(() => (window as unknown as { __moJump: { done: boolean } }).__moJump.done, undefined, { timeout: 1_800_000, polling: 1000 });
  const watch = (await page.evaluate(() => (window as unknown as { __moJump: unknown }).__moJump)) as Jump & {
    start: number;
    clicked: number;
    landed: number;
    whole: number;
  };
  await close();
  return {
    longestFrameGap: watch.longestFrameGap,
    longestTask: watch.longestTask,
    gapToWhole: watch.gapToWhole,
    taskToWhole: watch.taskToWhole,
    toLanding: watch.landed - watch.start,
    clickToLanding: watch.landed - watch.clicked,
    toWhole: watch.whole - watch.clicked,
    sign: watch.sign,
  };
}

const ms = (runs: number[]) => `${median(runs).toFixed(0)} ms (runs: ${runs.map((v) => v.toFixed(0)).join(', ')})`;

it('first paint of a small and a 323 KB paper, and the long one whole', async () => {
  const small = JSON.parse(fixtureText('reader_paper'));
  const long = longPaper();
  expect(long.transcript.markdown.length).toBeGreaterThan(320_000);
  expect(long.transcript.markdown.length).toBeLessThan(330_000);
  const { builds, stop } = await buildsToCompare(distUrl, distDir);
  const runs = new Map(builds.map(({ name }) => [name, { small: [] as Times[], long: [] as Times[] }]));
  try {
    // Interleaved, so a change of load on the machine touches every figure alike.
    for (let run = 0; run < runCount(); run++) {
      for (const { name, url } of builds) {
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
  for (const { name } of builds) {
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
  for (const { name } of builds.slice(1)) {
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
  const { builds, stop } = await buildsToCompare(distUrl, distDir);
  console.log(`load before: ${machineLoad()}`);
  const runs = new Map(builds.map(({ name }) => [name, new Map<string, number[]>()]));
  const add = (build: string, paper: string, ms: number) => {
    const into = runs.get(build) as Map<string, number[]>;
    into.set(paper, [...(into.get(paper) ?? []), ms]);
  };
  try {
    // Interleaved, so a change of load on the machine touches every figure alike.
    for (let run = 0; run < runCount(); run++) {
      for (const { name: build, url } of builds) {
        add(build, 'small', await firstPaint(url, small));
        for (const [name, paper] of shapes) add(build, name, await firstPaint(url, paper));
        console.log(`run ${run + 1}, ${build}: ${JSON.stringify(Object.fromEntries([...(runs.get(build) as Map<string, number[]>)].map(([k, v]) => [k, Math.round(v.at(-1) as number)])))}`);
      }
    }
  } finally {
    await stop();
  }
  console.log(`load after: ${machineLoad()}`);
  for (const { name: build } of builds) {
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

it('a jump to the last heading of a 1.3 MB paper just opened: the landing, beside the small paper, and the page answering until the paper is whole', async () => {
  // 83 sections and appendices of 7 subsections: 666 headings, some 20,000 formulas.
  const paper = shapedPaper({ sections: 66, subsections: 7, paragraphs: 3 });
  const small = JSON.parse(fixtureText('reader_paper'));
  console.log(`paper: ${(paper.markdown.length / 1e6).toFixed(2)} MB, ${paper.headings.length} headings`);
  const { builds, stop } = await buildsToCompare(distUrl, distDir);
  console.log(`load before: ${machineLoad()}`);
  const runs = new Map(builds.map(({ name }) => [name, { jumps: [] as Jump[], small: [] as number[] }]));
  try {
    for (let run = 0; run < runCount(); run++) {
      for (const { name: build, url } of builds) {
        const into = runs.get(build) as { jumps: Jump[]; small: number[] };
        into.small.push(await firstPaint(url, small));
        const jump = await jumpOnce(url, paper);
        into.jumps.push(jump);
        console.log(`run ${run + 1}, ${build}: small first paint ${Math.round(into.small.at(-1) as number)} ms, ${JSON.stringify(Object.fromEntries(Object.entries(jump).map(([k, v]) => [k, typeof v === 'number' ? Math.round(v) : v])))} (load ${machineLoad().replace(/^.*load average: /, '')})`);
      }
    }
  } finally {
    await stop();
  }
  console.log(`load after: ${machineLoad()}`);
  for (const { name: build } of builds) {
    const { jumps, small: smalls } = runs.get(build) as { jumps: Jump[]; small: number[] };
    console.log(`${build}: from the click to the heading focused: ${ms(jumps.map((j) => j.clickToLanding))} (goal ≤ 1000 on a quiet machine)`);
    console.log(`${build}: the small paper's first paint in the same runs: ${ms(smalls)}; landing / small first paint: ${(median(jumps.map((j) => j.clickToLanding)) / median(smalls)).toFixed(2)} (goal ≤ 2)`);
    console.log(`${build}: from reaching for the outline (its scroll and click) to the heading focused: ${ms(jumps.map((j) => j.toLanding))}`);
    console.log(`${build}: longest gap between frames, from the click to a second after landing: ${ms(jumps.map((j) => j.longestFrameGap))} (goal ≤ 200)`);
    console.log(`${build}: longest main-thread task meanwhile: ${ms(jumps.map((j) => j.longestTask))}`);
    console.log(`${build}: from the click to the paper whole: ${ms(jumps.map((j) => j.toWhole))}`);
    console.log(`${build}: longest gap between frames, from the click to the paper whole: ${ms(jumps.map((j) => j.gapToWhole))} (goal ≤ 200)`);
    console.log(`${build}: longest main-thread task meanwhile: ${ms(jumps.map((j) => j.taskToWhole))}`);
    console.log(`${build}: the jump showed it was on its way in ${jumps.filter((j) => j.sign).length} of ${jumps.length} runs`);
  }
}, 7_200_000);

/** The CPU from the reply to the paper whole, drawn in idle slices or in one draw (printing asks for it all at once after the first paint). */
async function wholeCpu(url: string, paper: unknown, oneDraw: boolean): Promise<{ renderer: number; busy: number; whole: number }> {
  const { page, pageSession, browserSession, release, close } = await openHeld(browser(), url, paper);
  const busyBefore = await mainThreadMs(pageSession);
  const cpuBefore = await processCpuMs(browserSession);
  await release();
  await paintTimes(page, 'first', 1, 600_000);
  if (oneDraw) await page.evaluate(() => window.dispatchEvent(new Event('beforeprint')));
  const [whole] = await paintTimes(page, 'whole', 1, 1_800_000);
  const busyAfter = await mainThreadMs(pageSession);
  const cpu = cpuSpent(cpuBefore, await processCpuMs(browserSession));
  await close();
  return { renderer: cpu.renderer, busy: busyAfter - busyBefore, whole: whole as number };
}

it('the 1.3 MB paper whole: in idle slices against one draw', async () => {
  const paper = savedPaperReply(shapedPaper({ sections: 66, subsections: 7, paragraphs: 3 }));
  console.log(`load before: ${machineLoad()}`);
  const slices: { renderer: number; busy: number; whole: number }[] = [];
  const once: { renderer: number; busy: number; whole: number }[] = [];
  // Interleaved, so a change of load on the machine touches both alike.
  for (let run = 0; run < runCount(); run++) {
    slices.push(await wholeCpu(distUrl, paper, false));
    once.push(await wholeCpu(distUrl, paper, true));
    console.log(`run ${run + 1}: slices ${JSON.stringify(slices.at(-1))}, one draw ${JSON.stringify(once.at(-1))} (load ${machineLoad().replace(/^.*load average: /, '')})`);
  }
  console.log(`load after: ${machineLoad()}`);
  const figure = (name: string, pick: (t: { renderer: number; busy: number; whole: number }) => number) => {
    const ratio = median(slices.map(pick)) / median(once.map(pick));
    console.log(`${name}: idle slices ${ms(slices.map(pick))}; one draw ${ms(once.map(pick))}; slices / one draw ${ratio.toFixed(2)}`);
  };
  figure('CPU of the page\'s renderer process, reply to the paper whole (goal ≤ 1.2)', (t) => t.renderer);
  figure('main-thread task time, reply to the paper whole', (t) => t.busy);
  figure('reply to the paper whole and painted', (t) => t.whole);
}, 7_200_000);

/** A paper whose reference list, 2,000 entries long, is written "[n] Author, …" as physics and engineering papers write it. */
function referenceListPaper(count: number) {
  const base = shapedPaper({ sections: 2, subsections: 3, paragraphs: 2 });
  const references = Array.from(
    { length: count },
    (_, at) =>
      `[${at + 1}] A. Writer${at + 1}, B. Other and C. Third, "A study of estimators, part ${at + 1}", *Journal of Examples* **${at % 40}**, ${100 + at} (${1990 + (at % 30)}).`,
  );
  return savedPaperReply({ ...base, markdown: `${base.markdown}\n\n## Reference list\n\n${references.join('\n\n')}\n` });
}

it('first paint of a paper with 2,000 references written [n], beside the small paper', async () => {
  const small = JSON.parse(fixtureText('reader_paper'));
  const references = referenceListPaper(2000);
  console.log(`paper: ${(references.transcript.markdown.length / 1000).toFixed(0)} KB`);
  const { builds, stop } = await buildsToCompare(distUrl, distDir);
  console.log(`load before: ${machineLoad()}`);
  const runs = new Map(builds.map(({ name }) => [name, { small: [] as number[], references: [] as number[] }]));
  try {
    for (let run = 0; run < runCount(); run++) {
      for (const { name: build, url } of builds) {
        const into = runs.get(build) as { small: number[]; references: number[] };
        into.small.push(await firstPaint(url, small));
        into.references.push(await firstPaint(url, references));
        console.log(`run ${run + 1}, ${build}: small ${Math.round(into.small.at(-1) as number)} ms, 2,000 references ${Math.round(into.references.at(-1) as number)} ms`);
      }
    }
  } finally {
    await stop();
  }
  console.log(`load after: ${machineLoad()}`);
  for (const { name: build } of builds) {
    const { small: s, references: r } = runs.get(build) as { small: number[]; references: number[] };
    const ratio = reportPair(`${build}: reply to the first frame painted with the text`, { label: 'small paper (3 KB)', runs: s }, { label: '2,000 references', runs: r });
    console.log(`${build}: first paint, 2,000 references / small: ${ratio.toFixed(2)} (goal ≤ 2)`);
  }
}, 3_600_000);

// How long after the first paint the page is watched answering (the whole
// paper, drawn in idle slices, takes minutes on a busy machine).
const ANSWER_WATCH_MS = 60_000;

/**
 * The reply released, the first frame painted with the text, and the page
 * answering: a trivial script sent to the page again and again from the
 * reply until the paper is whole (or a minute after the first paint), the
 * longest wait for its answer; the paper whole, or NaN when it was not yet.
 */
async function answeringOnce(url: string, paper: unknown): Promise<{ first: number; whole: number; longestAnswer: number }> {
  const { page, release, close } = await openHeld(browser(), url, paper);
  await release();
  const asking = keepAsking(page, 20);
  try {
    const [first] = await paintTimes(page, 'first', 1, 600_000);
    const whole = await paintTimes(page, 'whole', 1, ANSWER_WATCH_MS).then(([at]) => at as number, () => Number.NaN);
    return { first: first as number, whole, longestAnswer: (await asking.stop()).longest };
  } finally {
    await asking.stop();
    await close();
  }
}

it('100,000 footnotes: the start painted, and the page answering while the paper is drawn', async () => {
  const paper = savedPaperReply(footnotesPaper(100_000));
  console.log(`paper: ${(paper.transcript.markdown.length / 1e6).toFixed(2)} MB`);
  const { builds, stop } = await buildsToCompare(distUrl, distDir);
  console.log(`load before: ${machineLoad()}`);
  const runs = new Map(builds.map(({ name }) => [name, [] as { first: number; whole: number; longestAnswer: number }[]]));
  try {
    for (let run = 0; run < runCount(); run++) {
      for (const { name: build, url } of builds) {
        const times = await answeringOnce(url, paper);
        runs.get(build)?.push(times);
        console.log(`run ${run + 1}, ${build}: ${JSON.stringify(Object.fromEntries(Object.entries(times).map(([k, v]) => [k, Math.round(v)])))} (load ${machineLoad().replace(/^.*load average: /, '')})`);
      }
    }
  } finally {
    await stop();
  }
  console.log(`load after: ${machineLoad()}`);
  for (const { name: build } of builds) {
    const times = runs.get(build) ?? [];
    console.log(`${build}: reply to the first frame painted with the text: ${ms(times.map((t) => t.first))} (goal ≤ 5000)`);
    console.log(`${build}: longest wait for the page to answer a script, from the reply to the paper whole or a minute after the first paint: ${ms(times.map((t) => t.longestAnswer))} (goal ≤ 1000)`);
    console.log(`${build}: reply to the paper whole: ${ms(times.map((t) => t.whole))}`);
  }
}, 7_200_000);
