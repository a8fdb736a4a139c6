// Where the screens will stand. Each is a placeholder until its own page is built.
import { useParams, useSearchParams } from 'react-router';
import { EmptyState } from '../components';

export function OfflineLibraryPage() {
  return <EmptyState title="Offline library" body="Saved papers will be listed here." />;
}

export function PaperReaderPage() {
  const { paperId } = useParams();
  return <EmptyState title="Saved paper" body={`Paper ${paperId ?? ''} will be shown here.`} />;
}

export function SyncFoldersPage() {
  return <EmptyState title="Sync folders" body="Linked folders will be listed here." />;
}

export function LinkSetupPage() {
  const { linkId } = useParams();
  const [query] = useSearchParams();
  const project = query.get('project');
  const what = linkId ? `the folder link ${linkId}` : project ? `a folder for project ${project}` : 'a new folder';
  return <EmptyState title="Link a folder" body={`Settings for ${what} will be shown here.`} />;
}
