import { describe, expect, it } from 'vitest';
import { formatBytes, formatDate, plural, shortAuthors, timeAgo, yearOf } from '../../src/lib/format';

describe('formatBytes', () => {
  it.each([
    [1, '1 byte'],
    [999, '999 bytes'],
    [1000, '1 KB'],
    [1500, '1.5 KB'],
    [99_960, '100 KB'],
    // Rounded after the unit is chosen: the figure may read 1000 of a unit.
    [999_999, '1000 KB'],
    [123_456_789, '123 MB'],
    [5e15, '5000 TB'],
    [0, '0 bytes'],
    [-1, '0 bytes'],
    [Number.NaN, '0 bytes'],
    [Number.POSITIVE_INFINITY, '0 bytes'],
  ])('%s → %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('timeAgo', () => {
  const now = 1_700_000_000;
  it.each([
    [59, 'just now'],
    [60, '1 minute ago'],
    [3599, '59 minutes ago'],
    [3600, '1 hour ago'],
    [86_399, '23 hours ago'],
    [86_400, '1 day ago'],
    [3 * 86_400 + 5, '3 days ago'],
    [-600, 'just now'],
  ])('%s seconds ago → %s', (ago, text) => {
    expect(timeAgo(now - ago, now)).toBe(text);
  });
});

describe('shortAuthors', () => {
  it.each([
    ['Ann B. Smith, Carl D. Jones', 'Smith and Jones'],
    ['Ann Smith', 'Smith'],
    ['Ann Smith, Carl Jones, Dee Park', 'Smith et al.'],
    [' , Ann Smith ,, ', 'Smith'],
    ['', ''],
  ])('%j → %j', (authors, text) => {
    expect(shortAuthors(authors)).toBe(text);
  });
});

describe('formatDate', () => {
  it('writes the day, the month in full and the year in British English', () => {
    expect(process.env.TZ).toBe('UTC');
    expect(formatDate(1_741_132_800)).toBe('5 March 2025');
    // 23:59:59 on New Year's Eve stays in the old year in UTC.
    expect(formatDate(1_735_689_599)).toBe('31 December 2024');
  });

  it('gives no text for a time that is not a number instead of throwing', () => {
    expect(formatDate(Number.NaN)).toBe('');
  });
});

describe('small helpers', () => {
  it('plural and yearOf', () => {
    expect(plural(1, 'paper')).toBe('1 paper');
    expect(plural(0, 'paper')).toBe('0 papers');
    expect(plural(2, 'query', 'queries')).toBe('2 queries');
    expect(yearOf('2021-06-30')).toBe(2021);
    expect(yearOf('n.d.')).toBeUndefined();
    expect(yearOf(null)).toBeUndefined();
  });
});
