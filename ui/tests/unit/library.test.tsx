import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { currentToasts, resetToastsForTests } from '../../src/app/toasts';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppProvider, type DesktopApi, type LibraryEntry, type SearchHit, type StorageUse } from '../../src/bridge';
import { OfflineLibraryPage } from '../../src/screens';
import { LibraryRow } from '../../src/screens/library/LibraryRow';
import {
  collectProjects,
  paperMetaLine,
  paperSizeLine,
  saveErrorText,
  saveProgress,
  saveStageCaption,
  sortLibrary,
  splitSnippet,
  summaryLine,
} from '../../src/screens/library/libraryText';
import storageFixture from '../fixtures/storage_use.json';
import { screenApi } from './support/screenApi';

const fixture = storageFixture as StorageUse;

function entry(over: Partial<LibraryEntry>): LibraryEntry {
  return {
    paper_id: 1, title: 'T', state: 'ready', bytes: 0, saved_at: null, authors: '', published_year: null,
    category: null, projects: [], has_text: false, has_figures: false, has_pdf: false, error: null,
    steps_done: 0, steps_total: 10, ...over,
  };
}

describe('library wording', () => {
  it.each([
    [{ steps_done: 3, steps_total: 4 }, { done: 9, total: 10 }, 0.9],
    [{ steps_done: 3, steps_total: 4 }, { done: 1, total: 10 }, 0.75],
    [{ steps_done: 4, steps_total: 4 }, null, 0.98],
    [{ steps_done: 0, steps_total: 0 }, null, 0],
    [{ steps_done: 1, steps_total: 0 }, null, 0.98],
    [{ steps_done: 1, steps_total: 4 }, { done: 5, total: 0 }, 0.25],
    [{ steps_done: 1, steps_total: 4 }, { done: 12, total: 10 }, 0.98],
  ])('saveProgress %j with %j is %d', (paper, event, share) => {
    expect(saveProgress(paper, event)).toBeCloseTo(share, 10);
  });

  it.each([
    ['', "Couldn't save this paper."],
    [null, "Couldn't save this paper."],
    ["Couldn't reach Morsella.", "Couldn't reach Morsella."],
    ['couldn’t write the figure', 'couldn’t write the figure'],
    ["COULDN'T SAVE", "COULDN'T SAVE"],
    ['Couldnt save', "Couldn't save this paper: couldnt save"],
    ['Timeout reading', "Couldn't save this paper: timeout reading"],
    // Proper nouns and acronyms keep their capitals.
    ['Morsella could not be reached.', "Couldn't save this paper: Morsella could not be reached."],
    ['Morsella’s server is busy', "Couldn't save this paper: Morsella’s server is busy"],
    ['PDF download failed', "Couldn't save this paper: PDF download failed"],
    ['Morsellan tea spilled', "Couldn't save this paper: morsellan tea spilled"],
    ['A timeout', "Couldn't save this paper: a timeout"],
    ['P2P link lost', "Couldn't save this paper: P2P link lost"],
    ['Ab-C failed', "Couldn't save this paper: ab-C failed"],
    ['I', "Couldn't save this paper: i"],
    // Letters beyond ASCII count as letters and capitals too.
    ['ÉTAT inconnu', "Couldn't save this paper: ÉTAT inconnu"],
    ['Éric left', "Couldn't save this paper: éric left"],
    ['HttpÉrror', "Couldn't save this paper: HttpÉrror"],
    ['Łódź DNS down', "Couldn't save this paper: łódź DNS down"],
  ])('saveErrorText(%j)', (error, text) => {
    expect(saveErrorText(error)).toBe(text);
  });

  it.each([
    [undefined, 'Saving'],
    ['queued', 'Waiting its turn'],
    ['meta', "Saving the paper's details"],
    ['evidence', 'Saving your passages and notes'],
    ['index', 'Making it searchable'],
    ['project_saved', 'Finishing'],
    ['manifest', 'Saving'],
    ['toString', 'Saving'],
  ])('saveStageCaption(%j)', (stage, caption) => {
    expect(saveStageCaption(stage)).toBe(caption);
  });

  it.each([
    ['a\u0001b\u0002c\u0001d', [['a', false], ['b', true], ['c', false], ['d', true]]],
    ['\u0001whole\u0002', [['whole', true]]],
    ['plain', [['plain', false]]],
    ['\u0001\u0002x\u0002y', [['xy', false]]],
    ['', []],
  ])('splitSnippet(%j)', (snippet, pieces) => {
    expect(splitSnippet(snippet).map((p) => [p.text, p.marked])).toEqual(pieces);
  });

  it('sorts saving, then failed, then the rest; newest first, no date as 0; then titles in British order', () => {
    const papers = [
      entry({ paper_id: 1, title: 'zebra', saved_at: 5 }),
      entry({ paper_id: 2, title: 'Émile', saved_at: null }),
      entry({ paper_id: 3, title: 'apple', saved_at: null }),
      entry({ paper_id: 4, title: 'b', state: 'failed', saved_at: 1 }),
      entry({ paper_id: 5, title: 'c', state: 'saving' }),
      entry({ paper_id: 6, title: 'Zeta', saved_at: 5 }),
    ];
    expect(sortLibrary(papers).map((p) => p.paper_id)).toEqual([5, 4, 1, 6, 3, 2]);
  });

  it('collects projects by id (the last name met wins), sorted by name, and notes papers in none', () => {
    const papers = [
      entry({ projects: [{ id: 2, name: 'old name' }, { id: 1, name: 'Zoology' }] }),
      entry({ projects: [{ id: 2, name: 'Astronomy' }] }),
    ];
    expect(collectProjects(papers)).toEqual({
      projects: [{ id: 2, name: 'Astronomy' }, { id: 1, name: 'Zoology' }],
      someInNoProject: false,
    });
    expect(collectProjects([...papers, entry({})]).someInNoProject).toBe(true);
  });

  it('words the summary, meta and size lines', () => {
    expect(summaryLine(fixture, 2)).toBe('4 papers in 2 projects · 3.4 MB of 2 GB used');
    expect(summaryLine({ used_bytes: 0, cap_bytes: 2_000_000_000, papers: [entry({})] }, 0)).toBe(
      '1 paper · 0 bytes of 2 GB used',
    );
    const [ready] = fixture.papers;
    expect(paperMetaLine(ready as LibraryEntry)).toBe('Vaswani et al. · 2017 · cs.CL · Reading group, Thesis');
    expect(paperSizeLine(ready as LibraryEntry)).toBe('2.3 MB · text, figures, PDF');
    expect(paperMetaLine(entry({}))).toBe('Not in a project');
    expect(paperSizeLine(entry({ bytes: 1 }))).toBe('1 byte');
  });
});

// The page on a command table whose storage and search replies the test controls.
function pageApi(storage: StorageUse) {
  const searches: {
    query: string;
    limit: number;
    resolve: (hits: SearchHit[]) => void;
    reject: (error: unknown) => void;
  }[] = [];
  const scripted = screenApi({
    offlineStorage: vi.fn(() => Promise.resolve(storage)),
    offlineSearch: vi.fn(
      (query: string, limit: number) =>
        new Promise<SearchHit[]>((resolve, reject) => searches.push({ query, limit, resolve, reject })),
    ),
  });
  return { ...scripted, searches };
}

async function showPage(api: DesktopApi) {
  render(
    <MemoryRouter initialEntries={['/library']}>
      <AppProvider api={api}>
        <OfflineLibraryPage />
      </AppProvider>
    </MemoryRouter>,
  );
  await act(async () => {});
}

const hit = (title: string, snippet: string): SearchHit => ({
  paper_id: 7, title, section: null, section_index: null, section_start: null, snippet, rank: 0,
});

describe('LibraryRow', () => {
  it.each([
    [{ has_text: true, has_pdf: false }, 'offline', "Text and figures saved. The PDF downloads when you're back online."],
    [{ has_text: false, has_pdf: false }, 'offline', "Saving carries on when you're back online."],
    [{ has_text: true, has_pdf: false }, 'online', 'Saving…'],
  ] as const)('a saving row with %j while %s says what it waits for', (flags, reach, caption) => {
    const paper = entry({ state: 'saving', title: 'Waves', ...flags });
    render(
      <MemoryRouter>
        <ul>
          <LibraryRow
            paper={paper} latestEvent={undefined} offline={reach === 'offline'} retrying={false} cancelling={false}
            onRetry={() => {}} onCancel={() => {}} onRemove={() => {}} paperHref={() => '#/paper/1'} onOpen={() => {}}
          />
        </ul>
      </MemoryRouter>,
    );
    expect(screen.getByRole('status').textContent).toBe(`Waves: ${caption}`);
    expect(screen.getByText(reach === 'offline' ? 'Waiting for a connection' : 'Saving')).toBeTruthy();
  });
});

describe('a saved paper\'s title', () => {
  it.each([
    [{}, true],
    [{ ctrlKey: true }, false],
    [{ metaKey: true }, false],
    [{ shiftKey: true }, false],
    [{ altKey: true }, false],
    [{ button: 1 }, false],
  ])('clicked with %j opens the reader in this window: %s', (how, opens) => {
    const paper = entry({ paper_id: 21, title: 'Photons' });
    const onOpen = vi.fn();
    render(
      <ul>
        <LibraryRow
          paper={paper} latestEvent={undefined} offline={false} retrying={false} cancelling={false}
          onRetry={() => {}} onCancel={() => {}} onRemove={() => {}} paperHref={(p) => `#/paper/${p.paper_id}`} onOpen={onOpen}
        />
      </ul>,
    );
    const link = screen.getByRole('link', { name: 'Photons' });
    expect(link.getAttribute('href')).toBe('#/paper/21');
    const followed = fireEvent.click(link, how);
    expect(onOpen.mock.calls).toEqual(opens ? [[paper]] : []);
    expect(followed).toBe(!opens);
  });
});

describe('OfflineLibraryPage actions', () => {
  afterEach(() => act(() => resetToastsForTests()));

  it.each([
    ['retry', 'Retry saving A Paper That Could Not Be Saved', 'offlineRetryPaper', 'toast', "Couldn't try again just now."],
    ['cancel', 'Cancel saving Graph Networks for Łódź Transit', 'offlineCancelPaper', 'callout', "Couldn't cancel saving this paper. Try again."],
    ['remove', 'Remove Attention Is All You Need', 'offlineRemovePaper', 'callout', "Couldn't remove this paper. Try again."],
  ] as const)('a refused %s shows the fallback in a %s, then the program\'s own message', async (_, button, command, where, fallback) => {
    const { api } = pageApi(fixture);
    const refusals = [{ code: 'failed', message: '' }, { code: 'not_found', message: 'That is not in the offline library.' }];
    api[command] = vi.fn(() => Promise.reject(refusals.shift()));
    await showPage(api);
    for (const text of [fallback, 'That is not in the offline library.']) {
      fireEvent.click(screen.getByRole('button', { name: button }));
      if (command === 'offlineRemovePaper') fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
      await act(async () => {});
      const shown = where === 'toast' ? currentToasts().map((t) => t.message) : [screen.getByRole('alert').textContent];
      expect(shown.at(-1)).toBe(text);
    }
    expect(api[command]).toHaveBeenCalledTimes(2);
    expect(api.offlineStorage).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});

describe('OfflineLibraryPage timing', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('reloads once, 300 ms after the last of a burst of progress events', async () => {
    const { api, emit } = pageApi(fixture);
    await showPage(api);
    expect(api.offlineStorage).toHaveBeenCalledTimes(1);
    for (let i = 0; i < 10; i++) {
      emit({ type: 'offline', job_id: 1, paper_id: 12, project_id: null, stage: 'figures', done: i, total: 10, message: null });
      await act(async () => {
        vi.advanceTimersByTime(100);
      });
    }
    expect(api.offlineStorage).toHaveBeenCalledTimes(1);
    await act(async () => {
      vi.advanceTimersByTime(199);
    });
    expect(api.offlineStorage).toHaveBeenCalledTimes(1);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(api.offlineStorage).toHaveBeenCalledTimes(2);
    // The saving row read the latest event for its paper.
    expect(screen.getByRole('progressbar', { name: 'Saving Graph Networks for Łódź Transit' }).getAttribute('aria-valuenow')).toBe('90');
    expect(screen.getByText('Saving the figures…', { selector: 'div' })).toBeTruthy();
  });

  it('searches once per pause in typing, never for blanks, and drops a late reply', async () => {
    const { api, searches } = pageApi(fixture);
    await showPage(api);
    const box = screen.getByRole('searchbox', { name: 'Search saved papers' });
    const type = async (value: string, wait: number) => {
      fireEvent.change(box, { target: { value } });
      await act(async () => {
        vi.advanceTimersByTime(wait);
      });
    };

    for (const [i, letter] of [...'photon'].entries()) await type('photon'.slice(0, i + 1), letter === 'n' ? 0 : 200);
    await type('photon', 250);
    expect(searches.map((s) => [s.query, s.limit])).toEqual([['photon', 30]]);

    await type('   ', 1000);
    expect(searches).toHaveLength(1);
    expect(screen.getAllByRole('listitem')).toHaveLength(4);

    // "photons" is asked next; the reply for "photon" then arrives late and is dropped.
    await type(' photons ', 250);
    expect(searches.map((s) => s.query)).toEqual(['photon', 'photons']);
    await act(async () => searches[0]?.resolve([hit('Old answer', 'old \u0001photon\u0002')]));
    expect(screen.queryByText('Old answer')).toBeNull();
    expect(screen.getByRole('status', { name: '' }).textContent).toBe('Searching');
    await act(async () => searches[1]?.resolve([hit('Attention Is All You Need', 'counts \u0001photons\u0002 here')]));
    expect(screen.getByText('photons', { selector: 'mark' })).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Attention Is All You Need' }).getAttribute('href')).toBe('/paper/7');

    // "photon" again, then "photo" and back to "photon": the core stops each
    // older call, whose rejection, for the very text on screen, is dropped.
    await type('photon', 250);
    await type('photo', 100);
    await type('photon', 250);
    expect(searches.map((s) => s.query)).toEqual(['photon', 'photons', 'photon', 'photon']);
    await act(async () => searches[2]?.reject({ code: 'failed', message: 'A newer search took the place of this one.' }));
    expect(screen.queryByText("Couldn't search the saved papers. Try again.")).toBeNull();
    expect(screen.getByRole('status', { name: '' }).textContent).toBe('Searching');
    await act(async () => searches[3]?.resolve([hit('Photon counting', '\u0001photon\u0002 counting')]));
    expect(screen.getByRole('link', { name: 'Photon counting' })).toBeTruthy();
  });
});
