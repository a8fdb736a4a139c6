// The folders on this computer linked to projects, one card each, with live
// status from the program's "sync" events.
import { useCallback, useState } from 'react';
import { Link } from 'react-router';
import { useApi, useAppEvent, useReach, type LinkStatus, type LinkSummary, type SyncEvent } from '../../bridge';
import { Button, Callout, Card, EmptyState, Skeleton, SpotIllustration } from '../../components';
import { buttonVariants } from '../../lib/classes';
import { useNewestLoad } from '../../lib/useNewestLoad';
import { LinkCard } from './LinkCard';
import { useProjectNames } from './useProjectNames';

/** "sync" events arriving closer together than this lead to one reload, this long after the last. */
export const SYNC_RELOAD_MS = 400;

type Load = { status: 'loading' } | { status: 'ready'; summaries: LinkSummary[] } | { status: 'error' };

const isSummary = (value: unknown): value is LinkSummary =>
  typeof value === 'object' &&
  value !== null &&
  typeof (value as LinkSummary).link?.id === 'number' &&
  Array.isArray((value as LinkSummary).being_added) &&
  Array.isArray((value as LinkSummary).needs_help);

const isStatus = (value: unknown): value is LinkStatus =>
  typeof value === 'object' && value !== null && typeof (value as { state?: unknown }).state === 'string';

function LinkFolderButton() {
  return (
    <Link to="/sync/link" className={buttonVariants({ variant: 'primary', size: 'md' })}>
      Link a folder
    </Link>
  );
}

export function SyncFoldersPage() {
  const api = useApi();
  const offline = useReach() === 'offline';
  const projectNames = useProjectNames();
  const [load, setLoad] = useState<Load>({ status: 'loading' });

  // Only the newest load may change the page, and nothing after it is left.
  const loadLinks = useCallback((current: () => boolean) => {
    api
      .syncListLinks()
      .then((links) => {
        if (!Array.isArray(links)) throw new Error('not a list of links');
        return Promise.all(links.map((link) => api.syncSummary(link.id)));
      })
      .then((summaries) => {
        if (!summaries.every(isSummary)) throw new Error('not a link summary');
        if (current()) setLoad({ status: 'ready', summaries });
      })
      .catch(() => {
        // A page already shown keeps its last good data.
        if (current()) setLoad((prev) => (prev.status === 'ready' ? prev : { status: 'error' }));
      });
  }, [api]);
  const { reload, reloadAfterQuiet } = useNewestLoad(loadLinks);

  useAppEvent((event) => {
    if (event.type !== 'sync') return;
    const { link_id: linkId, status } = event as SyncEvent;
    if (isStatus(status)) {
      setLoad((prev) =>
        prev.status === 'ready'
          ? { ...prev, summaries: prev.summaries.map((s) => (s.link.id === linkId ? { ...s, status } : s)) }
          : prev,
      );
    }
    reloadAfterQuiet(SYNC_RELOAD_MS);
  });

  const patch = useCallback((linkId: number, change: (summary: LinkSummary) => LinkSummary) => {
    setLoad((prev) =>
      prev.status === 'ready'
        ? { ...prev, summaries: prev.summaries.map((s) => (s.link.id === linkId ? change(s) : s)) }
        : prev,
    );
  }, []);

  const summaries = load.status === 'ready' ? load.summaries : null;
  return (
    <>
      <div className="flex flex-wrap items-start justify-between gap-4">
        <div className="flex max-w-2xl flex-col gap-1">
          <h1 className="text-h1 text-primary">Sync folders</h1>
          <p className="text-body text-secondary">
            Link a folder on this computer to a project. PDFs you put in it are added to the project, and the project is
            kept in the folder as files.
          </p>
        </div>
        {summaries && summaries.length > 0 && <LinkFolderButton />}
      </div>
      {load.status === 'loading' && (
        <div aria-busy="true" className="flex flex-col gap-4">
          <Skeleton shape="block" className="h-32" />
          <Skeleton shape="block" className="h-24" />
          <p role="status" className="sr-only">
            Loading your linked folders
          </p>
        </div>
      )}
      {load.status === 'error' && (
        <Callout variant="error">
          <p>Couldn't read your linked folders on this computer</p>
          <Button
            variant="outline"
            size="sm"
            className="mt-3"
            onClick={() => {
              setLoad({ status: 'loading' });
              reload();
            }}
          >
            Try again
          </Button>
        </Callout>
      )}
      {summaries && summaries.length === 0 && (
        <Card variant="flat">
          <EmptyState icon={<SpotIllustration name="empty-projects" />} title="No folders linked" action={<LinkFolderButton />} />
        </Card>
      )}
      {summaries?.map((summary, index) => (
        <LinkCard
          key={summary.link.id}
          summary={summary}
          projectName={projectNames.get(summary.link.project_id)}
          showAllowance={index === 0}
          offline={offline}
          patch={patch}
          refresh={reload}
        />
      ))}
    </>
  );
}
