// What each browser test file uses: a connection to the shared Chromium, and
// pages opened the way users meet them, with every request and every
// content-security-policy violation recorded.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContextOptions, type Page } from 'playwright-core';
import { afterAll, beforeAll, inject } from 'vitest';

export const resultsDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../test-results');

// expect.poll gives up after 1 s by default; a machine busy with a full
// parallel build can take many seconds to paint or fetch.
export const POLL_MS = 30_000;

// Playwright's own limit on one action or page load (30 s unless told),
// kept under the tests' limits so a hang names the step that hung.
const ACTION_MS = 120_000;

export type Violation = { directive: string; blocked: string };

export type OpenedPage = {
  page: Page;
  requests: string[];
  /** What the page logged as errors on its console. */
  consoleErrors: string[];
  violations: () => Promise<Violation[]>;
  close: () => Promise<void>;
};

const RECORD_VIOLATIONS = `
  window.__moViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__moViolations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
  });
`;

/** Connects once per test file; the browser itself lives for the whole suite. */
export function useBrowser(): () => Browser {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await chromium.connect(inject('browserEndpoint'));
  });
  afterAll(async () => {
    await browser?.close();
  });
  return () => {
    if (!browser) throw new Error('the browser is not connected yet');
    return browser;
  };
}

export async function openPage(
  browser: Browser,
  url: string,
  options: BrowserContextOptions & { initScripts?: string[]; fakeClock?: boolean } = {},
): Promise<OpenedPage> {
  const { initScripts = [], fakeClock = false, ...contextOptions } = options;
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, ...contextOptions });
  context.setDefaultTimeout(ACTION_MS);
  // Timers the test can stop and advance (page.clock), in place of the page's own.
  if (fakeClock) await context.clock.install();
  const page = await context.newPage();
  const requests: string[] = [];
  page.on('request', (request) => requests.push(request.url()));
  const consoleErrors: string[] = [];
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  await page.addInitScript(RECORD_VIOLATIONS);
  for (const script of initScripts) await page.addInitScript(script);
  await page.goto(url, { waitUntil: 'load' });
  return {
    page,
    requests,
    consoleErrors,
    violations: () => page.evaluate(() => (window as unknown as { __moViolations: Violation[] }).__moViolations),
    close: () => context.close(),
  };
}

/** Every refusal of the pages' policy is unexpected: the built pages ask for nothing it refuses. */
export function unexpectedViolations(violations: Violation[]): Violation[] {
  return violations;
}

export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(resultsDir, { recursive: true });
  const file = path.join(resultsDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
