import { useEffect, useId, useRef, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { mergeClasses } from '../lib/classes';
import { Button } from './Button';

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

function focusablesIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => el.getAttribute('tabindex') !== '-1' && !(el as HTMLButtonElement).disabled,
  );
}

export type DialogProps = {
  open: boolean;
  onClose: () => void;
  labelledBy?: string;
  describedBy?: string;
  role?: 'dialog' | 'alertdialog';
  busy?: boolean;
  initialFocusRef?: RefObject<HTMLElement | null>;
  size?: 'md' | 'lg';
  className?: string;
  children?: ReactNode;
};

export function Dialog({ open, ...props }: DialogProps) {
  if (!open) return null;
  return createPortal(<DialogPanel {...props} />, document.body);
}

function DialogPanel({
  onClose,
  labelledBy,
  describedBy,
  role = 'dialog',
  busy = false,
  initialFocusRef,
  size = 'md',
  className,
  children,
}: Omit<DialogProps, 'open'>) {
  const panelRef = useRef<HTMLDivElement>(null);
  // The key handler is installed once per opening; it reads the latest props here.
  const latest = useRef({ onClose, busy });
  latest.current = { onClose, busy };

  useEffect(() => {
    const panel = panelRef.current;
    if (!panel) return;
    const previousOverflow = document.body.style.overflow;
    const previousFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    document.body.style.overflow = 'hidden';

    // With nothing focusable inside, the panel itself takes focus so that
    // keys reach the dialog and not the page behind it.
    const first = initialFocusRef?.current ?? focusablesIn(panel)[0] ?? panel;
    first.focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        if (!latest.current.busy) {
          event.preventDefault();
          latest.current.onClose();
        }
        return;
      }
      if (event.key !== 'Tab') return;
      event.preventDefault();
      const items = focusablesIn(panel);
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      let next: HTMLElement | undefined;
      if (at === -1) next = event.shiftKey ? items[items.length - 1] : items[0];
      else if (event.shiftKey) next = items[(at - 1 + items.length) % items.length];
      else next = items[(at + 1) % items.length];
      next?.focus();
    };
    document.addEventListener('keydown', onKeyDown);

    return () => {
      document.removeEventListener('keydown', onKeyDown);
      document.body.style.overflow = previousOverflow;
      if (previousFocus && previousFocus.isConnected) previousFocus.focus();
    };
    // Focus is placed once, when the dialog opens.
  }, []);

  return (
    <div
      className="dialog-backdrop fixed inset-0 z-50 flex items-end justify-center pt-14 sm:items-center sm:p-4"
      onClick={(event) => {
        if (event.target === event.currentTarget && !latest.current.busy) latest.current.onClose();
      }}
    >
      <div
        ref={panelRef}
        role={role}
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        tabIndex={-1}
        className={mergeClasses(
          'flex max-h-full w-full flex-col overflow-y-auto border bg-surface p-6 animate-rise sm:animate-menu-in',
          size === 'lg' ? 'sm:max-w-2xl' : 'sm:max-w-md',
          className,
        )}
      >
        {children}
      </div>
    </div>
  );
}

export type ConfirmDialogProps = {
  open: boolean;
  title: ReactNode;
  description?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  variant?: 'primary' | 'secondary' | 'outline' | 'ghost' | 'danger';
  loading?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
};

export function ConfirmDialog({
  open,
  title,
  description,
  confirmLabel = 'Confirm',
  cancelLabel = 'Cancel',
  variant = 'danger',
  loading = false,
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  const id = useId();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const titleId = `${id}-title`;
  const descriptionId = `${id}-description`;
  return (
    <Dialog
      open={open}
      onClose={onCancel}
      role="alertdialog"
      busy={loading}
      labelledBy={titleId}
      describedBy={description ? descriptionId : undefined}
      initialFocusRef={cancelRef}
      className="border-default shadow-offset"
    >
      <h2 id={titleId} className="text-h2 text-primary">
        {title}
      </h2>
      {description && (
        <p id={descriptionId} className="mt-2 text-body text-secondary">
          {description}
        </p>
      )}
      <div className="mt-6 flex flex-wrap justify-end gap-3">
        <Button ref={cancelRef} variant="outline" disabled={loading} onClick={onCancel}>
          {cancelLabel}
        </Button>
        <Button variant={variant} loading={loading} onClick={onConfirm}>
          {confirmLabel}
        </Button>
      </div>
    </Dialog>
  );
}
