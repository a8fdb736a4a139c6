// Linking a folder and a linked folder's settings as users meet them: the
// built pages in Chromium on the fake bridge, driven by keyboard.
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { callsOf, emit, openApp } from './support/app';
import { POLL_MS, screenshot, unexpectedViolations, useBrowser } from './support/browser';

const browser = useBrowser();
const distUrl = inject('distUrl');
const poll = <T>(what: () => Promise<T>, message?: string) => expect.poll(what, { timeout: POLL_MS, message });

const FOLDER = '/home/ada/My Papers';
const PREVIEW = {
  pdfs_found: 5, identified: 4, in_library: 0, new_to_library: 5, unchecked: 0, need_help: 1, skipped: 0,
  allowance: { used: 18, limit: 20, remaining: 2, oldest_drops_out_at: null, plan_name: 'Free' },
};
const LINKS = [{ id: 3, project_id: 4, folder: '/home/ada/Thesis', options: { add_pdfs: false, mirror: true, files: true }, created_at: 0 }];

// The preview answers only when the test calls window.__moPreviewDone.
const setupReplies = (projects: unknown[]) => `{
  sync_list_links: { value: ${JSON.stringify(LINKS)} },
  projects_list: { value: ${JSON.stringify(projects)} },
  sync_pick_folder: { value: ${JSON.stringify(FOLDER)} },
  sync_preview_folder: { fn: () => new Promise((resolve) => (window.__moPreviewDone = () => resolve(${JSON.stringify(PREVIEW)}))) },
  sync_create_link: { value: null },
  sync_create_link_new_project: { value: null },
  sync_remove_link: { value: null },
  sync_set_options: { value: null },
}`;

/** Presses Tab until the named button has the focus. */
async function tabTo(page: Page, name: string) {
  for (let i = 0; i < 30; i += 1) {
    await page.keyboard.press('Tab');
    if ((await page.evaluate(() => document.activeElement?.textContent?.trim())) === name) return;
  }
  throw new Error(`${name} never took the focus`);
}

async function chooseAndPreview(page: Page) {
  await page.getByRole('combobox', { name: 'Project' }).waitFor();
  await tabTo(page, 'Choose folder');
  await page.keyboard.press('Enter');
  await poll(async () => (await callsOf(page, 'sync_preview_folder')).map((c) => c.args)).toEqual([{ folder: FOLDER }]);
  await emit(page, { type: 'preview', done: 3, total: 5 });
  await poll(() => page.getByText('Reading 3 of 5 PDFs', { exact: true }).count()).toBe(1);
  await page.evaluate(() => (window as unknown as { __moPreviewDone: () => void }).__moPreviewDone());
  await page.getByText('5 PDFs found in this folder and the folders inside it.', { exact: true }).waitFor();
  // A late progress event changes nothing once the answer is in.
  await emit(page, { type: 'preview', done: 4, total: 5 });
  expect(await page.getByRole('progressbar').count()).toBe(0);
}

const NEW_OPTIONS = { add_pdfs: true, mirror: true, files: false };

describe('link a folder', () => {
  it('chooses a folder by keyboard, previews it and links it to a project', async () => {
    const { page, violations, close } = await openApp(browser(), distUrl, '#/sync/link?project=4', {
      replies: setupReplies([{ id: 3, name: 'Reading group', paper_count: 12 }, { id: 4, name: 'Thesis', paper_count: 2 }]),
    });
    expect(await page.getByRole('combobox', { name: 'Project' }).inputValue()).toBe('4');
    await chooseAndPreview(page);
    expect(await page.getByRole('textbox', { name: 'Folder on this computer' }).textContent()).toBe('~/My Papers');
    expect(await page.getByText('Before you link', { exact: true }).count()).toBe(1);
    expect(
      await page
        .getByText(
          '5 of these PDFs are new to Morsella. You can add 2 more this month, so 2 will be added now and the other 3 will wait for your allowance to renew. 1 will need your help to identify.',
          { exact: true },
        )
        .count(),
    ).toBe(1);
    const link = page.getByRole('button', { name: 'Link folder and add 2 papers' });
    expect(await link.isEnabled()).toBe(true);
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, 'link-folder-preview');

    await tabTo(page, 'Link folder and add 2 papers');
    await page.keyboard.press('Enter');
    await poll(() => page.evaluate(() => location.hash)).toBe('#/sync');
    expect((await callsOf(page, 'sync_create_link')).map((c) => c.args)).toEqual([{ projectId: 4, folder: FOLDER, options: NEW_OPTIONS }]);
    expect(unexpectedViolations(await violations())).toEqual([]);
    await close();
  });

  it('signed out, asks to sign in rather than to connect', async () => {
    const { page, close } = await openApp(browser(), distUrl, '#/sync/link', {
      replies: `{
        session_state: { value: { state: 'signed_out' } },
        sync_list_links: { value: [] },
        projects_list: { reject: { code: 'signed_out', message: 'Sign in to Morsella to see your projects.' } },
      }`,
    });
    const note = page.locator('main [role="status"]');
    await poll(() => note.textContent()).toBe('Sign in to Morsella to see your projects.');
    expect(await page.locator('header [role="status"]').textContent()).toBe('Connected');
    expect(await page.getByRole('combobox', { name: 'Project' }).isDisabled()).toBe(true);
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, 'link-signed-out');
    await close();
  });

  it('makes a project named after the folder when there are none', async () => {
    const { page, close } = await openApp(browser(), distUrl, '#/sync/link', { replies: setupReplies([]) });
    await chooseAndPreview(page);
    expect(await page.getByRole('combobox', { name: 'Project' }).inputValue()).toBe('new');
    await page.getByRole('button', { name: 'Link folder and add 2 papers' }).click();
    await poll(() => page.evaluate(() => location.hash)).toBe('#/sync');
    expect((await callsOf(page, 'sync_create_link_new_project')).map((c) => c.args)).toEqual([
      { name: 'My Papers', folder: FOLDER, options: NEW_OPTIONS },
    ]);
    await close();
  });
});

describe('folder settings', () => {
  it('saves the options without a preview, keeps the stored files value and stops syncing on confirmation', async () => {
    const { page, close } = await openApp(browser(), distUrl, '#/sync/settings/3', {
      replies: setupReplies([{ id: 3, name: 'Reading group', paper_count: 12 }, { id: 4, name: 'Thesis', paper_count: 2 }]),
    });
    await page.getByRole('heading', { name: 'Folder settings' }).waitFor();
    await poll(() => page.getByRole('textbox', { name: 'Folder on this computer' }).textContent()).toBe('~/Thesis');
    expect(await page.getByRole('combobox', { name: 'Project' }).inputValue()).toBe('4');
    expect(await page.getByRole('combobox', { name: 'Project' }).isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Choose folder' }).count()).toBe(0);
    const files = page.getByRole('switch', { name: "Sync a Files folder both ways with the project's files" });
    expect([await files.isDisabled(), await files.getAttribute('aria-checked')]).toEqual([true, 'false']);
    expect(await page.getByRole('switch', { name: 'Add the PDFs I put here to the project' }).getAttribute('aria-checked')).toBe('false');
    expect(await page.getByRole('button', { name: 'Save' }).isEnabled()).toBe(true);
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, 'link-folder-settings');

    // Stopping asks first; Escape keeps the link.
    await tabTo(page, 'Stop syncing this folder');
    await page.keyboard.press('Enter');
    await page.getByRole('alertdialog', { name: 'Stop syncing this folder?' }).waitFor();
    await page.keyboard.press('Escape');
    await poll(() => page.getByRole('alertdialog').count()).toBe(0);
    expect(await callsOf(page, 'sync_remove_link')).toEqual([]);

    await page.getByRole('switch', { name: 'Keep a copy of the project in this folder' }).click();
    await page.getByRole('button', { name: 'Save' }).click();
    await poll(() => page.evaluate(() => location.hash)).toBe('#/sync');
    expect((await callsOf(page, 'sync_set_options')).map((c) => c.args)).toEqual([
      { linkId: 3, options: { add_pdfs: false, mirror: false, files: true } },
    ]);

    await page.evaluate(() => (location.hash = '#/sync/settings/3'));
    await page.getByRole('button', { name: 'Stop syncing this folder' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Stop syncing', exact: true }).click();
    await poll(() => page.evaluate(() => location.hash)).toBe('#/sync');
    expect((await callsOf(page, 'sync_remove_link')).map((c) => c.args)).toEqual([{ linkId: 3 }]);
    await close();
  });
});
