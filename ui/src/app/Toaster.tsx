import { Check, CircleAlert } from 'lucide-react';
import { useEffect, useRef, useSyncExternalStore, type FocusEvent } from 'react';
import { mergeClasses } from '../lib/classes';
import { currentToasts, dismissNewestToast, dismissToast, holdToast, releaseToast, subscribeToasts, type Toast } from './toasts';

function ToastItem({ toast }: { toast: Toast }) {
  const Icon = toast.tone === 'error' ? CircleAlert : Check;
  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    // Focus moving between the toast's own controls is not leaving it.
    if (!event.currentTarget.contains(event.relatedTarget as Node | null)) releaseToast(toast.id);
  };
  return (
    <div
      data-toast-id={toast.id}
      className={mergeClasses(
        'focus-on-inverse pointer-events-auto flex max-w-md items-center gap-3 bg-inverse px-4 py-2.5 text-label text-on-inverse shadow-overlay',
        toast.leaving ? 'animate-toast-out' : 'animate-toast-in',
      )}
      onPointerEnter={() => holdToast(toast.id)}
      onPointerLeave={() => releaseToast(toast.id)}
      onFocus={() => holdToast(toast.id)}
      onBlur={onBlur}
    >
      <Icon aria-hidden="true" width={16} height={16} className="shrink-0" strokeWidth={toast.tone === 'error' ? 2 : 2.5} />
      <span className="min-w-0 break-words">{toast.message}</span>
      {toast.action && (
        <button
          type="button"
          className="-my-2 shrink-0 px-2 py-2 text-label-strong text-on-inverse underline underline-offset-2 hover:text-on-inverse-muted"
          onClick={() => {
            toast.action?.onClick();
            dismissToast(toast.id);
          }}
        >
          {toast.action.label}
        </button>
      )}
    </div>
  );
}

export function Toaster() {
  const toasts = useSyncExternalStore(subscribeToasts, currentToasts, currentToasts);
  const region = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      const active = document.activeElement;
      // Escape elsewhere belongs to the element that has focus.
      const onPage = !active || active === document.body || active === document.documentElement;
      if (!onPage && !region.current?.contains(active)) return;
      if (dismissNewestToast()) event.preventDefault();
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, []);

  return (
    <div
      ref={region}
      role="status"
      aria-live="polite"
      className="pointer-events-none fixed inset-x-0 bottom-20 z-50 flex flex-col items-center gap-2 px-4 print:hidden"
    >
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} />
      ))}
    </div>
  );
}
