// An element tree as text, for comparing what two ways of drawing the same
// Markdown put in the page: attributes sorted, styles read as the page reads
// them, neighbouring text nodes joined (as they read). Line endings inside
// text can be read as one, where the two texts differ only in them. Where a
// count starts (counter-set) is left out: the reader has each formula start
// its equation numbers where the count through the whole text has them.

export type ShapeOptions = { sameLineEndings?: boolean };

function textShape(text: string, options: ShapeOptions): string {
  return JSON.stringify(options.sameLineEndings ? text.replace(/\r\n?/g, '\n') : text);
}

export function shape(node: Node, options: ShapeOptions = {}): string {
  if (node.nodeType === Node.TEXT_NODE) return textShape((node as Text).data, options);
  if (node.nodeType !== Node.ELEMENT_NODE) return '';
  const element = node as HTMLElement;
  const attributes = Array.from(element.attributes)
    .map((a) => (a.name === 'style' ? `style=${element.style.cssText.replace(/\s*counter-set:[^;]*;/g, '').trim()}` : `${a.name}=${a.value}`))
    .filter((a) => a !== 'class=' && a !== 'style=')
    .sort();
  return `<${element.localName} ${attributes.join(' ')}>${shapeOf(element.childNodes, options)}</${element.localName}>`;
}

/** The shapes of the nodes one by one, neighbouring text nodes joined: a diff shows which blocks differ. */
export function shapesOf(nodes: ArrayLike<Node>, options: ShapeOptions = {}): string[] {
  const out: string[] = [];
  let text: string | null = null;
  for (const node of Array.from(nodes)) {
    if (node.nodeType === Node.TEXT_NODE) {
      text = (text ?? '') + (node as Text).data;
      continue;
    }
    if (text !== null) out.push(textShape(text, options));
    text = null;
    out.push(shape(node, options));
  }
  if (text !== null) out.push(textShape(text, options));
  return out;
}

export const shapeOf = (nodes: ArrayLike<Node>, options: ShapeOptions = {}) => shapesOf(nodes, options).join('');

/**
 * Lists drawn in copies across parts joined again: a copy that goes on from
 * the one before it (the blank text between them left out) adds its items,
 * without the line break it begins with, to a copy of that one.
 */
function joinCutLists(nodes: Node[]): Node[] {
  const joined: Node[] = [];
  for (const node of nodes) {
    if (!(node instanceof Element) || !node.hasAttribute('data-list-cut-before')) {
      joined.push(node);
      continue;
    }
    while (joined.at(-1)?.nodeType === Node.TEXT_NODE && (joined.at(-1) as Text).data.trim() === '') joined.pop();
    const before = joined.pop();
    if (!(before instanceof Element) || !before.hasAttribute('data-list-cut-after')) throw new Error('a list goes on from nothing');
    const list = before.cloneNode(true) as Element;
    list.toggleAttribute('data-list-cut-after', node.hasAttribute('data-list-cut-after'));
    list.append(...Array.from(node.childNodes).slice(1).map((child) => child.cloneNode(true)));
    joined.push(list);
  }
  return joined;
}

/**
 * The reader's text as its blocks stand, each part's wrapper taken away, and
 * each piece of the footnotes' list, lists drawn in copies joined again: what
 * the text drawn in one go holds. A note's number written on it stays where
 * it is not the one its list gives.
 */
export const unwrapped = (body: Element): Node[] =>
  joinCutLists(Array.from(body.childNodes).flatMap((node) => {
    if (node instanceof Element && node.hasAttribute('data-paper-part')) return Array.from(node.childNodes);
    if (!(node instanceof Element) || !node.querySelector('[data-note-piece]')) return [node];
    const copy = node.cloneNode(true) as Element;
    for (const piece of Array.from(copy.querySelectorAll('[data-note-piece]'))) piece.replaceWith(...Array.from(piece.childNodes));
    // A note drawn in copies joined again: each copy's blocks added to the one before.
    for (const item of Array.from(copy.querySelectorAll('li[data-item-cut-before]'))) {
      let before = item.previousSibling;
      while (before?.nodeType === Node.TEXT_NODE && (before as Text).data.trim() === '') {
        const blank = before;
        before = before.previousSibling;
        blank.remove();
      }
      if (!(before instanceof Element) || !before.hasAttribute('data-item-cut-after')) throw new Error('a note goes on from nothing');
      before.toggleAttribute('data-item-cut-after', item.hasAttribute('data-item-cut-after'));
      before.append(...Array.from(item.childNodes));
      item.remove();
    }
    for (const list of Array.from(copy.querySelectorAll('ol'))) {
      Array.from(list.children)
        .filter((item) => item.localName === 'li')
        .forEach((item, at) => {
          if (item.getAttribute('value') === String(at + 1)) item.removeAttribute('value');
        });
    }
    return [copy];
  }));
