// The outline of the paper's headings beside it. A heading's formulas show
// typeset, as in the text; they are typeset after the first paint, in idle
// slices, and show their TeX until then.
import { memo, useEffect, useRef, useState } from 'react';
import { linkClasses, mergeClasses } from '../../lib/classes';
import { afterNextPaint, whenIdle } from '../../lib/frames';
import { TexMath, typeset, TypesetScope } from '../../markdown/maths';
import type { LabelPiece } from '../../markdown/paperParts';
import type { OutlineEntry } from './PaperText';
import { outlineLabel } from './readerText';

// How long an idle slice may spend typesetting the outline's formulas.
const TYPESET_MS = 12;

// Rows drawn before the first paint, and then in each idle slice after it: a
// paper with thousands of headings has them all in its outline at once, but
// draws the rows past the first few hundred once the text is on screen.
const FIRST_ROWS = 400;
const ROWS_PER_SLICE = 1000;

// Away from the view, the outline is skipped whole by the page: its rows
// filled in or typeset while the reader is deep in the paper cost no layout
// until it is seen again. The padding keeps the rows' focus rings inside it.
const NAV_CLASSES = '-m-2 p-2 [content-visibility:auto] [contain-intrinsic-block-size:auto_40rem]';

// One class list for every row.
const BUTTON_CLASSES = mergeClasses(linkClasses({ tone: 'accent', size: 'sm' }), 'text-left');

const OutlineRow = memo(function OutlineRow({
  index,
  label,
  text,
  references,
  typesetNow,
  onGo,
}: {
  index: number;
  label: LabelPiece[];
  text: string;
  references: number | undefined;
  typesetNow: boolean;
  onGo: (index: number) => void;
}) {
  return (
    <li>
      <button type="button" className={BUTTON_CLASSES} onClick={() => onGo(index)}>
        {label.map((piece, at) =>
          'text' in piece ? (
            piece.text
          ) : typesetNow ? (
            <TexMath key={at} data-tex={piece.tex} data-mode={piece.display ? 'display' : 'inline'} />
          ) : (
            piece.tex
          ),
        )}
        {outlineLabel(text, references).slice(text.length)}
      </button>
    </li>
  );
});

const hasMaths = (entry: OutlineEntry) => entry.label.some((piece) => 'tex' in piece);

export const Outline = memo(function Outline({
  entries,
  references,
  scope,
  onGo,
}: {
  entries: readonly OutlineEntry[];
  references: number | undefined;
  /** Whose formulas these are (the paper's id). */
  scope: string;
  onGo: (index: number) => void;
}) {
  // The entries before this one show their formulas typeset. The outline
  // changes with every part drawn; its formulas are typeset from where the
  // slices got to, whatever the entries are by then.
  const [typesetBefore, setTypesetBefore] = useState(0);
  const now = useRef(entries);
  now.current = entries;
  const pending = entries.slice(typesetBefore).some(hasMaths);
  useEffect(() => {
    if (!pending) return undefined;
    let cancel = afterNextPaint(() => {
      cancel = whenIdle(() => {
        const start = performance.now();
        const current = now.current;
        let at = typesetBefore;
        while (at < current.length && performance.now() - start < TYPESET_MS) {
          for (const piece of (current[at] as OutlineEntry).label) if ('tex' in piece) typeset(piece.tex, piece.display, scope);
          at += 1;
        }
        setTypesetBefore(at);
      });
    });
    return () => cancel();
  }, [pending, typesetBefore, scope]);

  const [rows, setRows] = useState(FIRST_ROWS);
  const more = rows < entries.length;
  useEffect(() => {
    if (!more) return undefined;
    let cancel = afterNextPaint(() => {
      cancel = whenIdle(() => setRows((count) => count + ROWS_PER_SLICE));
    });
    return () => cancel();
  }, [more, rows]);

  return (
    <TypesetScope.Provider value={scope}>
      <nav aria-label="In this paper" className={NAV_CLASSES}>
        <ul className="flex flex-col gap-2">
          {entries.slice(0, rows).map((entry, at) => (
            <OutlineRow
              key={at}
              index={at}
              label={entry.label}
              text={entry.text}
              references={references}
              typesetNow={at < typesetBefore}
              onGo={onGo}
            />
          ))}
        </ul>
      </nav>
    </TypesetScope.Provider>
  );
});
