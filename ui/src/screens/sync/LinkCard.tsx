// One linked folder: where it is, its project and options, its live status
// and actions, and below them what the last sync found (LinkSummaryView).
import { memo, useState } from 'react';
import { useNavigate } from 'react-router';
import { errorMessage, useApi, type LinkSummary } from '../../bridge';
import { showToast } from '../../app/toasts';
import { Badge, Button, Callout, Card, Meter } from '../../components';
import { mergeClasses } from '../../lib/classes';
import { LinkSummaryView, SummaryTiles } from './LinkSummaryView';
import { useMounted } from './useMounted';
import { linkStatusView, optionsSummary, shortenHomePath } from './syncText';
import { PathText } from './PathText';

export type PatchSummary = (linkId: number, change: (summary: LinkSummary) => LinkSummary) => void;

export type LinkCardProps = {
  summary: LinkSummary;
  projectName: string | undefined;
  showAllowance: boolean;
  offline: boolean;
  patch: PatchSummary;
  refresh: () => void;
};

export const LinkCard = memo(function LinkCard({ summary, projectName, showAllowance, offline, patch, refresh }: LinkCardProps) {
  const api = useApi();
  const navigate = useNavigate();
  const { link } = summary;
  const [starting, setStarting] = useState(false);
  const [choosing, setChoosing] = useState(false);
  const [inlineError, setInlineError] = useState<string | null>(null);
  // A card lives as long as its link is listed; a late answer after that is dropped.
  const mounted = useMounted();
  const alive = () => mounted.current;
  const view = linkStatusView(summary.status);
  const shortFolder = shortenHomePath(link.folder);
  const syncing = summary.status.state === 'syncing';

  const syncNow = () => {
    setStarting(true);
    api
      .syncNow(link.id)
      .catch((error: unknown) => showToast(errorMessage(error, "Couldn't start the sync."), { tone: 'error' }))
      .finally(() => {
        if (alive()) setStarting(false);
      });
  };

  // The new link is made before the old one goes, so a refusal leaves the old one in place.
  const chooseAgain = async () => {
    setInlineError(null);
    setChoosing(true);
    try {
      const folder = await api.syncPickFolder();
      if (typeof folder !== 'string' || folder.length === 0) return;
      await api.syncCreateLink(link.project_id, folder, link.options);
      await api.syncRemoveLink(link.id);
      refresh();
    } catch (error) {
      if (alive()) setInlineError(errorMessage(error, "Couldn't link that folder."));
    } finally {
      if (alive()) setChoosing(false);
    }
  };

  const openFolder = () => {
    api.syncOpenFolder(link.id).catch((error: unknown) => {
      showToast(errorMessage(error, "Couldn't open the folder."), { tone: 'error' });
    });
  };

  return (
    <section aria-label={shortFolder} className="flex flex-col gap-3">
      <Card variant="flat" className="flex flex-col gap-4">
        <div className="flex flex-wrap items-start justify-between gap-x-6 gap-y-3">
          <div className="flex min-w-0 flex-col gap-1">
            <PathText path={shortFolder} />
            <p className="text-body-sm text-secondary">
              {projectName !== undefined && `Project: ${projectName} · `}
              {optionsSummary(link.options)}
            </p>
          </div>
          <div className="flex flex-wrap items-center justify-end gap-2">
            <Badge variant={view.badge.variant}>{view.badge.label}</Badge>
            {view.detail && !view.progress && (
              <span className={mergeClasses('text-body-sm', view.detailIsError ? 'text-danger' : 'text-secondary')}>
                {view.detail}
              </span>
            )}
            {view.folderMissing ? (
              <Button variant="outline" size="sm" loading={choosing} onClick={() => void chooseAgain()}>
                Choose folder again
              </Button>
            ) : (
              <Button variant="outline" size="sm" loading={starting} disabled={offline || syncing} onClick={syncNow}>
                Sync now
              </Button>
            )}
            <Button variant="ghost" size="sm" disabled={view.folderMissing} onClick={openFolder}>
              Open folder
            </Button>
            <Button variant="ghost" size="sm" onClick={() => navigate(`/sync/settings/${link.id}`)}>
              Settings
            </Button>
          </div>
        </div>
        {view.progress && (
          <Meter role="progressbar" label={`Syncing ${shortFolder}`} value={view.progress.value} caption={view.progress.caption} />
        )}
        {inlineError && <Callout variant="error">{inlineError}</Callout>}
        <SummaryTiles pdfs={summary.pdfs} />
      </Card>
      <LinkSummaryView summary={summary} showAllowance={showAllowance} offline={offline} patch={patch} refresh={refresh} />
    </section>
  );
});
