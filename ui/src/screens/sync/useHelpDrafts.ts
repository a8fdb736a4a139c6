// What the user has started on each PDF that needs help (the typed id, the
// row's own error, the action running), kept for the whole list by path: the
// list draws only the rows near the view, and a row scrolled away and back
// must find its text and its running action where it left them.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { IdentifyRow } from '../../bridge';
import { initialHelpInput } from './syncText';
import { useMounted } from './useMounted';

export type HelpAction = 'add' | 'retry' | 'ignore';

export type HelpDraft = { input: string; ownError: string | null; running: HelpAction | null };

export type HelpDrafts = {
  /** Changes a row's draft; a row without one starts from what the row itself holds. */
  change: (row: IdentifyRow, change: (draft: HelpDraft) => HelpDraft) => void;
  /** Marks an action as running and clears the row's error; false while another one runs for it. */
  start: (row: IdentifyRow, action: HelpAction) => boolean;
  /** Ends the running action, with the error it ends in, if any. */
  finish: (row: IdentifyRow, error: string | null) => void;
};

export const freshDraft = (row: IdentifyRow): HelpDraft => ({ input: initialHelpInput(row), ownError: null, running: null });

export function useHelpDrafts(rows: readonly IdentifyRow[]): { drafts: ReadonlyMap<string, HelpDraft>; actions: HelpDrafts } {
  const [drafts, setDrafts] = useState<ReadonlyMap<string, HelpDraft>>(() => new Map());
  const mounted = useMounted();
  // The paths listed now, worked out only when a draft is to change (a list
  // can be thousands long and is handed over anew on every reload).
  const listed = useRef<{ rows: readonly IdentifyRow[]; paths: Set<string> | null }>({ rows, paths: null });
  if (listed.current.rows !== rows) listed.current = { rows, paths: null };
  const isListed = useCallback((path: string) => {
    const now = listed.current;
    now.paths ??= new Set(now.rows.map((row) => row.path));
    return now.paths.has(path);
  }, []);
  // One action at a time per row, even for two presses within one frame.
  const busy = useRef(new Set<string>());

  // A row that has left the list starts afresh should it come back, as it did
  // when each row kept its own state.
  useEffect(() => {
    setDrafts((before) => {
      if (before.size === 0) return before;
      const kept = [...before].filter(([path]) => isListed(path));
      return kept.length === before.size ? before : new Map(kept);
    });
  }, [rows, isListed]);

  const change = useCallback(
    (row: IdentifyRow, update: (draft: HelpDraft) => HelpDraft) => {
      // A late answer for a row that is gone, or a list that is gone, changes nothing.
      if (!mounted.current || !isListed(row.path)) return;
      setDrafts((before) => {
        const draft = before.get(row.path) ?? freshDraft(row);
        const next = update(draft);
        return next === draft ? before : new Map(before).set(row.path, next);
      });
    },
    [mounted, isListed],
  );

  const actions = useMemo<HelpDrafts>(
    () => ({
      change,
      start: (row, action) => {
        if (busy.current.has(row.path)) return false;
        busy.current.add(row.path);
        change(row, (draft) => ({ ...draft, running: action, ownError: null }));
        return true;
      },
      finish: (row, error) => {
        busy.current.delete(row.path);
        change(row, (draft) => ({ ...draft, running: null, ownError: error ?? draft.ownError }));
      },
    }),
    [change],
  );
  return { drafts, actions };
}
