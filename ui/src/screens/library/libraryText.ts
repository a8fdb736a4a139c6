// The offline library's wording and ordering: pure functions of the
// program's records, shared by the list, the search results and the tests.
import type { LibraryEntry, LibraryProject, OfflineEvent, SearchHit, StorageUse } from '../../bridge';
import { formatBytes, plural, shortAuthors } from '../../lib/format';

const STAGE_CAPTIONS: Record<string, string> = {
  queued: 'Waiting its turn',
  meta: "Saving the paper's details",
  transcript: 'Saving the text',
  figures: 'Saving the figures',
  pdf: 'Saving the PDF',
  insights: 'Saving the explanations',
  references: 'Saving the references',
  citations: 'Saving the citations',
  evidence: 'Saving your passages and notes',
  index: 'Making it searchable',
  done: 'Finishing',
  failed: 'Finishing',
  removed: 'Finishing',
  project_saved: 'Finishing',
};

/** What a saving row says it is doing; "manifest" and unknown stages read as saving in general. */
export function saveStageCaption(stage?: string | null): string {
  if (!stage || !Object.hasOwn(STAGE_CAPTIONS, stage)) return 'Saving';
  return STAGE_CAPTIONS[stage] as string;
}

// A saving row never shows a full bar: the last step is the program's, not ours.
const MAX_SAVING_PROGRESS = 0.98;

/** The share of a running save, from the stored steps and the latest progress event, whichever is further. */
export function saveProgress(
  paper: Pick<LibraryEntry, 'steps_done' | 'steps_total'>,
  event?: Pick<OfflineEvent, 'done' | 'total'> | null,
): number {
  let share = Math.max(0, paper.steps_done / Math.max(1, paper.steps_total));
  if (event && event.total > 0) share = Math.max(share, event.done / event.total);
  if (!Number.isFinite(share)) share = 0;
  return Math.min(share, MAX_SAVING_PROGRESS);
}

// A first word that keeps its capital inside our sentence: the product's name,
// and words with capitals after the first letter (PDF, DOI, HTTP).
const PROPER_FIRST_WORD = /^(?:Morsella\b|\p{Lu}[\p{L}\p{N}]*\p{Lu})/u;

// The same test for plain ASCII, which the program's messages nearly always
// are: the Unicode pattern takes longer to compile than drawing a row.
const PROPER_FIRST_WORD_ASCII = /^(?:Morsella\b|[A-Z][A-Za-z0-9]*[A-Z])/;
const BEYOND_ASCII = /[^\x00-\x7f]/;

const keepsFirstCapital = (error: string) =>
  (BEYOND_ASCII.test(error) ? PROPER_FIRST_WORD : PROPER_FIRST_WORD_ASCII).test(error);

/** A failed save in one sentence: the program's own "Couldn't …" text as it is, anything else after ours. */
export function saveErrorText(error?: string | null): string {
  if (!error) return "Couldn't save this paper.";
  if (/^couldn.t/i.test(error)) return error;
  const first = keepsFirstCapital(error) ? error.charAt(0) : error.charAt(0).toLowerCase();
  return `Couldn't save this paper: ${first}${error.slice(1)}`;
}

const collator = new Intl.Collator('en-GB');

function stateGroup(state: string): number {
  if (state === 'saving') return 0;
  if (state === 'failed') return 1;
  return 2;
}

/** Saving first, then failed, then the rest; newest first within a group, then by title. */
export function sortLibrary(papers: readonly LibraryEntry[]): LibraryEntry[] {
  return [...papers].sort(
    (a, b) =>
      stateGroup(a.state) - stateGroup(b.state) ||
      (b.saved_at ?? 0) - (a.saved_at ?? 0) ||
      collator.compare(a.title, b.title),
  );
}

export type ProjectList = { projects: LibraryProject[]; someInNoProject: boolean };

/** Every project any paper is in, by name; for an id met under several names the last one wins. */
export function collectProjects(sorted: readonly LibraryEntry[]): ProjectList {
  const byId = new Map<number, string>();
  let someInNoProject = false;
  for (const paper of sorted) {
    if (paper.projects.length === 0) someInNoProject = true;
    for (const project of paper.projects) byId.set(project.id, project.name);
  }
  const projects = [...byId].map(([id, name]) => ({ id, name })).sort((a, b) => collator.compare(a.name, b.name));
  return { projects, someInNoProject };
}

export type LibraryView = ProjectList & { sorted: LibraryEntry[] };

// Chips, search and events redraw the page far more often than a new
// StorageUse arrives; the order and project list are worked out once per reply.
const views = new WeakMap<StorageUse, LibraryView>();

export function libraryView(storage: StorageUse): LibraryView {
  let view = views.get(storage);
  if (!view) {
    const sorted = sortLibrary(storage.papers);
    view = { sorted, ...collectProjects(sorted) };
    views.set(storage, view);
  }
  return view;
}

/** "all", "none" (papers in no project) or a project's id. */
export type ProjectFilter = 'all' | 'none' | number;

export function passesFilter(paper: LibraryEntry, filter: ProjectFilter): boolean {
  if (filter === 'all') return true;
  if (filter === 'none') return paper.projects.length === 0;
  // Run over every paper on a chip change, often before the code is warm: a plain loop, no callback per paper.
  for (const project of paper.projects) if (project.id === filter) return true;
  return false;
}

/** A hit for a listed paper follows that paper; a hit for a paper the list lacks shows only under "all". */
export function hitPasses(hit: SearchHit, byId: ReadonlyMap<number, LibraryEntry>, filter: ProjectFilter): boolean {
  const paper = byId.get(hit.paper_id);
  return paper ? passesFilter(paper, filter) : filter === 'all';
}

export function summaryLine(storage: StorageUse, projectCount: number): string {
  const papers = plural(storage.papers.length, 'paper');
  const counts = projectCount > 0 ? `${papers} in ${plural(projectCount, 'project')}` : papers;
  return `${counts} · ${formatBytes(storage.used_bytes)} of ${formatBytes(storage.cap_bytes)} used`;
}

export function projectNames(paper: LibraryEntry): string {
  return paper.projects.length > 0 ? paper.projects.map((project) => project.name).join(', ') : 'Not in a project';
}

export function paperMetaLine(paper: LibraryEntry): string {
  return [
    shortAuthors(paper.authors),
    paper.published_year === null || paper.published_year === undefined ? '' : String(paper.published_year),
    paper.category ?? '',
    projectNames(paper),
  ]
    .filter((part) => part.length > 0)
    .join(' · ');
}

export function paperSizeLine(paper: LibraryEntry): string {
  const parts = [paper.has_text && 'text', paper.has_figures && 'figures', paper.has_pdf && 'PDF'].filter(Boolean);
  const size = formatBytes(paper.bytes);
  return parts.length > 0 ? `${size} · ${parts.join(', ')}` : size;
}

export type SnippetPiece = { text: string; marked: boolean };

const MATCH_START = '\u0001';
const MATCH_END = '\u0002';
const STRAY_MARKERS = /[\u0001\u0002]/g;

/** Cuts a search snippet at its match markers; a start without an end marks the rest. */
export function splitSnippet(text: string): SnippetPiece[] {
  const pieces: SnippetPiece[] = [];
  const push = (piece: string, marked: boolean) => {
    // A stray marker (an end without a start, a second start) never shows either.
    const shown = piece.replace(STRAY_MARKERS, '');
    if (shown.length > 0) pieces.push({ text: shown, marked });
  };
  let at = 0;
  while (at < text.length) {
    const start = text.indexOf(MATCH_START, at);
    if (start === -1) {
      push(text.slice(at), false);
      break;
    }
    push(text.slice(at, start), false);
    const end = text.indexOf(MATCH_END, start + 1);
    if (end === -1) {
      push(text.slice(start + 1), true);
      break;
    }
    push(text.slice(start + 1, end), true);
    at = end + 1;
  }
  return pieces;
}
