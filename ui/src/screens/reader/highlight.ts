// The user's passages marked in the rendered paper. The marks go straight
// into the document (the paper is not drawn again for them) and come out the
// same way: each split of a text node is remembered and undone, so the text
// nodes React made are whole and in place again afterwards.
import { leadingCount } from '../../lib/halves';
import { passagePattern, plainPassage } from './readerText';

const splits = new WeakMap<Element, [Text, Text][]>();

/** Takes out every passage mark and joins the text it split. */
export function clearPassageMarks(container: Element): void {
  for (const mark of Array.from(container.querySelectorAll('mark[data-passage]'))) {
    const parent = mark.parentNode;
    if (!parent) continue;
    while (mark.firstChild) parent.insertBefore(mark.firstChild, mark);
    parent.removeChild(mark);
  }
  const made = splits.get(container) ?? [];
  for (let i = made.length - 1; i >= 0; i--) {
    const [kept, split] = made[i] as [Text, Text];
    if (split.previousSibling === kept) {
      kept.appendData(split.data);
      split.remove();
    }
  }
  splits.delete(container);
}

/** The last node inside `node` in document order (itself when it is empty). */
function lastInside(node: Node): Node {
  let last = node;
  while (last.lastChild) last = last.lastChild;
  return last;
}

/** The first text node inside `element`, if any. */
function firstTextIn(element: Element): Node | null {
  return element.ownerDocument.createTreeWalker(element, NodeFilter.SHOW_TEXT).nextNode();
}

const MATHML_COPY = '.katex-mathml';

/** KaTeX's MathML copies in `block` and the blocks after it, in order. */
function copiesFrom(block: Node | null): Element[] {
  const found: Element[] = [];
  for (let at = block; at; at = at.nextSibling) {
    if (at.nodeType !== Node.ELEMENT_NODE) continue;
    const element = at as Element;
    if (element.matches(MATHML_COPY)) found.push(element);
    found.push(...Array.from(element.querySelectorAll(MATHML_COPY)));
  }
  return found;
}

/**
 * The text nodes under the container in order, without KaTeX's hidden MathML
 * copy; only those after `after` when it is given, and only those before
 * `stop` (and outside it) when that is given. The browser's own walker
 * steps from text node to text node; a MathML copy is passed over whole as
 * soon as its first text node comes up, so no script runs for the elements
 * of a formula.
 */
export function visibleTextNodes(container: Element, after?: Node, stop?: Node | null): Text[] {
  // Nothing follows a node that has left the container.
  if (after && !container.contains(after)) return [];
  const walker = container.ownerDocument.createTreeWalker(container, NodeFilter.SHOW_TEXT);
  // The copies still ahead, each with the text node that opens it.
  // Sought in the blocks from the one holding `after` on: the text grows at its end.
  let block: Node | null = after ?? null;
  while (block && block.parentNode !== container) block = block.parentNode;
  const copies: { element: Element; first: Node }[] = [];
  for (const element of copiesFrom(block ?? container.firstChild)) {
    if (after && !(after.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING)) continue;
    const first = firstTextIn(element);
    if (first) copies.push({ element, first });
  }
  const nodes: Text[] = [];
  let next = 0;
  if (after) walker.currentNode = after;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (stop && (stop.contains(node) || stop.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING)) break;
    const copy = copies[next];
    if (copy && node === copy.first) {
      walker.currentNode = lastInside(copy.element);
      // A copy inside this one goes with it.
      do next += 1;
      while (copies[next] && copy.element.contains((copies[next] as { element: Element }).element));
      continue;
    }
    nodes.push(node as Text);
  }
  return nodes;
}

function splitText(container: Element, node: Text, offset: number): Text {
  const rest = node.splitText(offset);
  let made = splits.get(container);
  if (!made) splits.set(container, (made = []));
  made.push([node, rest]);
  return rest;
}

/** The index of the last entry of the ascending `starts` that is at most `offset` (0 when none is). */
const lastAtOrBefore = (starts: readonly number[], offset: number) =>
  Math.max(0, leadingCount(starts.length, (index) => (starts[index] as number) <= offset) - 1);

// How far before the text drawn last a passage's first place may begin: its
// own length twice over (the blanks between its words may differ), and then some.
const reachBack = (passage: string) => passage.length * 2 + 1000;

/**
 * The passages marked in a container whose text grows at its end (the reader
 * draws a long paper part by part). Each passage is marked at the first place
 * it shows, as written or as it reads; a passage not found yet is sought again
 * in what each new part adds. Marks split text nodes but never change the
 * text, so the text and its nodes are read once, and the node list is kept
 * current as pieces split off.
 */
export class PassageMarks {
  private readonly nodes: Text[] = [];
  private readonly starts: number[] = [];
  private text = '';
  private pending: string[];

  constructor(
    private readonly container: Element,
    readonly passages: readonly string[],
    private readonly className: string,
  ) {
    this.pending = [...passages];
  }

  /**
   * Takes in the text added since the last call and marks the passages it
   * completes. The text is read up to `stop` only: what is drawn after it,
   * ahead of what comes before it, is taken in once that has arrived.
   */
  extend(stop?: Node | null): void {
    // Every passage is marked: what comes after cannot change that.
    if (this.pending.length === 0) return;
    const before = this.text.length;
    const fresh = visibleTextNodes(this.container, this.nodes.at(-1), stop);
    if (fresh.length === 0 && before > 0) return;
    let length = before;
    for (const node of fresh) {
      this.nodes.push(node);
      this.starts.push(length);
      length += node.length;
    }
    this.text += fresh.map((node) => node.data).join('');
    this.pending = this.pending.filter((passage) => !this.mark(passage, Math.max(0, before - reachBack(passage))));
  }

  /** Takes every mark out again. */
  clear(): void {
    clearPassageMarks(this.container);
  }

  /** Marks the passage's first place at or after `from`; whether there was one. */
  private mark(passage: string, from: number): boolean {
    let match: RegExpExecArray | null = null;
    for (const pattern of [passagePattern(passage), passagePattern(plainPassage(passage))]) {
      if (!pattern) continue;
      // Sought from `from` in place: a copy of the text from there would cost as much as the text.
      const onward = new RegExp(pattern.source, pattern.flags.includes('g') ? pattern.flags : `${pattern.flags}g`);
      onward.lastIndex = from;
      match = onward.exec(this.text);
      if (match) break;
    }
    if (!match || match[0].length === 0) return false;
    const start = match.index;
    const end = start + match[0].length;
    const { nodes, starts } = this;

    const pieces: number[] = [];
    for (let at = lastAtOrBefore(starts, start); at < nodes.length && (starts[at] as number) < end; at++) {
      if ((starts[at] as number) + (nodes[at] as Text).length > start) pieces.push(at);
    }
    // Last first, so the indices of the earlier pieces still hold.
    for (const at of pieces.reverse()) {
      const node = nodes[at] as Text;
      const nodeStart = starts[at] as number;
      const from = Math.max(0, start - nodeStart);
      const to = Math.min(node.length, end - nodeStart);
      if (to <= from) continue;
      const replaced: Text[] = [node];
      const replacedStarts = [nodeStart];
      if (to < node.length) {
        replaced.push(splitText(this.container, node, to));
        replacedStarts.push(nodeStart + to);
      }
      let piece = node;
      if (from > 0) {
        piece = splitText(this.container, node, from);
        replaced.splice(1, 0, piece);
        replacedStarts.splice(1, 0, nodeStart + from);
      }
      nodes.splice(at, 1, ...replaced);
      starts.splice(at, 1, ...replacedStarts);
      const mark = document.createElement('mark');
      mark.setAttribute('data-passage', '');
      mark.className = this.className;
      piece.parentNode?.insertBefore(mark, piece);
      mark.appendChild(piece);
    }
    return true;
  }
}

/** Marks the first place each passage shows in the container, as written or as it reads. */
export function highlightPassages(container: Element, passages: readonly string[], className: string): void {
  new PassageMarks(container, passages, className).extend();
}
