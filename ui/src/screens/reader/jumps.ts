// A jump (from the outline, or an in-page link), a step at a time: the
// reader tells what stands on the page and what of the paper is read, this
// decides what the jump draws or reads next; the reader does it and, unless
// the jump has landed, asks again a task later.
import type { NotesSection } from '../../markdown/paperParts';
import { partsForJump, type CanRead, type Drawn } from './drawnParts';

/** Where a jump goes: a part's heading, or the element with the first of some ids that stands anywhere (a link's fragment as written, then decoded). */
export type Target = { part: number } | { ids: readonly string[] };

/** What a jump's next step goes by. */
export type JumpView = {
  drawn: Drawn;
  sizes: readonly number[];
  /** Characters drawn at once where a jump lands. */
  screenful: number;
  canRead: CanRead;
  paper: { read: number; isRead: (index: number) => boolean; holds: (index: number, id: string) => boolean };
  /** The footnotes section drawn from: undefined until it is read, null for a paper without notes. */
  notes: NotesSection | null | undefined;
  /** Whether the element with an id stands in the text drawn now. */
  inText: (id: string) => boolean;
  /** Whether the parts and the notes are all drawn. */
  finished: boolean;
};

export type JumpStep =
  /** Draw these parts (perhaps none), then land: on the target's element where `onTarget`, else where the parts stand. */
  | { step: 'land'; parts: readonly number[]; onTarget: boolean }
  /** Read on in the paper. */
  | { step: 'read' }
  /** Draw the footnotes section's pieces up to before `upTo`, ahead of the parts not drawn yet. */
  | { step: 'notes'; upTo: number }
  /** Read on until the footnotes section is known. */
  | { step: 'read-notes' }
  /** Draw a slice of what is not drawn yet. */
  | { step: 'fill' };

// The ids of a footnote and of the footnotes section's heading.
const NOTE_ID = /^user-content-fn-|^footnote-label$/;

/**
 * A jump's next step: its target drawn at once where it can be read now;
 * else the parts before it read on in slices (a part that calls a footnote
 * takes its number from them); a footnote's piece of the section drawn ahead
 * of the parts; a target that is nowhere has the whole text drawn, then the
 * jump ends. Of several ids, one is gone to only once every one before it is
 * known to stand nowhere (the paper read to its end, and its notes).
 */
export function jumpStep(target: Target, view: JumpView): JumpStep {
  const { drawn, paper } = view;
  const total = drawn.parts.length;
  if ('part' in target) {
    if (drawn.parts[target.part]) return { step: 'land', parts: [], onTarget: false };
    const chosen = partsForJump(drawn, view.sizes, target.part, view.screenful, view.canRead);
    return chosen ? { step: 'land', parts: chosen, onTarget: false } : { step: 'read' };
  }
  for (const id of target.ids) {
    if (view.inText(id)) return { step: 'land', parts: [], onTarget: true };
    const piece = view.notes?.pieceOf.get(id);
    if (piece !== undefined) return { step: 'notes', upTo: Math.max(drawn.notes, piece + 1) };
    const note = NOTE_ID.test(id);
    if (view.notes === undefined && note) return { step: 'read-notes' };
    // The part that holds it, read on until one does.
    let holder = -1;
    for (let part = 0; part < total && holder < 0; part++) if (paper.isRead(part) && paper.holds(part, id)) holder = part;
    if (holder >= 0) {
      const parts = drawn.parts[holder] ? [] : (partsForJump(drawn, view.sizes, holder, view.screenful, view.canRead) ?? [holder]);
      return { step: 'land', parts, onTarget: true };
    }
    // (A note's id stands only in the notes, known by now.)
    if (!note && paper.read < total) return { step: 'read' };
  }
  return view.finished ? { step: 'land', parts: [], onTarget: false } : { step: 'fill' };
}
