// The screens, one per route. The reader is a placeholder until its own page is built.
import { useParams } from 'react-router';
import { EmptyState } from '../components';

export { OfflineLibraryPage } from './library/OfflineLibraryPage';
export { PaperReaderPage } from './reader/PaperReaderPage';

export { SyncFoldersPage } from './sync/SyncFoldersPage';
export { LinkFolderPage } from './sync/LinkFolderPage';
