import { Fragment } from 'react';
import { AppLink, Callout, Card, EmptyState, Skeleton } from '../../components';
import { plural } from '../../lib/format';
import { splitSnippet } from './libraryText';
import type { LibrarySearch } from './useLibrarySearch';

// Snippets and titles come from the saved papers' text: they are drawn as text
// nodes and <mark> elements only, never parsed as markup.
export function SearchResults({ search, query }: { search: LibrarySearch; query: string }) {
  if (search.status === 'error') {
    return <Callout variant="error">Couldn't search the saved papers. Try again.</Callout>;
  }
  if (search.status !== 'done') {
    return (
      <Card variant="flat" aria-busy="true" className="flex flex-col gap-3 p-5">
        <Skeleton className="w-1/3" />
        <Skeleton className="w-2/3" />
        <p role="status" className="sr-only">
          Searching
        </p>
      </Card>
    );
  }
  if (search.hits.length === 0) {
    return (
      <Card variant="flat">
        <EmptyState
          size="inline"
          title={`No saved paper matches "${query}"`}
          body="Search looks at the full text of every paper saved on this computer."
        />
        <p role="status" className="sr-only">
          No results
        </p>
      </Card>
    );
  }
  return (
    <Card variant="flat" className="p-0">
      <p role="status" className="sr-only">
        {plural(search.hits.length, 'result')}
      </p>
      <ul>
        {search.hits.map((hit, index) => (
          <li
            key={`${hit.paper_id}-${hit.section_index ?? ''}-${index}`}
            className="flex flex-col gap-1 border-b border-subtle px-5 py-3 last:border-b-0"
          >
            <AppLink href={`/paper/${hit.paper_id}`} className="text-label text-primary hover:underline">
              {hit.title}
            </AppLink>
            {hit.section && <p className="text-body-sm text-secondary">{hit.section}</p>}
            <p className="text-body-relaxed text-primary">
              {splitSnippet(hit.snippet).map((piece, at) =>
                piece.marked ? (
                  <mark key={at} className="bg-highlight text-primary">
                    {piece.text}
                  </mark>
                ) : (
                  <Fragment key={at}>{piece.text}</Fragment>
                ),
              )}
            </p>
          </li>
        ))}
      </ul>
    </Card>
  );
}
