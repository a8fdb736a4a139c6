// A page that runs what the drawing engine waits for, as a browser does, on
// a clock of its own: tasks in order; a frame once the tasks are done (what
// waits for a paint runs in a task after it; what waits for room kept to near
// the view hears of it in the frame, where the page says it is near); idle
// moments when nothing else is to do; timers as the clock reaches them. A
// change the engine shows as a transition is made ready in a task of its own
// and put on the page then, as React does; one shown at once is on the page
// when `show` returns. The paper's reading hands its news over in tasks too,
// a piece a task, or every `readEveryMs` on a timer. Nothing of React or of a
// browser runs: the engine alone has to bring the paper to whole.
import type { Root } from 'hast';
import { PaperReading, type ReadingNews } from '../../../src/markdown/paperReading';
import type { NotesSection } from '../../../src/markdown/paperParts';
import { PaperEngine, type EngineOptions, type Shown } from '../../../src/screens/reader/paperEngine';
import { ReadPaper, type Reading } from '../../../src/screens/reader/readPaper';

type Timer = { at: number; run: () => void };

/** The news of a paper made up of `sizes.length` parts (each a paragraph of its own), and `notes` pieces of footnotes. */
export function madeUpNews(sizes: readonly number[], notes = 0): ReadingNews[] {
  const paragraph = (text: string): Root => ({
    type: 'root',
    children: [{ type: 'element', tagName: 'p', properties: {}, children: [{ type: 'text', value: text }] }],
  });
  const news: ReadingNews[] = [{ kind: 'parts', sizes: [...sizes], markdown: sizes.map((size, part) => `Part ${part} `.padEnd(size, 'x')), hasNotes: notes > 0 }];
  if (sizes.length > 0) news.push({ kind: 'tree', part: 0, tree: paragraph('Part 0') });
  news.push({ kind: 'headings', byPart: sizes.map(() => []) });
  for (let part = 1; part < sizes.length; part++) news.push({ kind: 'tree', part, tree: paragraph(`Part ${part}`) });
  if (notes > 0) {
    const section: NotesSection = {
      shell: { type: 'root', children: [{ type: 'element', tagName: 'section', properties: { dataFootnotes: true }, children: [] }] },
      pieces: Array.from({ length: notes }, (_, piece) => [
        { type: 'element', tagName: 'li', properties: { id: `user-content-fn-${piece}` }, children: [{ type: 'text', value: `Note ${piece}` }] },
      ]),
      sizes: Array.from({ length: notes }, () => 1500),
      pieceOf: new Map(Array.from({ length: notes }, (_, piece) => [`user-content-fn-${piece}`, piece] as [string, number])),
      numbers: Array.from({ length: notes }, () => ({ drawn: 0, mathml: 0, formulas: [] })),
    };
    news.push({ kind: 'notes', section });
  } else news.push({ kind: 'notes', section: null });
  return news;
}

/** Every piece of news a real paper's reading hands over, in order. */
export function readNews(text: string): ReadingNews[] {
  const news: ReadingNews[] = [];
  const reading = new PaperReading(text, (item) => news.push(item));
  while (reading.step());
  return news;
}

export type RunningPage = ReturnType<typeof runningPage>;

export function runningPage() {
  let clock = 0;
  const tasks: (() => void)[] = [];
  const paints: (() => void)[] = [];
  const idles: (() => void)[] = [];
  const nears: (() => void)[] = [];
  const timers: Timer[] = [];
  /** Whether the page tells the engine that room kept is near the view, and that a scroll to a heading is on its way. */
  const state = { near: false, scrolling: false, roomKept: false };
  const drop = <T>(list: T[], item: T) => () => {
    const at = list.indexOf(item);
    if (at >= 0) list.splice(at, 1);
  };
  const page = {
    state,
    now: () => clock,
    /** Lets `ms` pass on the page's clock (work done). */
    spend: (ms: number) => {
      clock += ms;
    },
    task: (run: () => void) => {
      tasks.push(run);
      return drop(tasks, run);
    },
    after: (ms: number, run: () => void) => {
      const timer = { at: clock + ms, run };
      timers.push(timer);
      return drop(timers, timer);
    },
    /**
     * Runs the page until nothing is left to do or `until` holds (checked
     * after every step), at most `steps` steps; how many it took.
     */
    run(until: () => boolean = () => false, steps = 1_000_000): number {
      for (let step = 0; step < steps; step++) {
        if (until()) return step;
        if (tasks.length > 0) {
          (tasks.shift() as () => void)();
          clock += 0.1;
        } else if (paints.length > 0 || (state.near && nears.length > 0)) {
          // A frame: laid out and painted (16 ms on from the last, at most).
          clock += 4;
          if (state.near) for (const run of nears.splice(0)) run();
          for (const run of paints.splice(0)) tasks.push(run);
        } else if (idles.length > 0) {
          (idles.shift() as () => void)();
        } else if (timers.length > 0) {
          const next = timers.reduce((first, timer) => (timer.at < first.at ? timer : first));
          timers.splice(timers.indexOf(next), 1);
          clock = Math.max(clock, next.at);
          next.run();
        } else return step;
      }
      throw new Error(`the page was still busy after ${steps} steps`);
    },
    /** Whether anything waits to be run. */
    busy: () => tasks.length + paints.length + idles.length + timers.length > 0,
    /**
     * The engine of a paper that arrives as `news` does, on this page: the
     * first screenful and the outline's labels handed over before it starts
     * (as the reader waits for them), the rest in tasks (or on a timer).
     * `msPerChar`: what drawing a character costs the page.
     */
    engine(news: readonly ReadingNews[], { readEveryMs = 0, msPerChar = 0.002 }: { readEveryMs?: number; msPerChar?: number } = {}) {
      const paper = new ReadPaper(news[0] as Extract<ReadingNews, { kind: 'parts' }>);
      const ahead = news.slice(1);
      const wanted: number[] = [];
      let stopped = false;
      const reading: Reading = {
        want: (part) => wanted.push(part),
        readAll: () => {
          for (const item of ahead.splice(0)) paper.take(item);
        },
        stop: () => {
          stopped = true;
        },
      };
      // The first screenful and the labels, before the engine starts.
      while (ahead.length > 0 && !paper.labelled) paper.take(ahead.shift() as ReadingNews);
      const shows: Shown[] = [];
      let live = true;
      let engine: PaperEngine | null = null;
      const onPage = (next: Shown) => {
        if (!live || !engine) return;
        const before = engine.committed;
        shows.push(next);
        // Drawing what changed costs the page its characters.
        const added = engine.charsDrawn(next.drawn, next.section) - engine.charsDrawn(before.drawn, before.section);
        clock += Math.max(0, added) * msPerChar;
        engine.committedNow(next, () => 0);
      };
      const options: EngineOptions = {
        show: (update, urgent) => {
          if (urgent) onPage(update((engine as PaperEngine).committed));
          else tasks.push(() => onPage(update((engine as PaperEngine).committed)));
        },
        nearRun: (at) => {
          if (!state.near) return undefined;
          const from = at.parts.indexOf(0);
          return from < 0 ? undefined : { run: { from, to: from + 1 }, atEnd: false };
        },
        roomKept: () => state.roomKept,
        scrolling: () => state.scrolling,
        inText: (id) => {
          const { drawn, section } = (engine as PaperEngine).committed;
          const piece = section?.pieceOf.get(id);
          if (piece !== undefined && piece < drawn.notes) return { id } as unknown as Element;
          for (let part = 0; part < drawn.parts.length; part++) if (drawn.parts[part] && paper.holds(part, id)) return { id } as unknown as Element;
          return null;
        },
        nearAround: () => {},
        view: { takeIfLost: () => {}, holdOn: () => {} },
        endScroll: () => {},
        nextTask: page.task,
        afterNextPaint: (run) => {
          paints.push(run);
          return drop(paints, run);
        },
        whenIdle: (run) => {
          idles.push(run);
          return drop(idles, run);
        },
        whenNear: (run) => {
          nears.push(run);
          return drop(nears, run);
        },
        after: page.after,
        now: () => clock,
      };
      engine = new PaperEngine(paper, reading, options);
      const made = engine;
      // The reading: a piece of news a task (a part wanted first), or one every `readEveryMs`.
      const handOver = () => {
        if (stopped || ahead.length === 0) return;
        let at = 0;
        while (wanted.length > 0 && at === 0) {
          const part = wanted.at(-1) as number;
          const found = ahead.findIndex((item) => item.kind === 'tree' && item.part === part);
          if (found >= 0) at = found;
          else wanted.pop();
        }
        const [item] = ahead.splice(at, 1) as [ReadingNews];
        paper.take(item);
        made.news(item.kind === 'tree' ? item.part : undefined);
        if (readEveryMs > 0) page.after(readEveryMs, handOver);
        else page.task(handOver);
      };
      if (readEveryMs > 0) page.after(readEveryMs, handOver);
      else page.task(handOver);
      return {
        engine: made,
        paper,
        shows,
        /** The page is left: the engine stops, and whatever it still had on its way never reaches the page. */
        leave: () => {
          made.stop();
          reading.stop();
          live = false;
        },
        /** Which parts are drawn now. */
        drawnParts: () => Array.from(made.committed.drawn.parts, (bit, part) => (bit ? part : -1)).filter((part) => part >= 0),
      };
    },
  };
  return page;
}
