// The paper's outline: every heading of the text, drawn or still to come.
// A part not drawn yet gives the labels its reading foresaw; a drawn part,
// its headings as they stand on the page (keeping the label foreseen where
// it reads the same, so the outline's rows need not change); the footnotes
// section, drawn whole, its own.
import type { Element as HastElement } from 'hast';
import { labelText, trimLabel, type LabelPiece } from '../../markdown/paperParts';
import type { Drawn } from './drawnParts';
import type { ReadPaper } from './readPaper';

/** A heading of the outline: drawn, or still to come in a part of the text (`part`). */
export type OutlineEntry = { label: LabelPiece[]; text: string; element: HTMLElement | null; part: number | null };

/** A drawn heading's label: its text, and each formula by its TeX (KaTeX keeps it in the formula's MathML copy). */
export function labelOfDrawn(heading: Element): LabelPiece[] {
  const pieces: LabelPiece[] = [];
  const walk = (node: Node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const last = pieces.at(-1);
      const text = (node as Text).data;
      if (last && 'text' in last) last.text += text;
      else pieces.push({ text });
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    const element = node as Element;
    if (element.classList.contains('katex') || element.classList.contains('katex-error')) {
      const tex = element.classList.contains('katex-error')
        ? (element.textContent ?? '')
        : (element.querySelector('annotation[encoding="application/x-tex"]')?.textContent ?? '');
      pieces.push({ tex, display: element.parentElement?.classList.contains('katex-display') ?? false });
      return;
    }
    element.childNodes.forEach(walk);
  };
  heading.childNodes.forEach(walk);
  return trimLabel(pieces);
}

export const sameOutline = (a: readonly OutlineEntry[], b: readonly OutlineEntry[]) =>
  a.length === b.length && a.every((entry, at) => entry.label === b[at]?.label && entry.element === b[at]?.element);

/** The drawn heading at `index`, or, where the outline foresaw another, the one with its text nearest to it. */
export function nearestHeading(entries: readonly OutlineEntry[], index: number, text: string): HTMLElement | null {
  const at = entries[index];
  if (at?.element && at.text === text) return at.element;
  let best: HTMLElement | null = null;
  let distance = Infinity;
  entries.forEach((candidate, position) => {
    if (candidate.element && candidate.text === text && Math.abs(position - index) < distance) {
      best = candidate.element;
      distance = Math.abs(position - index);
    }
  });
  return best ?? at?.element ?? null;
}

/** Builds the outline of a paper as drawn, remembering each drawn heading's label. */
export class OutlineBuilder {
  // Each drawn heading's label (null: a heading with nothing to show, left out).
  private readonly drawnLabels = new WeakMap<HTMLElement, { label: LabelPiece[]; text: string } | null>();

  constructor(
    private readonly paper: ReadPaper,
    /** The page's element drawn for a heading of a part's tree. */
    private readonly placeOf: (node: HastElement) => HTMLElement | undefined,
  ) {}

  /** The outline with `drawn` on the page; `notes`, the footnotes section's element once drawn whole. */
  entries(drawn: Drawn, notes: Element | null): OutlineEntry[] {
    const entries: OutlineEntry[] = [];
    this.paper.parts.forEach((part, index) => {
      const foreseen = part.headings();
      if (!drawn.parts[index]) {
        for (const label of foreseen) entries.push({ label, text: labelText(label), element: null, part: index });
        return;
      }
      let next = 0;
      for (const node of this.paper.headingsIn(index)) {
        const element = this.placeOf(node);
        if (!element) continue;
        const known = this.labelOf(element, foreseen, next);
        if (!known) continue;
        next = foreseen.indexOf(known.label) + 1 || next;
        entries.push({ element, label: known.label, text: known.text, part: null });
      }
    });
    notes?.querySelectorAll('h1, h2, h3').forEach((element) => {
      if (element.classList.contains('sr-only')) return;
      const label = labelOfDrawn(element);
      if (label.length > 0) entries.push({ element: element as HTMLElement, label, text: labelText(label), part: null });
    });
    return entries;
  }

  private labelOf(element: HTMLElement, foreseen: LabelPiece[][], from: number) {
    let known = this.drawnLabels.get(element);
    if (known === undefined) {
      const drawnLabel = element.classList.contains('sr-only') ? [] : labelOfDrawn(element);
      const text = labelText(drawnLabel);
      // The label foreseen for it, where it reads the same: the outline's rows need not change.
      const same = foreseen.find((label, at) => at >= from && labelText(label) === text);
      known = drawnLabel.length === 0 ? null : { label: same ?? drawnLabel, text };
      this.drawnLabels.set(element, known);
    }
    return known;
  }
}
