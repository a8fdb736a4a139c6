// When the reader draws its next slice, and how large it is: one rule for
// every place a slice may start, and slices away from the reader bounded by
// what the page can take in within one short task.
import { describe, expect, it } from 'vitest';
import { FAR_CHARS, mayRunSlice, notesAfterSlice, notesChars, NOTES_FRAME_MS, partNumbering, SLICE_CHARS, SliceClock, sliceChars, type SliceState } from '../../src/screens/reader/slices';

const idle: SliceState = { forJump: false, jumping: false, pending: false, scrolling: false, roomKept: false };

describe('whether a slice may run now', () => {
  it.each([
    ['an idle page', {}, 'run'],
    ['a jump on its way', { jumping: true }, 'no'],
    ['a slice on its way (its paint still to come)', { pending: true }, 'no'],
    ['a jump on its way and a scroll to a heading', { jumping: true, scrolling: true, roomKept: true }, 'no'],
    ['a scroll to a heading with room kept in the text', { scrolling: true, roomKept: true }, 'after-scroll'],
    ['a scroll to a heading, the text drawn from its start on', { scrolling: true }, 'run'],
    ['the user scrolling past room kept (no scroll to a heading)', { roomKept: true }, 'run'],
    ['a jump’s own slice, whatever else is on its way', { forJump: true, jumping: true, pending: true, scrolling: true, roomKept: true }, 'run'],
  ] as const)('%s', (_, state, expected) => {
    expect(mayRunSlice({ ...idle, ...state })).toBe(expected);
  });
});

/** A clock that has seen characters drawn at `msPerChar`. */
const clockAt = (msPerChar: number) => {
  const clock = new SliceClock();
  clock.record(10_000, 10_000 * msPerChar);
  return clock;
};

describe('the characters of a slice', () => {
  it('before anything is timed: the first size, and away from the reader the first far size', () => {
    expect(sliceChars(new SliceClock(), 0, 'near', FAR_CHARS.first)).toEqual({ chars: SLICE_CHARS.first, far: FAR_CHARS.first });
    expect(sliceChars(new SliceClock(), 0, 'far', FAR_CHARS.first)).toEqual({ chars: FAR_CHARS.first, far: 2 * FAR_CHARS.first });
  });

  it('away from the reader, each slice twice the last up to the most, never less than one drawn at once', () => {
    // 0.001 ms a character: 50,000 characters drawn at once after a 10 ms frame.
    const clock = clockAt(0.001);
    let far: number = FAR_CHARS.first;
    const seen: number[] = [];
    for (let slice = 0; slice < 5; slice++) {
      const next = sliceChars(clock, 10, 'far', far);
      seen.push(next.chars);
      far = next.far;
    }
    expect(seen).toEqual([50000, 50000, 96000, 128000, 128000]);
  });

  it('sized by the frame before it, within bounds, for a jump and near the reader alike', () => {
    const clock = clockAt(0.01);
    expect(sliceChars(clock, 0, 'at-once', 0).chars).toBe(4000);
    expect(sliceChars(clock, 12, 'near', 0).chars).toBe(6000);
    expect(sliceChars(clock, 1000, 'at-once', 0).chars).toBe(9000);
  });
});

describe('the characters of a slice of notes', () => {
  it('keeps the frame after each slice near its mark, whatever a note costs the page to lay out', () => {
    // Pages where laying out a character of notes costs from 2 µs to 2 ms (a fast machine to a very busy one).
    for (const msPerChar of [0.002, 0.01, 0.05, 0.2, 0.6, 2]) {
      let last: number | null = null;
      let frame = 0;
      const frames: number[] = [];
      for (let slice = 0; slice < 30; slice++) {
        const chars = notesChars(last, frame);
        expect(chars).toBeGreaterThanOrEqual(SLICE_CHARS.least);
        expect(chars).toBeLessThanOrEqual(Math.max(FAR_CHARS.most, SLICE_CHARS.first));
        if (last !== null) expect(chars).toBeLessThanOrEqual(2 * last);
        frame = chars * msPerChar;
        frames.push(frame);
        last = chars;
      }
      // After the first slices, no frame is longer than the mark, or than one slice of the least size costs.
      for (const ms of frames.slice(2)) expect(ms).toBeLessThanOrEqual(Math.max(NOTES_FRAME_MS * 1.01, SLICE_CHARS.least * msPerChar));
      // Where notes cost little, slices grow to the most (few frames in all).
      if (msPerChar * FAR_CHARS.most < NOTES_FRAME_MS) expect(notesChars(last, frame)).toBe(FAR_CHARS.most);
    }
  });

  it('starts at the first size, before a frame is timed', () => {
    expect(notesChars(null, 500)).toBe(SLICE_CHARS.first);
    expect(notesChars(8000, 0)).toBe(SLICE_CHARS.first);
  });
});

describe('the footnotes shown after a slice', () => {
  it.each([
    ['whole pieces up to the budget', [10, 10, 10, 10], -1, 25, 2],
    ['on from those shown', [10, 10, 10, 10], 2, 25, 4],
    ['one at least, however large', [100, 10], 0, 5, 1],
    ['never past the last', [10, 10], 1, 1000, 2],
  ])('%s', (_, sizes, shown, budget, expected) => {
    expect(notesAfterSlice(sizes, shown, budget)).toBe(expected);
  });
});

describe('the equation numbers of the parts drawn', () => {
  /** Parts as written: "x" drawn, "." not; each part's equations (HTML and MathML alike). */
  /** (An equation count of -1: a part not arrived that may number some.) */
  const numbering = (pattern: string, equations: number[]) =>
    partNumbering(
      [...pattern].map((ch) => (ch === 'x' ? 1 : 0)),
      (part) => ((equations[part] ?? 0) < 0 ? null : { drawn: equations[part] ?? 0, mathml: equations[part] ?? 0 }),
    );
  const n = (count: number) => ({ drawn: count, mathml: count });

  it.each([
    ['drawn from the start: each numbered part starts after those before it, and may be skipped', 'xxx', [2, 0, 3], [{ start: n(0), skip: true }, { start: null, skip: true }, { start: n(2), skip: true }]],
    ['drawn ahead of parts not drawn: it starts after the numbers counted in them, and is not skipped', 'x.x', [1, 4, 2], [{ start: n(0), skip: true }, null, { start: n(5), skip: false }]],
    ['drawn after a part not known yet: its start is not known either', 'x.xx', [1, -1, 0, 2], [{ start: n(0), skip: true }, null, { start: null, skip: true }, { start: 'unknown', skip: false }]],
    ['a part that numbers nothing is skipped wherever it stands', '..x', [1, 1, 0], [null, null, { start: null, skip: true }]],
  ])('%s', (_, pattern, equations, expected) => {
    expect(numbering(pattern, equations).parts).toEqual(expected);
  });

  it('the footnotes section starts after every part, drawn or only counted, once all are known', () => {
    expect(numbering('x.x', [1, 4, 2]).after).toEqual(n(7));
    expect(numbering('x.x', [1, -1, 2]).after).toBe('unknown');
  });
});
