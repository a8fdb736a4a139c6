// `npm run dev:fake`: replies from the recorded fixtures, so every screen has
// something to show. Runs before fake-bridge.js installs the bridge.
(() => {
  const fixture = (name) => ({ fn: () => fetch(`/tests/fixtures/${name}.json`).then((r) => r.json()) });
  window.__MO_FAKE_REPLIES__ = {
    offline_storage: fixture('storage_use'),
    offline_list: { fn: () => fetch('/tests/fixtures/storage_use.json').then((r) => r.json()).then((s) => s.papers) },
    offline_search: fixture('search_hits'),
    offline_read_paper: fixture('saved_paper_view'),
    sync_list_links: fixture('sync_links'),
    sync_summary: fixture('link_summary'),
    sync_preview_folder: fixture('folder_preview'),
    projects_list: { value: [{ id: 3, name: 'Reading group', paper_count: 12 }, { id: 4, name: 'Thesis', paper_count: 48 }] },
    open_site: { reject: { code: 'offline', message: "Morsella can't be reached right now." } },
  };
})();
