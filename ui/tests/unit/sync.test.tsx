import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AppProvider, type DesktopApi, type IdentifyRow, type LinkStatus, type LinkSummary } from '../../src/bridge';
import { SyncFoldersPage } from '../../src/screens';
import { LinkSummaryView } from '../../src/screens/sync/LinkSummaryView';
import {
  allowanceMeterValue,
  allowanceUsedUpText,
  confirmationText,
  formatIdentifier,
  linkStatusView,
  optionsSummary,
  shortenHomePath,
  stripIdentifierPrefix,
} from '../../src/screens/sync/syncText';
import summaryFixture from '../fixtures/link_summary.json';
import { screenApi } from './support/screenApi';

const NOW = 1_741_219_200;

function row(over: Partial<IdentifyRow>): IdentifyRow {
  return {
    path: 'scans/a b.pdf', state: 'needs_help', word: 'needs help', identifier: null, source: null, candidates: [],
    detail: null, manual: false, ...over,
  };
}

function summary(over: Partial<LinkSummary> = {}): LinkSummary {
  return { ...(summaryFixture as LinkSummary), ...over };
}

function renderIn(api: DesktopApi, ui: React.ReactElement) {
  return render(
    <MemoryRouter initialEntries={['/sync']}>
      <AppProvider api={api}>{ui}</AppProvider>
    </MemoryRouter>,
  );
}

describe('link status', () => {
  it.each<[LinkStatus, ReturnType<typeof linkStatusView>]>([
    [{ state: 'idle' }, { badge: { variant: 'neutral', label: 'Not synced yet' }, folderMissing: false }],
    [
      { state: 'up_to_date', at: NOW - 7200 },
      { badge: { variant: 'success', label: 'Up to date' }, detail: 'Checked 2 hours ago', folderMissing: false },
    ],
    [
      { state: 'syncing', stage: 'importing', done: 3, total: 4 },
      { badge: { variant: 'neutral', label: 'Syncing' }, progress: { value: 0.75, caption: 'Sending the ids it found…' }, folderMissing: false },
    ],
    [
      { state: 'syncing', stage: 'scanning', done: 5, total: 0 },
      { badge: { variant: 'neutral', label: 'Syncing' }, progress: { value: 0, caption: 'Looking at the PDFs in the folder…' }, folderMissing: false },
    ],
    [
      { state: 'syncing', stage: 'following_imports', done: 9, total: 4 },
      { badge: { variant: 'neutral', label: 'Syncing' }, progress: { value: 1, caption: 'Waiting for Morsella to prepare the papers…' }, folderMissing: false },
    ],
    [{ state: 'paused', reason: 'signed_out' }, { badge: { variant: 'highlight', label: 'Paused: sign in to sync' }, folderMissing: false }],
    [{ state: 'paused', reason: 'folder_not_found' }, { badge: { variant: 'danger', label: 'Folder not found' }, folderMissing: true }],
    [
      { state: 'failing', error: 'The project is gone.', at: NOW },
      { badge: { variant: 'danger', label: "Couldn't sync" }, detail: 'The project is gone.', detailIsError: true, folderMissing: false },
    ],
    [{ state: 'dreaming' } as unknown as LinkStatus, { badge: { variant: 'neutral', label: 'Not synced yet' }, folderMissing: false }],
  ])('%j', (status, view) => {
    expect(linkStatusView(status, NOW)).toEqual(view);
  });

  it('captions every stage', () => {
    const stages = ['starting', 'scanning', 'importing', 'following_imports', 'mirroring', 'files', 'finished'] as const;
    expect(stages.map((stage) => linkStatusView({ state: 'syncing', stage, done: 0, total: 1 }).progress?.caption)).toEqual([
      'Starting…',
      'Looking at the PDFs in the folder…',
      'Sending the ids it found…',
      'Waiting for Morsella to prepare the papers…',
      'Updating the copy in the folder…',
      'Syncing the Files folder…',
      'Finishing…',
    ]);
  });

  it.each([
    ['/home/user/Papers', '~/Papers'],
    ['/home/user', '~'],
    ['/Users/ada/Documents/x y', '~/Documents/x y'],
    ['C:\\Users\\user\\Docs\\X', '~/Docs/X'],
    ['C:\\Users\\user', '~'],
    ['/srv/data', '/srv/data'],
    ['/home', '/home'],
    ['/homework/user/x', '/homework/user/x'],
  ])('shortenHomePath(%j) is %j', (path, shown) => {
    expect(shortenHomePath(path)).toBe(shown);
  });

  it.each([
    [{ add_pdfs: false, mirror: false, files: false }, 'Nothing switched on'],
    [{ add_pdfs: true, mirror: true, files: true }, 'Adds PDFs · Keeps a copy here · Syncs a Files folder'],
    [{ add_pdfs: false, mirror: true, files: false }, 'Keeps a copy here'],
  ])('optionsSummary(%j)', (options, text) => {
    expect(optionsSummary(options)).toBe(text);
  });
});

describe('allowance and identifiers', () => {
  const pending = { identifiers: 8, new_to_library: 5, unchecked: 0, free: 1, allowance_left: 2, allowance_limit: 10, over_allowance: 3 };

  it.each([
    [
      pending,
      'Pro',
      'Add 2 papers',
      '5 of these PDFs are new to Morsella and will use 2 of the 10 papers you can add this month on the Pro plan. The other 3 will wait until your allowance renews. 1 is already in the library and free to add.',
    ],
    [
      { ...pending, allowance_left: -4, free: 0 },
      null,
      'Add 0 papers',
      '5 of these PDFs are new to Morsella and will use 0 of the 10 papers you can add this month. The other 5 will wait until your allowance renews.',
    ],
    [
      { ...pending, new_to_library: 1, free: 2 },
      null,
      'Add 1 paper',
      '1 of these PDFs is new to Morsella and will use 1 of the 10 papers you can add this month. 2 are already in the library and free to add.',
    ],
  ])('confirmation %#', (record, plan, button, text) => {
    expect(confirmationText(record, plan)).toMatchObject({ button, text });
  });

  it('words a used-up allowance, with the renewal day only when the time reads', () => {
    expect(allowanceUsedUpText(20, '2025-04-01T09:30:00Z')).toBe(
      "You've added 20 papers this month. The rest will be added when your allowance renews on 1 April 2025, or now if you upgrade.",
    );
    for (const bad of ['next Tuesday', '', null]) {
      expect(allowanceUsedUpText(1, bad)).toBe(
        "You've added 1 paper this month. The rest will be added when your allowance renews, or now if you upgrade.",
      );
    }
  });

  it.each([
    [{ used: 5, limit: 10, remaining: 5 }, { fraction: 0.5, warning: false, usedUp: false }],
    [{ used: 9, limit: 10, remaining: 1 }, { fraction: 0.9, warning: true, usedUp: false }],
    [{ used: 12, limit: 10, remaining: -2 }, { fraction: 1, warning: true, usedUp: true }],
    [{ used: 3, limit: 0, remaining: 0 }, { fraction: 0, warning: false, usedUp: true }],
    [{ used: 0, limit: 0, remaining: 4 }, { fraction: 0, warning: false, usedUp: false }],
  ])('allowanceMeterValue(%j)', (allowance, value) => {
    expect(allowanceMeterValue(allowance)).toEqual(value);
  });

  it('draws a used-up allowance as a full warning bar, on the first card only', () => {
    const allowance = { used: 7, limit: 0, remaining: 0, oldest_drops_out_at: 'soon', plan_name: null };
    const { api } = screenApi({});
    const props = { offline: false, patch: () => {}, refresh: () => {} };
    const { rerender } = renderIn(api, <LinkSummaryView summary={summary({ allowance })} showAllowance {...props} />);
    const bar = screen.getByRole('meter');
    expect(bar.getAttribute('aria-valuenow')).toBe('100');
    expect(bar.firstElementChild?.className).toContain('bg-highlight-strong');
    expect(screen.getByText('7 of 0 used this month. Papers already in the Morsella library do not count.')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe(
      "You've added 0 papers this month. The rest will be added when your allowance renews, or now if you upgrade.",
    );
    rerender(
      <MemoryRouter>
        <AppProvider api={api}>
          <LinkSummaryView summary={summary({ allowance })} showAllowance={false} {...props} />
        </AppProvider>
      </MemoryRouter>,
    );
    expect(screen.queryByRole('meter')).toBeNull();
  });

  it.each([
    ['arxiv:1706.03762', 'arXiv:1706.03762'],
    ['doi:10.1000/xyz', 'DOI 10.1000/xyz'],
    ['isbn:123', 'isbn:123'],
    ['ARXIV:1', 'ARXIV:1'],
  ])('formatIdentifier(%j)', (text, shown) => {
    expect(formatIdentifier(text)).toBe(shown);
  });

  it.each([
    ['arxiv:1706.03762', '1706.03762'],
    ['DOI:10.1/x', '10.1/x'],
    ['ArXiv:2101.1', '2101.1'],
    ['10.1/doi:x', '10.1/doi:x'],
  ])('stripIdentifierPrefix(%j)', (text, stripped) => {
    expect(stripIdentifierPrefix(text)).toBe(stripped);
  });
});

describe('needs-help rows', () => {
  function renderRows(rows: IdentifyRow[], commands: Partial<DesktopApi> = {}) {
    const { api } = screenApi(commands);
    const patch = vi.fn();
    const refresh = vi.fn();
    renderIn(
      api,
      <LinkSummaryView
        summary={summary({ being_added: [], needs_help: rows, allowance: null })}
        showAllowance
        offline={false}
        patch={patch}
        refresh={refresh}
      />,
    );
    return { patch, refresh };
  }

  it('offers an input and Add, or Retry, and words misses and hints', () => {
    renderRows([
      row({ path: 'manual.pdf', state: 'failed', word: 'failed', identifier: 'doi:10.9/nope', manual: true }),
      row({ path: 'broken.pdf', state: 'failed', word: 'failed', detail: 'the server could not prepare this paper' }),
      row({
        path: 'two.pdf',
        detail: 'several ids found; choose one',
        candidates: [
          { identifier: 'doi:10.1000/xyz123', source: 'found on the first page' },
          { identifier: 'arxiv:2101.00001', source: 'found in the file name' },
        ],
      }),
      row({ path: 'plain.pdf', detail: 'no arXiv id or DOI found; type one' }),
    ]);
    const manual = screen.getByRole('textbox', { name: 'arXiv id or DOI for manual.pdf' }) as HTMLInputElement;
    expect(manual.value).toBe('10.9/nope');
    expect(screen.getByRole('alert').textContent).toBe("10.9/nope isn't a paper Morsella can find. Check the id.");
    expect(manual.getAttribute('aria-invalid')).toBe('true');
    expect(screen.queryByRole('textbox', { name: 'arXiv id or DOI for broken.pdf' })).toBeNull();
    const items = screen.getAllByRole('listitem');
    expect(items.map((li) => Array.from(li.querySelectorAll('button')).map((b) => b.textContent))).toEqual([
      ['Add', 'Ignore'],
      ['Retry', 'Ignore'],
      ['Add', 'Ignore'],
      ['Add', 'Ignore'],
    ]);
    expect(items[2]?.textContent).toContain(
      'Could be DOI 10.1000/xyz123 (found on the first page) or arXiv:2101.00001 (found in the file name)',
    );
    expect(items[3]?.textContent).toContain('no arXiv id or DOI found; type one');
    // Editing the typed id words the miss after what is typed now.
    fireEvent.change(manual, { target: { value: '10.9/other' } });
    expect(screen.getByRole('alert').textContent).toBe("10.9/other isn't a paper Morsella can find. Check the id.");
  });

  it('sends a typed id trimmed, patches the row, then reloads; a refusal stays on the row', async () => {
    const reply = row({ path: 'plain.pdf', state: 'queued', word: 'queued', identifier: 'doi:10.1/x', manual: true });
    const setIdentifier = vi
      .fn()
      .mockRejectedValueOnce({ code: 'invalid_argument', message: 'That is not an arXiv identifier or a DOI.' })
      .mockResolvedValueOnce(reply);
    const { patch, refresh } = renderRows([row({ path: 'plain.pdf' })], { syncSetIdentifier: setIdentifier });
    const input = screen.getByRole('textbox', { name: 'arXiv id or DOI for plain.pdf' });
    const add = screen.getByRole('button', { name: 'Add' }) as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    fireEvent.change(input, { target: { value: ' doi:10.1/x ' } });
    await act(async () => fireEvent.click(add));
    expect(screen.getByRole('alert').textContent).toBe('That is not an arXiv identifier or a DOI.');
    expect(input.getAttribute('aria-describedby')).toBe(screen.getByRole('alert').id);
    expect(patch).not.toHaveBeenCalled();
    await act(async () => fireEvent.keyDown(input, { key: 'Enter' }));
    expect(setIdentifier.mock.calls).toEqual([
      [5, 'plain.pdf', 'doi:10.1/x'],
      [5, 'plain.pdf', 'doi:10.1/x'],
    ]);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(patch).toHaveBeenCalledTimes(1);
    const [linkId, change] = patch.mock.calls[0] as [number, (s: LinkSummary) => LinkSummary];
    expect(linkId).toBe(5);
    const before = summary({ being_added: [row({ path: 'other.pdf' })], needs_help: [row({ path: 'plain.pdf' }), row({ path: 'x.pdf' })] });
    const after = change(before);
    expect(after.needs_help).toEqual([reply, before.needs_help[1]]);
    expect(after.being_added).toEqual(before.being_added);
    expect(refresh).toHaveBeenCalledTimes(1);
  });
});

describe('sync folders page', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('reloads once, 400 ms after the last of a burst of sync events, moving the badge at once', async () => {
    vi.useFakeTimers();
    const links = [5, 6].map((id) => ({ ...summaryFixture.link, id, folder: `/home/ada/F${id}` }));
    const listLinks = vi.fn(() => Promise.resolve(links));
    const summaryOf = vi.fn((linkId: number) =>
      Promise.resolve(summary({ link: links.find((l) => l.id === linkId) ?? links[0]!, being_added: [], needs_help: [] })),
    );
    const { api, emit } = screenApi({
      syncListLinks: listLinks,
      syncSummary: summaryOf,
      offlineStorage: () => Promise.reject(new Error('no library')),
      projectsList: () => Promise.resolve([{ id: 3, name: 'Reading group', paper_count: 2 }]),
    });
    renderIn(api, <SyncFoldersPage />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getAllByText('Up to date')).toHaveLength(2);
    expect(screen.getAllByText('Project: Reading group · Adds PDFs · Keeps a copy here')).toHaveLength(2);
    expect(listLinks).toHaveBeenCalledTimes(1);
    expect(summaryOf).toHaveBeenCalledTimes(2);

    for (let i = 0; i < 10; i++) {
      await emit({ type: 'sync', link_id: 6, status: { state: 'syncing', stage: 'scanning', done: i, total: 10 }, message: null });
      await act(async () => {
        await vi.advanceTimersByTimeAsync(39);
      });
    }
    expect(screen.getByText('Syncing')).toBeTruthy();
    expect(screen.getByRole('progressbar', { name: 'Syncing ~/F6' }).getAttribute('aria-valuenow')).toBe('90');
    expect(listLinks).toHaveBeenCalledTimes(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(400 - 39 - 1);
    });
    expect(listLinks).toHaveBeenCalledTimes(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(listLinks).toHaveBeenCalledTimes(2);
    expect(summaryOf).toHaveBeenCalledTimes(4);
    // The reload's answer is what the page shows now.
    expect(screen.getAllByText('Up to date')).toHaveLength(2);
  });

  it('shows a failed first load with Try again, recovers by itself on a sync event, and keeps its list when a reload fails', async () => {
    vi.useFakeTimers();
    const listLinks = vi.fn().mockRejectedValueOnce({ code: 'failed', message: 'x' });
    const { api, emit } = screenApi({
      syncListLinks: listLinks,
      syncSummary: () => Promise.resolve(summary({ being_added: [], needs_help: [] })),
      offlineStorage: () => Promise.reject(new Error('x')),
      projectsList: () => Promise.reject(new Error('x')),
    });
    renderIn(api, <SyncFoldersPage />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByRole('alert').textContent).toContain("Couldn't read your linked folders on this computer");
    expect(screen.getByRole('button', { name: 'Try again' })).toBeTruthy();
    expect(screen.queryByRole('link', { name: 'Link a folder' })).toBeNull();

    listLinks.mockResolvedValue([summaryFixture.link]);
    await emit({ type: 'sync', link_id: 5, status: { state: 'idle' }, message: null });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(400);
    });
    expect(screen.getByText('Up to date')).toBeTruthy();
    expect(screen.getByText('Adds PDFs · Keeps a copy here')).toBeTruthy();
    expect(screen.getAllByRole('link', { name: 'Link a folder' })).toHaveLength(1);

    listLinks.mockRejectedValue({ code: 'failed', message: 'x' });
    await emit({ type: 'sync', link_id: 5, status: { state: 'failing', error: 'Disk full.', at: 0 }, message: null });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(400);
    });
    expect(listLinks).toHaveBeenCalledTimes(3);
    expect(screen.getByText('Disk full.')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
