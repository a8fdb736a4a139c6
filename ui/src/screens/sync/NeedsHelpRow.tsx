// One PDF that Morsella could not identify on its own: the user types its
// arXiv id or DOI, tries it again, or leaves it out. What the user has typed
// and what runs lives with the list (useHelpDrafts), not with the drawn row.
import { memo } from 'react';
import { errorMessage, useApi, type IdentifyRow } from '../../bridge';
import { Button, Input, type ListItemProps } from '../../components';
import type { PatchSummary } from './LinkCard';
import { helpErrorId, helpInputId, initialHelpInput, needsHelpError, needsHelpView, replaceIdentifyRow } from './syncText';
import type { HelpAction, HelpDraft, HelpDrafts } from './useHelpDrafts';
import { PathText } from './PathText';

export type NeedsHelpRowProps = {
  linkId: number;
  row: IdentifyRow;
  offline: boolean;
  patch: PatchSummary;
  refresh: () => void;
  /** The row's typed id, error and running action; none until the user starts on it. */
  draft: HelpDraft | undefined;
  drafts: HelpDrafts;
  /** Its place in a windowed list. */
  listItem?: ListItemProps;
};

const isIdentifyRow = (value: unknown): value is IdentifyRow =>
  typeof value === 'object' &&
  value !== null &&
  typeof (value as IdentifyRow).path === 'string' &&
  typeof (value as IdentifyRow).state === 'string' &&
  Array.isArray((value as IdentifyRow).candidates);

function NeedsHelpRowView({ linkId, row, offline, patch, refresh, draft, drafts, listItem }: NeedsHelpRowProps) {
  const api = useApi();
  const input = draft ? draft.input : initialHelpInput(row);
  const ownError = draft?.ownError ?? null;
  const running = draft?.running ?? null;

  const { showInput, hint } = needsHelpView(row);
  const error = needsHelpError(row, input, ownError);
  const inputId = helpInputId(linkId, row.path);
  const errorId = helpErrorId(linkId, row.path);
  const typed = input.trim();

  const run = async (action: HelpAction) => {
    if (!drafts.start(row, action)) return;
    try {
      const reply =
        action === 'add'
          ? await api.syncSetIdentifier(linkId, row.path, typed)
          : action === 'retry'
            ? await api.syncRetryPdf(linkId, row.path)
            : await api.syncIgnorePdf(linkId, row.path);
      // The change shows at once; the reload then moves the row to its new list.
      if (isIdentifyRow(reply)) patch(linkId, (summary) => replaceIdentifyRow(summary, reply));
      refresh();
      drafts.finish(row, null);
    } catch (failure) {
      drafts.finish(row, errorMessage(failure, "That didn't work. Try again."));
    }
  };

  const canAdd = !offline && typed.length > 0;
  // While one action runs, the row's other buttons wait for it.
  const another = (action: HelpAction) => running !== null && running !== action;
  return (
    <li {...listItem} className="flex flex-wrap items-start justify-between gap-3 border-b border-subtle py-3 last:border-b-0">
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <PathText path={row.path} />
        {error ? (
          <p id={errorId} role="alert" className="text-body-sm text-danger">
            {error}
          </p>
        ) : (
          hint && <p className="text-body-sm text-secondary">{hint}</p>
        )}
      </div>
      <div className="flex flex-wrap items-center gap-2">
        {showInput ? (
          <>
            <Input
              id={inputId}
              className="w-60"
              placeholder="arXiv id or DOI"
              aria-label={`arXiv id or DOI for ${row.path}`}
              aria-invalid={error ? true : undefined}
              aria-describedby={error ? errorId : undefined}
              value={input}
              onChange={(event) => {
                const { value } = event.target;
                drafts.change(row, (before) => ({ ...before, input: value, ownError: null }));
              }}
              onKeyDown={(event) => {
                if (event.key === 'Enter' && canAdd) void run('add');
              }}
            />
            <Button variant="outline" size="md" loading={running === 'add'} disabled={!canAdd || another('add')} onClick={() => void run('add')}>
              Add
            </Button>
          </>
        ) : (
          <Button variant="outline" size="md" loading={running === 'retry'} disabled={offline || another('retry')} onClick={() => void run('retry')}>
            Retry
          </Button>
        )}
        <Button variant="ghost" size="md" aria-label={`Ignore ${row.path}`} loading={running === 'ignore'} disabled={another('ignore')} onClick={() => void run('ignore')}>
          Ignore
        </Button>
      </div>
    </li>
  );
}

function sameRow(a: IdentifyRow, b: IdentifyRow): boolean {
  if (a === b) return true;
  return (
    a.path === b.path &&
    a.state === b.state &&
    a.word === b.word &&
    a.identifier === b.identifier &&
    a.source === b.source &&
    a.detail === b.detail &&
    a.manual === b.manual &&
    a.candidates.length === b.candidates.length &&
    a.candidates.every((c, i) => c.identifier === b.candidates[i]?.identifier && c.source === b.candidates[i]?.source)
  );
}

// A reload hands every row over as a new object; rows whose content did not
// change are not drawn again.
export const NeedsHelpRow = memo(
  NeedsHelpRowView,
  (prev, next) =>
    prev.linkId === next.linkId &&
    prev.offline === next.offline &&
    prev.patch === next.patch &&
    prev.refresh === next.refresh &&
    prev.draft === next.draft &&
    prev.drafts === next.drafts &&
    prev.listItem === next.listItem &&
    sameRow(prev.row, next.row),
);
