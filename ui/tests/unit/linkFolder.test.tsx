import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { currentToasts, resetToastsForTests } from '../../src/app/toasts';
import { AppProvider, type DesktopApi, type FolderPreview, type SyncLink } from '../../src/bridge';
import { LinkFolderPage } from '../../src/screens';
import {
  findLinkOverlap,
  folderName,
  previewAllowanceLeft,
  previewAllowanceText,
  projectFromQuery,
} from '../../src/screens/sync/linkFolderText';
import { screenApi } from './support/screenApi';

function preview(over: Partial<FolderPreview> = {}, allowance: Partial<NonNullable<FolderPreview['allowance']>> | null = null): FolderPreview {
  return {
    pdfs_found: 5, identified: 5, in_library: 0, new_to_library: 5, unchecked: 0, need_help: 0, skipped: 0,
    allowance: allowance && { used: 0, limit: 20, remaining: 20, oldest_drops_out_at: null, plan_name: null, ...allowance },
    ...over,
  };
}

const textOf = (p: FolderPreview, addPdfs = true) => previewAllowanceText(p, addPdfs, previewAllowanceLeft(p));

describe('the "Before you link" text', () => {
  it.each<[string, FolderPreview, string | null]>([
    ['no PDFs', preview({ pdfs_found: 0, new_to_library: 0 }), 'There are no PDFs in this folder yet. PDFs you add to it later will be picked up.'],
    ['nothing new, one in the library', preview({ pdfs_found: 1, new_to_library: 0, in_library: 1 }), '1 of these PDF is already in the library and free to add.'],
    ['nothing new, three in the library', preview({ pdfs_found: 3, new_to_library: 0, in_library: 3 }), '3 of these PDFs are already in the library and free to add.'],
    [
      'no known allowance',
      preview({ new_to_library: 1, in_library: 4 }),
      '1 of these PDFs is new to Morsella and will use papers from your monthly allowance. The other 4 are already in the library and free to add.',
    ],
    [
      'more new than the allowance takes',
      preview({}, { remaining: 2 }),
      '5 of these PDFs are new to Morsella. You can add 2 more this month, so 2 will be added now and the other 3 will wait for your allowance to renew.',
    ],
    [
      'over the allowance, with some in the library',
      preview({ in_library: 1 }, { remaining: 2 }),
      '5 of these PDFs are new to Morsella. You can add 2 more this month, so 2 will be added now and the other 3 will wait for your allowance to renew. The other 1 is already in the library and free to add.',
    ],
    [
      'a negative remaining count',
      preview({}, { remaining: -3 }),
      '5 of these PDFs are new to Morsella. You can add 0 more this month, so 0 will be added now and the other 5 will wait for your allowance to renew.',
    ],
    [
      'within the allowance, on a plan',
      preview({ new_to_library: 1, in_library: 0 }, { plan_name: 'Pro' }),
      '1 of these PDFs is new to Morsella and will use 1 of the 20 papers you can add this month on the Pro plan. The other 0 are already in the library and free to add.',
    ],
    [
      'within the allowance, no plan, with DOIs and PDFs that need help',
      preview({ new_to_library: 2, in_library: 1, unchecked: 1, need_help: 3 }),
      '2 of these PDFs are new to Morsella and will use papers from your monthly allowance. The other 1 is already in the library and free to add. 1 DOI can\'t be checked against the library until added. 3 will need your help to identify.',
    ],
    ['two DOIs', preview({ new_to_library: 0, in_library: 2, unchecked: 2 }, { remaining: 5 }), "2 of these PDFs are already in the library and free to add. 2 DOIs can't be checked against the library until added."],
  ])('%s', (_, p, text) => {
    expect(textOf(p)).toBe(text);
  });

  it('is absent without a preview or with adding switched off', () => {
    expect(previewAllowanceText(undefined, true, undefined)).toBeNull();
    expect(textOf(preview({}, { remaining: 2 }), false)).toBeNull();
  });
});

const link = (id: number, folder: string, projectId = 3): SyncLink => ({
  id, project_id: projectId, folder, options: { add_pdfs: true, mirror: true, files: false }, created_at: 0,
});

describe('folders that overlap a linked one', () => {
  const links = [link(1, '/home/u/Papers/'), link(2, '/srv/a/b', 99)];
  const projects = [{ id: 3, name: 'Reading group' }];
  it.each<[string, string, string | null]>([
    ['equal, project known', '/home/u/Papers', 'This folder is already linked to Reading group'],
    ['equal, trailing slash', '/srv/a/b/', 'This folder is already linked'],
    ['equal, trailing backslash', '/srv/a/b\\', 'This folder is already linked'],
    ['inside', '/home/u/Papers/2024', 'That folder is inside a folder that is already linked.'],
    ['inside, by backslash', '/srv/a/b\\old', 'That folder is inside a folder that is already linked.'],
    ['contains', '/srv/a', 'That folder contains a folder that is already linked.'],
    ['letter case counts', '/home/u/papers', null],
    ['a longer name beside it', '/srv/a/bc', null],
    ['unrelated', '/tmp', null],
  ])('%s', (_, chosen, message) => {
    expect(findLinkOverlap(links, chosen, projects)).toBe(message);
  });

  it('is decided by the first link in list order', () => {
    expect(findLinkOverlap([link(1, '/a'), link(2, '/a/b')], '/a/b', projects)).toBe('That folder is inside a folder that is already linked.');
  });
});

describe('names and numbers from text', () => {
  it.each([
    ['/home/u/My Papers/', 'My Papers'],
    ['C:\\x\\y', 'y'],
    ['/', '/'],
    ['Papers', 'Papers'],
  ])('folderName(%j) is %j', (path, name) => {
    expect(folderName(path)).toBe(name);
  });

  it.each<[string | null, number | undefined]>([
    ['12', 12],
    ['0', undefined],
    ['abc', undefined],
    ['12abc', undefined],
    ['-4', undefined],
    ['1.5', undefined],
    ['', undefined],
    [null, undefined],
    ['99999999999999999999', undefined],
  ])('project query %j selects %j', (value, id) => {
    expect(projectFromQuery(value)).toBe(id);
  });
});

// ---- the page ----

type Calls = { cmd: string; args: unknown[] }[];

function renderPage(path: string, commands: Partial<DesktopApi>) {
  const calls: Calls = [];
  const recorded = Object.fromEntries(
    Object.entries(commands).map(([name, fn]) => [
      name,
      (...args: unknown[]) => {
        calls.push({ cmd: name, args });
        return (fn as (...a: unknown[]) => unknown)(...args);
      },
    ]),
  ) as Partial<DesktopApi>;
  const { api, emit } = screenApi(recorded);
  render(
    <MemoryRouter initialEntries={[path]}>
      <AppProvider api={api}>
        <Routes>
          <Route path="/sync" element={<p>Sync folders page</p>} />
          <Route path="/sync/link" element={<LinkFolderPage />} />
          <Route path="/sync/settings/:linkId" element={<LinkFolderPage />} />
        </Routes>
      </AppProvider>
    </MemoryRouter>,
  );
  return { calls, emit };
}

const refuse = (message?: string) => () => Promise.reject(message === undefined ? { code: 'failed' } : { code: 'failed', message });
const PROJECTS = [{ id: 3, name: 'Reading group', paper_count: 2 }, { id: 4, name: 'Thesis', paper_count: 0 }];
const SETUP = {
  syncListLinks: () => Promise.resolve([link(1, '/home/u/Papers', 3)]),
  syncPickFolder: () => Promise.resolve('/home/u/My Papers'),
  syncPreviewFolder: () => Promise.resolve(preview({}, { remaining: 2 })),
};

async function chooseFolder() {
  fireEvent.click(await screen.findByRole('button', { name: 'Choose folder' }));
  await screen.findByText('5 PDFs found in this folder and the folders inside it.');
}

const linkButton = () => screen.getByRole('button', { name: /^Link folder/ });

afterEach(() => resetToastsForTests());

describe('link folder page', () => {
  it('selects the project from a whole-number query and falls back to the first project', async () => {
    for (const [query, shown] of [['?project=4', '4'], ['?project=0', '3'], ['?project=12abc', '3']] as const) {
      renderPage(`/sync/link${query}`, { ...SETUP, projectsList: () => Promise.resolve(PROJECTS) });
      const select = (await screen.findByRole('combobox', { name: 'Project' })) as HTMLSelectElement;
      await act(async () => {});
      expect(select.value).toBe(shown);
      cleanup();
    }
  });

  it('places a refused new-project link under the folder when the project was made, else under the project', async () => {
    for (const [message, where] of [
      ['The project "My Papers" was made, but the folder could not be linked: the folder is gone.', 'folder'],
      ['You have too many projects.', 'project'],
    ] as const) {
      const { calls } = renderPage('/sync/link', { ...SETUP, projectsList: () => Promise.resolve([]), syncCreateLinkNewProject: refuse(message) });
      await chooseFolder();
      expect(linkButton().textContent).toBe('Link folder and add 2 papers');
      fireEvent.click(linkButton());
      const error = await screen.findByText(message);
      expect(calls.find((c) => c.cmd === 'syncCreateLinkNewProject')?.args).toEqual([
        'My Papers', '/home/u/My Papers', { add_pdfs: true, mirror: true, files: false },
      ]);
      if (where === 'folder') {
        expect(error.id).toBe('folder-error');
        expect(screen.getByRole('textbox', { name: 'Folder on this computer' }).getAttribute('aria-describedby')).toBe('folder-error');
        expect((linkButton() as HTMLButtonElement).disabled).toBe(true);
      } else {
        expect(screen.getByRole('combobox', { name: 'Project' }).getAttribute('aria-invalid')).toBe('true');
        expect(document.getElementById('folder-error')).toBeNull();
      }
      expect(screen.queryByText('Sync folders page')).toBeNull();
      cleanup();
    }
  });

  it('words a refused link to an existing project under the folder, and turning adding off drops the note', async () => {
    renderPage('/sync/link', { ...SETUP, projectsList: () => Promise.resolve(PROJECTS), syncCreateLink: refuse() });
    await chooseFolder();
    expect(screen.getByText('Before you link')).toBeTruthy();
    fireEvent.click(screen.getByRole('switch', { name: 'Add the PDFs I put here to the project' }));
    expect(screen.queryByText('Before you link')).toBeNull();
    expect(linkButton().textContent).toBe('Link folder');
    fireEvent.click(linkButton());
    expect((await screen.findByText("Couldn't save that.")).id).toBe('folder-error');
  });

  it('refuses a folder already linked without a preview, and counts preview events only while reading', async () => {
    let answer: (p: FolderPreview) => void = () => {};
    const { calls, emit } = renderPage('/sync/link', {
      ...SETUP,
      projectsList: () => Promise.resolve(PROJECTS),
      syncPickFolder: (() => {
        const paths = ['/home/u/Papers/', '/data/new'];
        return () => Promise.resolve(paths.shift() ?? null);
      })(),
      syncPreviewFolder: () => new Promise((resolve) => (answer = resolve)),
    });
    await screen.findByRole('combobox', { name: 'Project' });
    fireEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    expect((await screen.findByRole('alert')).textContent).toBe('This folder is already linked to Reading group');
    expect(calls.some((c) => c.cmd === 'syncPreviewFolder')).toBe(false);

    fireEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    await screen.findByText('Reading the folder…');
    emit({ type: 'preview', done: 3, total: 5 });
    expect(screen.getByText('Reading 3 of 5 PDFs')).toBeTruthy();
    await act(async () => answer(preview({ pdfs_found: 5 })));
    emit({ type: 'preview', done: 4, total: 5 });
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(screen.getByText('5 PDFs found in this folder and the folders inside it.')).toBeTruthy();
  });

  it('in settings, sends the stored options back, shows a refusal as a toast, and a failed stop closes the dialog', async () => {
    const stored = { add_pdfs: false, mirror: true, files: true };
    const { calls } = renderPage('/sync/settings/3', {
      syncListLinks: () => Promise.resolve([{ ...link(3, '/srv/papers', 4), options: stored }]),
      projectsList: refuse(),
      syncSetOptions: refuse('The link is busy.'),
      syncRemoveLink: refuse(),
    });
    const save = await screen.findByRole('button', { name: 'Save' });
    await act(async () => {});
    expect((save as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByRole('combobox', { name: 'Project' }).textContent).toBe('Project 4');
    const files = screen.getByRole('switch', { name: "Sync a Files folder both ways with the project's files" }) as HTMLButtonElement;
    expect([files.disabled, files.getAttribute('aria-checked')]).toEqual([true, 'false']);
    fireEvent.click(save);
    await act(async () => {});
    expect(calls.find((c) => c.cmd === 'syncSetOptions')?.args).toEqual([3, stored]);
    expect(currentToasts().map((t) => [t.message, t.tone])).toEqual([['The link is busy.', 'error']]);

    fireEvent.click(screen.getByRole('button', { name: 'Stop syncing this folder' }));
    fireEvent.click(screen.getByRole('button', { name: 'Stop syncing' }));
    await act(async () => {});
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(currentToasts().map((t) => t.message)).toContain("Couldn't stop syncing that folder.");
    expect(calls.find((c) => c.cmd === 'syncRemoveLink')?.args).toEqual([3]);
  });

  it('keeps linking off while offline and says it needs a connection', async () => {
    renderPage('/sync/link?project=4', {
      ...SETUP,
      projectsList: () => Promise.resolve(PROJECTS),
      connectivityState: () => Promise.resolve('offline'),
    });
    await chooseFolder();
    expect(screen.getByText('Thesis needs a connection.')).toBeTruthy();
    expect((linkButton() as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ['signed out', { code: 'signed_out', message: 'Sign in to Morsella to see your projects.' }, 'Sign in to Morsella to see your projects.'],
    ['signed out, no message', { code: 'signed_out' }, 'Sign in to Morsella to see your projects.'],
    ['offline', { code: 'offline', message: "Morsella can't be reached right now." }, 'Your projects need a connection. Connect to the internet to link a folder.'],
    ['a plain-text refusal', 'Command projects_list not allowed by ACL', 'Your projects need a connection. Connect to the internet to link a folder.'],
  ])('explains projects it could not list: %s', async (_, refusal, sentence) => {
    renderPage('/sync/link', { ...SETUP, projectsList: () => Promise.reject(refusal) });
    expect((await screen.findByRole('status')).textContent).toBe(sentence);
    expect((screen.getByRole('combobox', { name: 'Project' }) as HTMLSelectElement).disabled).toBe(true);
  });

  it('says when the link of the settings route is not there', async () => {
    renderPage('/sync/settings/8', { syncListLinks: () => Promise.resolve([link(3, '/srv/papers')]), projectsList: () => Promise.resolve(PROJECTS) });
    expect((await screen.findByRole('alert')).textContent).toBe("Couldn't read that linked folder on this computer.");
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
