// The user's passages marked in the rendered paper. The marks go straight
// into the document (the paper is not drawn again for them) and come out the
// same way: each split of a text node is remembered and undone, so the text
// nodes React made are whole and in place again afterwards.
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

/** The text nodes under the container in order, without KaTeX's hidden MathML copy. */
export function visibleTextNodes(container: Element): Text[] {
  const walker = document.createTreeWalker(container, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
    acceptNode: (node) =>
      node.nodeType === Node.ELEMENT_NODE && (node as Element).classList.contains('katex-mathml')
        ? NodeFilter.FILTER_REJECT
        : NodeFilter.FILTER_ACCEPT,
  });
  const nodes: Text[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === Node.TEXT_NODE) nodes.push(node as Text);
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

/** The index of the last entry of the ascending `starts` that is at most `offset`. */
function lastAtOrBefore(starts: readonly number[], offset: number): number {
  let low = 0;
  let high = starts.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if ((starts[middle] as number) <= offset) low = middle;
    else high = middle - 1;
  }
  return low;
}

/**
 * Marks the first place each passage shows in the container, as written or as
 * it reads. Marks split text nodes but never change the text, so the text and
 * its nodes are read once and the node list is kept current as pieces split off.
 */
export function highlightPassages(container: Element, passages: readonly string[], className: string): void {
  const nodes = visibleTextNodes(container);
  const starts: number[] = [];
  let length = 0;
  for (const node of nodes) {
    starts.push(length);
    length += node.length;
  }
  const text = nodes.map((node) => node.data).join('');

  for (const passage of passages) {
    let match: RegExpExecArray | null = null;
    for (const pattern of [passagePattern(passage), passagePattern(plainPassage(passage))]) {
      match = pattern?.exec(text) ?? null;
      if (match) break;
    }
    if (!match || match[0].length === 0) continue;
    const start = match.index;
    const end = start + match[0].length;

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
        replaced.push(splitText(container, node, to));
        replacedStarts.push(nodeStart + to);
      }
      let piece = node;
      if (from > 0) {
        piece = splitText(container, node, from);
        replaced.splice(1, 0, piece);
        replacedStarts.splice(1, 0, nodeStart + from);
      }
      nodes.splice(at, 1, ...replaced);
      starts.splice(at, 1, ...replacedStarts);
      const mark = document.createElement('mark');
      mark.setAttribute('data-passage', '');
      mark.className = className;
      piece.parentNode?.insertBefore(mark, piece);
      mark.appendChild(piece);
    }
  }
}
