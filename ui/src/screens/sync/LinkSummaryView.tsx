// What the last sync pass found for a link: the counts, the confirmation
// asked before papers are added, the month's allowance, the PDFs being added
// and those that need the user's help.
import { useState } from 'react';
import { errorMessage, useApi, type AllowanceInfo, type IdentifyRow, type LinkSummary, type PendingConfirmation } from '../../bridge';
import { showToast } from '../../app/toasts';
import { Badge, Button, Callout, Card, Meter, NoteBlock, StatTile, WindowedList } from '../../components';
import type { PatchSummary } from './LinkCard';
import { NeedsHelpRow } from './NeedsHelpRow';
import { useHelpDrafts } from './useHelpDrafts';
import { useMounted } from './useMounted';
import {
  allowanceCaption,
  allowanceMeterValue,
  allowanceUsedUpText,
  beingAddedLine,
  capitalize,
  confirmationText,
} from './syncText';
import { PathText } from './PathText';

// A folder can hold thousands of PDFs: the lists draw only the rows near the
// view, and these place the others until they are drawn.
const rowPath = (row: IdentifyRow) => row.path;
const beingAddedSize = (row: IdentifyRow) => (beingAddedLine(row) ? 63 : 45);

// A row needing help is as tall as its controls, or as its path and note once
// they wrap beside them; worked out from the window's width and rough widths
// of the code and small type, without building the note's text (formatting an
// identifier keeps its length).
function noteLength(row: IdentifyRow): number {
  if (row.candidates.length > 0) {
    return row.candidates.reduce((sum, c) => sum + c.identifier.length + c.source.length + 3, 9 + 4 * (row.candidates.length - 1));
  }
  if (row.detail) return row.detail.length;
  const manualMiss = row.manual && row.identifier !== null && (row.state === 'needs_help' || row.state === 'failed');
  return manualMiss ? (row.identifier?.length ?? 0) + 52 : 0;
}
function needsHelpSize(row: IdentifyRow): number {
  const width = window.innerWidth;
  const withInput = row.state !== 'failed' || (row.manual && row.identifier !== null);
  // The page's column, less the card's padding and the controls beside the text.
  const textWidth = Math.max(120, Math.min(width, 1152) - 32 - 42 - 12 - (withInput ? 394 : 154));
  const lines = (chars: number, charWidth: number) => Math.max(1, Math.ceil((chars * charWidth) / textWidth));
  const note = noteLength(row);
  const text = lines(row.path.length, 7.8) * 20 + (note > 0 ? 4 + lines(note, 6.6) * 16 : 0);
  return 25 + Math.max(36, text);
}

export function SummaryTiles({ pdfs }: { pdfs: LinkSummary['pdfs'] }) {
  return (
    <div className="grid grid-cols-1 gap-3 sm:grid-cols-2 lg:grid-cols-4">
      <StatTile value={pdfs.found} label="PDFs found in the folder" />
      <StatTile value={pdfs.matched} label="Matched and in the project" />
      <StatTile value={pdfs.being_added} label="Being added by Morsella" />
      <StatTile value={pdfs.needs_help} label="Need your help" />
    </div>
  );
}

export function AllowanceConfirmation({
  pending,
  planName,
  linkId,
  offline,
  refresh,
}: {
  pending: PendingConfirmation;
  planName: string | null | undefined;
  linkId: number;
  offline: boolean;
  refresh: () => void;
}) {
  const api = useApi();
  const mounted = useMounted();
  const [adding, setAdding] = useState(false);
  const { text, button } = confirmationText(pending, planName);
  const confirm = () => {
    setAdding(true);
    api
      .syncConfirm(linkId)
      .then(
        () => refresh(),
        (error: unknown) => showToast(errorMessage(error, "Couldn't add them just now."), { tone: 'error' }),
      )
      .finally(() => {
        if (mounted.current) setAdding(false);
      });
  };
  return (
    <NoteBlock callout="box" tone="highlight" eyebrow="Before Morsella adds these">
      <p>{text}</p>
      <Button variant="primary" size="md" className="mt-3" loading={adding} disabled={offline} onClick={confirm}>
        {button}
      </Button>
    </NoteBlock>
  );
}

export function PlansButton({ offline }: { offline: boolean }) {
  const api = useApi();
  const open = () => {
    api.openSite('pricing').catch((error: unknown) => {
      showToast(errorMessage(error, "Couldn't open Morsella."), { tone: 'error' });
    });
  };
  return (
    <Button variant="ghost" size="sm" disabled={offline} onClick={open}>
      See plans
    </Button>
  );
}

function AllowanceCard({ allowance, offline }: { allowance: AllowanceInfo; offline: boolean }) {
  const { fraction, warning, usedUp } = allowanceMeterValue(allowance);
  return (
    <Card variant="flat" className="flex flex-col gap-3">
      <div className="flex items-center justify-between gap-4">
        <h2 className="text-h3 text-primary">Papers added this month</h2>
        <PlansButton offline={offline} />
      </div>
      <Meter value={usedUp ? 1 : fraction} tone={warning || usedUp ? 'warning' : 'default'} caption={allowanceCaption(allowance)} />
      {usedUp && <Callout variant="info">{allowanceUsedUpText(allowance.limit, allowance.oldest_drops_out_at)}</Callout>}
    </Card>
  );
}

function BeingAddedCard({ rows }: { rows: IdentifyRow[] }) {
  return (
    <Card variant="flat" className="flex flex-col gap-2">
      <h2 className="text-h3 text-primary">Being added</h2>
      <p className="text-body text-secondary">New to the library. Morsella is fetching and preparing the text; this can take a while.</p>
      <WindowedList items={rows} itemKey={rowPath} estimateSize={beingAddedSize}>
        {(row, listItem) => {
          const line = beingAddedLine(row);
          return (
            <li {...listItem} className="flex items-start justify-between gap-3 border-b border-subtle py-3 last:border-b-0">
              <div className="flex min-w-0 flex-col gap-0.5">
                <PathText path={row.path} />
                {line && <p className="text-body-sm text-secondary">{line}</p>}
              </div>
              <Badge variant="neutral">{capitalize(row.word)}</Badge>
            </li>
          );
        }}
      </WindowedList>
    </Card>
  );
}

function NeedsHelpCard({
  rows,
  linkId,
  offline,
  patch,
  refresh,
}: {
  rows: IdentifyRow[];
  linkId: number;
  offline: boolean;
  patch: PatchSummary;
  refresh: () => void;
}) {
  const { drafts, actions } = useHelpDrafts(rows);
  return (
    <Card variant="flat" className="flex flex-col gap-2">
      <h2 className="text-h3 text-primary">Need your help</h2>
      <p className="text-body text-secondary">
        Morsella couldn't tell which papers these are. Type the arXiv id or DOI, or leave them: nothing is uploaded and
        your files are never changed.
      </p>
      <WindowedList items={rows} itemKey={rowPath} estimateSize={needsHelpSize}>
        {(row, listItem) => (
          <NeedsHelpRow
            listItem={listItem}
            linkId={linkId}
            row={row}
            offline={offline}
            patch={patch}
            refresh={refresh}
            draft={drafts.get(row.path)}
            drafts={actions}
          />
        )}
      </WindowedList>
    </Card>
  );
}

export type LinkSummaryViewProps = {
  summary: LinkSummary;
  showAllowance: boolean;
  offline: boolean;
  patch: PatchSummary;
  refresh: () => void;
};

/** The parts that follow the link's card; the counts sit inside it (SummaryTiles). */
export function LinkSummaryView({ summary, showAllowance, offline, patch, refresh }: LinkSummaryViewProps) {
  const linkId = summary.link.id;
  return (
    <>
      {summary.pending && (
        <AllowanceConfirmation
          pending={summary.pending}
          planName={summary.allowance?.plan_name}
          linkId={linkId}
          offline={offline}
          refresh={refresh}
        />
      )}
      {showAllowance && summary.allowance && <AllowanceCard allowance={summary.allowance} offline={offline} />}
      {summary.being_added.length > 0 && <BeingAddedCard rows={summary.being_added} />}
      {summary.needs_help.length > 0 && (
        <NeedsHelpCard rows={summary.needs_help} linkId={linkId} offline={offline} patch={patch} refresh={refresh} />
      )}
    </>
  );
}
