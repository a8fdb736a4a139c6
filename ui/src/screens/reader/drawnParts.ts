// Which parts of a paper the reader has drawn, and which it draws next. A
// paper is drawn from its start; a jump draws its target's part (and a
// screenful after it) at once, ahead of the parts before it, which then stand
// as room kept for them until they are filled in. Pure: the reader measures
// and draws, this decides.

/** What is drawn: each part (1: drawn), how many, and the pieces of the footnotes section shown (-1: the section is not drawn). */
export type Drawn = { readonly parts: Uint8Array; readonly count: number; readonly notes: number };

/** Parts not drawn, `from` to before `to`. */
export type Run = { from: number; to: number };

/** How a slice may read a part: whether it can be read now without the parts before it. */
export type CanRead = (index: number) => boolean;

export function noneDrawn(total: number): Drawn {
  return { parts: new Uint8Array(total), count: 0, notes: -1 };
}

/** `at` with the parts `indices` drawn too. */
export function withParts(at: Drawn, indices: Iterable<number>): Drawn {
  const parts = at.parts.slice();
  let count = at.count;
  for (const index of indices) {
    if (parts[index] === 0) {
      parts[index] = 1;
      count += 1;
    }
  }
  return count === at.count ? at : { parts, count, notes: at.notes };
}

export const allPartsDrawn = (at: Drawn) => at.count >= at.parts.length;

/** What `a` and `b` draw between them: a slice made ready before a jump, shown after it, keeps the jump's parts. */
export function joined(a: Drawn, b: Drawn): Drawn {
  if (a === b) return a;
  const both = withParts(a, [...b.parts.keys()].filter((index) => b.parts[index]));
  return b.notes > both.notes ? { ...both, notes: b.notes } : both;
}

/** The runs of parts not drawn, in order. */
export function undrawnRuns(at: Drawn): Run[] {
  const runs: Run[] = [];
  const total = at.parts.length;
  for (let from = 0; from < total; from++) {
    if (at.parts[from]) continue;
    let to = from;
    while (to < total && !at.parts[to]) to++;
    runs.push({ from, to });
    from = to;
  }
  return runs;
}

/** The first part not drawn, or the number of parts. */
export function firstUndrawn(at: Drawn): number {
  const index = at.parts.indexOf(0);
  return index < 0 ? at.parts.length : index;
}

/** Whether something drawn follows the run (a part, or the footnotes section): it then stands in the text as room kept. */
export const isGap = (at: Drawn, run: Run) => run.to < at.parts.length || at.notes >= 0;

/** From the first part not drawn, one after another, as many as `budget` characters take (at least one), up to one that cannot be read now. */
function forward(at: Drawn, sizes: readonly number[], budget: number, canRead: CanRead, from = firstUndrawn(at)): number[] {
  const chosen: number[] = [];
  let spent = 0;
  for (let index = from; index < sizes.length && !at.parts[index] && canRead(index); index++) {
    const size = sizes[index] ?? 0;
    if (chosen.length > 0 && spent + size > budget) break;
    chosen.push(index);
    spent += size;
  }
  return chosen;
}

/** From the end of the run back, as many as `budget` characters take (at least one), each one that can be read now; in order. */
function backward(run: Run, sizes: readonly number[], budget: number, canRead: CanRead): number[] {
  const chosen: number[] = [];
  let spent = 0;
  for (let index = run.to - 1; index >= run.from && canRead(index); index--) {
    const size = sizes[index] ?? 0;
    if (chosen.length > 0 && spent + size > budget) break;
    chosen.push(index);
    spent += size;
  }
  return chosen.reverse();
}

/**
 * The parts a slice draws, about `budget` characters. Where the reader looks
 * at room kept for parts (`near`: the run, and whether the view is nearer its
 * end), that room first, from the side the view is on. Else on from the first
 * part not drawn, room kept above a jump's target included: parts put in at
 * the start of that room move only what stands after the room (the target's
 * screenful), where parts put in at its end would move every part filled in
 * before them, and the page places again all that moves, every slice.
 */
export function partsToFill(
  at: Drawn,
  sizes: readonly number[],
  budget: number,
  canRead: CanRead,
  near?: { run: Run; atEnd: boolean },
): number[] {
  if (near && near.run.to > near.run.from) {
    if (near.atEnd) {
      const chosen = backward(near.run, sizes, budget, canRead);
      if (chosen.length > 0) return chosen;
    } else if (canRead(near.run.from)) {
      return forward(at, sizes, budget, canRead, near.run.from);
    }
  }
  return forward(at, sizes, budget, canRead);
}

/**
 * The parts a jump to part `target` draws at once: the target's part and,
 * where they can be read now, the parts after it up to `screenful`
 * characters; null when the target cannot be read before the parts before it.
 */
export function partsForJump(at: Drawn, sizes: readonly number[], target: number, screenful: number, canRead: CanRead): number[] | null {
  if (!canRead(target)) return null;
  const chosen: number[] = [];
  let spent = 0;
  for (let index = target; index < sizes.length && (index === target || spent < screenful); index++) {
    if (at.parts[index]) {
      spent += sizes[index] ?? 0;
      continue;
    }
    if (index > target && !canRead(index)) break;
    chosen.push(index);
    spent += sizes[index] ?? 0;
  }
  return chosen;
}

/** Whether `next` draws a part before something `at` has drawn (a part, or the footnotes section after them all). */
export function movesDrawn(at: Drawn, next: Drawn): boolean {
  if (next.count === at.count) return false;
  const last = at.parts.lastIndexOf(1);
  for (let index = 0; index < last; index++) if (!at.parts[index] && next.parts[index]) return true;
  return at.notes >= 0;
}
