// Long lists for the pages' tests and benchmarks: a library of many saved
// papers, and a linked folder with many PDFs that need help. Both are made the
// same way for any size, so a small and a large case differ only in length.

/** A StorageUse of `count` papers in 20 projects (one in five in none), a few saving and failed. */
export function manyPapers(count: number) {
  const projects = Array.from({ length: 20 }, (_, i) => ({ id: i + 1, name: `Project ${String.fromCharCode(65 + i)}` }));
  const papers = Array.from({ length: count }, (_, i) => ({
    paper_id: i + 1,
    title: `Paper ${(i * 7919) % count} on the theory of ${['waves', 'graphs', 'photons', 'Łódź transit'][i % 4]}`,
    state: i % 100 === 0 ? 'saving' : i % 97 === 0 ? 'failed' : 'ready',
    bytes: 100_000 + i * 1000,
    saved_at: i % 13 === 0 ? null : 1_700_000_000 + ((i * 104729) % 100_000),
    authors: 'Ann B. Smith, Carl Jones, Dana Lee',
    published_year: 1990 + (i % 35),
    category: 'cs.LG',
    projects: i % 5 === 0 ? [] : [projects[i % 20], projects[(i * 3) % 20]],
    has_text: true,
    has_figures: i % 2 === 0,
    has_pdf: i % 3 !== 0,
    error: i % 97 === 0 ? 'Timeout reading the PDF' : null,
    steps_done: 4,
    steps_total: 10,
  }));
  return { used_bytes: papers.reduce((sum, p) => sum + p.bytes, 0), cap_bytes: 2_000_000_000, papers };
}

/** A LinkSummary of link 1 ("~/Scans") whose folder holds `rows` PDFs that need help: some failed, some typed in vain, some with candidates. */
export function manyNeedsHelp(rows: number) {
  const needsHelp = Array.from({ length: rows }, (_, i) => ({
    path: `inbox/batch ${Math.floor(i / 100)}/scan ${i}.pdf`,
    state: i % 10 === 0 ? 'failed' : 'needs_help',
    word: i % 10 === 0 ? 'failed' : 'needs help',
    identifier: i % 7 === 0 ? `doi:10.1000/${i}` : null,
    source: null,
    candidates:
      i % 3 === 0
        ? [
            { identifier: `doi:10.1000/${i}`, source: 'found on the first page' },
            { identifier: `arxiv:2101.${String(i).padStart(5, '0')}`, source: 'found in the file name' },
          ]
        : [],
    detail: i % 3 === 0 ? 'several ids found; choose one' : 'no arXiv id or DOI found; type one',
    manual: i % 7 === 0,
  }));
  return {
    link: { id: 1, project_id: 3, folder: '/home/ada/Scans', options: { add_pdfs: true, mirror: true, files: false }, created_at: 0 },
    status: { state: 'up_to_date', at: 1_741_219_200 },
    pdfs: { found: rows, matched: 0, being_added: 0, needs_help: rows, ignored: 0 },
    being_added: [],
    needs_help: needsHelp,
    allowance: { used: 3, limit: 20, remaining: 17, oldest_drops_out_at: null, plan_name: null },
    pending: null,
    skipped: [],
    mirror: null,
    files: null,
  };
}
