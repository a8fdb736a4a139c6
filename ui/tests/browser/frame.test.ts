// The built pages with the scripted fake bridge in place of the program.
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { fake, emit, openApp as openAppOn, type AppOptions } from './support/app';
import { POLL_MS, screenshot, unexpectedViolations, useBrowser } from './support/browser';

const browser = useBrowser();
const distUrl = inject('distUrl');
const openApp = (hash: string, options: AppOptions = {}) => openAppOn(browser(), distUrl, hash, options);

const current = (page: Page) => page.locator('nav a[aria-current="page"]').textContent();
const mainWidth = (page: Page) => page.locator('main').evaluate((m) => Math.round(m.getBoundingClientRect().width));

describe('page frame', () => {
  // Opening a page costs more than any check here, so the checks share pages.
  it('at load asks for reach and session and listens once, with nothing about who calls', async () => {
    const { page, violations, close } = await openApp('#/paper/7', { width: 1400 });
    await page.waitForFunction(() => (window as unknown as { __MO_FAKE__: { calls: unknown[] } }).__MO_FAKE__.calls.length >= 2);
    const state = await fake(page);
    // The screen asks for its paper; the frame asks for reach and session only.
    const frameCalls = state.calls.filter((c) => !c.cmd.startsWith('offline_'));
    expect(frameCalls.map((c) => c.cmd).sort()).toEqual(['connectivity_state', 'session_state']);
    expect(frameCalls.map((c) => c.args)).toEqual([{}, {}]);
    expect(state.listens).toBe(1);
    expect(state.unlistens).toBe(0);
    // The product name is no heading, and the screen sits inside main.
    expect(await page.locator('h1').count()).toBe(0);
    expect(await page.locator('header').textContent()).toContain('Morsella');
    expect(await page.locator('main').count()).toBe(1);

    // Tabs and the main column follow the route.
    expect(await current(page)).toBe('Offline library');
    for (const [hash, tab, width] of [
      ['#/sync/settings/3', 'Sync folders', 768],
      ['#/sync/link?project=4', 'Sync folders', 768],
      ['#/sync', 'Sync folders', 1152],
      ['#/library', 'Offline library', 1152],
    ] as const) {
      await page.evaluate((h) => {
        location.hash = h;
      }, hash);
      await expect.poll(() => current(page), { message: hash, timeout: POLL_MS }).toBe(tab);
      expect(await mainWidth(page), hash).toBe(width);
    }

    // Reach: offline disables "Back to Morsella", online enables it again.
    const back = page.getByRole('button', { name: 'Back to Morsella' });
    const status = page.locator('header [role="status"]');
    expect(await back.isEnabled()).toBe(true);
    await emit(page, { type: 'connectivity', reach: 'offline' });
    await expect.poll(() => status.textContent(), { timeout: POLL_MS }).toBe('No connection');
    expect(await back.isDisabled()).toBe(true);
    await emit(page, { type: 'connectivity', reach: 'online' });
    await expect.poll(() => status.textContent(), { timeout: POLL_MS }).toBe('Connected');
    expect(await back.isEnabled()).toBe(true);

    // Screens come and go; the one subscription stays.
    expect((await fake(page)).listens).toBe(1);
    expect(unexpectedViolations(await violations())).toEqual([]);

    // No fragment, and unknown routes, lead to the library; back skips them.
    await page.goto(`${distUrl}/index.html`);
    await expect.poll(() => page.evaluate(() => location.hash), { timeout: POLL_MS }).toBe('#/library');
    await page.evaluate(() => {
      location.hash = '#/sync';
    });
    await expect.poll(() => current(page), { timeout: POLL_MS }).toBe('Sync folders');
    await page.evaluate(() => {
      location.hash = '#/nowhere';
    });
    await expect.poll(() => page.evaluate(() => location.hash), { timeout: POLL_MS }).toBe('#/library');
    await page.goBack();
    await expect.poll(() => page.evaluate(() => location.hash), { timeout: POLL_MS }).toBe('#/sync');
    await close();
  });

  it('opens the site from the keyboard, shows a refusal as a toast, follows the system theme and prints without the chrome', async () => {
    const { page, close } = await openApp('#/library', {
      replies: `{ open_site: { reject: { code: 'offline', message: "Morsella can't be reached right now." } } }`,
    });
    const back = page.getByRole('button', { name: 'Back to Morsella' });
    // Tab through the header until the button has focus, then press Enter.
    for (let i = 0; i < 6 && !(await back.evaluate((b) => b === document.activeElement)); i++) await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    const toast = page.locator('[data-toast-id]');
    await expect.poll(() => toast.textContent(), { timeout: POLL_MS }).toBe("Morsella can't be reached right now.");
    const calls = (await fake(page)).calls.filter((c) => c.cmd === 'open_site');
    expect(calls).toEqual([{ cmd: 'open_site', args: { page: 'home' } }]);
    // Settle the toast's entrance before the pictures; hovering keeps it up.
    await toast.hover();
    await page.waitForTimeout(500);
    await screenshot(page, 'frame-toast-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains('dark')), { timeout: POLL_MS }).toBe(true);
    await screenshot(page, 'frame-toast-dark');

    // Printed, the header and the toasts are left out.
    await page.emulateMedia({ media: 'print' });
    expect(await page.locator('header').isVisible()).toBe(false);
    expect(await toast.isVisible()).toBe(false);
    await close();
  });
});
