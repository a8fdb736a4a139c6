import katex from 'katex';
import { describe, expect, it, vi } from 'vitest';
import { PaperReading, type ReadingNews } from '../../src/markdown/paperReading';
import { LATE_AFTER_MS, PaperEngine, type EngineOptions, type Shown } from '../../src/screens/reader/paperEngine';
import { ReadPaper, type Reading } from '../../src/screens/reader/readPaper';
import { seeded } from './support/partsTree';
import { madeUpNews, readNews, runningPage } from './support/runningPage';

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
    // (Not started: this page runs nothing of its own; the tests call what the engine would.)
    whenIdle: () => () => {},
    whenNear: () => () => {},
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
    const ahead = engine.numbering(engine.committed.drawn);
    engine.drawAll();
    const whole = engine.numbering(engine.committed.drawn);
    expect(whole.after).toEqual({ drawn: 3, mathml: 3 });
    // The last part starts after the two numbers before it, counted in the parts arrived, drawn or not.
    expect(ahead.parts[total - 1]?.start).toEqual(whole.parts[total - 1]?.start);
    expect(whole.parts[total - 1]?.start).toEqual({ drawn: 2, mathml: 2 });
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

describe('the engine on a page that runs its tasks and timers', () => {
  // Parts of uneven sizes, as a paper's blocks are.
  const sizesOf = (count: number, seed = count) => {
    const next = seeded(seed);
    return Array.from({ length: count }, () => 200 + (next() % 4800));
  };
  const whole = (engine: PaperEngine) => PaperEngine.isFinished(engine.committed.drawn, engine.committed.section);

  it.each([1, 2, 41, 300, 5000])('brings a paper of %i parts to whole by itself, nothing asked of it', (count) => {
    const page = runningPage();
    const { engine, drawnParts } = page.engine(madeUpNews(sizesOf(count), count > 40 ? 3 : 0));
    engine.start();
    page.run();
    expect(whole(engine)).toBe(true);
    expect(drawnParts()).toHaveLength(count);
    expect(page.busy()).toBe(false);
  });

  it('brings real papers to whole: one read slower than it draws, one with notes, one whose parts number equations', () => {
    const equation = (n: number) => `$$\n\\begin{equation} a = ${n} \\end{equation}\n$$`;
    const papers: [string, ReadingNews[], number][] = [
      ['read slowly', readNews(['# 1 Start', filler(400)].join('\n\n')), 40],
      ['with notes', readNews(`${Array.from({ length: 60 }, (_, n) => `Claim ${n}.[^${n}] ${filler(3)}`).join('\n\n')}\n\n${Array.from({ length: 60 }, (_, n) => `[^${n}]: Note ${n}.`).join('\n')}`), 0],
      ['numbered', readNews(Array.from({ length: 30 }, (_, n) => `## ${n + 1} Section\n\n${filler(20, 20 * n)}\n\n${equation(n + 1)}`).join('\n\n')), 0],
    ];
    for (const [what, news, readEveryMs] of papers) {
      const page = runningPage();
      const { engine, drawnParts, paper } = page.engine(news, { readEveryMs });
      engine.start();
      page.run();
      expect(whole(engine), what).toBe(true);
      expect(drawnParts(), what).toHaveLength(paper.parts.length);
    }
  });

  it('brings a paper to whole after jumps, a resize, a scroll to a heading and the reader near room kept', () => {
    const news = readNews(`${Array.from({ length: 80 }, (_, n) => `## ${n + 1} Part\n\nClaim ${n}.[^${n}] ${filler(8, 8 * n)}`).join('\n\n')}\n\n${Array.from({ length: 80 }, (_, n) => `[^${n}]: Note ${n}.`).join('\n')}`);
    const page = runningPage();
    const { engine, paper } = page.engine(news, { readEveryMs: 3 });
    const total = paper.parts.length;
    engine.start();
    page.run(() => engine.committed.drawn.count >= 3);
    // A jump to the last part's heading, before the reading has got there: it lands, and the engine goes on.
    const landed: (Element | null)[] = [];
    engine.startJump({ part: total - 1 }, (element) => landed.push(element));
    page.run(() => landed.length > 0);
    expect(engine.committed.drawn.parts[total - 1]).toBe(1);
    expect(whole(engine)).toBe(false);
    // The window resized: the text measures another height per character, room kept inside it; a scroll to a heading on its way for a while.
    engine.pixelsPerChar *= 1.7;
    Object.assign(page.state, { roomKept: true, scrolling: true, near: true });
    page.run(() => page.now() > 400);
    page.state.scrolling = false;
    // A link to a note followed while the rest is still drawn.
    engine.startJump({ ids: ['user-content-fn-70'] }, (element) => landed.push(element));
    page.run(() => landed.length > 1);
    expect(landed[1]).not.toBeNull();
    page.state.near = false;
    // Everything read, a scroll to a heading on its way again: the room kept waits, and is filled once the scroll ends.
    page.run(() => paper.read === total && paper.section !== undefined);
    page.state.scrolling = true;
    const from = page.now();
    page.run(() => page.now() > from + 500);
    expect(whole(engine)).toBe(false);
    page.state.scrolling = false;
    page.run();
    expect(whole(engine)).toBe(true);
    expect(page.busy()).toBe(false);
  });

  it('stops when the page is left, and the next paper is brought to whole by its own engine', () => {
    const page = runningPage();
    const first = page.engine(madeUpNews(sizesOf(400), 5));
    first.engine.start();
    page.run(() => first.engine.committed.drawn.count > 20);
    const shownBefore = first.shows.length;
    first.leave();
    const second = page.engine(madeUpNews(sizesOf(200, 7)));
    second.engine.start();
    page.run();
    expect(whole(second.engine)).toBe(true);
    // Nothing of the first paper was drawn after it was left, and it waits on nothing.
    expect(first.shows.length).toBe(shownBefore);
    expect(whole(first.engine)).toBe(false);
    expect(page.busy()).toBe(false);
  });

  it('shows an equation number only once every part before it is known, and then the whole paper\'s', () => {
    const equation = (n: number) => `$$\n\\begin{align} a &= ${n} \\\\ b &= ${n} \\end{align}\n$$`;
    const text = Array.from({ length: 12 }, (_, n) => `## ${n + 1} Section\n\n${filler(25, 25 * n)}\n\n${equation(n)}`).join('\n\n');
    const news = readNews(text);
    // The reading (off the page) has counted the numbers: the page typesets nothing to know them.
    const typesetting = vi.spyOn(katex, 'renderToString');
    const page = runningPage();
    // A reading slower than the jump.
    const { engine, paper } = page.engine(news, { readEveryMs: 50 });
    const total = paper.parts.length;
    engine.start();
    const landed: (Element | null)[] = [];
    engine.startJump({ part: total - 1 }, (element) => landed.push(element));
    page.run(() => landed.length > 0);
    const numbered = (numbering: ReturnType<PaperEngine['numbering']>) => numbering.parts.flatMap((how, part) => (how?.start ? [[part, how.start] as const] : []));
    const atLanding = numbered(engine.numbering(engine.committed.drawn));
    expect(atLanding.at(-1)).toEqual([total - 1, 'unknown']);
    // The page is told as the parts before it arrive, and the numbers are then the whole paper's.
    const newsShown = engine.committed.news;
    page.run(() => paper.read === total);
    expect(engine.committed.news).toBeGreaterThan(newsShown);
    const known = numbered(engine.numbering(engine.committed.drawn));
    page.run();
    const drawnWhole = numbered(engine.numbering(engine.committed.drawn));
    for (const [part, start] of known) expect(start).toEqual(drawnWhole.find(([at]) => at === part)?.[1]);
    expect(drawnWhole.at(-1)?.[1]).toEqual({ drawn: 2 * 11, mathml: 2 * 11 });
    expect(typesetting, 'formulas typeset by the page to count their numbers').not.toHaveBeenCalled();
    typesetting.mockRestore();
  });
});
