// Where the reader's in-page links land and what equation numbers it shows
// there, in the built pages, against what Chromium itself makes of the same
// text drawn whole on a plain page: there, a link is followed by the browser's
// own fragment navigation (its `:target`), and the equation numbers are
// counted by the page's counters through every formula, nothing skipped.
// The reader draws a long paper in parts, so a link leads to a note not drawn
// yet and a jump lands on a heading whose parts before it are not drawn.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { fixtureText, openApp } from './support/app';
import { POLL_MS, resultsDir, useBrowser } from './support/browser';
import { HOLD_IDLE } from './support/holds';
import { partParagraph, savedPaperReply } from './support/paperShapes';

const browser = useBrowser();
const distUrl = inject('distUrl');
const distDir = inject('distDir');

const LONG_MS = 300_000;

type Held = { __moReleaseIdle: () => void; __moHoldNear: () => void };

function open(markdown: string, initScripts: string[] = []) {
  return openApp(browser(), distUrl, '#/paper/7', {
    initScripts,
    replies: `{ offline_read_paper: { value: ${JSON.stringify(savedPaperReply({ markdown, title: 'Landings' }))} }, offline_storage: { value: ${fixtureText('storage_use')} } }`,
  });
}

/** The paper drawn whole: its text's HTML once no room is kept for anything still to come. */
async function drawnWhole(markdown: string): Promise<string> {
  const { page, close } = await open(markdown);
  await page.locator('.paper-body > :first-child').waitFor({ timeout: LONG_MS });
  await expect.poll(() => page.locator('[data-paper-gap], [data-paper-rest], [data-paper-partial]').count(), { timeout: LONG_MS }).toBe(0);
  const html = await page.locator('.paper-body').evaluate((body) => body.innerHTML);
  await close();
  return html;
}

/** A plain page holding `html` (with the pages' own stylesheets), no script of ours. */
async function plainPage(browser: Browser, html: string): Promise<{ page: Page; close: () => Promise<void> }> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const index = readFileSync(path.join(distDir, 'index.html'), 'utf8');
  const styles = [...index.matchAll(/<link rel="stylesheet"[^>]*href="\.?\/?([^"]+)"/g)].map((match) => `${distUrl}/${match[1]}`);
  await page.setContent(`<!doctype html><html><head><meta charset="utf-8">${styles.map((href) => `<link rel="stylesheet" href="${href}">`).join('')}</head><body><div class="paper-body">${html}</div></body></html>`);
  return { page, close: () => context.close() };
}

/** Where the browser's own fragment navigation takes each in-page link of a plain page of `html`: the `:target`'s id. */
async function nativeTargets(html: string): Promise<Map<string, string | null>> {
  const { page, close } = await plainPage(browser(), html);
  const targets = new Map<string, string | null>();
  const hrefs = await page.evaluate(() => Array.from(document.querySelectorAll('a[href^="#"]'), (a) => a.getAttribute('href') as string));
  for (const href of hrefs) {
    const id = await page.evaluate((href) => {
      const link = Array.from(document.querySelectorAll('a')).find((a) => a.getAttribute('href') === href);
      link?.click();
      return document.querySelector(':target')?.id ?? null;
    }, href);
    targets.set(href, id);
  }
  await close();
  return targets;
}

/** Whether the element with this id stands at the top of the view and has stopped moving. */
const landedOn = async (page: Page, id: string) => {
  const top = () => page.evaluate((id) => document.getElementById(id)?.getBoundingClientRect().top ?? NaN, id);
  const before = await top();
  await page.waitForTimeout(120);
  const after = await top();
  return Math.abs(after - before) <= 1 && Math.abs(after) <= 2;
};

const clickLink = (page: Page, href: string, within: string) =>
  page.evaluate(
    ([href, within]) => {
      const link = Array.from(document.querySelectorAll<HTMLAnchorElement>(`${within} a`)).find((a) => a.getAttribute('href') === href);
      link?.click();
      return link !== undefined;
    },
    [href, within] as const,
  );

describe('in-page links under any label', () => {
  // Each note's label as its call writes it and as its definition does: ASCII, Latin with accents,
  // Greek, CJK, emoji (one with joiners), labels that fold to other letters or cases, a label of
  // marks, and one written percent-encoded, beside the letter it decodes to.
  const LABELS: [string, string][] = [
    ['plain', 'plain'],
    ['Café', 'Café'],
    ['naïve-résumé', 'naïve-résumé'],
    ['σ', 'σ'],
    ['ΣΑΣ', 'σας'],
    ['注1', '注1'],
    ['🙂', '🙂'],
    ['👩‍🔬', '👩‍🔬'],
    ['STRASSE', 'Straße'],
    ['MiXeD', 'mixed'],
    ['ǅ', 'ǆ'],
    ['Q&A<b>', 'q&a<b>'],
    ['%41', '%41'],
    ['A', 'a'],
  ];
  // The calls at the start, a long text between them and the notes, each note long enough to be a piece of its own.
  const markdown = [
    '# Landings',
    ...LABELS.map(([call], at) => `Claim ${at} calls its note.[^${call}]`),
    ...Array.from({ length: 40 }, (_, at) => partParagraph(at)),
    ...LABELS.map(([, defined], at) => `[^${defined}]: Note ${at}. ${'The note goes on at length. '.repeat(90)}`),
  ].join('\n\n');

  it('lands on every note and back where the browser itself would, the notes not drawn yet', async () => {
    const whole = await drawnWhole(markdown);
    const { page, consoleErrors, close } = await open(markdown, [HOLD_IDLE]);
    await page.locator('.paper-body > :first-child').waitFor({ timeout: LONG_MS });
    await page.evaluate(() => (window as unknown as Held).__moHoldNear());
    const calls = await page.locator('.paper-body a[data-footnote-ref]').evaluateAll((links) => links.map((a) => a.getAttribute('href') as string));
    expect(calls).toHaveLength(LABELS.length);
    expect(await page.locator('section[data-footnotes]').count(), 'the notes not drawn yet').toBe(0);
    // Every call and back link of the whole text, and where the browser takes each.
    const targets = await nativeTargets(whole);
    for (const [at, call] of calls.entries()) {
      const note = targets.get(call);
      expect(note, `the browser's target of ${call}`).toMatch(/^user-content-fn-/);
      expect(await clickLink(page, call, '.paper-body')).toBe(true);
      await expect.poll(() => landedOn(page, note as string), { timeout: POLL_MS, message: `${LABELS[at]?.[0]}: on its note` }).toBe(true);
      if (at === 5) await page.screenshot({ path: path.join(resultsDir, 'reader-note-cjk-label.png') });
      const back = await page.evaluate((id) => document.getElementById(id)?.querySelector('a[data-footnote-backref]')?.getAttribute('href') ?? null, note as string);
      expect(back, `${LABELS[at]?.[0]}: its back link`).not.toBeNull();
      const reference = targets.get(back as string);
      expect(reference, `the browser's target of ${back}`).toMatch(/^user-content-fnref-/);
      expect(await clickLink(page, back as string, 'section[data-footnotes]')).toBe(true);
      await expect.poll(() => landedOn(page, reference as string), { timeout: POLL_MS, message: `${LABELS[at]?.[0]}: back on its call` }).toBe(true);
    }
    expect(consoleErrors).toEqual([]);
    await close();
  }, 3 * LONG_MS);
});
