// What the page benchmarks share: runs, medians, printed figures, and the
// page-side clock that stops where a user stops waiting: at the first frame
// painted once the change is in the document.
import { execFileSync } from 'node:child_process';
import type { Page } from 'playwright-core';

export const RUNS = 5;

/** The machine's load as `uptime` states it, to print beside every figure. */
export function machineLoad(): string {
  return execFileSync('uptime', { encoding: 'utf8' }).trim();
}

export function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? (sorted[middle] as number) : ((sorted[middle - 1] as number) + (sorted[middle] as number)) / 2;
}

export function report(what: string, runs: number[]): void {
  const shown = runs.map((ms) => ms.toFixed(1)).join(', ');
  console.log(`${what}: median ${median(runs).toFixed(1)} ms (runs: ${shown})`);
}

/** One figure in two sizes, measured in the same runs: both medians and how many times the small one the large one is. */
export function reportPair(what: string, small: { label: string; runs: number[] }, large: { label: string; runs: number[] }): number {
  const ratio = median(large.runs) / Math.max(median(small.runs), 0.1);
  const runs = (values: number[]) => values.map((ms) => ms.toFixed(1)).join(', ');
  console.log(
    `${what}: ${small.label} median ${median(small.runs).toFixed(1)} ms (runs: ${runs(small.runs)}); ` +
      `${large.label} median ${median(large.runs).toFixed(1)} ms (runs: ${runs(large.runs)}); ratio ${ratio.toFixed(2)}`,
  );
  return ratio;
}

/**
 * Installed in the page before it loads (an init script). `__moPaint.watch(name, t0, ready)`
 * checks `ready()` on every change of the document; once it holds, the clock
 * stops at the end of the next rendering update (a task posted from
 * requestAnimationFrame runs after that frame's style, layout and paint) and
 * the time since `t0` is added to `__moPaint.times[name]`.
 */
export const PAINT_CLOCK = `(() => {
  const times = {};
  const afterPaint = (done) =>
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => done();
      channel.port2.postMessage(null);
    });
  const stop = (name, t0) => afterPaint(() => (times[name] ||= []).push(performance.now() - t0));
  window.__moPaint = {
    times,
    watch(name, t0, ready) {
      if (ready()) return stop(name, t0);
      const observer = new MutationObserver(() => {
        if (!ready()) return;
        observer.disconnect();
        stop(name, t0);
      });
      observer.observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
    },
  };
})();`;

/** The times the page clock has taken under `name`, once there are at least `count` of them. */
export async function paintTimes(page: Page, name: string, count = 1, timeout = 120_000): Promise<number[]> {
  await page.waitForFunction(
    ([n, c]) => ((window as unknown as { __moPaint: { times: Record<string, number[]> } }).__moPaint.times[n as string]?.length ?? 0) >= (c as number),
    [name, count] as const,
    { timeout, polling: 250 },
  );
  return page.evaluate((n) => (window as unknown as { __moPaint: { times: Record<string, number[]> } }).__moPaint.times[n] as number[], name);
}
