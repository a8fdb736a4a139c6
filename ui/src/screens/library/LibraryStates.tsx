// What the library shows around and instead of its list: the offline notice,
// and the loading, error and empty states.
import { errorMessage, useApi, type SitePage } from '../../bridge';
import { showToast } from '../../app/toasts';
import { Button, Callout, Card, EmptyState, Skeleton, SpotIllustration } from '../../components';

export function OfflineNotice() {
  return (
    <Callout variant="info">
      You're offline. These are the papers saved on this computer. Search, the feed and the assistant come back when you
      reconnect.
    </Callout>
  );
}

export function LibraryHeading() {
  return <h1 className="text-h1 text-primary">Offline library</h1>;
}

export function LibraryLoading({ offline }: { offline: boolean }) {
  return (
    <>
      {offline && <OfflineNotice />}
      <LibraryHeading />
      <Card variant="flat" aria-busy="true" className="p-0">
        {[0, 1, 2].map((row) => (
          <div key={row} className="flex flex-col gap-2 border-b border-subtle px-5 py-4 last:border-b-0">
            <Skeleton className="w-1/2" />
            <Skeleton className="w-1/3" />
          </div>
        ))}
        <p role="status" className="sr-only">
          Loading the offline library
        </p>
      </Card>
    </>
  );
}

export function LibraryError({ offline, onRetry }: { offline: boolean; onRetry: () => void }) {
  return (
    <>
      {offline && <OfflineNotice />}
      <LibraryHeading />
      <Callout variant="error">
        <p>Couldn't open the offline library on this computer</p>
        <Button variant="outline" size="sm" className="mt-3" onClick={onRetry}>
          Try again
        </Button>
      </Callout>
    </>
  );
}

export function LibraryEmpty({ offline }: { offline: boolean }) {
  const api = useApi();
  const open = (page: SitePage) => {
    api.openSite(page).catch((error: unknown) => {
      showToast(errorMessage(error, "Couldn't open Morsella."), { tone: 'error' });
    });
  };
  return (
    <>
      <LibraryHeading />
      <Card variant="flat" className="px-6 py-16">
        <EmptyState
          size="page"
          className="py-0"
          icon={<SpotIllustration name="empty-projects" label="An empty desk" />}
          title="Nothing saved on this computer yet"
          body={
            offline
              ? 'Connect to the internet to sign in and save your first paper.'
              : 'Open a paper and choose Download, then "Save for offline reading". Or open a project and switch on "Keep offline" to save every paper in it.'
          }
          action={
            <div className="flex flex-wrap justify-center gap-3">
              <Button variant="primary" size="md" disabled={offline} onClick={() => open('projects')}>
                Go to your projects
              </Button>
              <Button variant="outline" size="md" disabled={offline} onClick={() => open('papers')}>
                Browse papers
              </Button>
            </div>
          }
        />
      </Card>
    </>
  );
}
