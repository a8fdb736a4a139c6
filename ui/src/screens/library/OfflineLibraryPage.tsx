// The papers saved on this computer: their saving state, the storage they
// take, a project filter, full-text search, and remove / retry / cancel.
import { memo, useCallback, useEffect, useMemo, useState } from 'react';
import { errorMessage, useApi, useAppEvent, useReach, type LibraryEntry, type OfflineEvent, type SearchHit, type StorageUse } from '../../bridge';
import { useHref, useNavigate } from 'react-router';
import { showToast } from '../../app/toasts';
import { Callout, Card, Chip, ConfirmDialog, Input, WindowedList } from '../../components';
import { LibraryRow } from './LibraryRow';
import { LibraryEmpty, LibraryError, LibraryHeading, LibraryLoading, OfflineNotice } from './LibraryStates';
import { hitPasses, libraryView, passesFilter, summaryLine, type ProjectFilter } from './libraryText';
import { SearchResults } from './SearchResults';
import { useLibrarySearch } from './useLibrarySearch';
import { useNewestLoad } from '../../lib/useNewestLoad';

/** A burst of progress events leads to one reload, this long after the last of them. */
export const EVENT_RELOAD_MS = 300;

// The list draws only the rows near the view; these place the others. The
// heights are those of rows whose title fits on one line; the last row has no
// separator below it.
const paperKey = (paper: LibraryEntry) => paper.paper_id;
const estimateRow = (paper: LibraryEntry, last: boolean) =>
  (paper.state === 'saving' ? 93 : paper.state === 'failed' ? 61 : 65) - (last ? 1 : 0);

// A chip change redraws only the two chips whose selection changed.
const FilterChip = memo(function FilterChip({
  value,
  selected,
  onSelect,
  children,
}: {
  value: ProjectFilter;
  selected: boolean;
  onSelect: (value: ProjectFilter) => void;
  children: string;
}) {
  return (
    <Chip size="sm" selected={selected} onClick={() => onSelect(value)}>
      {children}
    </Chip>
  );
});

type Load = { status: 'loading' } | { status: 'ready'; storage: StorageUse } | { status: 'error' };

function isStorageUse(value: unknown): value is StorageUse {
  return typeof value === 'object' && value !== null && Array.isArray((value as StorageUse).papers);
}

export function OfflineLibraryPage() {
  const api = useApi();
  const offline = useReach() === 'offline';
  const [load, setLoad] = useState<Load>({ status: 'loading' });
  const [filter, setFilter] = useState<ProjectFilter>('all');
  const [query, setQuery] = useState('');
  const [latestEvents, setLatestEvents] = useState<ReadonlyMap<number, OfflineEvent>>(new Map());
  const [toRemove, setToRemove] = useState<LibraryEntry | null>(null);
  const [removing, setRemoving] = useState(false);
  const [pageError, setPageError] = useState<string | null>(null);
  const [retrying, setRetrying] = useState<number | null>(null);
  const [cancelling, setCancelling] = useState<number | null>(null);
  // The titles are plain links that share the page's one address and one
  // navigation: a router link of their own, with its hooks and effects, costs
  // a newly drawn row more than everything else in it.
  const readerBase = useHref('/paper/');
  const navigate = useNavigate();
  const paperHref = useCallback((paper: LibraryEntry) => `${readerBase}${paper.paper_id}`, [readerBase]);
  const openPaper = useCallback((paper: LibraryEntry) => navigate(`/paper/${paper.paper_id}`), [navigate]);

  // Only the newest request may change the list, and nothing after the screen is gone.
  const loadStorage = useCallback((current: () => boolean) => {
    api.offlineStorage().then(
      (storage) => {
        if (!current()) return;
        if (isStorageUse(storage)) setLoad({ status: 'ready', storage });
        else setLoad((prev) => (prev.status === 'ready' ? prev : { status: 'error' }));
      },
      () => {
        if (!current()) return;
        // A list already on screen stays; only a first load turns into the error state.
        setLoad((prev) => (prev.status === 'ready' ? prev : { status: 'error' }));
      },
    );
  }, [api]);
  const { reload, reloadAfterQuiet, shown } = useNewestLoad(loadStorage);

  useAppEvent((event) => {
    if (event.type !== 'offline') return;
    const progress = event as OfflineEvent;
    if (typeof progress.paper_id === 'number') {
      setLatestEvents((map) => new Map(map).set(progress.paper_id as number, progress));
    }
    reloadAfterQuiet(EVENT_RELOAD_MS);
  });

  const storage = load.status === 'ready' ? load.storage : null;
  const view = storage ? libraryView(storage) : null;
  const visible = useMemo(() => view?.sorted.filter((paper) => passesFilter(paper, filter)) ?? [], [view, filter]);
  const byId = useMemo(() => new Map(view?.sorted.map((paper) => [paper.paper_id, paper])), [view]);
  const searchFilter = useCallback((hit: SearchHit) => hitPasses(hit, byId, filter), [byId, filter]);
  const search = useLibrarySearch(query, searchFilter);

  // The filtered project lost its last paper: back to everything.
  useEffect(() => {
    if (view && filter !== 'all' && visible.length === 0) setFilter('all');
  }, [view, filter, visible.length]);

  const closeRemoval = () => {
    if (!removing) setToRemove(null);
  };
  const confirmRemoval = () => {
    const paper = toRemove;
    if (!paper || removing) return;
    setRemoving(true);
    api.offlineRemovePaper(paper.paper_id).then(
      () => {
        if (!shown.current) return;
        setRemoving(false);
        setToRemove(null);
        setPageError(null);
        reload();
      },
      (error: unknown) => {
        if (!shown.current) return;
        setRemoving(false);
        setToRemove(null);
        setPageError(errorMessage(error, "Couldn't remove this paper. Try again."));
      },
    );
  };
  // Retry and cancel each mark one paper while their call runs; a success
  // clears the page error and reloads. A later action on another paper keeps
  // its own mark when the earlier one ends.
  const rowAction = useCallback(
    (id: number, call: (id: number) => Promise<unknown>, mark: typeof setRetrying, failed: (error: unknown) => void) => {
      mark(id);
      call(id)
        .then(
          () => {
            if (!shown.current) return;
            setPageError(null);
            reload();
          },
          (error: unknown) => {
            if (shown.current) failed(error);
          },
        )
        .finally(() => {
          if (shown.current) mark((current) => (current === id ? null : current));
        });
    },
    [reload],
  );
  const retry = useCallback(
    (paper: LibraryEntry) =>
      rowAction(paper.paper_id, api.offlineRetryPaper, setRetrying, (error) =>
        showToast(errorMessage(error, "Couldn't try again just now."), { tone: 'error' }),
      ),
    [api, rowAction],
  );
  const cancel = useCallback(
    (paper: LibraryEntry) =>
      rowAction(paper.paper_id, api.offlineCancelPaper, setCancelling, (error) =>
        setPageError(errorMessage(error, "Couldn't cancel saving this paper. Try again.")),
      ),
    [api, rowAction],
  );

  if (load.status === 'loading') return <LibraryLoading offline={offline} />;
  if (load.status === 'error') {
    return (
      <LibraryError
        offline={offline}
        onRetry={() => {
          setLoad({ status: 'loading' });
          reload();
        }}
      />
    );
  }
  if (!storage || !view) return null;
  if (storage.papers.length === 0) return <LibraryEmpty offline={offline} />;

  const trimmed = query.trim();
  return (
    <>
      {offline && <OfflineNotice />}
      <div className="flex flex-wrap items-end justify-between gap-4">
        <div>
          <LibraryHeading />
          <p className="text-body text-secondary">{summaryLine(storage, view.projects.length)}</p>
        </div>
        <div className="min-w-60 max-w-sm flex-1">
          <Input
            type="search"
            placeholder="Search saved papers, full text"
            aria-label="Search saved papers"
            value={query}
            onChange={(event) => setQuery(event.target.value)}
          />
        </div>
      </div>
      <div role="group" aria-label="Filter by project" className="flex flex-wrap gap-2">
        <FilterChip value="all" selected={filter === 'all'} onSelect={setFilter}>
          All
        </FilterChip>
        {view.projects.map((project) => (
          <FilterChip key={project.id} value={project.id} selected={filter === project.id} onSelect={setFilter}>
            {project.name}
          </FilterChip>
        ))}
        {view.someInNoProject && (
          <FilterChip value="none" selected={filter === 'none'} onSelect={setFilter}>
            Not in a project
          </FilterChip>
        )}
      </div>
      {pageError && <Callout variant="error">{pageError}</Callout>}
      {trimmed.length > 0 ? (
        <SearchResults search={search} query={trimmed} />
      ) : (
        <Card variant="flat" className="p-0">
          <WindowedList items={visible} itemKey={paperKey} estimateSize={estimateRow}>
            {(paper, listItem) => (
              <LibraryRow
                listItem={listItem}
                paper={paper}
                latestEvent={latestEvents.get(paper.paper_id)}
                offline={offline}
                retrying={retrying === paper.paper_id}
                cancelling={cancelling === paper.paper_id}
                onRetry={retry}
                onCancel={cancel}
                onRemove={setToRemove}
                paperHref={paperHref}
                onOpen={openPaper}
              />
            )}
          </WindowedList>
        </Card>
      )}
      <ConfirmDialog
        open={toRemove !== null}
        title="Remove this paper from this computer?"
        description="It stays in your Morsella library."
        cancelLabel="Cancel"
        confirmLabel="Remove"
        variant="danger"
        loading={removing}
        onConfirm={confirmRemoval}
        onCancel={closeRemoval}
      />
    </>
  );
}
