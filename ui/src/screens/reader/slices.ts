// How the reader draws a paper part by part: when the next slice may run,
// how much it draws, which footnotes it shows, and how each part's block
// takes its equation numbers. Pure but for the clock and the task helper:
// the reader tells what stands on the page, this decides (which parts, in
// drawnParts.ts).

/** What stands on the page when a slice could run. */
export type SliceState = {
  /** The slice is a jump's own (drawn at once, ahead of everything else). */
  forJump: boolean;
  /** A jump is on its way: its own slices go first. */
  jumping: boolean;
  /** A slice is on its way already (its parts read, then drawn off the page). */
  pending: boolean;
  /** A scroll to a heading is on its way. */
  scrolling: boolean;
  /** Room is kept inside the text for parts not drawn yet (above the view, maybe). */
  roomKept: boolean;
};

/**
 * Whether a slice may run now: `run`; `no` (a jump or another slice is on
 * its way, and will bring the next one about when it ends); `after-scroll`
 * (a scroll to a heading is on its way, and filling in the room kept above
 * the view would move what it scrolls to: ask again a little later). A jump's
 * own slices always run.
 */
export function mayRunSlice(state: SliceState): 'run' | 'no' | 'after-scroll' {
  if (state.forJump) return 'run';
  if (state.jumping || state.pending) return 'no';
  if (state.scrolling && state.roomKept) return 'after-scroll';
  return 'run';
}

// An idle slice is sized to take about five times what the page's frame
// before it took (a frame costs more the more of the paper is drawn, so
// frames stay a small share of the work), within these bounds: the paper is
// soon whole, and the page still answers a click between two slices.
export const FILL_MS = { least: 40, most: 90 };
const FRAME_SHARE = 5;
// Away from where the reader looks, a slice is made ready off the page (a
// transition: React builds its elements a few milliseconds at a time, the
// page's frames in between), so it takes more characters: what it costs at
// once is the page taking it in and the frame after it, and fewer, larger
// slices spend fewer frames in all. The first after the first paint or a
// jump is small, as the page is still busy with what the reader looks at;
// each next one twice as large, up to the most.
export const FAR_CHARS = { first: 24000, most: 128000 };
export const SLICE_CHARS = { least: 2000, first: 4000, most: 192000 };

/** How long reading and drawing a character takes, from the slices drawn so far. */
export class SliceClock {
  private msPerChar: number | null = null;

  /** The characters of a slice that takes about `ms`. */
  chars(ms: number): number {
    if (this.msPerChar === null) return SLICE_CHARS.first;
    return Math.round(Math.min(SLICE_CHARS.most, Math.max(SLICE_CHARS.least, ms / this.msPerChar)));
  }

  record(chars: number, ms: number): void {
    if (chars < 500 || ms <= 0) return;
    const rate = ms / chars;
    this.msPerChar = this.msPerChar === null ? rate : this.msPerChar * 0.5 + rate * 0.5;
  }
}

/**
 * The characters of the next slice, from what the page's last frame cost
 * (`frameMs`), where the slice goes (at once for a jump, near the reader, or
 * away from it off the page) and the characters of the last slice away from
 * the reader (`far`); with the characters of the next one away from it.
 */
export function sliceChars(clock: SliceClock, frameMs: number, how: 'at-once' | 'near' | 'far', far: number): { chars: number; far: number } {
  const timed = clock.chars(Math.min(FILL_MS.most, Math.max(FILL_MS.least, FRAME_SHARE * frameMs)));
  if (how !== 'far') return { chars: timed, far };
  return { chars: Math.max(timed, far), far: Math.min(FAR_CHARS.most, far * 2) };
}

// The page lays out every note of a slice in the frame after it (a note is
// never skipped away from the view, as a part is), which costs it far more
// than drawing them: a slice of notes is sized so that frame takes about
// this long, from what the last one's took.
export const NOTES_FRAME_MS = 200;

/**
 * The characters of the next slice of notes, from the characters of the last
 * one (null: none yet) and how long the page's frame after it took: toward
 * `NOTES_FRAME_MS`, at most twice the last, within the slice bounds.
 */
export function notesChars(last: number | null, frameMs: number): number {
  if (last === null || !(frameMs > 0)) return SLICE_CHARS.first;
  const toward = Math.round((last * NOTES_FRAME_MS) / frameMs);
  return Math.max(SLICE_CHARS.least, Math.min(FAR_CHARS.most, 2 * last, toward));
}

/** The footnotes pieces shown after a slice of about `budget` characters more: one at least, whole pieces only. */
export function notesAfterSlice(sizes: readonly number[], shown: number, budget: number): number {
  let at = Math.max(0, shown);
  let size = 0;
  do size += sizes[at++] ?? 0;
  while (at < sizes.length && size + (sizes[at] ?? 0) <= budget);
  return at;
}


/** Equation numbers taken: by the formulas drawn (KaTeX's HTML) and by their MathML copies. */
export type Numbers = { drawn: number; mathml: number };

/** How a part's block takes its equation numbers and whether the page may skip it away from the view. */
export type PartNumbering = {
  /**
   * The numbers before it (its formulas start theirs after them); 'unknown'
   * while a part before it that may number equations has not arrived (its
   * formulas then show no number); null where it numbers none.
   */
  start: Numbers | 'unknown' | null;
  /** It may be skipped away from the view (content-visibility): it numbers none, or every part before it is drawn. */
  skip: boolean;
};

/**
 * Per part, its numbering, from each part's own numbers (`own`: counted in
 * its tree; null while not known); and the numbers after the last part (for
 * the footnotes section). KaTeX numbers equations from counters that run
 * through the whole page, which a skipped part would start again: each
 * formula that numbers equations sets its first number itself, and a part
 * holding one is skipped only once every part before it is drawn.
 */
export function partNumbering(
  drawn: ArrayLike<number>,
  own: (part: number) => Numbers | null,
): { parts: (PartNumbering | null)[]; after: Numbers | 'unknown' } {
  const parts: (PartNumbering | null)[] = [];
  let before: Numbers | 'unknown' = { drawn: 0, mathml: 0 };
  let allBefore = true;
  for (let part = 0; part < drawn.length; part++) {
    // (Once a part before is not known, nothing after it is: its own numbers are not needed.)
    const numbers: Numbers | null = before === 'unknown' && !drawn[part] ? null : own(part);
    if (drawn[part]) {
      const numbered = numbers !== null && numbers.drawn + numbers.mathml > 0;
      parts.push({ start: numbered ? before : null, skip: !numbered || allBefore });
    } else {
      parts.push(null);
      allBefore = false;
    }
    if (before !== 'unknown') before = numbers === null ? 'unknown' : { drawn: before.drawn + numbers.drawn, mathml: before.mathml + numbers.mathml };
  }
  return { parts, after: before };
}
