// The command table the screens use (through AppProvider's `api`), one helper
// per command, with the arguments in the order the program documents them.
// A helper without parameters sends an empty object, never nothing.
import { invokeCommand, listenEvent } from './platform';
import type {
  AnyAppEvent,
  Connectivity,
  FolderPreview,
  IdentifyRow,
  LibraryEntry,
  LinkOptions,
  LinkStatus,
  LinkSummary,
  OverallState,
  Project,
  SaveReply,
  SavedPaperView,
  SearchHit,
  SessionState,
  StorageUse,
  SyncLink,
} from './types';

export type SitePage = 'home' | 'papers' | 'pricing' | 'projects';

/** Subscribes to "mo://event"; resolves with the function that ends the subscription. */
export function onEvent(handler: (event: AnyAppEvent) => void): Promise<() => void> {
  return listenEvent<AnyAppEvent>('mo://event', handler);
}

export const desktopApi = {
  offlineList: () => invokeCommand<LibraryEntry[]>('offline_list', {}),
  offlineStorage: () => invokeCommand<StorageUse>('offline_storage', {}),
  offlineRemovePaper: (paperId: number) => invokeCommand<null>('offline_remove_paper', { paperId }),
  offlineRetryPaper: (paperId: number) => invokeCommand<SaveReply>('offline_retry_paper', { paperId }),
  offlineCancelPaper: (paperId: number) => invokeCommand<null>('offline_cancel_paper', { paperId }),
  offlineReadPaper: (paperId: number) => invokeCommand<SavedPaperView>('offline_read_paper', { paperId }),
  offlineOpenPdf: (paperId: number) => invokeCommand<null>('offline_open_pdf', { paperId }),
  offlineSearch: (query: string, limit: number) => invokeCommand<SearchHit[]>('offline_search', { query, limit }),
  projectsList: () => invokeCommand<Project[]>('projects_list', {}),
  syncListLinks: () => invokeCommand<SyncLink[]>('sync_list_links', {}),
  syncCreateLink: (projectId: number, folder: string, options: LinkOptions) =>
    invokeCommand<SyncLink>('sync_create_link', { projectId, folder, options }),
  syncCreateLinkNewProject: (name: string, folder: string, options: LinkOptions) =>
    invokeCommand<SyncLink>('sync_create_link_new_project', { name, folder, options }),
  syncSetOptions: (linkId: number, options: LinkOptions) => invokeCommand<SyncLink>('sync_set_options', { linkId, options }),
  syncRemoveLink: (linkId: number) => invokeCommand<null>('sync_remove_link', { linkId }),
  syncPickFolder: () => invokeCommand<string | null>('sync_pick_folder', {}),
  syncPreviewFolder: (folder: string) => invokeCommand<FolderPreview>('sync_preview_folder', { folder }),
  syncSummary: (linkId: number) => invokeCommand<LinkSummary>('sync_summary', { linkId }),
  syncStatus: (linkId: number) => invokeCommand<LinkStatus>('sync_status', { linkId }),
  syncNow: (linkId: number) => invokeCommand<unknown>('sync_now', { linkId }),
  syncConfirm: (linkId: number) => invokeCommand<unknown>('sync_confirm', { linkId }),
  syncSetIdentifier: (linkId: number, path: string, identifier: string) =>
    invokeCommand<IdentifyRow>('sync_set_identifier', { linkId, path, identifier }),
  syncIgnorePdf: (linkId: number, path: string) => invokeCommand<IdentifyRow>('sync_ignore_pdf', { linkId, path }),
  syncRetryPdf: (linkId: number, path: string) => invokeCommand<IdentifyRow>('sync_retry_pdf', { linkId, path }),
  syncOpenFolder: (linkId: number) => invokeCommand<null>('sync_open_folder', { linkId }),
  sessionState: () => invokeCommand<SessionState>('session_state', {}),
  connectivityState: () => invokeCommand<Connectivity>('connectivity_state', {}),
  connectivityRetry: () => invokeCommand<unknown>('connectivity_retry', {}),
  openSite: (page: SitePage) => invokeCommand<null>('open_site', { page }),
  overallState: () => invokeCommand<OverallState>('overall_state', {}),
  onEvent,
};

/** The table's shape: a screen can be handed any table of this shape (fixed data, a test double). */
export type DesktopApi = typeof desktopApi;
