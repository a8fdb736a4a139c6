// The page's side of a paper's reading: what the reading (paperReading.ts)
// has handed over so far, and the one worker that reads the papers. The page
// draws only what has arrived; it never waits on the reading.
import type { Element, Root } from 'hast';
import { PaperReading, PostsJoined, runReading, type ReadingAsk, type ReadingNews, type ReadingPost } from '../../markdown/paperReading';
import { headingsOf, idsIn, type LabelPiece, type NotesSection, type PaperPart } from '../../markdown/paperParts';

/** The paper as far as its reading has come: every part's Markdown and size, the trees and notes that have arrived. */
export class ReadPaper {
  readonly parts: PaperPart[];
  readonly hasNotes: boolean;
  /** The footnotes section: undefined until it arrives, null when the paper shows none. */
  section: NotesSection | null | undefined = undefined;
  private readonly trees: (Root | undefined)[];
  private readonly ids: (Set<string> | undefined)[] = [];
  private readonly headingNodes: (Element[] | undefined)[] = [];
  private labels: LabelPiece[][][] | null = null;
  private inOrder = 0;

  constructor(news: Extract<ReadingNews, { kind: 'parts' }>) {
    this.hasNotes = news.hasNotes;
    this.trees = new Array(news.sizes.length);
    this.parts = news.sizes.map((size, part) => ({ size, markdown: news.markdown[part] ?? '', headings: () => this.labels?.[part] ?? [] }));
  }

  /** Takes what the reading handed over. */
  take(news: ReadingNews): void {
    if (news.kind === 'tree') {
      // (A part handed over twice, once by a worker that then failed, keeps its first tree.)
      this.trees[news.part] ??= news.tree;
      while (this.inOrder < this.trees.length && this.trees[this.inOrder]) this.inOrder += 1;
    } else if (news.kind === 'headings') this.labels = news.byPart;
    else if (news.kind === 'notes') this.section = news.section;
  }

  /** Whether the outline's labels of the parts have arrived. */
  get labelled(): boolean {
    return this.labels !== null;
  }

  /** How many parts have arrived from the start, one after another. */
  get read(): number {
    return this.inOrder;
  }

  isRead(index: number): boolean {
    return this.trees[index] !== undefined;
  }

  /** Whether the part can be drawn now: its tree has arrived. */
  canRead(index: number): boolean {
    return this.trees[index] !== undefined;
  }

  /** The part's tree (it has arrived). */
  tree(index: number): Root {
    const tree = this.trees[index];
    if (!tree) throw new RangeError(`Part ${index} has not been read`);
    return tree;
  }

  /** Whether the part (arrived) holds an element with this id. */
  holds(index: number, id: string): boolean {
    const tree = this.trees[index];
    if (!tree) return false;
    let ids = this.ids[index];
    if (!ids) {
      const found = new Set<string>();
      idsIn(tree.children, (each) => found.add(each));
      this.ids[index] = ids = found;
    }
    return ids.has(id);
  }

  /** The part's h1, h2 and h3 elements, in order (it has arrived). */
  headingsIn(index: number): Element[] {
    return (this.headingNodes[index] ??= headingsOf(this.tree(index)));
  }
}

/**
 * A paper's reading as the page holds it: ask for a part ahead of the rest;
 * read the rest at once where the page reads it itself (printing, which
 * needs the whole text, and cannot wait on a worker); stop it.
 */
export type Reading = { want: (part: number) => void; readAll: () => void; stop: () => void };

// Work done in one task where the page reads a paper itself.
const PAGE_TASK_MS = 12;

type Listener = (news: ReadingNews) => void;

let worker: Worker | null | undefined;
let readings = 0;
type Held = {
  listen: Listener;
  text: string;
  wanted: number[];
  done: boolean;
  here: { reading: PaperReading; stop: () => void } | null;
  // What the worker has posted of news that comes in batches.
  joined: PostsJoined;
};
const held = new Map<number, Held>();

/** The papers' worker, started once for the page's life; null where none can be started. */
function readerWorker(): Worker | null {
  if (worker !== undefined) return worker;
  worker = null;
  if (typeof Worker !== 'function') return null;
  try {
    const started = new Worker(new URL('../../markdown/paperReading.worker.ts', import.meta.url), { type: 'module' });
    started.onmessage = ({ data }: MessageEvent<{ reading: number; news: ReadingPost }>) => {
      const one = held.get(data.reading);
      if (!one || one.here) return;
      const news = one.joined.take(data.news);
      if (one.joined.waiting) started.postMessage({ kind: 'more', reading: data.reading } satisfies ReadingAsk);
      if (!news) return;
      // A paper the worker could not read (or hand over) is read on the page.
      if (news.kind === 'failed') readHere(data.reading);
      else {
        one.done ||= news.kind === 'notes';
        one.listen(news);
      }
    };
    // A worker that cannot load its script (a page policy, a browser without module workers): the page reads every paper itself.
    started.onerror = (event) => {
      event.preventDefault();
      started.terminate();
      worker = null;
      for (const number of held.keys()) readHere(number);
    };
    worker = started;
  } catch {
    worker = null;
  }
  return worker;
}

/** Starts the papers' worker ahead of the first paper, so that its script is loaded by then. */
export function prepareReading(): void {
  readerWorker();
}

// Where the page reads a paper itself, the steps of cutting it into parts
// read at once: a paper of ordinary length needs no more; a long one stops
// sooner where they take a while. Its first screenful and the outline's
// labels follow at once, as they did when the page drew a paper in one go.
const AT_ONCE = { steps: 8, least: 4, ms: 60 };

/**
 * The reading on the page's own thread, from the start: the first screenful
 * at once where it comes soon (so a short paper draws in one go, as before),
 * the rest in short tasks. What a worker handed over already comes again, and
 * the page keeps what it has.
 */
function readHere(number: number, atOnce = false): void {
  const one = held.get(number);
  if (!one || one.here) return;
  worker?.postMessage({ kind: 'stop', reading: number } satisfies ReadingAsk);
  let cut = false;
  let labelled = false;
  const listen: Listener = (news) => {
    cut ||= news.kind === 'parts';
    labelled ||= news.kind === 'headings';
    one.listen(news);
  };
  const reading = new PaperReading(one.text, listen);
  for (const part of one.wanted) reading.want(part);
  const until = performance.now() + AT_ONCE.ms;
  for (let step = 0; atOnce && !cut && step < AT_ONCE.steps; step++) {
    if (step >= AT_ONCE.least && performance.now() >= until) break;
    reading.step();
  }
  while (cut && !labelled && reading.step());
  one.here = { reading, stop: runReading(reading, listen, PAGE_TASK_MS) };
}

/** Reads `text` for the reader; `listen` is told each piece of news in order. */
export function startReading(text: string, listen: Listener): Reading {
  const number = ++readings;
  held.set(number, { listen, text, wanted: [], done: false, here: null, joined: new PostsJoined() });
  const reader = readerWorker();
  if (reader) reader.postMessage({ kind: 'read', reading: number, text } satisfies ReadingAsk);
  else readHere(number, true);
  return {
    want: (part) => {
      const one = held.get(number);
      if (!one) return;
      one.wanted.push(part);
      // Read on the page: at once where it can be (a jump lands there in one go), else ahead of the rest.
      if (one.here) {
        if (!one.here.reading.readNow(part)) one.here.reading.want(part);
      } else worker?.postMessage({ kind: 'want', reading: number, part } satisfies ReadingAsk);
    },
    readAll: () => {
      const here = held.get(number)?.here;
      if (here) while (here.reading.step());
    },
    stop: () => {
      const one = held.get(number);
      held.delete(number);
      if (one?.here) one.here.stop();
      else if (one && !one.done && worker) {
        // The worker may be deep in one paragraph that takes minutes, which
        // the next paper would wait behind: a fresh worker reads what is
        // still wanted.
        worker.terminate();
        worker = undefined;
        const next = readerWorker();
        for (const [other, still] of held) {
          if (still.here) continue;
          still.joined = new PostsJoined();
          if (next) next.postMessage({ kind: 'read', reading: other, text: still.text } satisfies ReadingAsk);
          else readHere(other);
        }
      }
    },
  };
}
