// A paper read for the reader away from what the page draws: its parts cut,
// each part's HTML tree, the outline's labels and the footnotes section,
// handed on one at a time as each is ready. It runs in a worker, so the page
// answers and paints whatever micromark makes of a paragraph; where the page
// cannot start one, the same reading runs on the page's thread in short tasks.
import type { Root, RootContent } from 'hast';
import { nextTask, type Steps } from '../lib/steps';
import type { CountedNumbers } from './maths';
import { paperPartSteps, type LabelPiece, type NotesSection, type PaperInParts } from './paperParts';

/** Characters of Markdown the page draws before its first paint (more than a screenful), and at once where a jump lands. */
export const FIRST_CHARS = 4000;

/** How many parts from the start the page draws before its first paint: the first, and those after it within `FIRST_CHARS`. */
export function firstScreenParts(sizes: readonly number[]): number {
  let part = 0;
  for (let chars = 0; part < sizes.length && (part === 0 || chars + (sizes[part] ?? 0) <= FIRST_CHARS); part++) chars += sizes[part] ?? 0;
  return part;
}

/** What the reading hands the page, in this order: the parts, the first screenful's trees, the outline's labels, the other trees, the notes. */
export type ReadingNews =
  | { kind: 'parts'; sizes: number[]; markdown: string[]; hasNotes: boolean }
  | { kind: 'tree'; part: number; tree: Root }
  | { kind: 'headings'; byPart: LabelPiece[][][] }
  | { kind: 'notes'; section: NotesSection | null }
  | { kind: 'failed'; message: string };

/**
 * What a worker posts: the news, save a footnotes section that would take
 * the page long to take in at once (a hundred thousand notes are some 75 MB
 * to copy into the page, over a second of its thread): that comes as its
 * frame first, then its pieces a batch at a time, each with the ids it holds,
 * the next only once the page asks for more (batches posted all at once
 * would stand in the page's queue ahead of whatever the user does).
 */
export type ReadingPost =
  | ReadingNews
  | { kind: 'notes-frame'; shell: Root; sizes: number[]; numbers: CountedNumbers[]; pieces: number; ids: [string, number][] }
  | { kind: 'notes-pieces'; pieces: RootContent[][]; ids: [string, number][] };

// Characters of notes' Markdown posted at most in one batch (at least one piece):
// taking a batch in costs the page some milliseconds.
export const NOTES_POST_CHARS = 16000;

/** The news as the worker posts it, a large footnotes section cut into batches of pieces. */
export function postsOf(news: ReadingNews, batchChars = NOTES_POST_CHARS): ReadingPost[] {
  if (news.kind !== 'notes' || !news.section) return [news];
  const { shell, pieces, sizes, numbers, pieceOf } = news.section;
  const total = sizes.reduce((sum, size) => sum + size, 0);
  if (total <= batchChars) return [news];
  // Each batch's first piece, and the ids of each batch (those outside every piece go with the frame).
  const starts: number[] = [];
  for (let piece = 0, chars = 0; piece < pieces.length; piece++) {
    if (piece === 0 || chars + (sizes[piece] ?? 0) > batchChars) {
      starts.push(piece);
      chars = 0;
    }
    chars += sizes[piece] ?? 0;
  }
  const batchOf = new Int32Array(pieces.length);
  starts.forEach((start, batch) => batchOf.fill(batch, start));
  const frameIds: [string, number][] = [];
  const ids: [string, number][][] = starts.map(() => []);
  for (const entry of pieceOf) {
    const piece = entry[1];
    if (piece >= 0 && piece < pieces.length) (ids[batchOf[piece] as number] as [string, number][]).push(entry);
    else frameIds.push(entry);
  }
  return [
    { kind: 'notes-frame', shell, sizes, numbers, pieces: pieces.length, ids: frameIds },
    ...starts.map((start, batch) => ({
      kind: 'notes-pieces' as const,
      pieces: pieces.slice(start, starts[batch + 1] ?? pieces.length),
      ids: ids[batch] as [string, number][],
    })),
  ];
}

/** The page's side of `postsOf`: the news once whole (a footnotes section once its last batch has come), else null. */
export class PostsJoined {
  private section: NotesSection | null = null;
  private expected = 0;

  /** Whether a section is coming in batches and has not come whole yet (the page then asks for more). */
  get waiting(): boolean {
    return this.section !== null;
  }

  take(post: ReadingPost): ReadingNews | null {
    if (post.kind === 'notes-frame') {
      this.section = { shell: post.shell, sizes: post.sizes, numbers: post.numbers, pieces: [], pieceOf: new Map(post.ids) };
      this.expected = post.pieces;
      return null;
    }
    if (post.kind === 'notes-pieces') {
      const section = this.section;
      // (Batches without their frame: a worker stopped halfway, and the reading started again.)
      if (!section) return null;
      for (const piece of post.pieces) section.pieces.push(piece);
      for (const [id, piece] of post.ids) section.pieceOf.set(id, piece);
      if (section.pieces.length < this.expected) return null;
      this.section = null;
      return { kind: 'notes', section };
    }
    return post;
  }
}

/** What the page asks of a worker, each reading told apart by its number. */
export type ReadingAsk =
  | { kind: 'read'; reading: number; text: string }
  | { kind: 'want'; reading: number; part: number }
  // The page has taken in a batch of notes and wants the next.
  | { kind: 'more'; reading: number }
  | { kind: 'stop'; reading: number };

// Footnote definitions read in one step, in characters of Markdown.
const NOTES_STEP = 8000;

/**
 * Takes off the places in the Markdown that a tree's nodes were read from:
 * the page never reads them, and they would be well over a third of what
 * is copied to it (for a paper of formulas, tens of megabytes).
 */
export function withoutPlaces<T extends Root | RootContent[]>(tree: T): T {
  const ahead: (Root | RootContent)[] = Array.isArray(tree) ? [...tree] : [tree];
  while (ahead.length > 0) {
    const node = ahead.pop() as Root | RootContent;
    delete node.position;
    if ('children' in node) for (const child of node.children) ahead.push(child);
  }
  return tree;
}

/** A footnotes section as the page is handed it: `withoutPlaces` on its frame and each piece. */
export function sectionWithoutPlaces(section: NotesSection | null): NotesSection | null {
  if (section) {
    withoutPlaces(section.shell);
    section.pieces.forEach(withoutPlaces);
  }
  return section;
}

/**
 * One paper's reading, a bounded step at a time (a step of the block scan, one
 * part, or a batch of notes): the parts in order, a part the page wants (a
 * jump's) ahead of the rest where it can be read without the parts before it.
 */
export class PaperReading {
  private steps: Steps<PaperInParts> | null;
  private paper: PaperInParts | null = null;
  private sent = new Uint8Array(0);
  // The first part not handed on yet.
  private next = 0;
  // Parts the page wants next, the latest first.
  private wanted: number[] = [];
  private labelsSent = false;
  private firstScreen = 0;
  private done = false;

  constructor(
    text: string,
    private readonly tell: (news: ReadingNews) => void,
  ) {
    this.steps = paperPartSteps(text);
  }

  want(part: number): void {
    this.wanted.push(part);
  }

  /** Reads a part at once where it can be read without the parts before it (and has not been handed on); whether it did. */
  readNow(part: number): boolean {
    const paper = this.paper;
    if (!paper || part < 0 || part >= paper.parts.length || this.sent[part] || !paper.canRead(part)) return false;
    this.tell({ kind: 'tree', part, tree: withoutPlaces(paper.tree(part)) });
    this.sent[part] = 1;
    return true;
  }

  /** One step; false once everything is handed on. */
  step(): boolean {
    if (this.done) return false;
    if (!this.paper) {
      const step = (this.steps as Steps<PaperInParts>).next();
      if (!step.done) return true;
      const paper = (this.paper = step.value);
      this.steps = null;
      this.sent = new Uint8Array(paper.parts.length);
      this.firstScreen = firstScreenParts(paper.parts.map((part) => part.size));
      this.tell({ kind: 'parts', sizes: paper.parts.map((part) => part.size), markdown: paper.parts.map((part) => part.markdown), hasNotes: paper.hasNotes });
      return true;
    }
    const paper = this.paper;
    const total = paper.parts.length;
    while (this.next < total && this.sent[this.next]) this.next += 1;
    if (!this.labelsSent && this.next >= this.firstScreen) {
      this.labelsSent = true;
      this.tell({ kind: 'headings', byPart: paper.parts.map((part) => part.headings()) });
      return true;
    }
    let target = this.next;
    while (this.wanted.length > 0) {
      const part = this.wanted.pop() as number;
      if (part >= 0 && part < total && !this.sent[part]) {
        target = part;
        this.wanted.push(part);
        break;
      }
    }
    if (target < total) {
      // A part that can only be read after the ones before it: the next of those.
      const index = paper.canRead(target) ? target : paper.read;
      this.tell({ kind: 'tree', part: index, tree: withoutPlaces(paper.tree(index)) });
      this.sent[index] = 1;
      return true;
    }
    if (!paper.readOn(NOTES_STEP)) return true;
    this.tell({ kind: 'notes', section: sectionWithoutPlaces(paper.notes()) });
    this.done = true;
    return false;
  }

}

/**
 * Runs the reading in tasks of about `sliceMs` each, so that what is asked of
 * it (a part wanted, the reading stopped) is heard between them. A reading
 * that throws tells the page it failed. Returns the stop.
 */
export function runReading(reading: PaperReading, tell: (news: ReadingNews) => void, sliceMs: number): () => void {
  let live = true;
  let cancel = () => {};
  const slice = () => {
    const until = performance.now() + sliceMs;
    try {
      do {
        if (!reading.step()) return;
      } while (live && performance.now() < until);
    } catch (error) {
      tell({ kind: 'failed', message: error instanceof Error ? error.message : String(error) });
      return;
    }
    if (live) cancel = nextTask(slice);
  };
  cancel = nextTask(slice);
  return () => {
    live = false;
    cancel();
  };
}
