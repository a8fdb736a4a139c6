// The pages' shared wording of sizes, counts, dates, ages and author lists.

const BYTE_UNITS = ['bytes', 'KB', 'MB', 'GB', 'TB'] as const;

/** Decimal units (1 KB = 1000 bytes); "0 bytes" for anything not a positive number. */
export function formatBytes(bytes: number): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '0 bytes';
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < BYTE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const shown = unit === 0 || value >= 100 ? Math.round(value) : Math.round(value * 10) / 10;
  const name = unit === 0 && shown === 1 ? 'byte' : BYTE_UNITS[unit];
  return `${shown} ${name}`;
}

export function plural(count: number, word: string, pluralWord = `${word}s`): string {
  return `${count} ${count === 1 ? word : pluralWord}`;
}

const DATE_FORMAT = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'long', year: 'numeric' });

/** "5 March 2025" in this computer's time zone; empty for a time that is not a number. */
export function formatDate(unixSeconds: number): string {
  if (typeof unixSeconds !== 'number' || !Number.isFinite(unixSeconds)) return '';
  const date = new Date(unixSeconds * 1000);
  if (Number.isNaN(date.getTime())) return '';
  return DATE_FORMAT.format(date);
}

export function timeAgo(unixSeconds: number, now: number = Date.now() / 1000): string {
  const elapsed = Math.floor(now - unixSeconds);
  // A time in the future (a clock that moved) or no time at all reads as now.
  const seconds = Number.isFinite(elapsed) && elapsed > 0 ? elapsed : 0;
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${plural(Math.floor(seconds / 60), 'minute')} ago`;
  if (seconds < 86400) return `${plural(Math.floor(seconds / 3600), 'hour')} ago`;
  return `${plural(Math.floor(seconds / 86400), 'day')} ago`;
}

/** "Smith", "Smith and Jones" or "Smith et al." from "Ann B. Smith, Carl Jones, …". */
export function shortAuthors(authors: string | null | undefined): string {
  const surnames = (authors ?? '')
    .split(',')
    .map((name) => name.trim())
    .filter((name) => name.length > 0)
    .map((name) => name.split(/\s+/).pop() as string);
  if (surnames.length === 0) return '';
  if (surnames.length === 1) return surnames[0] as string;
  if (surnames.length === 2) return `${surnames[0]} and ${surnames[1]}`;
  return `${surnames[0]} et al.`;
}

export function yearOf(date: string | null | undefined): number | undefined {
  if (typeof date !== 'string' || !/^[0-9]{4}/.test(date)) return undefined;
  return Number(date.slice(0, 4));
}
