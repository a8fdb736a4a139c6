import { Navigate, Route, Routes } from 'react-router';
import { AppProvider, type DesktopApi } from '../bridge';
import { LinkFolderPage, OfflineLibraryPage, PaperReaderPage, SyncFoldersPage } from '../screens';
import { AppFrame } from './AppFrame';
import { Toaster } from './Toaster';

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<AppFrame />}>
        <Route path="/library" element={<OfflineLibraryPage />} />
        <Route path="/paper/:paperId" element={<PaperReaderPage />} />
        <Route path="/sync" element={<SyncFoldersPage />} />
        <Route path="/sync/link" element={<LinkFolderPage />} />
        <Route path="/sync/settings/:linkId" element={<LinkFolderPage />} />
        {/* Anything else, the root and an empty fragment included, is the library. */}
        <Route path="*" element={<Navigate to="/library" replace />} />
      </Route>
    </Routes>
  );
}

export function App({ api }: { api: DesktopApi }) {
  return (
    <AppProvider api={api}>
      <AppRoutes />
      <Toaster />
    </AppProvider>
  );
}
