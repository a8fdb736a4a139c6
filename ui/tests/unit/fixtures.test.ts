// The recorded records (written by the core's own writers, see
// tests/fixtures/write_fixtures.cpp) hold every field the page types promise,
// with the JSON types the pages expect. A writer that renames or retypes a
// field fails here before a page shows nothing.
import { describe, expect, it } from 'vitest';
import appEvents from '../fixtures/app_events.json';
import commandErrors from '../fixtures/command_errors.json';
import folderPreview from '../fixtures/folder_preview.json';
import linkSummary from '../fixtures/link_summary.json';
import savedPaperView from '../fixtures/saved_paper_view.json';
import searchHits from '../fixtures/search_hits.json';
import storageUse from '../fixtures/storage_use.json';
import syncLinks from '../fixtures/sync_links.json';

// A shape: each key and the JSON types allowed for it ("?" adds null).
type Shape = Record<string, string>;

function typeOf(value: unknown): string {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  return typeof value;
}

function mismatches(record: unknown, shape: Shape, where: string): string[] {
  if (typeOf(record) !== 'object') return [`${where} is ${typeOf(record)}, not an object`];
  const out: string[] = [];
  for (const [key, spec] of Object.entries(shape)) {
    const allowed = spec.endsWith('?') ? [spec.slice(0, -1), 'null'] : [spec];
    const value = (record as Record<string, unknown>)[key];
    if (!(key in (record as object))) out.push(`${where}.${key} is missing`);
    else if (!allowed.includes(typeOf(value))) out.push(`${where}.${key} is ${typeOf(value)}, not ${spec}`);
  }
  return out;
}

const LIBRARY_ENTRY: Shape = {
  paper_id: 'number', title: 'string', state: 'string', bytes: 'number', saved_at: 'number?', authors: 'string',
  published_year: 'number?', category: 'string?', projects: 'array', has_text: 'boolean', has_figures: 'boolean',
  has_pdf: 'boolean', error: 'string?', steps_done: 'number', steps_total: 'number',
};
const SEARCH_HIT: Shape = {
  paper_id: 'number', title: 'string', section: 'string?', section_index: 'number?', section_start: 'number?',
  snippet: 'string', rank: 'number',
};
const SAVED_PAPER_VIEW: Shape = {
  paper_id: 'number', meta: 'object?', transcript: 'object', figures: 'array', insights: 'object?',
  references: 'object?', citations: 'object?', evidence: 'object?', notes: 'array', pdf: 'object',
};
const SYNC_LINK: Shape = { id: 'number', project_id: 'number', folder: 'string', options: 'object', created_at: 'number' };
const IDENTIFY_ROW: Shape = {
  path: 'string', state: 'string', word: 'string', identifier: 'string?', source: 'string?', candidates: 'array',
  detail: 'string?', manual: 'boolean',
};
const EVENTS: Record<string, Shape> = {
  offline: { job_id: 'number?', paper_id: 'number?', project_id: 'number?', stage: 'string', done: 'number', total: 'number', message: 'string?' },
  sync: { link_id: 'number', status: 'object', message: 'string?' },
  session: { session: 'object' },
  connectivity: { reach: 'string' },
  overall: { overall: 'string' },
  preview: { done: 'number', total: 'number' },
};

describe('recorded records', () => {
  it('offline library replies', () => {
    expect([
      ...mismatches(storageUse, { used_bytes: 'number', cap_bytes: 'number', papers: 'array' }, 'storage'),
      ...storageUse.papers.flatMap((p, i) => mismatches(p, LIBRARY_ENTRY, `papers[${i}]`)),
      ...searchHits.flatMap((h, i) => mismatches(h, SEARCH_HIT, `hits[${i}]`)),
      ...mismatches(savedPaperView, SAVED_PAPER_VIEW, 'view'),
      ...mismatches(savedPaperView.transcript, { status: 'string?', reason: 'string?', markdown: 'string?' }, 'view.transcript'),
      ...mismatches(savedPaperView.pdf, { available: 'boolean', status: 'string?', reason: 'string?' }, 'view.pdf'),
      ...savedPaperView.figures.flatMap((f, i) => mismatches(f, { path: 'string', url: 'string' }, `figures[${i}]`)),
    ]).toEqual([]);
    expect(savedPaperView.figures[0]?.url).toBe('mo-offline://localhost/papers/7/figures/fig%201%23a.png');
    expect(searchHits[0]?.snippet).toContain('\u0001attention\u0002');
  });

  it('events, each with its tag and fields', () => {
    const seen = appEvents.map((e) => e.type);
    expect(seen).toEqual(['offline', 'sync', 'session', 'session', 'connectivity', 'overall', 'preview']);
    expect(appEvents.flatMap((e, i) => mismatches(e, EVENTS[e.type] as Shape, `events[${i}]`))).toEqual([]);
    expect(appEvents.map((e) => ('session' in e ? (e.session as { state: string }).state : null)).filter(Boolean)).toEqual([
      'signed_in',
      'refresh_failing',
    ]);
  });

  it('command errors have exactly a code and a message', () => {
    for (const e of commandErrors) expect(Object.keys(e)).toEqual(['code', 'message']);
  });

  it('sync records', () => {
    expect([
      ...syncLinks.flatMap((l, i) => mismatches(l, SYNC_LINK, `links[${i}]`)),
      ...mismatches(linkSummary.link, SYNC_LINK, 'summary.link'),
      ...[...linkSummary.being_added, ...linkSummary.needs_help].flatMap((r, i) => mismatches(r, IDENTIFY_ROW, `rows[${i}]`)),
      ...mismatches(folderPreview, { pdfs_found: 'number', identified: 'number', in_library: 'number', new_to_library: 'number', unchecked: 'number', need_help: 'number', skipped: 'number', allowance: 'object?' }, 'preview'),
    ]).toEqual([]);
  });
});
