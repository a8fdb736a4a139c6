// The reader's text work on a saved paper: dropping the repeated title from
// the top of the text, finding the user's passages and the section they sit
// in, figure addresses, and maths inside a title.
import type { SavedPaperView } from '../../bridge';
import { yearOf } from '../../lib/format';

export const titleKey = (text: string) => text.toLowerCase().replace(/[^a-z0-9]/g, '');

const HEADING = /^#{1,6}\s+(.*)$/;
const NOT_FRONT_MATTER = /^(?:```|~~~|[-*+]\s|\d+\.\s|>\s)/;
const SENTENCE_BREAK = /[.!?]\s+[A-Z]/;
const MAX_LINES_BEFORE_TITLE = 4;
const MAX_TITLE_LINE = 120;
const MAX_FRONT_MATTER_LINES = 14;
const MAX_FRONT_MATTER_LINE = 300;

/** The heading that repeats the title near the top: its line and text, or nothing. */
export function findTitleHeading(lines: readonly string[]): { index: number; text: string } | null {
  let counted = 0;
  for (let index = 0; index < lines.length; index++) {
    const line = (lines[index] as string).trim();
    if (line.length === 0) continue;
    const heading = HEADING.exec(line);
    if (heading) return { index, text: heading[1] as string };
    counted += 1;
    if (
      counted > MAX_LINES_BEFORE_TITLE ||
      line.length > MAX_TITLE_LINE ||
      NOT_FRONT_MATTER.test(line) ||
      SENTENCE_BREAK.test(line)
    ) {
      return null;
    }
  }
  return null;
}

function sameTitle(headingKey: string, key: string): boolean {
  if (headingKey.length === 0) return false;
  if (['abstract', 'introduction', '1introduction'].includes(headingKey) && headingKey !== key) return false;
  return (
    headingKey === key ||
    headingKey.includes(key) ||
    (key.startsWith(headingKey) && headingKey.length >= Math.min(key.length, 10))
  );
}

/** The Markdown without the title heading it repeats, nor the authors and affiliations under it. */
export function stripTitleHeading(markdown: string, title: string): string {
  const key = titleKey(title);
  if (key.length === 0) return markdown;
  const lines = markdown.split('\n');
  const heading = findTitleHeading(lines);
  if (!heading || !sameTitle(titleKey(heading.text), key)) return markdown;

  let start = heading.index + 1;
  let looked = 0;
  for (let index = start; index < lines.length; index++) {
    const line = (lines[index] as string).trim();
    if (line.length === 0) continue;
    looked += 1;
    if (looked > MAX_FRONT_MATTER_LINES) break;
    if (/^#{1,6}\s/.test(line)) {
      start = index;
      break;
    }
    if (line.length > MAX_FRONT_MATTER_LINE) break;
  }
  return lines.slice(start).join('\n').replace(/^\s+/, '');
}

const REGEX_SPECIAL = /[.*+?^${}()|[\]\\]/g;

/** The passage's words with any white space (or none) between them; nothing for a blank passage. */
export function passagePattern(text: string): RegExp | null {
  const words = text.trim().split(/\s+/).filter((word) => word.length > 0);
  if (words.length === 0) return null;
  return new RegExp(words.map((word) => word.replace(REGEX_SPECIAL, '\\$&')).join('\\s*'));
}

/** The passage as it reads on the page: links and images as their labels, no emphasis marks. */
export function plainPassage(text: string): string {
  return text
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\*\*|__|[*_`]/g, '')
    .replace(/\s+/g, ' ')
    .trim();
}

/** Where the passage starts in the Markdown, as written or as it reads; -1 when it is not there. */
export function locatePassage(passage: string, markdown: string): number {
  for (const pattern of [passagePattern(passage), passagePattern(plainPassage(passage))]) {
    const match = pattern?.exec(markdown);
    if (match) return match.index;
  }
  return -1;
}

const SECTION_HEADING = /^#{1,6}\s+(.+?)\s*#*\s*$/;

/** The heading in force at a position of the Markdown, outside fenced code. */
export function sectionAt(markdown: string, position: number): string | null {
  let offset = 0;
  let inFence = false;
  let current: string | null = null;
  for (const line of markdown.split('\n')) {
    if (offset > position) break;
    if (/^\s*```/.test(line)) inFence = !inFence;
    else if (!inFence) {
      const heading = SECTION_HEADING.exec(line);
      if (heading) current = (heading[1] as string).replace(/[*_`]/g, '');
    }
    offset += line.length + 1;
  }
  return current;
}

/** Maps an image address of the text to the saved figure it names, by path or by file name. */
export function makeFigureResolver(figures: SavedPaperView['figures']): (address: string) => string {
  return (address) => {
    const exact = figures.find((figure) => figure.path === address);
    if (exact) return exact.url;
    const name = address.split('/').pop() ?? '';
    if (name.length > 0) {
      const byName = figures.find((figure) => figure.path.endsWith(`/${name}`));
      if (byName) return byName.url;
    }
    return address;
  };
}

export type InlinePiece = { math: false; text: string } | { math: true; tex: string };

const INLINE_MATH = /\$\$(\S(?:[^$]*?\S)?)\$\$|\$(?!\s)((?:\\.|[^$\\])*?[^\s\\])\$(?!\d)/g;

/** A short text cut into plain pieces and maths; "$5 and $6" stays text, and so does \$x$. */
export function splitInlineMath(text: string): InlinePiece[] {
  const pieces: InlinePiece[] = [];
  let plain = '';
  let at = 0;
  const flush = () => {
    const shown = plain.replace(/\\\$/g, '$');
    if (shown.length > 0) pieces.push({ math: false, text: shown });
    plain = '';
  };
  for (const match of text.matchAll(INLINE_MATH)) {
    plain += text.slice(at, match.index);
    at = match.index + match[0].length;
    if (match.index > 0 && text[match.index - 1] === '\\') {
      plain += match[0];
      continue;
    }
    flush();
    pieces.push({ math: true, tex: (match[1] ?? match[2]) as string });
  }
  plain += text.slice(at);
  flush();
  return pieces;
}

export const TRANSCRIPT_NOTICES: Record<string, string> = {
  restricted: "The text of this paper isn't available offline: its publisher restricts it.",
  pending: "The text of this paper wasn't ready on Morsella when it was saved.",
  in_progress: 'The text of this paper was still being prepared on Morsella when it was saved.',
  failed: "The text of this paper couldn't be prepared on Morsella when it was saved.",
};

/** What stands in place of a text the paper has not got. */
export function transcriptNotice(transcript: SavedPaperView['transcript'] | null | undefined, pdfSaved: boolean): string {
  const reason = transcript?.reason;
  const status = transcript?.status;
  const notice =
    reason && reason.length > 0
      ? reason
      : status && Object.hasOwn(TRANSCRIPT_NOTICES, status)
        ? (TRANSCRIPT_NOTICES[status] as string)
        : (TRANSCRIPT_NOTICES.pending as string);
  return pdfSaved ? `${notice} The PDF was saved: use Open PDF to read it.` : notice;
}

export function metadataLine(meta: SavedPaperView['meta']): string {
  if (!meta) return '';
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  const year = yearOf(text(meta.published_date));
  const category = text(meta.categories).split(/[\s,]+/).find((piece) => piece.length > 0) ?? '';
  const arxiv = text(meta.arxiv_id);
  return [text(meta.authors), year === undefined ? '' : String(year), category, arxiv ? `arXiv:${arxiv}` : '']
    .filter((part) => part.length > 0)
    .join(' · ');
}

export function referenceCount(references: SavedPaperView['references']): number | undefined {
  if (!references || typeof references !== 'object') return undefined;
  if (typeof references.total === 'number') return references.total;
  if (Array.isArray(references.references)) return references.references.length;
  return undefined;
}

/** An outline entry: the heading's text, with the reference count beside a References heading. */
export function outlineLabel(text: string, references: number | undefined): string {
  return references !== undefined && /^references?$/i.test(text) ? `${text} (${references})` : text;
}
