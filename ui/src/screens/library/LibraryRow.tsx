import { memo, type MouseEvent } from 'react';
import type { LibraryEntry, OfflineEvent } from '../../bridge';
import { Badge, Button, Meter, type ListItemProps } from '../../components';
import { paperMetaLine, paperSizeLine, saveErrorText, saveProgress, saveStageCaption } from './libraryText';

export type LibraryRowProps = {
  paper: LibraryEntry;
  latestEvent: OfflineEvent | undefined;
  offline: boolean;
  retrying: boolean;
  cancelling: boolean;
  onRetry: (paper: LibraryEntry) => void;
  onCancel: (paper: LibraryEntry) => void;
  onRemove: (paper: LibraryEntry) => void;
  /** The reader's address for a paper, and opening it there in this window. */
  paperHref: (paper: LibraryEntry) => string;
  onOpen: (paper: LibraryEntry) => void;
  /** Its place in a windowed list. */
  listItem?: ListItemProps;
};

// A plain left click (or Enter) opens the paper in this window; with a
// modifier key, another button or a target, the browser does what it does.
function opensHere(event: MouseEvent<HTMLAnchorElement>): boolean {
  const { button, metaKey, altKey, ctrlKey, shiftKey, currentTarget } = event;
  const target = currentTarget.getAttribute('target');
  return button === 0 && (!target || target === '_self') && !(metaKey || altKey || ctrlKey || shiftKey);
}

function savingCaption(paper: LibraryEntry, latestEvent: OfflineEvent | undefined, offline: boolean): string {
  if (offline) {
    return paper.has_text && !paper.has_pdf
      ? "Text and figures saved. The PDF downloads when you're back online."
      : "Saving carries on when you're back online.";
  }
  return `${saveStageCaption(latestEvent?.stage)}\u2026`;
}

// A long library redraws on every chip, keystroke and event; a row whose own
// inputs did not change is left alone.
export const LibraryRow = memo(function LibraryRow({
  paper,
  latestEvent,
  offline,
  retrying,
  cancelling,
  onRetry,
  onCancel,
  onRemove,
  paperHref,
  onOpen,
  listItem,
}: LibraryRowProps) {
  const { title } = paper;
  const remove = (
    <Button variant="ghost" size="sm" aria-label={`Remove ${title}`} onClick={() => onRemove(paper)}>
      Remove
    </Button>
  );

  let text;
  let actions;
  let below = null;
  if (paper.state === 'failed') {
    text = (
      <>
        <p className="text-label text-primary">{title}</p>
        <p className="text-body-sm text-danger">{saveErrorText(paper.error)}</p>
      </>
    );
    actions = (
      <>
        <Badge variant="danger">Failed</Badge>
        <Button variant="ghost" size="sm" aria-label={`Retry saving ${title}`} loading={retrying} onClick={() => onRetry(paper)}>
          Retry
        </Button>
        {remove}
      </>
    );
  } else if (paper.state === 'saving') {
    const caption = savingCaption(paper, latestEvent, offline);
    text = (
      <>
        <p className="text-label text-primary">{title}</p>
        <p className="text-body-sm text-secondary">{paperMetaLine(paper)}</p>
      </>
    );
    actions = (
      <>
        <Badge variant="neutral">{offline ? 'Waiting for a connection' : 'Saving'}</Badge>
        <Button
          variant="ghost"
          size="sm"
          aria-label={`Cancel saving ${title}`}
          loading={cancelling}
          onClick={() => onCancel(paper)}
        >
          Cancel
        </Button>
        {remove}
      </>
    );
    below = (
      <>
        <Meter role="progressbar" value={saveProgress(paper, latestEvent)} label={`Saving ${title}`} caption={caption} />
        <p role="status" className="sr-only">{`${title}: ${caption}`}</p>
      </>
    );
  } else {
    text = (
      <>
        <a
          href={paperHref(paper)}
          className="text-label text-primary hover:underline"
          onClick={(event) => {
            if (opensHere(event)) {
              event.preventDefault();
              onOpen(paper);
            }
          }}
        >
          {title}
        </a>
        <p className="text-body-sm text-secondary">{paperMetaLine(paper)}</p>
      </>
    );
    actions = (
      <>
        <span className="text-body-sm text-secondary">{paperSizeLine(paper)}</span>
        {paper.has_pdf ? <Badge variant="success">Saved</Badge> : <Badge variant="highlight">No PDF</Badge>}
        {remove}
      </>
    );
  }

  return (
    <li {...listItem} className="flex flex-col gap-2 border-b border-subtle px-5 py-3 last:border-b-0">
      <div className="flex flex-wrap items-center justify-between gap-x-6 gap-y-2">
        <div className="min-w-0 flex-1 basis-96">{text}</div>
        <div className="flex items-center gap-3">{actions}</div>
      </div>
      {below}
    </li>
  );
});
