// The screens, one per route.
export { OfflineLibraryPage } from './library/OfflineLibraryPage';
export { PaperReaderPage } from './reader/PaperReaderPage';
export { SyncFoldersPage } from './sync/SyncFoldersPage';
export { LinkFolderPage } from './sync/LinkFolderPage';
