// Maths in a Markdown text. The tree keeps each formula as a slot holding its
// TeX; `TexMath` typesets it with KaTeX only when the slot is drawn, and the
// result is kept per paper, so a formula drawn again (the paper opened again)
// costs no typesetting. The markup goes into the page as it is: it is never
// turned into a tree and then into React elements, one per KaTeX span.
import type { Element, ElementContent, Parents, Root, RootContent } from 'hast';
import katex from 'katex';
import { createContext, useContext, useRef } from 'react';

export const MATH_SLOT = 'tex-math';

function textOf(node: ElementContent): string {
  if (node.type === 'text') return node.value;
  return node.type === 'element' ? node.children.map(textOf).join('') : '';
}

function slot(tex: string, display: boolean, from: Element): Element {
  return { type: 'element', tagName: MATH_SLOT, properties: { dataTex: tex, dataMode: display ? 'display' : 'inline' }, children: [], position: from.position };
}

/**
 * Every code element marked as maths becomes a slot: display maths when it is
 * marked so, or when it is a fenced block of language math (then its pre goes
 * too); inline otherwise.
 */
export function rehypeMathSlots() {
  return (tree: Root) => {
    const walk = (parent: Parents) => {
      const children = parent.children;
      for (let at = 0; at < children.length; at++) {
        const child = children[at] as ElementContent;
        if (child.type !== 'element') continue;
        const code = child.tagName === 'pre' && child.children.length > 0 ? child.children.find((c) => c.type === 'element') : undefined;
        const classes = (element: Element) => (Array.isArray(element.properties.className) ? element.properties.className : []);
        if (
          code?.type === 'element' &&
          code.tagName === 'code' &&
          classes(code).includes('language-math')
        ) {
          children[at] = slot(textOf(child), true, child);
          continue;
        }
        const own = classes(child);
        if (own.includes('language-math') || own.includes('math-display') || own.includes('math-inline')) {
          children[at] = slot(textOf(child), own.includes('math-display'), child);
          continue;
        }
        walk(child);
      }
    };
    walk(tree);
  };
}

const ERROR_COLOUR = '#cc0000';

/** A typeset formula: KaTeX's outer element, and its inside as markup. */
export type Typeset = { className: string; title?: string; color?: string; html: string };

const OPENINGS = ['<span class="katex-display">', '<span class="katex">'];

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function fromMarkup(markup: string): Typeset {
  for (const opening of OPENINGS) {
    if (markup.startsWith(opening) && markup.endsWith('</span>')) {
      return { className: opening.slice(13, -2), html: markup.slice(opening.length, -'</span>'.length) };
    }
  }
  // KaTeX's own error form, or anything else: read its outer element as the page would.
  const holder = document.createElement('template');
  holder.innerHTML = markup;
  const outer = holder.content.firstElementChild as HTMLElement | null;
  return {
    className: outer?.className ?? '',
    title: outer?.getAttribute('title') ?? undefined,
    color: outer?.style.color || undefined,
    html: outer?.innerHTML ?? '',
  };
}

/**
 * KaTeX's markup of a formula; what it cannot parse, again leniently (its
 * source in KaTeX's error colour); the first error where even that fails.
 * KaTeX writes markup (its nodes made one by one from script cost far more
 * than the page's own parser reading that markup); trust stays off, so the
 * markup holds only KaTeX's own elements with the formula's text escaped.
 * Needs no page: the reading counts equation numbers with it off the page.
 */
export function markupOf(tex: string, display: boolean): { markup: string } | { error: unknown } {
  try {
    return { markup: katex.renderToString(tex, { displayMode: display, throwOnError: true }) };
  } catch (error) {
    try {
      return { markup: katex.renderToString(tex, { displayMode: display, strict: 'ignore', throwOnError: false }) };
    } catch {
      return { error };
    }
  }
}

function build(tex: string, display: boolean): Typeset {
  const made = markupOf(tex, display);
  if ('markup' in made) return fromMarkup(made.markup);
  return { className: 'katex-error', title: String(made.error), color: ERROR_COLOUR, html: escapeHtml(tex) };
}

// Formulas per paper, for the few papers read last; anything else shares one bounded set.
const KEPT_PAPERS = 3;
const KEPT_ELSEWHERE = 500;
const kept = new Map<string, Map<string, Typeset>>();
// The nodes of formulas drawn more than once, to copy (see `TexMath`): let go with their paper.
const keptNodes = new Map<Typeset, DocumentFragment>();

function letGo(formulas: Map<string, Typeset> | undefined): void {
  if (formulas && keptNodes.size > 0) for (const made of formulas.values()) keptNodes.delete(made);
}

/** The typeset formula, made once per paper (`scope`); from KaTeX's `markup` of it where that is at hand. */
export function typeset(tex: string, display: boolean, scope: string, markup?: string): Typeset {
  let formulas = kept.get(scope);
  if (formulas) {
    kept.delete(scope);
  } else {
    formulas = new Map();
    const papers = [...kept.keys()].filter((key) => key !== '');
    if (papers.length >= KEPT_PAPERS) {
      letGo(kept.get(papers[0] as string));
      kept.delete(papers[0] as string);
    }
  }
  kept.set(scope, formulas);
  const key = `${display ? 'D' : 'I'}${tex}`;
  let made = formulas.get(key);
  if (!made) {
    if (scope === '' && formulas.size >= KEPT_ELSEWHERE) {
      letGo(formulas);
      formulas.clear();
    }
    formulas.set(key, (made = markup === undefined ? build(tex, display) : fromMarkup(markup)));
  }
  return made;
}

/** The text a drawn formula holds (its MathML copy and its visible form, as the page has it). */
export function typesetText(tex: string, display: boolean, scope: string): string {
  const holder = document.createElement('template');
  holder.innerHTML = typeset(tex, display, scope).html;
  return holder.content.textContent ?? '';
}

/** Whose formulas these are: the paper's id in the reader, empty elsewhere. */
export const TypesetScope = createContext('');

/** Equation numbers: those KaTeX draws, and those of its MathML copy. */
export type Numbers = { drawn: number; mathml: number };

// KaTeX numbers equations only in the environments it opens with \begin
// (equation, align, gather and the like, unstarred): a formula without the
// command numbers none, whatever its macros (KaTeX has no way to make a
// command from letters). The aligned block the display rewrite puts around
// a formula with alignment points numbers none.
const MAY_NUMBER = /\\begin(?!\{aligned\})/;

/**
 * The equation numbers of a tree's display formulas (a part of the paper, or
 * a piece of its notes): in all, and for each formula that numbers any (by
 * its place among the tree's display formulas, in document order) those the
 * tree takes before it; and KaTeX's markup of the formulas typeset to count
 * them, each the first time the reading met it, for the page to take in
 * (`takeTypeset`). Kept beside the tree (on its root's data), so the tree
 * itself stays as the chain made it.
 */
export type CountedNumbers = Numbers & { formulas: [place: number, drawn: number, mathml: number][]; typeset?: [place: number, markup: string][] };

declare module 'hast' {
  interface RootData {
    /** The equation numbers of the tree's display formulas (`countNumbers`). */
    equationNumbers?: CountedNumbers;
  }
}

/** A formula's own equation numbers, by its TeX (display formulas only), as the reading has counted them. */
export type KnownNumbers = Map<string, Numbers>;

const NO_NUMBERS: CountedNumbers = { drawn: 0, mathml: 0, formulas: [] };

/** A display formula's own equation numbers, counted in KaTeX's markup for it; with that markup the first time. */
function ownNumbers(tex: string, known: KnownNumbers): { numbers: Numbers; markup?: string } {
  if (!MAY_NUMBER.test(tex)) return { numbers: NO_NUMBERS };
  const seen = known.get(tex);
  if (seen) return { numbers: seen };
  const made = markupOf(tex, true);
  const markup = 'markup' in made ? made.markup : undefined;
  const numbers = markup === undefined ? NO_NUMBERS : { drawn: markup.split('"eqn-num"').length - 1, mathml: markup.split('"mml-eqn-num"').length - 1 };
  known.set(tex, numbers);
  return { numbers, markup };
}

/** Each display formula's slot among `nodes`, in document order. */
function eachDisplaySlot(nodes: readonly RootContent[], visit: (slot: Element, place: number) => void): void {
  const ahead: RootContent[] = [...nodes].reverse();
  let place = 0;
  while (ahead.length > 0) {
    const node = ahead.pop() as RootContent;
    if (node.type !== 'element') continue;
    if (node.tagName !== MATH_SLOT) {
      for (let at = node.children.length - 1; at >= 0; at--) ahead.push(node.children[at] as RootContent);
    } else if (node.properties.dataMode === 'display') visit(node, place++);
  }
}

/** The display formulas among `nodes` at the places `entries` name (in order), each with its entry. */
function slotsAt<Entry extends readonly [number, ...unknown[]]>(nodes: readonly RootContent[], entries: readonly Entry[], visit: (slot: Element, entry: Entry) => void): void {
  if (entries.length === 0) return;
  let next = 0;
  eachDisplaySlot(nodes, (slot, place) => {
    const entry = entries[next];
    if (entry?.[0] !== place) return;
    next += 1;
    visit(slot, entry);
  });
}

/**
 * Counts the equation numbers of a tree's display formulas as KaTeX draws
 * them (it numbers them from counters, katexEqnNo and mmlEqnNo, that run
 * through the whole page), keeping them on a root. Done by the reading, off
 * the page: it typesets the formulas that may number equations, which the
 * page then does only as it draws them.
 */
export function countNumbers(tree: Root | RootContent[], known: KnownNumbers): CountedNumbers {
  const counted: CountedNumbers = { drawn: 0, mathml: 0, formulas: [] };
  eachDisplaySlot(Array.isArray(tree) ? tree : tree.children, (slot, place) => {
    const { numbers: own, markup } = ownNumbers(String(slot.properties.dataTex ?? ''), known);
    if (markup !== undefined) (counted.typeset ??= []).push([place, markup]);
    if (own.drawn + own.mathml === 0) return;
    counted.formulas.push([place, counted.drawn, counted.mathml]);
    counted.drawn += own.drawn;
    counted.mathml += own.mathml;
  });
  if (!Array.isArray(tree)) tree.data = { ...tree.data, equationNumbers: counted };
  return counted;
}

/**
 * The page takes in the formulas the reading typeset to count their
 * numbers (`countNumbers`), kept for the paper (`scope`) as if typeset here:
 * the page never typesets them itself. The markup is let go from the counts.
 */
export function takeTypeset(nodes: readonly RootContent[], counted: CountedNumbers, scope: string): void {
  const made = counted.typeset;
  if (!made) return;
  delete counted.typeset;
  slotsAt(nodes, made, (slot, [, markup]) => typeset(String(slot.properties.dataTex ?? ''), true, scope, markup));
}

/** The equation numbers of a counted tree (none where it was not counted). */
export const numbersOf = (tree: Root): CountedNumbers => tree.data?.equationNumbers ?? NO_NUMBERS;

/**
 * Where each formula of counted nodes that numbers equations starts them
 * (its counter-set), the nodes starting after `start`: each formula sets its
 * own start, so its numbers are those of the whole paper however the page
 * lays it out (as the text, or skipped on its own, which starts the page's
 * counters again inside).
 */
export function formulaStarts(nodes: readonly RootContent[], counted: CountedNumbers, start: Numbers): Map<Element, string> {
  const starts = new Map<Element, string>();
  slotsAt(nodes, counted.formulas, (slot, [, drawn, mathml]) => starts.set(slot, numbersAfter({ drawn: start.drawn + drawn, mathml: start.mathml + mathml })));
  return starts;
}

/**
 * Whether a paper's Markdown may number equations, before it is read: it
 * opens an environment, or holds an HTML table (whose cells' maths is read
 * after their character references, so \begin may be written as one).
 */
export function mayNumber(markdown: string): boolean {
  return MAY_NUMBER.test(markdown) || (markdown.includes('&') && /<table/i.test(markdown));
}

/** The style that starts a page's equation numbers after `numbers` (counter-set). */
export const numbersAfter = (numbers: Numbers) => `katexEqnNo ${numbers.drawn} mmlEqnNo ${numbers.mathml}`;

type SlotProps = { 'data-tex'?: string; 'data-mode'?: string; node?: Element };

/**
 * Where formulas that set their own equation numbers start them
 * (counter-set), by their slots: a page whose counters do not run through
 * all its formulas gives them.
 */
export const FormulaStarts = createContext<ReadonlyMap<Element, string> | null>(null);

// A formula the page draws again and again (a paper may repeat a few
// thousand formulas hundreds of thousands of times) is parsed from markup
// once and copied after that: copying KaTeX's nodes costs the page a fraction
// of reading the markup again. The first drawing of each is read from its
// markup as ever (nothing kept for a formula drawn once); the second keeps
// its nodes, up to a bound (past it, formulas are read from their markup:
// letting older ones go would have formulas cycling through more than the
// bound parsed and copied every time), all of a paper's let go with it.
const KEPT_NODES = 20000;
const drawnOnce = new WeakSet<Typeset>();
// What each formula's element holds, as the page drew it.
const holds = new WeakMap<HTMLElement, string>();

/** A formula's nodes to copy: null where it is read from its markup (drawn the first time, or past the bound), unless `always`. */
function nodesOf(made: Typeset, always: boolean): DocumentFragment | null {
  let nodes = keptNodes.get(made);
  if (nodes) return nodes;
  const keep = drawnOnce.has(made) && keptNodes.size < KEPT_NODES;
  drawnOnce.add(made);
  if (!keep && !always) return null;
  const holder = document.createElement('template');
  holder.innerHTML = made.html;
  nodes = document.importNode(holder.content, true);
  if (keep) keptNodes.set(made, nodes);
  return nodes;
}

// Where React set a formula's markup in its element: noted, so that the
// element is never filled again with the same formula (over what is drawn
// in it since, such as passage marks).
const noteMarkup = new WeakMap<Typeset, (element: HTMLElement | null) => void>();

function markupNoted(made: Typeset): (element: HTMLElement | null) => void {
  let note = noteMarkup.get(made);
  if (!note) noteMarkup.set(made, (note = (element) => element && holds.set(element, made.html)));
  return note;
}

// Puts a copy of a formula's nodes in its element, where the element holds no formula or another.
function putCopy(element: HTMLElement | null, made: Typeset, copy: DocumentFragment): void {
  if (!element || holds.get(element) === made.html) return;
  element.replaceChildren(copy);
  holds.set(element, made.html);
}

/**
 * A formula's slot, drawn as KaTeX's own outer element around the kept
 * markup (or a copy of its nodes). What is inside is set once and never
 * drawn into again, so passage marks inside it are safe.
 */
export function TexMath({ 'data-tex': tex = '', 'data-mode': mode, node }: SlotProps) {
  const scope = useContext(TypesetScope);
  const starts = useContext(FormulaStarts);
  const numbersFrom = node && starts?.get(node);
  const made = typeset(tex, mode === 'display', scope);
  const style = made.color || numbersFrom ? { ...(made.color && { color: made.color }), ...(numbersFrom && { counterSet: numbersFrom }) } : undefined;
  const props = { className: made.className, title: made.title, style };
  // An element keeps the way it was first filled: React empties one that had its markup set and no longer has.
  const copies = useRef<boolean | null>(null);
  const nodes = copies.current === false ? null : nodesOf(made, copies.current === true);
  copies.current ??= nodes !== null;
  if (!nodes) return <span {...props} ref={markupNoted(made)} dangerouslySetInnerHTML={{ __html: made.html }} />;
  // Copied while React draws (a few milliseconds at a time, the page answering in between), put in when it shows.
  // (Once in, the copy is not held: the element's ref stays as long as it does.)
  let copy: DocumentFragment | null = nodes.cloneNode(true) as DocumentFragment;
  return (
    <span
      {...props}
      ref={(element) => {
        if (element && copy) putCopy(element, made, copy);
        copy = null;
      }}
    />
  );
}
