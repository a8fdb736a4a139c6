// The sync page's wording and the small pure rules behind it: paths shown
// short, options and status in words, the allowance and its confirmation,
// identifiers as people write them, and a changed row put into a summary.
import { formatDate, plural, timeAgo } from '../../lib/format';
import type { AllowanceInfo, IdentifyRow, LinkOptions, LinkStatus, LinkSummary, PendingConfirmation, SyncStage } from '../../bridge';

const UNIX_HOME = /^\/(?:home|Users)\/[^/]+(\/.*)?$/;
const WINDOWS_HOME = /^[A-Za-z]:\\Users\\[^\\]+(\\.*)?$/;

/** A path under a home folder with the home folder as "~"; any other path as it is. */
export function shortenHomePath(path: string): string {
  const unix = UNIX_HOME.exec(path);
  if (unix) return `~${unix[1] ?? ''}`;
  const windows = WINDOWS_HOME.exec(path);
  if (windows) return `~${(windows[1] ?? '').replace(/\\/g, '/')}`;
  return path;
}

export function optionsSummary(options: LinkOptions): string {
  const on = [
    options.add_pdfs && 'Adds PDFs',
    options.mirror && 'Keeps a copy here',
    options.files && 'Syncs a Files folder',
  ].filter((text): text is string => typeof text === 'string');
  return on.length > 0 ? on.join(' · ') : 'Nothing switched on';
}

export const stageCaptions: Record<SyncStage, string> = {
  starting: 'Starting',
  scanning: 'Looking at the PDFs in the folder',
  importing: 'Sending the ids it found',
  following_imports: 'Waiting for Morsella to prepare the papers',
  mirroring: 'Updating the copy in the folder',
  files: 'Syncing the Files folder',
  finished: 'Finishing',
};

export type BadgeVariant = 'neutral' | 'highlight' | 'success' | 'danger';

export type LinkStatusView = {
  badge: { variant: BadgeVariant; label: string };
  detail?: string;
  /** Danger-coloured detail (a failing link's error). */
  detailIsError?: boolean;
  progress?: { value: number; caption: string };
  folderMissing: boolean;
};

function share(done: number, total: number): number {
  if (!(typeof total === 'number' && total > 0) || typeof done !== 'number' || !Number.isFinite(done)) return 0;
  return Math.min(1, Math.max(0, done / total));
}

/** How a link's status is drawn at `now` (Unix seconds); anything unknown reads as not synced yet. */
export function linkStatusView(status: LinkStatus | null | undefined, now: number = Date.now() / 1000): LinkStatusView {
  switch (status?.state) {
    case 'up_to_date':
      return { badge: { variant: 'success', label: 'Up to date' }, detail: `Checked ${timeAgo(status.at, now)}`, folderMissing: false };
    case 'syncing': {
      const caption = Object.hasOwn(stageCaptions, status.stage) ? stageCaptions[status.stage] : 'Syncing';
      return {
        badge: { variant: 'neutral', label: 'Syncing' },
        progress: { value: share(status.done, status.total), caption: `${caption}…` },
        folderMissing: false,
      };
    }
    case 'paused':
      return status.reason === 'signed_out'
        ? { badge: { variant: 'highlight', label: 'Paused: sign in to sync' }, folderMissing: false }
        : { badge: { variant: 'danger', label: 'Folder not found' }, folderMissing: true };
    case 'failing':
      return {
        badge: { variant: 'danger', label: "Couldn't sync" },
        detail: typeof status.error === 'string' && status.error.length > 0 ? status.error : undefined,
        detailIsError: true,
        folderMissing: false,
      };
    default:
      return { badge: { variant: 'neutral', label: 'Not synced yet' }, folderMissing: false };
  }
}

// ---- identifiers ----

/** "arxiv:X" as "arXiv:X", "doi:X" as "DOI X"; any other text unchanged. */
export function formatIdentifier(identifier: string): string {
  if (identifier.startsWith('arxiv:')) return `arXiv:${identifier.slice('arxiv:'.length)}`;
  if (identifier.startsWith('doi:')) return `DOI ${identifier.slice('doi:'.length)}`;
  return identifier;
}

export function stripIdentifierPrefix(identifier: string): string {
  return identifier.replace(/^(?:arxiv|doi):/i, '');
}

// Element ids carry the path percent-encoded: a raw path may hold blanks,
// which would split an aria-describedby list into several ids.
export const helpInputId = (linkId: number, path: string) => `help-${linkId}-${encodeURIComponent(path)}`;
export const helpErrorId = (linkId: number, path: string) => `${helpInputId(linkId, path)}-error`;

/** What a needs-help row offers and says, before any error of its own. */
export function needsHelpView(row: IdentifyRow) {
  const failed = row.state === 'failed';
  const manualMiss = row.manual && row.identifier !== null && (row.state === 'needs_help' || row.state === 'failed');
  const hint =
    row.candidates.length > 0
      ? `Could be ${row.candidates.map((c) => `${formatIdentifier(c.identifier)} (${c.source})`).join(' or ')}`
      : row.detail || undefined;
  return { failed, manualMiss, showInput: !failed || manualMiss, hint };
}

export function initialHelpInput(row: IdentifyRow): string {
  return row.manual && row.identifier ? stripIdentifierPrefix(row.identifier) : '';
}

/** The error a row shows: its own, else the miss of a typed id, else none. */
export function needsHelpError(row: IdentifyRow, input: string, ownError: string | null): string | null {
  if (ownError) return ownError;
  if (!needsHelpView(row).manualMiss) return null;
  const typed = input.trim() || stripIdentifierPrefix(row.identifier ?? '');
  return `${typed} isn't a paper Morsella can find. Check the id.`;
}

/** The summary with every row of that path replaced by `row`, each in the list it was in. */
export function replaceIdentifyRow(summary: LinkSummary, row: IdentifyRow): LinkSummary {
  const swap = (rows: IdentifyRow[]) => rows.map((r) => (r.path === row.path ? row : r));
  return { ...summary, being_added: swap(summary.being_added), needs_help: swap(summary.needs_help) };
}

/** The line under a row being added: identifier, source and detail, the empty ones left out. */
export function beingAddedLine(row: IdentifyRow): string {
  return [row.identifier ? formatIdentifier(row.identifier) : '', row.source ?? '', row.detail ?? '']
    .filter((part) => part.length > 0)
    .join(' · ');
}

export const capitalize = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

// ---- allowance ----

export function allowanceMeterValue(allowance: Pick<AllowanceInfo, 'used' | 'limit' | 'remaining'>) {
  const fraction = allowance.limit > 0 ? Math.min(1, allowance.used / allowance.limit) : 0;
  return { fraction, warning: fraction > 0.8, usedUp: allowance.remaining <= 0 };
}

export function allowanceCaption(allowance: AllowanceInfo): string {
  const when = allowance.plan_name ? `on the ${allowance.plan_name} plan` : 'this month';
  return `${allowance.used} of ${allowance.limit} used ${when}. Papers already in the Morsella library do not count.`;
}

/** Unix seconds of a date-and-time text, or nothing when it does not read as one. */
function secondsOf(text: string | null | undefined): number | undefined {
  if (typeof text !== 'string' || text.trim() === '') return undefined;
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? ms / 1000 : undefined;
}

export function allowanceUsedUpText(limit: number, oldestDropsOutAt: string | null | undefined): string {
  const seconds = secondsOf(oldestDropsOutAt);
  const date = seconds === undefined ? '' : ` on ${formatDate(seconds)}`;
  return `You've added ${plural(limit, 'paper')} this month. The rest will be added when your allowance renews${date}, or now if you upgrade.`;
}

const isAre = (count: number) => (count === 1 ? 'is' : 'are');

/** The papers a confirmation adds now, and its sentences. */
export function confirmationText(pending: PendingConfirmation, planName: string | null | undefined) {
  const toAdd = Math.min(pending.new_to_library, Math.max(0, pending.allowance_left));
  const waiting = pending.new_to_library - toAdd;
  const plan = planName ? ` on the ${planName} plan` : '';
  const sentences = [
    `${pending.new_to_library} of these PDFs ${isAre(pending.new_to_library)} new to Morsella and will use ${toAdd} of the ${pending.allowance_limit} papers you can add this month${plan}.`,
  ];
  if (waiting > 0) sentences.push(`The other ${waiting} will wait until your allowance renews.`);
  if (pending.free > 0) sentences.push(`${pending.free} ${isAre(pending.free)} already in the library and free to add.`);
  return { toAdd, text: sentences.join(' '), button: `Add ${plural(toAdd, 'paper')}` };
}
