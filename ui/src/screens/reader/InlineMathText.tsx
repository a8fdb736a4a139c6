import katex from 'katex';
import { Fragment, memo } from 'react';
import { splitInlineMath } from './readerText';

function renderTex(tex: string): string | null {
  try {
    return katex.renderToString(tex, { throwOnError: false });
  } catch {
    return null;
  }
}

/** A short text (a title) with its maths rendered by KaTeX, inline; the rest stays plain text. */
export const InlineMathText = memo(function InlineMathText({ text }: { text: string }) {
  return (
    <>
      {splitInlineMath(text).map((piece, at) => {
        if (!piece.math) return <Fragment key={at}>{piece.text}</Fragment>;
        const html = renderTex(piece.tex);
        if (html === null) return <Fragment key={at}>{`$${piece.tex}$`}</Fragment>;
        // KaTeX's own markup, made with trust off: the one place the reader takes HTML as HTML.
        return <span key={at} dangerouslySetInnerHTML={{ __html: html }} />;
      })}
    </>
  );
});
