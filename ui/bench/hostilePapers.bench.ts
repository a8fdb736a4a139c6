// Every hostile paper the reader has met, and real ones, side by side in
// several builds of the pages in one Chromium run: the built pages on the
// fake bridge, the clock started when the saved paper's reply arrives. For
// each paper and build:
// - first paint: the reply to the first frame painted with the text's words;
// - longest answer: a trivial script (`1`) sent to the page every 100 ms from
//   the reply until the paper is whole (or the cap), the longest wait for its
//   answer;
// - whole: the reply to the frame painted once no part of the text is still
//   to come;
// - the CPU of the page's renderer, and its JavaScript heap at that point
//   after a forced collection, alone and with the strings the page moved out
//   of it (V8 moves a long string the page takes in out of the heap only once
//   it is old, so when a string is made shifts it between the two figures);
// - drawn as whole: whether the text, links, images, formulas and the extent
//   of every emphasis, code span, link, heading and list item on the page,
//   once whole, are those of a whole micromark render of the paper
//   (tests/unit/support/renderFacts.ts, worked out beforehand in a process
//   of its own that is stopped past MO_BENCH_WHOLE_S).
// The small fixture paper comes first: its first paint in the same build is
// the yardstick of "x small". A paper not painted or not whole within the
// cap (MO_BENCH_CAP_S, 300 s from the reply) is shown as "> cap"; an answer
// still awaited then as at least the wait so far. The 1.3 MB paper also jumps from its outline to
// its last heading as soon as its text shows: the click to the landing.
//
// Goals, for each build: first paint within 2x the small paper's, every
// answer within 1 s, the page drawn as whole. For the first build listed
// (the one the bench is run in, or MO_UI_DIST_DIR), also: no first paint or
// whole slower than the fastest other build's (allowing 10% and 50 ms for
// the machine). Pages write nothing to disk: there is no disk column.
//
// One command, in ui/ (built pages of each build first: `npm run build` in
// each checkout's ui/):
//   MO_BENCH_BASELINE_DIST=/work/ref-186c8bc/ui/dist:/work/main/ui/dist npm run bench:hostile
// MO_UI_DIST_DIR=<a built ui/dist> measures that build in place of this
// checkout's; MO_BENCH_PAPERS=<regular expression> keeps the papers whose
// names match (the small one always runs); MO_BENCH_RUNS runs each more
// than once (medians shown); MO_BENCH_CAP_S and MO_BENCH_WHOLE_S (120; 0
// leaves the check out) set the limits. The table is printed and written to
// test-results/reader-hostile-papers.md, the machine's load (uptime) with it
// at the start and the end.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gunzipSync } from 'node:zlib';
import type { Page } from 'playwright-core';
import { inject, it } from 'vitest';
import { fixtureText } from '../tests/browser/support/app';
import { resultsDir, useBrowser } from '../tests/browser/support/browser';
import { HOSTILE_PAPERS, footnotesPaper } from '../tests/browser/support/hostilePapers';
import { longPaper } from '../tests/browser/support/longPaper';
import { paperShapes, savedPaperReply, shapedPaper, type ShapedPaper } from '../tests/browser/support/paperShapes';
import { FORMULA, firstDifference, firstTextDifference, type RenderFacts } from '../tests/unit/support/renderFacts';
import { buildsToCompare, cpuSpent, keepAsking, openHeld, processCpuMs, runCount, sleep, type Build } from './readerRuns';
import { machineLoad, median, paintTimes } from './support';

const browser = useBrowser();
const distUrl = inject('distUrl');
const distDir = inject('distDir');
const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const CAP_MS = (Number(process.env.MO_BENCH_CAP_S) || 300) * 1000;
const WHOLE_MS = Number(process.env.MO_BENCH_WHOLE_S ?? 120) * 1000;
const ASK_EVERY_MS = 100;

type Reply = { meta: { title: string } | null; transcript: { markdown: string } };

type BenchPaper = {
  name: string;
  reply: () => Reply;
  /** Why the drawing is not set beside a whole render, where it is not. */
  unchecked?: string;
  /** The outline's heading jumped to as soon as the text shows (its label's start). */
  jumpTo?: (reply: Reply) => string;
};

const hostileReply = (markdown: string): Reply => savedPaperReply({ markdown, title: 'A hostile paper' });

/** A real Markdown file of this machine's, as a saved paper's text. */
function realFile(file: string): Reply {
  const bytes = readFileSync(file);
  return savedPaperReply({ markdown: (file.endsWith('.gz') ? gunzipSync(bytes) : bytes).toString('utf8'), title: path.basename(file) });
}

const NEWS = ['/usr/share/doc/openssl/NEWS.md.gz', '/usr/share/doc/nodejs/api/errors.md'].find((file) => existsSync(file));

// The 1.3 MB paper of the jump: 83 sections and appendices of 7 subsections, 666 headings, some 20,000 formulas.
let jumpShaped: ShapedPaper | undefined;
const jumpPaper = () => (jumpShaped ??= shapedPaper({ sections: 66, subsections: 7, paragraphs: 3 }));

const PAPERS: BenchPaper[] = [
  { name: 'the small paper (3 KB)', reply: () => JSON.parse(fixtureText('reader_paper')) as Reply },
  ...HOSTILE_PAPERS.map(({ name, markdown }) => ({
    name,
    reply: () => hostileReply(markdown()),
    // Past a depth no paper reaches the reader draws the rest as text, where a whole render runs out of stack.
    ...(name.startsWith('nesting') ? { unchecked: 'nested past 100 levels: the rest drawn as text' } : {}),
  })),
  { name: '100,000 footnotes, ten calls a paragraph', reply: () => savedPaperReply(footnotesPaper(100_000)) },
  { name: 'real: the 323 KB transcript', reply: () => longPaper() as Reply },
  { name: 'real-shaped: 400 KB, 150 footnotes', reply: () => savedPaperReply(paperShapes({ sections: 19, subsections: 7, paragraphs: 3 })[1][1]) },
  ...(NEWS ? [{ name: `real: ${NEWS.replace(/^\/usr\/share\/doc\//, '')}`, reply: () => realFile(NEWS) }] : []),
  {
    name: '1.3 MB paper, jump to its last heading at once',
    reply: () => savedPaperReply(jumpPaper()),
    jumpTo: () => `${(jumpPaper().headings.at(-1) as string).split(' ')[0]} `,
  },
];

/** The facts of a whole micromark render of the reply's text, or why there are none. */
async function wholeFacts(reply: Reply): Promise<RenderFacts | string> {
  if (WHOLE_MS <= 0) return 'not asked for';
  const dir = mkdtempSync(path.join(os.tmpdir(), 'mo-whole-'));
  const input = path.join(dir, 'paper.json');
  const output = path.join(dir, 'facts.json');
  writeFileSync(input, JSON.stringify({ markdown: reply.transcript.markdown, title: reply.meta?.title ?? 'Saved paper' }));
  try {
    const child = spawn(process.execPath, [path.join(uiDir, 'node_modules/vite-node/vite-node.mjs'), 'bench/wholeFacts.ts', input, output], {
      cwd: uiDir,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let errors = '';
    child.stderr.on('data', (chunk: Buffer) => (errors = (errors + chunk.toString()).slice(-2000)));
    let late = false;
    const timer = setTimeout(() => {
      late = true;
      child.kill('SIGKILL');
    }, WHOLE_MS);
    const code = await new Promise<number | null>((resolve) => child.on('exit', resolve));
    clearTimeout(timer);
    if (late) return `no whole render within ${WHOLE_MS / 1000} s`;
    if (code !== 0) return `whole render failed: ${(errors.match(/\w*Error[^\n]*/)?.[0] ?? errors.trim().split('\n').at(-1) ?? '').slice(0, 120)}`;
    return JSON.parse(readFileSync(output, 'utf8')) as RenderFacts;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The facts of the text drawn, read off the page as renderFacts.ts reads a
// tree: formulas (KaTeX's, or its error form) stand as a mark in the text,
// with their TeX; an image (or the placeholder of one that did not load)
// counts by its alternative text alone.
const DRAWN_FACTS = `(mark) => {
  const targets = [], maths = [], extents = [];
  const EXTENT = new Set(['EM', 'STRONG', 'DEL', 'CODE', 'A', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6']);
  const shown = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return node.nodeValue;
    if (node.nodeType !== Node.ELEMENT_NODE) return '';
    const classes = node.classList;
    if (classes.contains('katex-display') || classes.contains('katex') || classes.contains('katex-error')) {
      maths.push(node.querySelector('annotation[encoding="application/x-tex"]')?.textContent ?? node.textContent);
      return mark;
    }
    if (node.tagName === 'IMG') {
      targets.push('image [' + (node.getAttribute('alt') ?? '') + ']');
      return '';
    }
    if (classes.contains('min-h-16') && node.parentElement?.classList.contains('contents')) {
      targets.push('image [' + (node.textContent === 'Image unavailable' ? '' : node.textContent) + ']');
      return '';
    }
    if (node.tagName === 'A') targets.push('link ' + (node.getAttribute('href') ?? ''));
    // (A copy of a list item that goes on from the last copy is that item still.)
    const goesOn = node.tagName === 'LI' && node.hasAttribute('data-item-cut-before');
    const at = goesOn ? extents.findLastIndex((extent) => extent.startsWith('li ')) : extents.length;
    const counted = EXTENT.has(node.tagName) || node.tagName === 'LI';
    if (counted && !goesOn) extents.push('');
    let inside = '';
    for (const child of node.childNodes) inside += shown(child);
    const loose = Array.from(node.children).some((child) => child.tagName === 'P');
    if (node.tagName === 'LI' && (!goesOn || loose)) extents[at] = 'li ' + (loose ? 'loose' : 'tight');
    else if (counted) extents[at] = node.tagName.toLowerCase() + (node.tagName === 'A' ? ' ' + (node.getAttribute('href') ?? '') : '') + ': ' + inside;
    return inside;
  };
  const text = shown(document.querySelector('.paper-body'));
  return { text, targets, maths, extents };
}`;

// Both sides alike: blanks left out (the page drops those between table
// cells; a paragraph broken at a blank reads the same), formulas by their
// TeX alone (KaTeX's error form does not tell its mode), images by their
// alternative text.
const noBlanks = (text: string) => text.replace(/\s+/g, '');
const tex = (source: string) => source.replace(/\s+/g, ' ').trim();

/** Where the drawn facts first depart from the whole render's, or null. */
function departure(whole: RenderFacts, drawn: RenderFacts): string | null {
  const text = firstTextDifference(noBlanks(whole.text), noBlanks(drawn.text));
  if (text) return `text ${text}`;
  const lists = {
    targets: [whole.targets.map((target) => target.replace(/^image .*? \[(.*)\]$/s, 'image [$1]')), drawn.targets],
    maths: [whole.maths.map((source) => tex(source.replace(/^(?:display|inline) /, ''))), drawn.maths.map(tex)],
    extents: [whole.extents.map(noBlanks), drawn.extents.map(noBlanks)],
  };
  for (const [key, [ours, theirs]] of Object.entries(lists)) {
    const difference = firstDifference(ours as string[], theirs as string[]);
    if (difference) return `${key} ${difference}`;
  }
  return null;
}

type Run = {
  first: number | null;
  whole: number | null;
  /** The longest wait for an answer; `capped` when one was still awaited at the end (so it was longer). */
  answer: number;
  capped: boolean;
  landing: number | null;
  rendererMs: number;
  heapMb: number | null;
  /** The heap with the strings the page moved out of it (a string the page takes in once it is old lives outside the heap). */
  heldMb: number | null;
  /** "yes", "no: …", or why it was not checked. */
  asWhole: string;
};


/**
 * The jump from the outline to the heading whose label starts so, at once:
 * from the click to the first frame painted with that heading focused, in ms
 * (null: not within the time left).
 */
async function jumpOnce(page: Page, prefix: string, untilMs: number): Promise<number | null> {
  const timeout = () => Math.max(1, untilMs - Date.now());
  try {
    // (Predicates as functions: the pages' policy refuses one given as a string.)
    await page.waitForFunction(
      (start) => Array.from(document.querySelectorAll('nav[aria-label="In this paper"] button')).some((b) => b.textContent?.startsWith(start)),
      prefix,
      { timeout: timeout(), polling: 250 },
    );
    // Found and clicked by the page itself: Playwright's search by role and
    // name walks the whole page in one long task of its own. The focus is
    // read each frame, so the landing counts to the frame that shows it.
    await page.evaluate(`(() => {
      const prefix = ${JSON.stringify(prefix)};
      const jump = (window.__moJump = { clicked: performance.now(), landed: null });
      const look = () => {
        const focused = document.activeElement;
        if (focused && /^H[1-3]$/.test(focused.tagName) && focused.textContent.startsWith(prefix)) jump.landed = performance.now();
        else requestAnimationFrame(look);
      };
      [...document.querySelectorAll('nav[aria-label="In this paper"] button')].reverse().find((b) => b.textContent.startsWith(prefix)).click();
      requestAnimationFrame(look);
    })()`);
    type Jump = { clicked: number; landed: number | null };
    await page.waitForFunction(() => (window as unknown as { __moJump: Jump }).__moJump.landed !== null, undefined, { timeout: timeout(), polling: 100 });
    return await page.evaluate(() => {
      const { clicked, landed } = (window as unknown as { __moJump: Jump }).__moJump;
      return (landed as number) - clicked;
    });
  } catch {
    return null;
  }
}

async function measure(build: Build, paper: BenchPaper, reply: Reply, whole: RenderFacts | string): Promise<Run> {
  const { page, pageSession, browserSession, release, close } = await openHeld(browser(), build.url, reply);
  const cpuBefore = await processCpuMs(browserSession);
  const deadline = Date.now() + CAP_MS;
  const left = () => Math.max(1, deadline - Date.now());
  await release();
  // The page asked again and again from the reply on.
  const asking = keepAsking(page, ASK_EVERY_MS);
  const clock = (name: string) => paintTimes(page, name, 1, left()).then(([at]) => at as number, () => null);
  const run: Run = { first: null, whole: null, answer: 0, capped: false, landing: null, rendererMs: 0, heapMb: null, heldMb: null, asWhole: '' };
  try {
    run.first = await clock('first');
    if (run.first !== null && paper.jumpTo) run.landing = await jumpOnce(page, paper.jumpTo(reply), deadline);
    if (run.first !== null) run.whole = await clock('whole');
  } finally {
    const { longest, unanswered } = await asking.stop();
    run.answer = longest;
    run.capped = unanswered;
  }
  run.rendererMs = cpuSpent(cpuBefore, await processCpuMs(browserSession)).renderer;
  if (run.whole !== null) {
    // (What the page holds once whole: a collection forced first, so the figure does not depend on when the last one ran.)
    await pageSession.send('HeapProfiler.collectGarbage');
    const { metrics } = await pageSession.send('Performance.getMetrics');
    run.heapMb = (metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? Number.NaN) / 1e6;
    const usage = (await pageSession.send('Runtime.getHeapUsage')) as { usedSize: number; backingStorageSize?: number };
    run.heldMb = (usage.usedSize + (usage.backingStorageSize ?? 0)) / 1e6;
    if (paper.unchecked) run.asWhole = `n/a (${paper.unchecked})`;
    else if (typeof whole === 'string') run.asWhole = `n/a (${whole})`;
    else {
      const drawn = (await page.evaluate(`(${DRAWN_FACTS})(${JSON.stringify(FORMULA)})`)) as RenderFacts;
      const found = departure(whole, drawn);
      run.asWhole = found === null ? 'yes' : `NO: ${found}`;
    }
  } else {
    run.asWhole = 'not whole';
  }
  // A page still busy past the cap is closed all the same (its renderer with it).
  await Promise.race([close(), sleep(60_000)]);
  return run;
}

const seconds = (ms: number) => (ms < 10_000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(1)} s`);
const CAP = `> ${CAP_MS / 1000} s`;

/** A figure of several runs: the median, '> cap' when any run did not get there. */
function figure(values: (number | null)[]): string {
  if (values.some((value) => value === null)) return CAP;
  return seconds(median(values as number[]));
}

const medianOf = (values: (number | null)[]) => (values.some((value) => value === null) ? Number.POSITIVE_INFINITY : median(values as number[]));

const slower = (ours: number, best: number) => ours > best * 1.1 + 50;

it('every hostile paper and three real ones, in each build: first paint, longest answer, whole, drawn as whole', async () => {
  const filter = process.env.MO_BENCH_PAPERS ? new RegExp(process.env.MO_BENCH_PAPERS) : null;
  const papers = PAPERS.filter((paper, at) => at === 0 || !filter || filter.test(paper.name));
  const { builds, stop } = await buildsToCompare(distUrl, distDir, { named: true });
  const loadBefore = machineLoad();
  console.log(`builds: ${builds.map((build) => build.name).join(', ')}; cap ${CAP_MS / 1000} s; load before: ${loadBefore}`);
  const results = new Map<string, Map<string, Run[]>>();
  const sizes = new Map<string, number>();
  try {
    // Each build's pages once before the clock counts: the first page a build serves compiles its script.
    for (const build of builds) await measure(build, PAPERS[0] as BenchPaper, (PAPERS[0] as BenchPaper).reply(), 'a warm-up');
    for (const paper of papers) {
      const reply = paper.reply();
      sizes.set(paper.name, reply.transcript.markdown.length);
      const whole = paper.unchecked ? paper.unchecked : await wholeFacts(reply);
      const byBuild = new Map<string, Run[]>(builds.map((build) => [build.name, []]));
      results.set(paper.name, byBuild);
      // Builds in turn within each run, so a change of load touches them alike.
      for (let run = 0; run < runCount(1); run++) {
        for (const build of builds) {
          const measured = await measure(build, paper, reply, whole);
          byBuild.get(build.name)?.push(measured);
          const shown = Object.entries(measured).map(([key, value]) => `${key} ${typeof value === 'number' ? Math.round(value) : value}`);
          console.log(`${paper.name} | ${build.name} | run ${run + 1}: ${shown.join(', ')} (load ${machineLoad().replace(/^.*load average: /, '')})`);
        }
      }
    }
  } finally {
    await stop();
  }
  const loadAfter = machineLoad();

  const small = results.get(PAPERS[0]?.name as string) as Map<string, Run[]>;
  const lines = [
    `Load before: ${loadBefore}`,
    `Load after: ${loadAfter}`,
    `Cap ${CAP_MS / 1000} s from the reply; ${runCount(1)} run(s) per paper and build, medians shown.`,
    '',
    '| paper | size | build | first paint | x small | longest answer | whole | renderer CPU | JS heap | with external strings | drawn as whole | goals missed |',
    '|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---|---|',
  ];
  for (const [name, byBuild] of results) {
    for (const [at, build] of builds.entries()) {
      const runs = byBuild.get(build.name) as Run[];
      const first = medianOf(runs.map((run) => run.first));
      const whole = medianOf(runs.map((run) => run.whole));
      const smallFirst = medianOf((small.get(build.name) as Run[]).map((run) => run.first));
      const answer = median(runs.map((run) => run.answer));
      const missed: string[] = [];
      if (first > 2 * smallFirst) missed.push('paint > 2x small');
      if (answer > 1000 || runs.some((run) => run.capped)) missed.push('answer > 1 s');
      if (!runs.every((run) => run.asWhole === 'yes' || run.asWhole.startsWith('n/a'))) missed.push('not drawn as whole');
      if (at === 0 && builds.length > 1) {
        const others = builds.slice(1).map((other) => byBuild.get(other.name) as Run[]);
        const best = (pick: (run: Run) => number | null) => Math.min(...others.map((other) => medianOf(other.map(pick))));
        if (slower(first, best((run) => run.first))) missed.push('paint slower than another build');
        if (slower(whole, best((run) => run.whole))) missed.push('whole slower than another build');
      }
      const landing = runs[0]?.landing !== undefined && name.includes('jump') ? `; landed ${figure(runs.map((run) => run.landing))} after the click` : '';
      const asWhole = [...new Set(runs.map((run) => run.asWhole))].join('; ').replace(/\|/g, '\\|').replace(/\n/g, ' ');
      lines.push(
        `| ${name} | ${((sizes.get(name) ?? 0) / 1000).toFixed(0)} KB | ${build.name} | ${figure(runs.map((run) => run.first))} | ` +
          `${Number.isFinite(first) ? (first / smallFirst).toFixed(1) : '-'} | ${runs.some((run) => run.capped) ? '≥ ' : ''}${seconds(answer)} | ` +
          `${figure(runs.map((run) => run.whole))}${landing} | ${seconds(median(runs.map((run) => run.rendererMs)))} | ` +
          `${runs.every((run) => run.heapMb !== null) ? `${median(runs.map((run) => run.heapMb as number)).toFixed(0)} MB` : '-'} | ` +
          `${runs.every((run) => run.heldMb !== null) ? `${median(runs.map((run) => run.heldMb as number)).toFixed(0)} MB` : '-'} | ${asWhole.slice(0, 300)} | ${missed.join(', ') || 'none'} |`,
      );
    }
  }
  const table = lines.join('\n');
  console.log(table);
  mkdirSync(resultsDir, { recursive: true });
  writeFileSync(path.join(resultsDir, 'reader-hostile-papers.md'), `${table}\n`);
}, 24 * 3_600_000);
