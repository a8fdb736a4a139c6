// One PDF that Morsella could not identify on its own: the user types its
// arXiv id or DOI, tries it again, or leaves it out.
import { memo, useRef, useState } from 'react';
import { errorMessage, useApi, type IdentifyRow } from '../../bridge';
import { Button, Input } from '../../components';
import type { PatchSummary } from './LinkCard';
import { helpErrorId, helpInputId, initialHelpInput, needsHelpError, needsHelpView, replaceIdentifyRow } from './syncText';
import { useMounted } from './useMounted';
import { PathText } from './PathText';

type Action = 'add' | 'retry' | 'ignore';

export type NeedsHelpRowProps = {
  linkId: number;
  row: IdentifyRow;
  offline: boolean;
  patch: PatchSummary;
  refresh: () => void;
};

const isIdentifyRow = (value: unknown): value is IdentifyRow =>
  typeof value === 'object' &&
  value !== null &&
  typeof (value as IdentifyRow).path === 'string' &&
  typeof (value as IdentifyRow).state === 'string' &&
  Array.isArray((value as IdentifyRow).candidates);

function NeedsHelpRowView({ linkId, row, offline, patch, refresh }: NeedsHelpRowProps) {
  const api = useApi();
  const mounted = useMounted();
  const [input, setInput] = useState(() => initialHelpInput(row));
  const [ownError, setOwnError] = useState<string | null>(null);
  const [running, setRunning] = useState<Action | null>(null);
  // One action at a time, even for two presses within one frame.
  const busy = useRef(false);

  const { showInput, hint } = needsHelpView(row);
  const error = needsHelpError(row, input, ownError);
  const inputId = helpInputId(linkId, row.path);
  const errorId = helpErrorId(linkId, row.path);
  const typed = input.trim();

  const run = async (action: Action) => {
    if (busy.current) return;
    busy.current = true;
    setRunning(action);
    setOwnError(null);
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
    } catch (failure) {
      if (mounted.current) setOwnError(errorMessage(failure, "That didn't work. Try again."));
    } finally {
      busy.current = false;
      if (mounted.current) setRunning(null);
    }
  };

  const canAdd = !offline && typed.length > 0;
  // While one action runs, the row's other buttons wait for it.
  const another = (action: Action) => running !== null && running !== action;
  return (
    <li className="flex flex-wrap items-start justify-between gap-3 border-b border-subtle py-3 last:border-b-0 [contain-intrinsic-size:auto_4rem] [content-visibility:auto]">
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
                setInput(event.target.value);
                setOwnError(null);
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
// change are not drawn again (a folder can hold thousands of them).
export const NeedsHelpRow = memo(
  NeedsHelpRowView,
  (prev, next) =>
    prev.linkId === next.linkId &&
    prev.offline === next.offline &&
    prev.patch === next.patch &&
    prev.refresh === next.refresh &&
    sameRow(prev.row, next.row),
);
