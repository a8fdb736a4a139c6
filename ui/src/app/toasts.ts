// Toasts live outside any screen, for the page's whole life: at most three,
// oldest first, each with at most one timer. Screens call showToast as a
// plain function; the Toaster draws the list.

export type ToastAction = { label: string; onClick: () => void };
export type ToastTone = 'success' | 'error';
export type Toast = { id: number; message: string; action?: ToastAction; tone: ToastTone; leaving: boolean };
export type ToastOptions = { action?: ToastAction; tone?: ToastTone };

export const TOAST_MS = 4000;
export const TOAST_WITH_ACTION_MS = 8000;
export const TOAST_LEAVE_MS = 200;
const MAX_TOASTS = 3;

let toasts: readonly Toast[] = [];
let nextId = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();
const listeners = new Set<() => void>();

function publish(next: readonly Toast[]) {
  toasts = next;
  for (const listener of [...listeners]) listener();
}

function stopTimer(id: number) {
  const timer = timers.get(id);
  if (timer !== undefined) {
    clearTimeout(timer);
    timers.delete(id);
  }
}

function startTimer(id: number) {
  const toast = toasts.find((t) => t.id === id);
  if (!toast || toast.leaving) return;
  stopTimer(id);
  timers.set(
    id,
    setTimeout(() => {
      timers.delete(id);
      dismissToast(id);
    }, toast.action ? TOAST_WITH_ACTION_MS : TOAST_MS),
  );
}

function isAction(value: unknown): value is ToastAction {
  return typeof value === 'object' && value !== null && typeof (value as ToastAction).onClick === 'function';
}

/** Shows a toast; the second argument is an action, or options with an action and a tone. */
export function showToast(message: string, second?: ToastAction | ToastOptions): number {
  const options: ToastOptions = isAction(second) ? { action: second } : (second ?? {});
  const toast: Toast = { id: nextId++, message, action: options.action, tone: options.tone ?? 'success', leaving: false };
  const next = [...toasts, toast];
  // Older toasts that fall off go at once, without the leave animation.
  for (const dropped of next.slice(0, Math.max(0, next.length - MAX_TOASTS))) stopTimer(dropped.id);
  publish(next.slice(-MAX_TOASTS));
  startTimer(toast.id);
  return toast.id;
}

export function dismissToast(id: number): void {
  const toast = toasts.find((t) => t.id === id);
  if (!toast || toast.leaving) return;
  stopTimer(id);
  publish(toasts.map((t) => (t.id === id ? { ...t, leaving: true } : t)));
  setTimeout(() => publish(toasts.filter((t) => t.id !== id)), TOAST_LEAVE_MS);
}

/** Pointer or focus inside a toast holds it; leaving starts a full new timer. */
export function holdToast(id: number): void {
  stopTimer(id);
}
export function releaseToast(id: number): void {
  startTimer(id);
}

/** Escape dismisses the newest toast that is not already leaving. */
export function dismissNewestToast(): boolean {
  const newest = [...toasts].reverse().find((t) => !t.leaving);
  if (!newest) return false;
  dismissToast(newest.id);
  return true;
}

export function currentToasts(): readonly Toast[] {
  return toasts;
}

export function subscribeToasts(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Tests only: back to an empty list with the counter at 1. */
export function resetToastsForTests(): void {
  for (const id of [...timers.keys()]) stopTimer(id);
  nextId = 1;
  publish([]);
}
