// The screens, one per route. The sync screens are placeholders until their own pages are built.
import { useParams, useSearchParams } from 'react-router';
import { EmptyState } from '../components';

export { OfflineLibraryPage } from './library/OfflineLibraryPage';
export { PaperReaderPage } from './reader/PaperReaderPage';

export { SyncFoldersPage } from './sync/SyncFoldersPage';

export function LinkSetupPage() {
  const { linkId } = useParams();
  const [query] = useSearchParams();
  const project = query.get('project');
  const what = linkId ? `the folder link ${linkId}` : project ? `a folder for project ${project}` : 'a new folder';
  return <EmptyState title="Link a folder" body={`Settings for ${what} will be shown here.`} />;
}
