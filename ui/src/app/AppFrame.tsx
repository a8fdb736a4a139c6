import { Link, Outlet, useLocation } from 'react-router';
import { errorMessage, useApi, useReach } from '../bridge';
import { Button } from '../components';
import { mergeClasses } from '../lib/classes';
import { showToast } from './toasts';

export function NavTab({ to, active, label }: { to: string; active: boolean; label: string }) {
  // A tab is as tall as the header, so the focus ring is drawn just inside it
  // (around the label, as far out as elsewhere) rather than half over the page below.
  return (
    <Link
      to={to}
      aria-current={active ? 'page' : undefined}
      className={mergeClasses(
        '-mx-1 border-b-2 px-1 py-4 text-label transition-colors hover:text-on-inverse focus-visible:outline-offset-[-2px]',
        active ? 'border-accent text-on-inverse' : 'border-transparent text-on-inverse-muted',
      )}
    >
      {label}
    </Link>
  );
}

export function AppHeader() {
  const api = useApi();
  const reach = useReach();
  const { pathname } = useLocation();
  const offline = reach === 'offline';
  const onSync = pathname.startsWith('/sync');

  const backToSite = () => {
    api.openSite('home').catch((error: unknown) => {
      showToast(errorMessage(error, "Couldn't open Morsella."), { tone: 'error' });
    });
  };

  return (
    <header className="focus-on-inverse flex min-h-14 flex-wrap items-center justify-between gap-x-6 gap-y-2 border-b border-default bg-inverse px-6 print:hidden">
      <div className="flex flex-wrap items-center gap-x-6 gap-y-2">
        {/* Not a heading: the first h1 of a page is the paper's title. */}
        <span className="text-h2 text-on-inverse">Morsella</span>
        <nav aria-label="Offline screens" className="flex items-center gap-6">
          <NavTab to="/library" active={!onSync} label="Offline library" />
          <NavTab to="/sync" active={onSync} label="Sync folders" />
        </nav>
      </div>
      <div className="flex items-center gap-3">
        <span role="status" className="text-label-sm text-on-inverse-muted">
          {offline ? 'No connection' : 'Connected'}
        </span>
        <Button variant="outline" size="sm" disabled={offline} onClick={backToSite}>
          Back to Morsella
        </Button>
      </div>
    </header>
  );
}

export function AppFrame() {
  const { pathname } = useLocation();
  const narrow = pathname.startsWith('/sync/link') || pathname.startsWith('/sync/settings');
  return (
    <div className="min-h-screen bg-page text-primary">
      <AppHeader />
      <main className={mergeClasses('mx-auto flex w-full flex-col gap-6 px-4 pb-12 pt-6', narrow ? 'max-w-3xl' : 'max-w-6xl')}>
        <Outlet />
      </main>
    </div>
  );
}
