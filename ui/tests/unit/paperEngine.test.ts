import { describe, expect, it } from 'vitest';
import { PaperReading, type ReadingNews } from '../../src/markdown/paperReading';
import { LATE_AFTER_MS, PaperEngine, type EngineOptions, type Shown } from '../../src/screens/reader/paperEngine';
import { ReadPaper, type Reading } from '../../src/screens/reader/readPaper';

const filler = (n: number, from = 0) =>
  Array.from({ length: n }, (_, i) => `Paragraph ${from + i} of plain words that fill a part of the paper until it is long enough to cut.`).join('\n\n');

const PAPER = ['# 1 Start', filler(60), '## 2 Middle', filler(60, 60), '## 3 End', filler(60, 120)].join('\n\n');

/** Every piece of news the paper's reading hands over, in order. */
function allNews(text: string): ReadingNews[] {
  const news: ReadingNews[] = [];
  const reading = new PaperReading(text, (item) => news.push(item));
  while (reading.step());
  return news;
}

/**
 * The engine on a fake page: a change shown at once is on the page when
 * `show` returns; one shown as a transition too, unless the test holds
 * transitions back (then, as React does, a change shown at once meanwhile
 * goes on what the page shows, and the transitions held apply after it once
 * let go). Tasks and timers run when the test says; the reading hands over
 * only what the test gives it.
 */
function fakePage(text = PAPER) {
  const news = allNews(text);
  const paper = new ReadPaper(news[0] as Extract<ReadingNews, { kind: 'parts' }>);
  const trees = new Map<number, ReadingNews>();
  for (const item of news) {
    if (item.kind === 'tree') trees.set(item.part, item);
    else if (item.kind !== 'parts') paper.take(item);
  }
  const wanted: number[] = [];
  let printedAll = false;
  const reading: Reading = { want: (part) => wanted.push(part), readAll: () => (printedAll = true), stop: () => {} };
  let clock = 0;
  const timers: { at: number; run: () => void }[] = [];
  const tasks: (() => void)[] = [];
  const shown: Shown[] = [];
  let engine: PaperEngine | null = null;
  let base: Shown | null = null;
  const queue: { update: (before: Shown) => Shown; urgent: boolean }[] = [];
  let holding = false;
  let near: ReturnType<EngineOptions['nearRun']> = undefined;
  const render = (all: boolean) => queue.reduce((state, { update, urgent }) => (all || urgent ? update(state) : state), base as Shown);
  const commit = (next: Shown) => {
    shown.push(next);
    engine?.committedNow(next, () => 0);
  };
  const letGo = () => {
    base = render(true);
    queue.length = 0;
    commit(base);
  };
  const options: EngineOptions = {
    show: (update, urgent) => {
      queue.push({ update, urgent });
      if (urgent) commit(render(false));
      else if (!holding) letGo();
    },
    nearRun: () => near,
    roomKept: () => false,
    scrolling: () => false,
    inText: () => null,
    nearAround: () => {},
    view: { takeIfLost: () => {}, holdOn: () => {} },
    endScroll: () => {},
    nextTask: (run) => {
      tasks.push(run);
      return () => tasks.splice(tasks.indexOf(run) >>> 0, 1);
    },
    afterNextPaint: (run) => {
      tasks.push(run);
      return () => {};
    },
    after: (ms, run) => {
      const timer = { at: clock + ms, run };
      timers.push(timer);
      return () => timers.splice(timers.indexOf(timer) >>> 0, 1);
    },
    now: () => clock,
  };
  const arrive = (...parts: number[]) => {
    for (const part of parts) paper.take(trees.get(part) as ReadingNews);
  };
  return {
    paper,
    wanted,
    shown,
    arrive,
    printedAll: () => printedAll,
    start: () => {
      engine = new PaperEngine(paper, reading, options);
      base = engine.committed;
      return engine;
    },
    /** Whether the reader nears the room kept for parts not drawn (the run after the text, as the page tells it). */
    nearRest: (is: boolean) => {
      near = is && engine ? { run: { from: engine.committed.drawn.parts.indexOf(0), to: engine.total }, atEnd: false } : undefined;
    },
    holdTransitions: () => {
      holding = true;
    },
    letTransitionsGo: () => {
      holding = false;
      letGo();
    },
    /** Lets `ms` pass, running the timers due. */
    pass: (ms: number) => {
      clock += ms;
      for (const timer of timers.filter((t) => t.at <= clock)) {
        timers.splice(timers.indexOf(timer), 1);
        timer.run();
      }
    },
    runTasks: () => {
      while (tasks.length > 0) (tasks.shift() as () => void)();
    },
    drawnParts: () => Array.from(engine?.committed.drawn.parts ?? [], (bit, part) => (bit ? part : -1)).filter((part) => part >= 0),
  };
}

describe('PaperEngine', () => {
  it('draws only what the reading has handed over; a late reading has the rest shown as written, then drawn in its place', () => {
    const page = fakePage();
    const total = page.paper.parts.length;
    expect(total).toBeGreaterThan(4);
    page.arrive(0);
    const engine = page.start();
    expect(page.drawnParts()).toEqual([0]);
    // Nothing more has arrived: nothing is drawn, and nothing shown as written before the wait.
    engine.fill();
    expect(page.drawnParts()).toEqual([0]);
    expect(engine.committed.plainTo).toBe(0);
    page.pass(LATE_AFTER_MS);
    expect(engine.committed.plainTo).toBeGreaterThan(1);
    // The next parts arrive: the next slice draws them.
    page.arrive(1, 2);
    engine.news();
    engine.fill();
    expect(page.drawnParts()).toEqual([0, 1, 2]);
    // All of it, and the paper is whole.
    page.arrive(...Array.from({ length: total }, (_, part) => part));
    for (let slice = 0; slice < total && !engine.finished; slice++) engine.fill();
    expect(engine.finished).toBe(true);
  });

  it('shows nothing as written where the reading is late by less than a moment; past it, a stretch from the first part not handed over, more as the reader nears its end', () => {
    // Long enough for several stretches.
    const page = fakePage(['# 1 Start', filler(700)].join('\n\n'));
    page.arrive(0);
    const engine = page.start();
    engine.fill();
    // The next part comes within the grace: it is drawn, never shown as written first.
    page.pass(LATE_AFTER_MS / 2);
    page.arrive(1);
    engine.news();
    page.pass(LATE_AFTER_MS);
    expect(engine.committed.plainTo).toBe(0);
    engine.fill();
    expect(page.drawnParts()).toEqual([0, 1]);
    // The one after it does not: once the grace has passed, the parts from it show as written, a stretch at a time.
    engine.fill();
    page.pass(LATE_AFTER_MS - 1);
    expect(engine.committed.plainTo).toBe(0);
    page.pass(1);
    const first = engine.committed.plainTo;
    expect(first).toBeGreaterThan(2);
    expect(first).toBeLessThan(page.paper.parts.length);
    expect(page.drawnParts()).toEqual([0, 1]);
    // The next stretch only once the reader nears the end of what shows.
    engine.fill();
    page.pass(LATE_AFTER_MS);
    expect(engine.committed.plainTo).toBe(first);
    page.nearRest(true);
    engine.fill();
    page.pass(LATE_AFTER_MS);
    expect(engine.committed.plainTo).toBeGreaterThan(first);
  });

  it('a jump to a part not read yet asks the reading for it, shows it is on its way, and lands when it arrives', () => {
    const page = fakePage();
    const last = page.paper.parts.length - 1;
    page.arrive(0);
    const engine = page.start();
    const landed: (Element | null)[] = [];
    engine.startJump({ part: last }, (element) => landed.push(element));
    expect(page.wanted).toEqual([last]);
    expect(landed).toEqual([]);
    // No slice runs while the jump is on its way.
    expect(engine.sliceState(false).jumping).toBe(true);
    page.pass(300);
    expect(engine.committed.jumpSign).toBe(true);
    page.arrive(last);
    engine.news();
    expect(landed).toEqual([null]);
    expect(page.drawnParts()).toEqual([0, last]);
    expect(engine.committed.jumpSign).toBe(false);
    expect(engine.sliceState(false).jumping).toBe(false);
  });

  it('a jump shown at once draws its own parts, not a slice still being made ready; that slice, shown after it, keeps them', () => {
    const page = fakePage();
    const total = page.paper.parts.length;
    page.arrive(...Array.from({ length: total }, (_, part) => part));
    const engine = page.start();
    page.holdTransitions();
    // A slice away from the reader is on its way: being made ready off the page.
    engine.fill();
    expect(page.drawnParts()).toEqual([0]);
    const landed: (Element | null)[] = [];
    engine.startJump({ part: total - 1 }, (element) => landed.push(element));
    expect(landed).toEqual([null]);
    expect(page.drawnParts()).toEqual([0, total - 1]);
    page.letTransitionsGo();
    const drawn = page.drawnParts();
    expect(drawn.length).toBeGreaterThan(2);
    expect(drawn).toContain(total - 1);
  });

  it('printing draws everything that has arrived and shows the rest as written', () => {
    const page = fakePage();
    const total = page.paper.parts.length;
    page.arrive(0, 1, 3);
    const engine = page.start();
    engine.drawAll();
    expect(page.printedAll()).toBe(true);
    expect(page.drawnParts()).toEqual([0, 1, 3]);
    expect(engine.committed.plainTo).toBe(total);
  });

  it('numbers a part drawn ahead of those before it as the whole paper does, and counts all for what follows the text', () => {
    // Numbered equations in several parts, one of them unnumbered; a jump to the last part draws it alone.
    const equation = (tex: string) => `$$\n\\begin{equation}${tex}\\end{equation}\n$$`;
    const text = [
      '# 1 Start', filler(40), equation('a = b'), equation('c = d \\notag'),
      '## 2 Middle', filler(40, 40), equation('e = f'),
      '## 3 End', filler(40, 80), equation('g = h'),
    ].join('\n\n');
    const page = fakePage(text);
    const total = page.paper.parts.length;
    page.arrive(...Array.from({ length: total }, (_, part) => part));
    const engine = page.start();
    engine.startJump({ part: total - 1 }, () => {});
    const ahead = engine.numbering(engine.committed.drawn, '1');
    engine.drawAll();
    const whole = engine.numbering(engine.committed.drawn, '1');
    expect(whole.after.drawn).toBe(3);
    // The last part starts after the two numbers before it, foreseen or counted alike.
    expect(ahead.parts[total - 1]?.start).toEqual(whole.parts[total - 1]?.start);
    expect(whole.parts[total - 1]?.start?.drawn).toBe(2);
    // Drawn ahead, it is not skipped by the page until the parts before it are drawn.
    expect(ahead.parts[total - 1]?.skip).toBe(false);
    expect(whole.parts[total - 1]?.skip).toBe(true);
  });

  it('draws the notes in slices after the text until the paper is whole, counting every character drawn', () => {
    const calls = Array.from({ length: 300 }, (_, n) => `Claim ${n} in plain words.[^${n}]`).join('\n\n');
    const notes = Array.from({ length: 300 }, (_, n) => `[^${n}]: Note ${n} ${'with words '.repeat(20)}.`).join('\n');
    const page = fakePage(`# Notes\n\n${calls}\n\n${notes}`);
    const total = page.paper.parts.length;
    page.arrive(...Array.from({ length: total }, (_, part) => part));
    const engine = page.start();
    let slices = 0;
    while (!engine.finished && slices < 1000) {
      engine.fill();
      page.runTasks();
      slices++;
    }
    expect(engine.finished).toBe(true);
    const { drawn, section } = engine.committed;
    expect(section?.pieces.length).toBeGreaterThan(0);
    expect(drawn.notes).toBe(section?.pieces.length);
    // More than one slice of notes: the section is not drawn in one task.
    expect(new Set(page.shown.map((each) => each.drawn.notes)).size).toBeGreaterThan(2);
    const chars = engine.sizes.reduce((sum, size) => sum + size, 0) + (section?.sizes ?? []).reduce((sum, size) => sum + size, 0);
    expect(engine.charsDrawn(drawn, section)).toBe(chars);
  });
});
