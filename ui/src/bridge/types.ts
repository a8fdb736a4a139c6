// The records the pages read, as the desktop program writes them (snake_case
// keys, ids as numbers, absent values as null). Only the fields some page
// reads are required here; the program may send more.

export type Connectivity = 'online' | 'offline';
export type OverallState = 'up_to_date' | 'syncing' | 'paused' | 'offline';

export type CommandErrorCode = 'invalid_argument' | 'failed' | 'not_found' | 'signed_out' | 'not_available' | 'offline';

/** What every page command rejects with. */
export type CommandError = { code: CommandErrorCode | string; message: string };

export type SessionState =
  | { state: 'signed_out' }
  | { state: 'signed_in'; display: string | null }
  | { state: 'refresh_failing'; reason: string };

// ---- offline library ----

export type LibraryProject = { id: number; name: string };

export type LibraryEntry = {
  paper_id: number;
  title: string;
  state: 'saving' | 'failed' | 'ready';
  bytes: number;
  saved_at: number | null;
  authors: string;
  published_year: number | null;
  category: string | null;
  projects: LibraryProject[];
  has_text: boolean;
  has_figures: boolean;
  has_pdf: boolean;
  error: string | null;
  steps_done: number;
  steps_total: number;
};

export type StorageUse = { used_bytes: number; cap_bytes: number; papers: LibraryEntry[] };

export type SearchHit = {
  paper_id: number;
  title: string;
  section: string | null;
  section_index: number | null;
  section_start: number | null;
  /** Matches sit between U+0001 and U+0002; U+2026 marks a cut. */
  snippet: string;
  rank: number;
};

export type SaveReply = { id: number; queued: boolean; already_saved: boolean };

export type SavedPaperMeta = {
  title?: string;
  authors?: string;
  published_date?: string;
  categories?: string;
  arxiv_id?: string;
  [key: string]: unknown;
};

export type EvidenceItem = { id: number | string; kind: string; text: string; [key: string]: unknown };
export type SavedEvidence = {
  paper_id: number;
  projects: { project_id: number; project_name: string; items: EvidenceItem[] }[];
};

export type SavedPaperView = {
  paper_id: number;
  meta: SavedPaperMeta | null;
  transcript: { status: string | null; reason: string | null; markdown: string | null };
  figures: { path: string; url: string }[];
  insights: unknown;
  references: { total?: number; references?: unknown[]; [key: string]: unknown } | null;
  citations: unknown;
  evidence: SavedEvidence | null;
  notes: { project_id: number; project_name: string; title: string; body_md: string }[];
  pdf: { available: boolean; status: string | null; reason: string | null };
};

// ---- projects and sync ----

export type Project = { id: number; name: string; paper_count: number };

export type LinkOptions = { add_pdfs: boolean; mirror: boolean; files: boolean };

export type SyncLink = { id: number; project_id: number; folder: string; options: LinkOptions; created_at: number };

export type SyncStage = 'starting' | 'scanning' | 'importing' | 'following_imports' | 'mirroring' | 'files' | 'finished';
export type PauseReason = 'signed_out' | 'folder_not_found';

export type LinkStatus =
  | { state: 'idle' }
  | { state: 'up_to_date'; at: number }
  | { state: 'syncing'; stage: SyncStage; done: number; total: number }
  | { state: 'paused'; reason: PauseReason }
  | { state: 'failing'; error: string; at: number };

export type IdentifyRow = {
  path: string;
  state: string;
  word: string;
  identifier: string | null;
  source: string | null;
  candidates: { identifier: string; source: string }[];
  detail: string | null;
  manual: boolean;
};

export type AllowanceInfo = {
  used: number;
  limit: number;
  remaining: number;
  oldest_drops_out_at: string | null;
  plan_name: string | null;
};

export type PendingConfirmation = {
  identifiers: number;
  new_to_library: number;
  unchecked: number;
  free: number;
  allowance_left: number;
  allowance_limit: number;
  over_allowance: number;
};

export type LinkSummary = {
  link: SyncLink;
  status: LinkStatus;
  pdfs: { found: number; matched: number; being_added: number; needs_help: number; ignored: number };
  being_added: IdentifyRow[];
  needs_help: IdentifyRow[];
  allowance: AllowanceInfo | null;
  pending: PendingConfirmation | null;
  /** `held_by`: a known PDF kept because the place it names may hold it. */
  skipped: { path: string; reason: string; size: number; held_by?: string }[];
  mirror: unknown;
  files: unknown;
};

export type FolderPreview = {
  pdfs_found: number;
  identified: number;
  in_library: number;
  new_to_library: number;
  unchecked: number;
  need_help: number;
  skipped: number;
  allowance: AllowanceInfo | null;
};

// ---- events ("mo://event") ----

export type OfflineEvent = {
  type: 'offline';
  job_id: number | null;
  paper_id: number | null;
  project_id: number | null;
  stage: string;
  done: number;
  total: number;
  message: string | null;
};
export type SyncEvent = { type: 'sync'; link_id: number; status: LinkStatus; message: string | null };
export type SessionEvent = { type: 'session'; session: SessionState };
export type ConnectivityEvent = { type: 'connectivity'; reach: Connectivity };
export type PreviewEvent = { type: 'preview'; done: number; total: number };
export type OverallEvent = { type: 'overall'; overall: OverallState };
/** An event of a type this page does not know yet still reaches the screens' handlers. */
export type UnknownEvent = { type: string; [key: string]: unknown };

export type AppEvent = OfflineEvent | SyncEvent | SessionEvent | ConnectivityEvent | PreviewEvent | OverallEvent;
export type AnyAppEvent = AppEvent | UnknownEvent;
