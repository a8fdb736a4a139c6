// A path in a column narrower than itself: lines break at its spaces and
// after its slashes first, and inside a name only when that one name is
// wider than the column. The break points are <wbr> elements, so a copied
// path is the path itself.
import { Fragment } from 'react';
import { mergeClasses } from '../../lib/classes';

/** The path cut after every slash or backslash; the pieces joined give the path back. */
export function pathPieces(path: string): string[] {
  return path.split(/(?<=[/\\])/);
}

export function PathText({ path, className }: { path: string; className?: string }) {
  return (
    <p className={mergeClasses('font-mono text-code text-primary [overflow-wrap:anywhere]', className)}>
      {pathPieces(path).map((piece, i) => (
        // The pieces of one path never change order: their places are their keys.
        <Fragment key={i}>
          {i > 0 && <wbr />}
          {piece}
        </Fragment>
      ))}
    </p>
  );
}
