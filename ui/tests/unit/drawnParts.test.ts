// Which parts of a paper the reader draws next: a jump's target first, then
// the room kept where the reader looks, then the rest in order; and a
// paper read part by part in any order the reader may take gives the trees it
// gives read in order.
import { describe, expect, it } from 'vitest';
import { joined, movesDrawn, noneDrawn, partsForJump, partsToFill, undrawnRuns, withParts, type Drawn } from '../../src/screens/reader/drawnParts';
import { jumpStep, type JumpStep, type Target } from '../../src/screens/reader/jumps';
import type { NotesSection } from '../../src/markdown/paperParts';
import { paperParts } from '../../src/markdown/paperParts';
import { asText, seeded } from './support/partsTree';

/** Parts drawn as written: "x" drawn, "." not. */
const drawn = (pattern: string, notes = -1): Drawn => ({ ...withParts(noneDrawn(pattern.length), [...pattern].flatMap((ch, at) => (ch === 'x' ? [at] : []))), notes });
const sizes = (count: number) => Array.from({ length: count }, () => 1000);
const all = () => true;

describe('the parts a jump draws at once', () => {
  it.each([
    ['its part and a screenful after it', 'xx......', 5, all, [5, 6, 7]],
    ['fewer at the end of the paper', 'xx......', 7, all, [7]],
    ['past parts drawn already', 'xx...x..', 4, all, [4, 6]],
    ['not past a part it cannot read yet', 'xx......', 4, (i: number) => i !== 6, [4, 5]],
    ['none when its own part cannot be read before the parts before it', 'xx......', 4, (i: number) => i !== 4, null],
  ])('%s', (_, pattern, target, canRead, expected) => {
    expect(partsForJump(drawn(pattern), sizes(pattern.length), target, 2500, canRead)).toEqual(expected);
  });
});

describe('a jump\'s next step', () => {
  // The paper's eight parts: read up to `read`, part 6 holding the id "deep".
  const notes = { pieceOf: new Map([['user-content-fn-2', 3]]) } as unknown as NotesSection;
  type Page = { pattern: string; read?: number; notes?: NotesSection | null; shown?: number; inText?: string; finished?: boolean; canRead?: (i: number) => boolean };
  const step = (target: Target, page: Page): JumpStep =>
    jumpStep(target, {
      drawn: drawn(page.pattern, page.shown ?? -1),
      sizes: sizes(page.pattern.length),
      screenful: 2500,
      canRead: page.canRead ?? all,
      paper: { read: page.read ?? 8, isRead: (part) => part < (page.read ?? 8), holds: (part, id) => part === 6 && id === 'deep' },
      notes: page.notes,
      inText: (id) => id === page.inText,
      finished: page.finished ?? false,
    });
  it.each<[string, Target, Page, JumpStep]>([
    ['a heading whose part is drawn lands at once', { part: 1 }, { pattern: 'xx......' }, { step: 'land', parts: [], onTarget: false }],
    ['a heading draws its part and a screenful after it', { part: 5 }, { pattern: 'xx......' }, { step: 'land', parts: [5, 6, 7], onTarget: false }],
    ['a heading that cannot be read yet reads on', { part: 5 }, { pattern: 'xx......', canRead: (i) => i < 3 }, { step: 'read' }],
    ['an id drawn lands on it', { ids: ['deep'] }, { pattern: 'xx......', inText: 'deep' }, { step: 'land', parts: [], onTarget: true }],
    ['an id in a part read draws that part', { ids: ['deep'] }, { pattern: 'xx......' }, { step: 'land', parts: [6, 7], onTarget: true }],
    ['an id in a part not read yet reads on', { ids: ['deep'] }, { pattern: 'xx......', read: 4 }, { step: 'read' }],
    ['a note draws the section up to its piece', { ids: ['user-content-fn-2'] }, { pattern: 'xx......', notes }, { step: 'notes', upTo: 4 }],
    ['a note never takes back pieces drawn', { ids: ['user-content-fn-2'] }, { pattern: 'xx......', notes, shown: 6 }, { step: 'notes', upTo: 6 }],
    ['a note before the section is known reads on to it', { ids: ['user-content-fn-9'] }, { pattern: 'xx......', read: 4 }, { step: 'read-notes' }],
    ['an id nowhere draws the rest', { ids: ['nowhere'] }, { pattern: 'xx......', notes: null }, { step: 'fill' }],
    ['an id nowhere ends once all is drawn', { ids: ['nowhere'] }, { pattern: 'xxxxxxxx', notes: null, finished: true }, { step: 'land', parts: [], onTarget: false }],
    // A link's fragment as written first, then decoded: the decoded one only once the first is known to stand nowhere.
    ['the first id drawn wins', { ids: ['x%41', 'deep'] }, { pattern: 'xx......', inText: 'x%41' }, { step: 'land', parts: [], onTarget: true }],
    ['the next id waits while the first may be in a part not read', { ids: ['x%41', 'deep'] }, { pattern: 'xx......', read: 4, inText: 'deep' }, { step: 'read' }],
    ['the next id once the first stands nowhere', { ids: ['x%41', 'deep'] }, { pattern: 'xx......' }, { step: 'land', parts: [6, 7], onTarget: true }],
    ['a note id absent from the notes passes to the next', { ids: ['user-content-fn-%41', 'user-content-fn-2'] }, { pattern: 'xx......', notes }, { step: 'notes', upTo: 4 }],
  ])('%s', (_, target, page, expected) => {
    expect(step(target, page)).toEqual(expected);
  });
});

describe('the parts an idle slice draws', () => {
  it.each([
    ['the rest from the first part not drawn', 'xx......', 2500, undefined, all, [2, 3]],
    ['the room kept above a jump, from its start on', 'xx....xx', 2500, undefined, all, [2, 3]],
    ['the first room kept first, when there are two', 'x..x..x.', 1000, undefined, all, [1]],
    ['the room kept before a footnotes section drawn ahead, from its start on', 'xxx.....', 2000, undefined, all, [3, 4], 1],
    ['where the reader looks, from the end the view is nearer', 'xx....xx', 1000, { from: 2, to: 6, atEnd: true }, all, [5]],
    ['where the reader looks, from its start', 'x.......', 2000, { from: 1, to: 8, atEnd: false }, all, [1, 2]],
    ['at least one part, however small the budget', 'x.......', 10, undefined, all, [1]],
  ])('%s', (_, pattern, budget, near, canRead, expected, notes = -1) => {
    const at = drawn(pattern, notes);
    const run = near && { run: { from: near.from, to: near.to }, atEnd: near.atEnd };
    expect(partsToFill(at, sizes(pattern.length), budget, canRead, run)).toEqual(expected);
  });

  it('draws every part in the end, whatever the order, each once', () => {
    const next = seeded(5);
    for (let paper = 0; paper < 50; paper++) {
      const count = 1 + (next() % 30);
      let at = drawn([...Array(count)].map(() => (next() % 4 === 0 ? 'x' : '.')).join(''));
      const seen = new Set<number>();
      for (let slice = 0; undrawnRuns(at).length > 0; slice++) {
        const chosen = partsToFill(at, sizes(count), 1000 * (1 + (next() % 3)), (i) => i % 5 !== 3 || next() % 2 === 0);
        expect(chosen.length, `slice ${slice}`).toBeGreaterThan(0);
        for (const part of chosen) {
          expect(at.parts[part]).toBe(0);
          expect(seen.has(part)).toBe(false);
          seen.add(part);
        }
        at = withParts(at, chosen);
        expect(slice).toBeLessThan(count);
      }
    }
  });
});

describe('what is drawn when a slice made ready earlier is shown', () => {
  it.each([
    ['after a jump drew parts of its own', 'xxx.....', 'xx....x.', -1, -1, 'xxx...x.', -1],
    ['after the footnotes section was drawn further', 'xxxxxxxx', 'xxxxxxxx', 2, 5, 'xxxxxxxx', 5],
    ['with nothing new', 'xx......', 'xx......', 1, 0, 'xx......', 1],
  ])('%s: what either drew', (_, slice, shown, sliceNotes, shownNotes, expected, notes) => {
    const result = joined(drawn(shown, shownNotes), drawn(slice, sliceNotes));
    expect(result).toEqual(drawn(expected, notes));
  });

  it('keeps what is shown as it is when the slice adds nothing', () => {
    const shown = drawn('xxx...x.', 2);
    expect(joined(shown, drawn('xx......', 1))).toBe(shown);
  });
});

describe('what a slice may move', () => {
  it.each([
    ['parts added after every part drawn', 'xx....', 'xxxx..', -1, false],
    ['parts added before one drawn ahead', 'xx...x', 'xx..xx', -1, true],
    ['parts added before a footnotes section drawn ahead', 'xx....', 'xxx...', 1, true],
    ['nothing added', 'xx....', 'xx....', 1, false],
  ])('%s', (_, before, after, notes, moves) => {
    expect(movesDrawn(drawn(before, notes), drawn(after, notes))).toBe(moves);
  });
});

describe('a paper read part by part in another order', () => {
  const PIECES = [
    'Plain words with $x^2$.', 'A call[^a] here.', '[^a]: The note.', '[r]: https://r.org', 'A [link][r] and [r].', '## A heading',
    '- item\n- item', '> quoted', '| a | b |\n| - | - |\n| 1 | 2 |', 'Again[^b] and[^a].', '[^b]: Another note.', '<div>\nraw\n</div>',
    '```\ncode\n```', '$$\ny\n$$', '[^c]: A note never called.', '1. one\n2. two',
  ];

  it('gives the trees it gives read in order, reading ahead only the parts that call no footnote', () => {
    const next = seeded(21);
    let readAhead = 0;
    for (let mix = 0; mix < 120; mix++) {
      const text = Array.from({ length: 4 + (next() % 14) }, () => PIECES[next() % PIECES.length] as string).join('\n\n');
      const inOrder = paperParts(text, 1);
      const expected = inOrder.parts.map((_, at) => asText(inOrder.tree(at).children));
      const expectedNotes = asText(inOrder.notes()?.pieces ?? null);

      const ahead = paperParts(text, 1);
      ahead.tree(0);
      for (let tries = 0; tries < ahead.parts.length; tries++) {
        const part = next() % ahead.parts.length;
        if (!ahead.canRead(part)) {
          expect(ahead.parts[part]?.markdown, text).toMatch(/\[\^/);
          continue;
        }
        if (part > ahead.read && !ahead.isRead(part)) readAhead += 1;
        expect(asText(ahead.tree(part).children), text).toBe(expected[part]);
      }
      expect(ahead.parts.map((_, at) => asText(ahead.tree(at).children)), text).toEqual(expected);
      expect(asText(ahead.notes()?.pieces ?? null), text).toBe(expectedNotes);
    }
    expect(readAhead).toBeGreaterThan(100);
  });
});
