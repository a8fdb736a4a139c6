// The drawing of a paper part by part, outside React: what is drawn and
// shown, the idle slices, a jump, the parts shown as written while their
// reading is late, the reading's news and the equation numbers. Once started
// it goes on by itself until the paper is whole: each change on the page, each
// piece of news and each jump's end has it wait for the page's next idle
// moment (or its word that the reader nears room kept) and draw the next
// slice. It talks to the page only through the options it is given (what the
// page shows, where things stand on it, how to wait), so its rules are tested
// with fakes; the component renders what it says.
import type { Element as HastElement } from 'hast';
import { formulaStarts, mayNumber, numbersOf, type Numbers } from '../../markdown/maths';
import type { NotesSection } from '../../markdown/paperParts';
import { FIRST_CHARS, firstScreenParts } from '../../markdown/paperReading';
import { allPartsDrawn, firstUndrawn, joined, movesDrawn, noneDrawn, partsToFill, withParts, type Drawn, type Run } from './drawnParts';
import { jumpStep, type Target } from './jumps';
import type { Reading, ReadPaper } from './readPaper';
import { FAR_CHARS, mayRunSlice, notesAfterSlice, notesChars, partNumbering, SliceClock, sliceChars, type SliceState } from './slices';

// While a scroll to a heading is on its way, the text above the view waits this long at a time.
const SCROLL_WAIT_MS = 100;
// No equation numbers.
const NONE: Numbers = { drawn: 0, mathml: 0 };

// Before the first part is measured: the height of one character of text.
export const PIXELS_PER_CHAR = 0.45;
// A jump that has not landed after this long shows that it is on its way.
const JUMP_SIGN_MS = 300;
// A reading that has not handed over what comes next within this grace has
// that shown as written. It is about what the worker takes to hand over a
// short paper's first screenful (some tens of milliseconds, its script just
// started), so that an ordinary paper is drawn without showing as written
// first, while any paper's start shows within about twice a short paper's time.
export const LATE_AFTER_MS = 100;
// Characters shown as written at a time while the reading is late.
export const PLAIN_CHARS = 20000;

/** What the page shows: the parts and notes drawn, the section, the room per character, the parts shown as written, the jump's sign. */
export type Shown = {
  drawn: Drawn;
  section: NotesSection | null | undefined;
  rate: number;
  plainTo: number;
  jumpSign: boolean;
  /** Counts what arrived that the page shows without drawing more: the outline's labels, equation numbers now known. */
  news: number;
};

/** How the engine reaches the page. */
export type EngineOptions = {
  /**
   * Shows a change of what is shown, given as what it makes of what stands
   * before it: at once (the page laid out when it returns), or as a
   * transition made ready off the page. A change shown at once goes on what
   * the page shows, never on a transition still being made ready (a jump
   * draws its own parts, not a slice of a hundred thousand characters that
   * happens to be on its way); the transition, shown later, keeps it.
   */
  show: (update: (before: Shown) => Shown, urgent: boolean) => void;
  /** The run of room kept that the reader is near, and whether the view is nearer its end. */
  nearRun: (at: Drawn) => { run: Run; atEnd: boolean } | undefined;
  /** Whether room is kept inside the text (above the view, maybe). */
  roomKept: () => boolean;
  /** Whether a scroll to a heading is on its way. */
  scrolling: () => boolean;
  /** The element with an id, where it stands in the text drawn now. */
  inText: (id: string) => Element | null;
  /** The view about to be brought to `element`: the parts around it laid out as the text first. */
  nearAround: (element: Element) => void;
  /** What the reader looks at: taken where a change may move it, held on a jump's target. */
  view: { takeIfLost: () => void; holdOn: (element: Element | null) => void };
  /** A scroll to a heading is called off by a jump. */
  endScroll: () => void;
  /** The page's ways to wait; each returns its cancel. */
  nextTask: (run: () => void) => () => void;
  afterNextPaint: (run: () => void) => () => void;
  /** Once the page has painted and is idle (soon in any case). */
  whenIdle: (run: () => void) => () => void;
  /** Once the page has laid out what it shows now and tells that room kept for parts not drawn is near the view. */
  whenNear: (run: () => void) => () => void;
  after: (ms: number, run: () => void) => () => void;
  now: () => number;
};

type Jump = { target: Target; then: (element: Element | null) => void; sign: () => void; asked: boolean };

export class PaperEngine {
  readonly sizes: number[];
  readonly total: number;
  /** What the page shows once the last change is on it (the slices read this, not what React may still be making ready). */
  committed: Shown;
  // What was last asked to be shown.
  private target: Shown;
  // Whether a slice is on its way (handed to React to draw off the page).
  private pending = false;
  // The characters of the next slice away from the reader.
  private farChars = FAR_CHARS.first;
  // The characters of the last idle slice of notes (null: none yet), and how long the frame after it took.
  private notesLast: number | null = null;
  notesFrame = 0;
  private readonly clock = new SliceClock();
  // The first parts, drawn before the first paint, tell the clock how fast this paper draws.
  private firstDrawn: number | null;
  private jump: Jump | null = null;
  // The jump waits for the reading to hand over more.
  private jumpWaits = false;
  private cancels: (() => void)[] = [];
  private lateWait: (() => void) | null = null;
  // Whether the engine goes on by itself (started, not stopped), and the cancels of its wait for the next slice.
  private running = false;
  private waiting: (() => void)[] | null = null;
  // When the last slice ended (what passed until the next one is the page's frame), and how long its layout took.
  private sliceEnded: number | null = null;
  private laidOut = 0;
  /** What the drawn text measures per character keeps room for the rest (the room drawn follows it only when a commit keeps the view in place). */
  pixelsPerChar = PIXELS_PER_CHAR;
  // Per part, its equation numbers, as the reading counted them in its tree
  // (kept here once read, so that a part's news is told once).
  private readonly ownNumbers = new Map<number, Numbers>();
  // What the page shows now waits on numbers not known yet before this part
  // (the last drawn whose start is not known, or past the last part where
  // the notes wait): the news of a part before it shows them.
  private numbersAwaited = -1;
  // Per drawn part, where its formulas start their numbers, as last handed out (and the part's start they follow).
  private readonly formulaStarts = new Map<number, { start: Numbers; numbers: ReadonlyMap<HastElement, string> }>();
  // The characters of the parts drawn, and the sums of the notes' characters, as last counted.
  private partChars: { parts: Uint8Array; chars: number } | null = null;
  private noteSums: { section: NotesSection; sums: Float64Array } | null = null;
  // Per drawn part, the room it takes while skipped before it is first laid out (set when it is first skipped).
  private readonly skippedRooms = new Map<number, string>();
  // Whether the outline's labels had arrived at the last news.
  private labelled: boolean;

  constructor(
    private readonly paper: ReadPaper,
    private readonly reading: Reading,
    private readonly options: EngineOptions,
  ) {
    this.sizes = paper.parts.map((part) => part.size);
    this.total = this.sizes.length;
    const first = Array.from({ length: firstScreenParts(this.sizes) }, (_, part) => part);
    this.committed = this.target = {
      drawn: withParts(noneDrawn(this.total), first),
      section: paper.hasNotes ? undefined : null,
      rate: PIXELS_PER_CHAR,
      plainTo: 0,
      jumpSign: false,
      news: 0,
    };
    this.firstDrawn = options.now();
    this.labelled = paper.labelled;
  }

  /** Whether the parts and the notes are all drawn. */
  static isFinished(at: Drawn, notes: NotesSection | null | undefined): boolean {
    return allPartsDrawn(at) && (notes === null || (notes !== undefined && at.notes >= notes.pieces.length));
  }

  get finished(): boolean {
    return PaperEngine.isFinished(this.committed.drawn, this.committed.section);
  }

  canRead = (index: number): boolean => this.paper.canRead(index);

  /**
   * The equation numbers before each part, from each part's own numbers:
   * counted by the reading in its tree, which a part drawn has, and one not
   * drawn yet has once it arrived; a part not arrived numbers none only
   * where its text cannot (else the numbers after it are not known yet, and
   * the page leaves them out until they are: a number shown is always the
   * whole paper's).
   */
  numbering(drawn: Drawn): ReturnType<typeof partNumbering> {
    const numbering = partNumbering(drawn.parts, (part) => {
      if (drawn.parts[part] || this.paper.isRead(part)) return this.partNumbers(part);
      return mayNumber(this.paper.parts[part]?.markdown ?? '') ? null : NONE;
    });
    let awaited = drawn.notes >= 0 && numbering.after === 'unknown' ? this.total : -1;
    for (let part = this.total - 1; part > awaited; part--) if (numbering.parts[part]?.start === 'unknown') awaited = part;
    this.numbersAwaited = awaited;
    return numbering;
  }

  /** A part's own equation numbers (it has arrived): the reading counted them, off the page. */
  private partNumbers(part: number): Numbers {
    let numbers = this.ownNumbers.get(part);
    if (!numbers) this.ownNumbers.set(part, (numbers = numbersOf(this.paper.tree(part))));
    return numbers;
  }

  /**
   * Where each formula of a drawn part that numbers equations starts them
   * (its counter-set), by its slot in the part's tree, the part starting
   * after `start` (`formulaStarts`). The same map while the part's start
   * stays (`numbering` counted it).
   */
  formulaNumbers(part: number, start: Numbers): ReadonlyMap<HastElement, string> {
    const kept = this.formulaStarts.get(part);
    if (kept && kept.start.drawn === start.drawn && kept.start.mathml === start.mathml) return kept.numbers;
    const tree = this.paper.tree(part);
    const numbers = formulaStarts(tree.children, numbersOf(tree), start);
    this.formulaStarts.set(part, { start, numbers });
    return numbers;
  }

  /** The room a drawn part takes while skipped, before the page first lays it out: as measured when it is first skipped. */
  skippedRoom(part: number): string {
    let room = this.skippedRooms.get(part);
    if (room === undefined) this.skippedRooms.set(part, (room = `auto ${Math.round((this.sizes[part] ?? 0) * this.pixelsPerChar)}px`));
    return room;
  }

  /** The characters drawn: the parts and the notes (counted again only where the parts drawn changed; the notes' from their sums). */
  charsDrawn(drawn: Drawn, section: NotesSection | null | undefined): number {
    if (this.partChars?.parts !== drawn.parts) {
      let chars = 0;
      for (let part = 0; part < this.total; part++) if (drawn.parts[part]) chars += this.sizes[part] ?? 0;
      this.partChars = { parts: drawn.parts, chars };
    }
    let notes = 0;
    if (section) {
      if (this.noteSums?.section !== section) {
        const sums = new Float64Array(section.sizes.length + 1);
        section.sizes.forEach((size, note) => (sums[note + 1] = (sums[note] as number) + size));
        this.noteSums = { section, sums };
      }
      notes = this.noteSums.sums[Math.min(section.sizes.length, Math.max(0, drawn.notes))] as number;
    }
    return this.partChars.chars + notes;
  }

  /** Whether the first parts are still to time the clock (`laidOutFirst`). */
  get timingFirst(): boolean {
    return this.firstDrawn !== null;
  }

  /** Goes on by itself from now on, a slice at a time, until the paper is whole. */
  start(): void {
    this.running = true;
    this.schedule();
  }

  /** Stops whatever is on its way (the page is left); `start` goes on again. */
  stop(): void {
    this.running = false;
    this.unschedule();
    this.cancelAll();
    this.lateWait?.();
    this.lateWait = null;
  }

  /**
   * Waits for the next slice where one is to come and nothing else brings
   * it about: a slice on its way brings the next once it is on the page, a
   * jump once it lands, a reading that has nothing to draw next once it hands
   * over more. The slice comes in the page's next idle moment, or sooner,
   * once the page has painted, where it tells that room kept is near the view.
   */
  private schedule(): void {
    if (!this.running || this.waiting || this.pending || this.jump || this.finished) return;
    const options = this.options;
    const waiting: (() => void)[] = [];
    this.waiting = waiting;
    waiting.push(
      options.whenIdle(() => this.tick()),
      options.whenNear(() => {
        if (this.waiting !== waiting) return;
        this.unschedule();
        this.waiting = [options.afterNextPaint(() => this.tick())];
      }),
    );
  }

  private unschedule(): void {
    const waiting = this.waiting;
    this.waiting = null;
    if (waiting) for (const cancel of waiting) cancel();
  }

  // The wait is over: a slice where the one rule lets it run; while a scroll to a heading is on its way, a look again a little later.
  private tick(): void {
    this.unschedule();
    if (!this.running) return;
    const may = mayRunSlice(this.sliceState(false));
    if (may === 'after-scroll') {
      this.waiting = [this.options.after(SCROLL_WAIT_MS, () => {
        this.waiting = null;
        this.schedule();
      })];
    } else if (may === 'run') this.fill();
  }

  private cancelAll(): void {
    for (const cancel of this.cancels.splice(0)) cancel();
    this.jump = null;
    this.jumpWaits = false;
    // A slice already handed to React still comes; it only adds parts.
    this.pending = false;
  }

  private change(changes: Partial<Shown>, urgent: boolean): void {
    const apply = (before: Shown): Shown => ({ ...before, ...changes, drawn: changes.drawn ? joined(before.drawn, changes.drawn) : before.drawn });
    this.target = apply(this.target);
    this.options.show(apply, urgent);
  }

  /**
   * Shows what is drawn now, what the reader looks at kept in place. At once
   * (`urgent`: a jump, printing), then how long laying the page out for that
   * took (the clock times reading and drawing, and leaves it out); else as a
   * transition, which React makes ready off the page a few milliseconds at a
   * time and shows when it is ready. Either way what is drawn only grows: a
   * slice shown after a jump adds its parts to the jump's.
   */
  private commit(next: Drawn, notes: NotesSection | null | undefined, urgent: boolean): number {
    const at = this.committed.drawn;
    if (next === at && notes === this.committed.section) {
      // Nothing to show: no slice is on its way.
      if (!urgent) this.pending = false;
      return 0;
    }
    const rate = this.pixelsPerChar;
    if (this.mayMove(at, this.committed.rate, next, rate)) this.options.view.takeIfLost();
    if (!urgent) this.pending = true;
    else this.laidOut = 0;
    this.change({ section: notes, drawn: next, rate }, urgent);
    return urgent ? this.laidOut : 0;
  }

  /**
   * Only parts drawn before something drawn already, or room kept inside the
   * text taking a new height, can move what the reader looks at; parts added
   * at the end of the text leave the page to lay them out in its own time.
   */
  mayMove(from: Drawn, fromRate: number, to: Drawn, toRate: number): boolean {
    return movesDrawn(from, to) || (fromRate !== toRate && this.options.roomKept());
  }

  /**
   * A change is on the page (before it is painted): told what it is and, where
   * it may have moved what the reader looks at, how long keeping that in
   * place took. The first paint is no slice.
   */
  committedNow(shown: Shown, keep: () => number): void {
    const before = this.committed;
    if (before.drawn === shown.drawn && before.section === shown.section && before.rate === shown.rate) {
      this.committed = shown;
      return;
    }
    this.committed = shown;
    this.pending = false;
    this.schedule();
    const moves = this.mayMove(before.drawn, before.rate, shown.drawn, shown.rate);
    const took = moves ? keep() : 0;
    this.sliceEnded = this.options.now();
    this.laidOut = took;
    // Notes added: how long the page takes to lay them out and paint them sizes the next slice of them.
    if (shown.drawn.notes > before.drawn.notes) {
      const added = this.sliceEnded;
      this.cancels.push(
        this.options.afterNextPaint(() => {
          this.notesFrame = this.options.now() - added;
        }),
      );
    }
  }

  /** The first parts are laid out: they time the clock (characters drawn so far, how long since the engine began). */
  laidOutFirst(chars: number): void {
    if (this.firstDrawn === null) return;
    this.clock.record(chars, this.options.now() - this.firstDrawn);
    this.firstDrawn = null;
  }

  /** Draws the parts (arrived) at once, timed for the clock. */
  private drawParts(indices: readonly number[]): void {
    if (indices.length === 0) return;
    const start = this.options.now();
    const layout = this.commit(withParts(this.committed.drawn, indices), this.committed.section, true);
    this.clock.record(
      indices.reduce((sum, index) => sum + (this.sizes[index] ?? 0), 0),
      this.options.now() - start - layout,
    );
  }

  /** What the one rule for slices looks at (slices.ts). */
  sliceState(forJump: boolean): SliceState {
    return { forJump, jumping: this.jump !== null, pending: this.pending, scrolling: this.options.scrolling(), roomKept: this.options.roomKept() };
  }

  /**
   * One slice of the rest: parts first (where the reader is near room kept,
   * else on from the first part not drawn), then the footnotes section. Run
   * where the one rule lets it (`mayRunSlice`); a jump's own slices are
   * drawn at once. Parts the reading has not handed over yet are not drawn.
   */
  fill(forJump = false): void {
    if (mayRunSlice(this.sliceState(forJump)) === 'no') return;
    const started = this.options.now();
    // What a slice costs whatever it draws: the page's frame since the last one, and its layout.
    const frame = this.sliceEnded === null ? 0 : started - this.sliceEnded + this.laidOut;
    const at = this.committed.drawn;
    const parts = !allPartsDrawn(at);
    const near = parts ? this.options.nearRun(at) : undefined;
    // Away from the reader, a slice made ready off the page takes more.
    const sized = sliceChars(this.clock, frame, forJump ? 'at-once' : near ? 'near' : 'far', this.farChars);
    const budget = sized.chars;
    if (parts) {
      const chosen = partsToFill(at, this.sizes, budget, this.canRead, near);
      if (chosen.length === 0) return this.showLate();
      if (forJump) return this.drawParts(chosen);
      this.farChars = sized.far;
      this.commit(withParts(this.committed.drawn, chosen), this.committed.section, false);
      return;
    }
    const notes = this.committed.section;
    if (notes === undefined) {
      // The section as soon as it arrives (its news brings the next slice about).
      if (this.paper.section !== undefined) this.commit(at, this.paper.section, forJump);
    } else if (notes !== null) {
      const shown = notesAfterSlice(notes.sizes, at.notes, forJump ? budget : notesChars(this.notesLast, this.notesFrame));
      const from = Math.max(0, at.notes);
      const chars = notes.sizes.slice(from, shown).reduce((sum, size) => sum + size, 0);
      if (!forJump) this.notesLast = chars;
      const start = this.options.now();
      const layout = this.commit({ ...at, notes: shown }, notes, forJump);
      if (forJump) this.clock.record(chars, this.options.now() - start - layout);
    }
  }

  /**
   * Nothing arrived to draw next: where the reading stays late, the parts it
   * has not handed over show as written, a stretch at a time as the reader
   * nears their end, till their drawing takes their place. The first stretch
   * shows wherever the reader is; the next only once the reader nears the end
   * of what shows (else every idle moment of a slow reading would lay out
   * more of the paper as written, taking the machine from the reading).
   */
  private showLate(): void {
    if (this.lateWait) return;
    this.lateWait = this.options.after(LATE_AFTER_MS, () => {
      this.lateWait = null;
      const at = this.committed.drawn;
      const from = firstUndrawn(at);
      if (from >= this.total || this.canRead(from)) return;
      if (this.target.plainTo > from && !this.options.nearRun(at)) return;
      let end = Math.max(this.target.plainTo, from);
      for (let chars = 0; end < this.total && chars < PLAIN_CHARS; end++) chars += this.sizes[end] ?? 0;
      this.change({ plainTo: end }, false);
    });
  }

  /**
   * The reading handed over more (`part`: a part's tree): its equation
   * numbers (counted by the reading) shown where the page waits on them;
   * the idle slices go on with it, a jump waiting for it too.
   */
  news(part?: number): void {
    let shows = false;
    if (this.labelled !== this.paper.labelled) {
      this.labelled = this.paper.labelled;
      shows = true;
    }
    if (part !== undefined && this.paper.isRead(part) && !this.ownNumbers.has(part)) {
      this.partNumbers(part);
      shows ||= part < this.numbersAwaited;
    }
    if (shows) this.change({ news: this.target.news + 1 }, false);
    if (this.jumpWaits) {
      this.jumpWaits = false;
      this.runJump();
    } else this.schedule();
  }

  private firstInText(ids: readonly string[]): Element | null {
    for (const id of ids) {
      const element = this.options.inText(id);
      if (element) return element;
    }
    return null;
  }

  // A jump, a step a task (see jumpStep).
  private runJump = (): void => {
    const current = this.jump;
    if (!current) return;
    const { target } = current;
    const at = this.committed.drawn;
    const notes = this.committed.section;
    const next = jumpStep(target, {
      drawn: at,
      sizes: this.sizes,
      screenful: FIRST_CHARS,
      canRead: this.canRead,
      paper: this.paper,
      notes,
      inText: (id) => this.options.inText(id) !== null,
      finished: PaperEngine.isFinished(at, notes),
    });
    switch (next.step) {
      case 'land': {
        if (next.parts.length > 0) this.drawParts(next.parts);
        const element = next.onTarget && 'ids' in target ? this.firstInText(target.ids) : null;
        this.jump = null;
        current.sign();
        this.change({ jumpSign: false }, false);
        if (element) this.options.nearAround(element);
        current.then(element);
        // It scrolls the page to its target, which is what the reader looks
        // at from now on (or, without one, what its scroll brought to the top
        // of the view): held there at once, as the text may change before
        // the scroll's event comes, which is then not taken for the user's.
        this.options.view.holdOn(element);
        this.schedule();
        return;
      }
      case 'read':
        // The jump goes on when the reading hands over more (at once, where the page reads it itself).
        this.jumpWaits = true;
        // (Asked once: every piece of news brings the jump back here until its part arrives.)
        if ('part' in target && !current.asked) this.reading.want(target.part);
        current.asked = true;
        return;
      case 'notes':
        this.commit({ ...at, notes: next.upTo }, notes as NotesSection, true);
        break;
      case 'read-notes':
        if (this.paper.section === undefined) {
          this.jumpWaits = true;
          return;
        }
        this.commit(at, this.paper.section, true);
        break;
      case 'fill':
        this.fill(true);
        break;
    }
    this.cancels.push(this.options.nextTask(this.runJump));
  };

  /** Goes to `target`: drawn first, ahead of the parts before it where it can be; `then` is told where it stands once drawn. */
  startJump(target: Target, then: (element: Element | null) => void): void {
    this.unschedule();
    this.cancelAll();
    this.farChars = FAR_CHARS.first;
    this.options.endScroll();
    const sign = this.options.after(JUMP_SIGN_MS, () => {
      if (this.jump?.sign === sign) this.change({ jumpSign: true }, false);
    });
    this.cancels.push(sign);
    this.jump = { target, then, sign, asked: false };
    this.runJump();
  }

  /** Everything (printing): what the reading has not handed over yet shows as written (a paper read on the page is read to its end first). */
  drawAll(): void {
    this.unschedule();
    this.cancelAll();
    this.reading.readAll();
    const notes = this.paper.section === undefined ? this.committed.section : this.paper.section;
    const readable = [...this.sizes.keys()].filter(this.canRead);
    this.change({ jumpSign: false, plainTo: readable.length < this.total ? this.total : this.target.plainTo }, true);
    const all = withParts(this.committed.drawn, readable);
    this.commit(notes === undefined ? all : { ...all, notes: notes ? notes.pieces.length : -1 }, notes, true);
  }
}
