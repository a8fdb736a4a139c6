// Jumps through long papers as readers make them, in the built pages: to a
// footnote at the very end of a footnoted paper and back, before the rest of
// the paper is drawn; and from the outline to the last heading of a 1.3 MB
// paper just opened, the page answering clicks all the while.
import path from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { fixtureText, openApp } from './support/app';
import { POLL_MS, resultsDir, useBrowser } from './support/browser';
import { savedPaperReply, shapedPaper, type ShapedPaper } from './support/paperShapes';

const browser = useBrowser();
const distUrl = inject('distUrl');

// Limits that catch a hang: drawing a long paper up to its end takes a minute or more on a busy machine.
const LONG_MS = 300_000;

// The page's idle moments held back until the test lets them go: a page that
// has had no idle time yet, so nothing is drawn in them before a jump starts.
const HOLD_IDLE = `(() => {
  const request = window.requestIdleCallback.bind(window);
  const cancel = window.cancelIdleCallback.bind(window);
  const held = new Map();
  const released = new Map();
  let holding = true;
  let next = 0;
  window.requestIdleCallback = (callback, options) => {
    if (!holding) return request(callback, options);
    next -= 1;
    held.set(next, [callback, options]);
    return next;
  };
  window.cancelIdleCallback = (id) => {
    if (held.delete(id)) return;
    cancel(released.get(id) ?? id);
  };
  window.__moReleaseIdle = () => {
    holding = false;
    for (const [id, [callback, options]] of held) released.set(id, request(callback, options));
    held.clear();
  };
})();`;

function open(paper: ShapedPaper, initScripts: string[] = []) {
  return openApp(browser(), distUrl, '#/paper/7', {
    initScripts,
    replies: `{ offline_read_paper: { value: ${JSON.stringify(savedPaperReply(paper))} }, offline_storage: { value: ${fixtureText('storage_use')} } }`,
  });
}

/** The outline's button for the heading numbered like `heading` ("24.7 …"). */
const outlineButton = (page: Page, heading: string) =>
  page
    .getByRole('navigation', { name: 'In this paper' })
    .getByRole('button', { name: new RegExp(`^${(heading.split(' ')[0] as string).replace(/\./g, '\\.')} `) });

/** Whether the element sits in the window and has stopped moving (a scroll to it is over). */
const restsInView = async (page: Page, element: Locator) => {
  const where = () => element.evaluate((e) => Math.round(e.getBoundingClientRect().top));
  const top = await where();
  await page.waitForTimeout(150);
  return top === (await where()) && (await element.evaluate((e) => e.getBoundingClientRect().bottom > 0 && e.getBoundingClientRect().top < innerHeight));
};

/** The window as it stands, light and dark. */
async function viewInBothThemes(page: Page, name: string) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(resultsDir, `${name}-light.png`) });
  await page.emulateMedia({ colorScheme: 'dark' });
  await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains('dark')), { timeout: POLL_MS }).toBe(true);
  await page.screenshot({ path: path.join(resultsDir, `${name}-dark.png`) });
  await page.emulateMedia({ colorScheme: 'light' });
}

describe('jumps through a long paper', () => {
  it('follows a link to the last footnote before the rest is drawn, lands on it, and comes back', async () => {
    // 400 KB, 150 footnotes; the last one is first referred to under the last numbered heading,
    // with 100 KB of appendices after it.
    const paper = shapedPaper({ sections: 19, subsections: 7, paragraphs: 3, footnotes: 150 });
    const { label, heading } = paper.lastFootnote as { label: string; heading: string };
    const { page, close } = await open(paper, [HOLD_IDLE]);
    await page.locator('.paper-body > :first-child').waitFor({ timeout: LONG_MS });
    expect(await page.locator('[data-paper-rest]').count(), 'drawn in parts').toBe(1);

    // The reader jumps to that heading from the outline; the moment it lands there, it follows the
    // link to the last note: nothing more of the paper can have been drawn in between.
    await page.evaluate(
      ([prefix, note]) => {
        const w = window as unknown as { __moFollowed: Promise<{ restToCome: boolean; notesDrawn: boolean }> };
        w.__moFollowed = new Promise((resolve) => {
          const follow = () => {
            const link = document.querySelector<HTMLAnchorElement>(`.paper-body a[href="#user-content-fn-${note}"]`);
            if (!link) return false;
            resolve({ restToCome: document.querySelector('[data-paper-rest]') !== null, notesDrawn: document.querySelector('section[data-footnotes]') !== null });
            link.click();
            return true;
          };
          document.addEventListener('focusin', (event) => {
            const target = event.target as HTMLElement;
            if (!/^H[1-3]$/.test(target.tagName) || !(target.textContent ?? '').startsWith(prefix as string)) return;
            queueMicrotask(() => {
              if (follow()) return;
              // Its paragraph may come in the next part.
              const watch = new MutationObserver(() => follow() && watch.disconnect());
              watch.observe(document.body, { childList: true, subtree: true });
            });
          });
        });
      },
      [`${heading.split(' ')[0]} `, label] as const,
    );
    await outlineButton(page, heading).click({ timeout: LONG_MS });
    await page.evaluate(() => (window as unknown as { __moReleaseIdle: () => void }).__moReleaseIdle());
    expect(await page.evaluate(() => (window as unknown as { __moFollowed: Promise<unknown> }).__moFollowed)).toEqual({
      restToCome: true,
      notesDrawn: false,
    });

    // It lands on the last note: the 150th of the footnotes, in view.
    const note = page.locator(`section[data-footnotes] li#user-content-fn-${label}`);
    await expect.poll(() => note.count(), { timeout: LONG_MS }).toBe(1);
    await expect.poll(() => restsInView(page, note), { timeout: POLL_MS }).toBe(true);
    expect(await page.locator('section[data-footnotes] ol > li').count()).toBe(150);
    expect(await note.evaluate((li) => li === li.parentElement?.lastElementChild)).toBe(true);
    await viewInBothThemes(page, 'reader-footnoted-last-note');

    // Its back link returns to the reference, numbered 150, under that heading.
    const reference = page.locator(`#user-content-fnref-${label}`);
    expect(await reference.textContent()).toBe(label);
    await note.locator('a[data-footnote-backref]').click();
    await expect.poll(() => restsInView(page, reference), { timeout: POLL_MS }).toBe(true);
    await viewInBothThemes(page, 'reader-footnoted-reference');
    await close();
  }, 3 * LONG_MS);

  it('answers a click all the while it jumps to the last heading of a 1.3 MB paper just opened', async () => {
    const paper = shapedPaper({ sections: 66, subsections: 7, paragraphs: 3 });
    expect(paper.markdown.length).toBeGreaterThan(1_250_000);
    const last = paper.headings.at(-1) as string;
    const { page, close } = await open(paper);
    await page.locator('.paper-body > :first-child').waitFor({ timeout: LONG_MS });

    // A button of the test's own over the page, and the moment the jump lands.
    await page.evaluate((prefix) => {
      const w = window as unknown as { __moAnswered?: number; __moLanded?: number };
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Still answering';
      button.dataset.testAnswer = '';
      Object.assign(button.style, { position: 'fixed', right: '8px', bottom: '8px', zIndex: '1000' });
      button.addEventListener('click', () => (w.__moAnswered ??= performance.now()));
      document.body.append(button);
      document.addEventListener('focusin', (event) => {
        const target = event.target as HTMLElement;
        if (/^H[1-3]$/.test(target.tagName) && (target.textContent ?? '').startsWith(prefix)) w.__moLanded ??= performance.now();
      });
    }, `${last.split(' ')[0]} `);

    await outlineButton(page, last).click({ timeout: LONG_MS });
    await page.locator('[data-test-answer]').click({ timeout: LONG_MS });
    const landed = () => page.evaluate(() => (window as unknown as { __moLanded?: number }).__moLanded ?? null);
    await expect.poll(landed, { timeout: LONG_MS }).not.toBeNull();
    const answered = await page.evaluate(() => (window as unknown as { __moAnswered?: number }).__moAnswered ?? null);
    // The click was answered while the paper was still being drawn up to the heading, not after.
    expect(answered).not.toBeNull();
    expect(answered as number).toBeLessThan((await landed()) as number);

    // And the jump ends with the heading focused at the top of the view.
    const focused = page.locator(':focus');
    expect(await focused.evaluate((e) => `${e.tagName} ${(e.textContent ?? '').slice(0, 4)}`)).toBe(`H3 ${last.slice(0, 4)}`);
    await expect
      .poll(async () => (await restsInView(page, focused)) && (await focused.evaluate((e) => e.getBoundingClientRect().top)) < 40, { timeout: POLL_MS })
      .toBe(true);
    await page.screenshot({ path: path.join(resultsDir, 'reader-1mb-last-heading.png') });
    await close();
  }, 3 * LONG_MS);
});
