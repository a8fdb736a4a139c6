// Full-text search of the saved papers as the user types: one call per pause
// in typing, and only the reply to the latest call counts. Each call stops
// the one before it in the core, which then answers with an error that is
// dropped here like any late reply.
import { useEffect, useRef, useState } from 'react';
import { useApi, type SearchHit } from '../../bridge';

export const SEARCH_DELAY_MS = 250;
export const SEARCH_LIMIT = 30;

export type LibrarySearch =
  | { status: 'idle' }
  | { status: 'searching'; query: string }
  | { status: 'error'; query: string }
  | { status: 'done'; query: string; hits: SearchHit[] };

type Answer = { query: string; hits: SearchHit[] } | { query: string; error: true };

export function useLibrarySearch(query: string, hitPasses: (hit: SearchHit) => boolean): LibrarySearch {
  const api = useApi();
  const trimmed = query.trim();
  const [answer, setAnswer] = useState<Answer | null>(null);
  // The query a reply must match to be kept; nothing once the screen is gone.
  const current = useRef<string | null>(trimmed);
  // The number of the latest call: an older call's reply is dropped even
  // when it was for the same text (typed, changed and typed again).
  const latest = useRef(0);

  useEffect(() => {
    current.current = trimmed;
    if (trimmed.length === 0) return undefined;
    const timer = setTimeout(() => {
      const call = ++latest.current;
      const counts = () => call === latest.current && current.current === trimmed;
      api.offlineSearch(trimmed, SEARCH_LIMIT).then(
        (hits) => {
          if (counts()) setAnswer({ query: trimmed, hits: Array.isArray(hits) ? hits : [] });
        },
        () => {
          if (counts()) setAnswer({ query: trimmed, error: true });
        },
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [api, trimmed]);

  useEffect(
    () => () => {
      current.current = null;
    },
    [],
  );

  if (trimmed.length === 0) return { status: 'idle' };
  // An older query's answer may still be on screen: the current one is still on its way.
  if (!answer || answer.query !== trimmed) return { status: 'searching', query: trimmed };
  if ('error' in answer) return { status: 'error', query: trimmed };
  return { status: 'done', query: trimmed, hits: answer.hits.filter(hitPasses) };
}
