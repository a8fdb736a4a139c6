import { describe, expect, it, vi } from 'vitest';
import { paperParts } from '../../src/markdown/paperParts';
import { NOTES_POST_CHARS, PaperReading, PostsJoined, firstScreenParts, postsOf, sectionWithoutPlaces, withoutPlaces, type ReadingNews, type ReadingPost } from '../../src/markdown/paperReading';
import { ReadPaper, startReading } from '../../src/screens/reader/readPaper';
import { letTheRunnerIn } from './support/runnerTurn';

const filler = (n: number, from = 0) =>
  Array.from({ length: n }, (_, i) => `Paragraph ${from + i} of plain words that fill a part of the paper until it is long enough to cut.`).join('\n\n');

// Headings, a note called late in the paper, and a reference defined at its end.
const PAPER = [
  '# 1 Start',
  filler(60),
  '## 2 Middle with $x$',
  filler(60, 60),
  '## 3 Late',
  'A claim.[^late] See [the source][src].',
  filler(60, 120),
  '[^late]: The note.',
  '[src]: https://example.org',
].join('\n\n');


function readAll(text: string, wants: (reading: PaperReading, news: ReadingNews[]) => void = () => {}): ReadingNews[] {
  const news: ReadingNews[] = [];
  const reading = new PaperReading(text, (item) => news.push(structuredClone(item)));
  for (let steps = 0; reading.step(); steps++) {
    wants(reading, news);
    if (steps > 10_000) throw new Error('the reading never ends');
  }
  return news;
}

describe('PaperReading', () => {
  it('hands over the parts, the first screenful, the labels, every tree as the paper reads whole, then the notes', () => {
    const news = readAll(PAPER);
    const whole = paperParts(PAPER);
    const sizes = whole.parts.map((part) => part.size);
    expect(sizes.length).toBeGreaterThan(6);
    expect(news[0]).toMatchObject({ kind: 'parts', sizes, hasNotes: true });
    const first = firstScreenParts(sizes);
    expect(news.slice(1, first + 2).map((item) => item.kind)).toEqual([...Array(first).fill('tree'), 'headings']);
    const trees = news.filter((item): item is Extract<ReadingNews, { kind: 'tree' }> => item.kind === 'tree');
    expect(trees.map((item) => item.part)).toEqual(sizes.map((_, part) => part));
    for (const item of trees) expect(item.tree).toEqual(withoutPlaces(whole.tree(item.part)));
    // (What the page never reads is not copied to it.)
    expect(JSON.stringify(news)).not.toContain('"position"');
    const labels = news.find((item) => item.kind === 'headings');
    expect(labels).toEqual({ kind: 'headings', byPart: whole.parts.map((part) => part.headings()) });
    expect(news.at(-1)).toEqual({ kind: 'notes', section: sectionWithoutPlaces(whole.notes()) });
  });

  it('reads a wanted part ahead of the parts before it where it can, else those parts in order; the trees stay the whole reading', () => {
    const whole = paperParts(PAPER);
    const sizes = whole.parts.map((part) => part.size);
    // It calls a note, whose number the calls before it decide; one after it calls none, nor defines one.
    const calling = whole.parts.findIndex((part) => part.markdown.includes('A claim.[^late]'));
    const ahead = whole.parts.map((part) => !part.markdown.includes('[^')).lastIndexOf(true);
    const first = firstScreenParts(sizes);
    expect(calling).toBeGreaterThan(first + 1);
    expect(ahead).toBeGreaterThan(calling);
    let asked = false;
    const news = readAll(PAPER, (reading, told) => {
      if (asked || !told.some((item) => item.kind === 'headings')) return;
      asked = true;
      reading.want(calling);
      reading.want(ahead);
    });
    const order = news.flatMap((item) => (item.kind === 'tree' ? [item.part] : []));
    const inOrder = (from: number, to: number) => Array.from({ length: to - from }, (_, at) => from + at);
    expect(order).toEqual([...inOrder(0, first), ahead, ...inOrder(first, ahead), ...inOrder(ahead + 1, sizes.length)]);
    for (const item of news) if (item.kind === 'tree') expect(item.tree).toEqual(withoutPlaces(whole.tree(item.part)));
  });
});

// Many notes, called ten a paragraph: a footnotes section of hundreds of pieces.
const NOTES = 2000;
const MANY_NOTES = [
  '# Notes',
  ...Array.from({ length: NOTES / 10 }, (_, p) => Array.from({ length: 10 }, (_, k) => `Claim ${p * 10 + k}.[^${p * 10 + k}]`).join(' ')),
  Array.from({ length: NOTES }, (_, at) => `[^${at}]: Note ${at}, with [a link](https://example.org/${at}).`).join('\n'),
].join('\n\n');

describe('the news as the worker posts it', () => {
  it('posts a large footnotes section in batches of pieces, each bounded, that join into the same section', () => {
    const section = paperParts(MANY_NOTES).notes();
    if (!section) throw new Error('the paper shows notes');
    const posts = postsOf({ kind: 'notes', section }).map((post) => structuredClone(post));
    expect(posts[0]).toMatchObject({ kind: 'notes-frame', pieces: section.pieces.length, sizes: section.sizes });
    const batches = posts.slice(1) as Extract<ReadingPost, { kind: 'notes-pieces' }>[];
    expect(batches.length).toBeGreaterThan(3);
    let piece = 0;
    for (const batch of batches) {
      const chars = section.sizes.slice(piece, piece + batch.pieces.length).reduce((sum, size) => sum + size, 0);
      expect(batch.pieces.length === 1 || chars <= NOTES_POST_CHARS).toBe(true);
      piece += batch.pieces.length;
    }
    expect(piece).toBe(section.pieces.length);
    // Other news passes through the joiner between batches; the section comes once its last batch has.
    const joined = new PostsJoined();
    const parts: ReadingNews = { kind: 'headings', byPart: [] };
    const told = [...posts.slice(0, 2), parts, ...posts.slice(2)].map((post) => joined.take(post)).filter((news) => news !== null);
    expect(told.map((news) => news.kind)).toEqual(['headings', 'notes']);
    expect(told[1]).toEqual({ kind: 'notes', section });
    expect([...(told[1] as { section: typeof section }).section.pieceOf]).toEqual([...section.pieceOf]);
    // A small section, and any other news, is posted as it is.
    const small = paperParts(PAPER).notes();
    expect(postsOf({ kind: 'notes', section: small })).toEqual([{ kind: 'notes', section: small }]);
    expect(postsOf({ kind: 'notes', section: null })).toEqual([{ kind: 'notes', section: null }]);
  });
});

describe('the footnotes section', () => {
  it('read a batch at a time, is the section read in one go, each back reference labelled by its place in the whole list', () => {
    const batched = readAll(MANY_NOTES).at(-1);
    const whole = sectionWithoutPlaces(paperParts(MANY_NOTES).notes());
    expect(batched).toEqual({ kind: 'notes', section: whole });
    const items = whole?.pieces.flat().filter((node) => node.type === 'element') ?? [];
    expect(items).toHaveLength(NOTES);
    expect(JSON.stringify(items.at(-1))).toContain(`"ariaLabel":"Back to reference ${NOTES}"`);
  });

  // Half a minute on a quiet machine, minutes on a busy one: the limit only catches a hang.
  it('takes a hundred thousand notes in one go', async () => {
    const count = 100_000;
    const calls = Array.from({ length: count / 10 }, (_, p) => Array.from({ length: 10 }, (_, k) => `[^${p * 10 + k}]`).join(' '));
    const notes = Array.from({ length: count }, (_, at) => `[^${at}]: ${at}`);
    const paper = paperParts([...calls, notes.join('\n')].join('\n\n'));
    // The parts first, with turns for the runner between them (read in one
    // go they hold the loop for half a minute on a quiet machine); then the
    // notes, all in one batch.
    for (let part = 0; part < paper.parts.length; part++) {
      paper.tree(part);
      await letTheRunnerIn();
    }
    const section = paper.notes();
    const items = section?.pieces.flat().filter((node) => node.type === 'element') ?? [];
    expect(items).toHaveLength(count);
    expect([items[0], items.at(-1)].map((item) => item?.properties.id)).toEqual(['user-content-fn-0', `user-content-fn-${count - 1}`]);
  }, 900_000);
});

/** What a worker posts as it reads `text`. */
function allPosts(text: string): ReadingPost[] {
  return readAll(text).flatMap((news) => postsOf(news));
}

/** Workers the page starts, as fakes that post nothing by themselves; the test is their side. */
function fakeWorkers() {
  const workers: FakeWorker[] = [];
  class FakeWorker {
    onmessage: ((event: MessageEvent) => void) | null = null;
    onerror: ((event: Event) => void) | null = null;
    posted: unknown[] = [];
    terminated = false;
    constructor() {
      workers.push(this);
    }
    postMessage(message: unknown) {
      this.posted.push(message);
    }
    terminate() {
      this.terminated = true;
    }
  }
  vi.stubGlobal('Worker', FakeWorker);
  vi.resetModules();
  return workers;
}

describe('startReading', () => {
  it('reads on the page where the worker cannot load its script, and the paper arrives whole', async () => {
    const workers = fakeWorkers();
    try {
      const { startReading: start, ReadPaper: Read } = await import('../../src/screens/reader/readPaper');
      let paper: ReadPaper | null = null;
      const done = new Promise<void>((resolve) => {
        start(PAPER, (news) => {
          if (news.kind === 'parts') paper = new Read(news);
          else paper?.take(news);
          if (news.kind === 'notes') resolve();
        });
      });
      expect(workers).toHaveLength(1);
      expect(workers[0]?.posted).toEqual([{ kind: 'read', reading: 1, text: PAPER }]);
      workers[0]?.onerror?.(new Event('error'));
      await done;
      expect(workers[0]?.terminated).toBe(true);
      const whole = paperParts(PAPER);
      const read = paper as unknown as ReadPaper;
      expect(whole.parts.every((_, part) => read.canRead(part) && JSON.stringify(read.tree(part)) === JSON.stringify(withoutPlaces(whole.tree(part))))).toBe(true);
      expect(read.section).toEqual(sectionWithoutPlaces(whole.notes()));
    } finally {
      vi.unstubAllGlobals();
      vi.resetModules();
    }
  });

  it('takes in what the worker posts, a batch of notes at a time as it asks for more, and hands the page each piece of news whole', async () => {
    const workers = fakeWorkers();
    try {
      const { startReading: start, ReadPaper: Read } = await import('../../src/screens/reader/readPaper');
      let paper: ReadPaper | null = null;
      const kinds: string[] = [];
      start(MANY_NOTES, (news) => {
        kinds.push(news.kind);
        if (news.kind === 'parts') paper = new Read(news);
        else paper?.take(news);
      });
      const worker = workers[0] as (typeof workers)[number];
      const posts = allPosts(MANY_NOTES);
      expect(posts.filter((post) => post.kind === 'notes-pieces').length).toBeGreaterThan(1);
      // Each batch of notes only once the page has asked for more: one more ask than batches posted so far, till the last.
      const asks = () => worker.posted.filter((ask) => (ask as { kind: string }).kind === 'more').length;
      let batches = 0;
      for (const post of posts) {
        if (post.kind === 'notes-pieces') expect(asks()).toBe(++batches);
        worker.onmessage?.(new MessageEvent('message', { data: { reading: 1, news: structuredClone(post) } }));
      }
      expect(asks()).toBe(batches);
      expect(kinds.filter((kind) => kind === 'notes')).toHaveLength(1);
      expect(kinds.every((kind) => !kind.startsWith('notes-'))).toBe(true);
      expect((paper as unknown as ReadPaper).section).toEqual(sectionWithoutPlaces(paperParts(MANY_NOTES).notes()));
    } finally {
      vi.unstubAllGlobals();
      vi.resetModules();
    }
  });

  it('without a worker, reads a short paper up to its first screenful at once', () => {
    const told: string[] = [];
    const reading = startReading(PAPER, (news) => told.push(news.kind));
    reading.stop();
    expect(told.slice(0, 2)).toEqual(['parts', 'tree']);
    expect(told).toContain('headings');
  });
});
