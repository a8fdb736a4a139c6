import { describe, expect, it, vi } from 'vitest';
import { paperParts, type NotesSection } from '../../src/markdown/paperParts';
import { PaperReading, firstScreenParts, withoutPlaces, type ReadingNews } from '../../src/markdown/paperReading';
import { ReadPaper, startReading } from '../../src/screens/reader/readPaper';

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

/** A footnotes section as the page is handed it: without the places in the Markdown its nodes came from. */
function placeless(section: NotesSection | null): NotesSection | null {
  if (section) {
    withoutPlaces(section.shell);
    section.pieces.forEach((piece) => withoutPlaces(piece));
  }
  return section;
}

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
    expect(news.at(-1)).toEqual({ kind: 'notes', section: placeless(whole.notes()) });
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

describe('startReading', () => {
  it('reads on the page where the worker cannot load its script, and the paper arrives whole', async () => {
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
      expect(read.section).toEqual(placeless(whole.notes()));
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
