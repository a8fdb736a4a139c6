export const DEFAULT_ERROR_MESSAGE = 'Something went wrong. Try again.';

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

/** The sentence a screen shows for a rejection: its message, a plain text rejection, or the fallback. */
export function errorMessage(error: unknown, fallback: string = DEFAULT_ERROR_MESSAGE): string {
  if (isObject(error) && typeof error.message === 'string') return error.message || fallback;
  if (typeof error === 'string' && error.length > 0) return error;
  return fallback;
}

/** The rejection's code as text, or nothing. */
export function errorCode(error: unknown): string | undefined {
  if (isObject(error) && 'code' in error) return String(error.code);
  return undefined;
}
