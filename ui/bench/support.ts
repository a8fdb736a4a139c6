// What the page benchmarks share: runs, medians and a printed line per figure.
export const RUNS = 5;

export function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? (sorted[middle] as number) : ((sorted[middle - 1] as number) + (sorted[middle] as number)) / 2;
}

export function report(what: string, runs: number[]): void {
  const shown = runs.map((ms) => ms.toFixed(1)).join(', ');
  console.log(`${what}: median ${median(runs).toFixed(1)} ms (runs: ${shown})`);
}
