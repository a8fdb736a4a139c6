// The built pages opened on the scripted fake bridge (tests/fake-bridge) in
// place of the program, and the fake's controls as seen from a test.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Browser, Page } from 'playwright-core';
import { expect } from 'vitest';
import { POLL_MS, openPage, screenshot, type OpenedPage } from './browser';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const FAKE_BRIDGE = readFileSync(path.join(uiDir, 'tests/fake-bridge/fake-bridge.js'), 'utf8');

export function fixtureText(name: string): string {
  return readFileSync(path.join(uiDir, 'tests/fixtures', `${name}.json`), 'utf8');
}

export type FakeCall = { cmd: string; args: unknown };
type Fake = { calls: FakeCall[]; listens: number; unlistens: number };

export type AppOptions = {
  /** A JavaScript object literal of replies, set before the fake bridge runs. */
  replies?: string;
  width?: number;
  colorScheme?: 'light' | 'dark';
  /** The page's timers run only as the test advances them (page.clock). */
  fakeClock?: boolean;
  /** Further scripts, run before the replies are set and before the page's own. */
  initScripts?: string[];
  /** How long the frame may take to show, in milliseconds (Playwright's default when not given). */
  timeout?: number;
};

export async function openApp(browser: Browser, distUrl: string, hash: string, options: AppOptions = {}): Promise<OpenedPage> {
  const opened = await openPage(browser, `${distUrl}/index.html${hash}`, {
    viewport: { width: options.width ?? 1280, height: 860 },
    colorScheme: options.colorScheme ?? 'light',
    fakeClock: options.fakeClock,
    initScripts: [
      ...(options.initScripts ?? []),
      ...(options.replies ? [`window.__MO_FAKE_REPLIES__ = ${options.replies};`] : []),
      FAKE_BRIDGE,
    ],
  });
  await opened.page.getByRole('navigation', { name: 'Offline screens' }).waitFor({ timeout: options.timeout });
  return opened;
}

/** The reader open on a saved paper (id 7) holding `markdown` and nothing else. */
export function openSavedPaper(browser: Browser, distUrl: string, markdown: string, title: string): Promise<OpenedPage> {
  const reply = {
    paper_id: 7,
    meta: { title },
    transcript: { status: 'succeeded', reason: null, markdown },
    figures: [],
    insights: null,
    references: null,
    citations: null,
    evidence: { paper_id: 7, projects: [] },
    notes: [],
    pdf: { available: false, status: null, reason: null },
  };
  return openApp(browser, distUrl, '#/paper/7', {
    replies: `{ offline_read_paper: { value: ${JSON.stringify(reply)} }, offline_storage: { value: ${fixtureText('storage_use')} } }`,
  });
}

export const fake = (page: Page) => page.evaluate(() => (window as unknown as { __MO_FAKE__: Fake }).__MO_FAKE__);

export const callsOf = async (page: Page, cmd: string) => (await fake(page)).calls.filter((c) => c.cmd === cmd);

export const emit = (page: Page, payload: unknown) =>
  page.evaluate((p) => (window as unknown as { __MO_FAKE__: { emit: (p: unknown) => void } }).__MO_FAKE__.emit(p), payload);

/** Replaces a command's reply: `spec` is a JavaScript expression such as `{ value: … }`. */
export const reply = (page: Page, cmd: string, spec: string) =>
  page.evaluate(`window.__MO_FAKE__.reply(${JSON.stringify(cmd)}, ${spec})`);

/** Pictures of the page as it stands, in the light theme and then the dark one; leaves it light. */
export async function screenshotBothThemes(page: Page, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  await screenshot(page, `${name}-light`);
  await page.emulateMedia({ colorScheme: 'dark' });
  await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains('dark')), { timeout: POLL_MS }).toBe(true);
  await screenshot(page, `${name}-dark`);
  await page.emulateMedia({ colorScheme: 'light' });
}
