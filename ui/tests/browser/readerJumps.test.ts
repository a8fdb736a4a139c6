// Jumps through long papers as readers make them, in the built pages: to a
// footnote at the very end of a footnoted paper and back, before the rest of
// the paper is drawn, also with the window narrowed on the way; and from the
// outline to the last heading of a 1.3 MB paper just opened, which lands at
// once, the parts before it filled in after it without moving it, the page
// answering clicks all the while; and equation numbers that run through the
// whole paper, whatever order its parts were drawn in.
import path from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { fixtureText, openApp } from './support/app';
import { POLL_MS, resultsDir, useBrowser } from './support/browser';
import { HOLD_IDLE, HOLD_NEWS } from './support/holds';
import { partParagraph, savedPaperReply, shapedPaper, type ShapedPaper } from './support/paperShapes';

const browser = useBrowser();
const distUrl = inject('distUrl');

// Limits that catch a hang: drawing a long paper up to its end takes a minute or more on a busy machine.
const LONG_MS = 300_000;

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

/** The room kept in the text for parts not drawn yet (none once the paper is whole). */
const roomKept = (page: Page) => page.locator('[data-paper-gap], [data-paper-rest]');

/** Whether the element sits in the window and has stopped moving (a scroll to it is over; the view kept in place may round by a pixel). */
const restsInView = async (page: Page, element: Locator) => {
  const where = () => element.evaluate((e) => e.getBoundingClientRect().top);
  const top = await where();
  await page.waitForTimeout(150);
  return Math.abs(top - (await where())) <= 1 && (await element.evaluate((e) => e.getBoundingClientRect().bottom > 0 && e.getBoundingClientRect().top < innerHeight));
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

/**
 * The equation numbers laid out on the page now, each with the value its
 * formula reads ("a = 12" should be numbered 12): KaTeX draws them from the
 * page's counters, so only the engine's layout holds them.
 */
async function equationNumbers(page: Page): Promise<[string, string][]> {
  const session = await page.context().newCDPSession(page);
  const { documents, strings } = (await session.send('DOMSnapshot.captureSnapshot', { computedStyles: [] })) as {
    documents: { layout: { text: number[]; bounds: number[][] }; scrollOffsetY: number }[];
    strings: string[];
  };
  await session.detach();
  // What the page lays out from a view above the view to a view below it: text further away may
  // be skipped by the page, its layout left as it last was until it comes near again.
  const height = (await page.evaluate(() => innerHeight)) as number;
  const top = (documents[0]?.scrollOffsetY ?? 0) - height;
  const bottom = top + 3 * height;
  const { text = [], bounds = [] } = documents[0]?.layout ?? {};
  const texts = text
    .map((at, index) => {
      const y = bounds[index]?.[1] ?? NaN;
      return at >= 0 && y >= top && y <= bottom ? strings[at] : '';
    })
    .filter((piece) => piece !== '')
    .join('|');
  // The drawing's "= 12 (12)", and the MathML copy's, with a zero-width space before its number.
  return [...texts.matchAll(/=\|(\d+)\|(?:\u200b\|)?\(\|(\d+)\|\)/g)].map((match) => [match[1] as string, match[2] as string]);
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
    expect(await page.locator('section[data-footnotes] ol li').count()).toBe(150);
    expect(await note.evaluate((li) => li === Array.from(li.closest('ol')?.querySelectorAll('li') ?? []).at(-1))).toBe(true);
    // The rest filled in around it, it stays where it is (the pictures are of the page at rest:
    // a busy machine may not have painted the view again yet while parts are added above it).
    await expect.poll(() => roomKept(page).count(), { timeout: LONG_MS }).toBe(0);
    await expect.poll(() => restsInView(page, note), { timeout: POLL_MS }).toBe(true);
    await viewInBothThemes(page, 'reader-footnoted-last-note');

    // Its back link returns to the reference, numbered 150, under that heading.
    const reference = page.locator(`#user-content-fnref-${label}`);
    expect(await reference.textContent()).toBe(label);
    await note.locator('a[data-footnote-backref]').click();
    await expect.poll(() => restsInView(page, reference), { timeout: POLL_MS }).toBe(true);
    await viewInBothThemes(page, 'reader-footnoted-reference');
    await close();
  }, 3 * LONG_MS);

  it('keeps the place a link leads to when the room kept for the rest is measured anew, and while it is filled in', async () => {
    // The reader jumps to the last heading, follows its link to the last note, narrows the window
    // (the text grows taller, so the room kept for the parts not drawn is measured anew) and
    // follows the note's back link; nothing of the rest is drawn until then.
    const paper = shapedPaper({ sections: 19, subsections: 7, paragraphs: 3, footnotes: 150 });
    const { label, heading } = paper.lastFootnote as { label: string; heading: string };
    const { page, consoleErrors, close } = await open(paper, [HOLD_IDLE]);
    await page.locator('.paper-body > :first-child').waitFor({ timeout: LONG_MS });
    await page.evaluate(() => (window as unknown as { __moHoldNear: () => void }).__moHoldNear());
    await outlineButton(page, heading).click({ timeout: LONG_MS });
    const focused = page.locator(':focus');
    await expect.poll(() => focused.evaluate((e) => e.tagName).catch(() => null), { timeout: LONG_MS }).toBe('H3');
    await expect.poll(() => restsInView(page, focused), { timeout: POLL_MS }).toBe(true);

    await page.locator(`.paper-body a[href="#user-content-fn-${label}"]`).first().click();
    const note = page.locator(`section[data-footnotes] li#user-content-fn-${label}`);
    await expect.poll(() => note.count(), { timeout: LONG_MS }).toBe(1);
    await expect.poll(() => restsInView(page, note), { timeout: POLL_MS }).toBe(true);
    const kept = roomKept(page);
    expect(await kept.count(), 'room kept for parts not drawn').toBeGreaterThan(0);

    await page.setViewportSize({ width: 700, height: 860 });
    await expect.poll(() => restsInView(page, note), { timeout: POLL_MS }).toBe(true);
    const reference = page.locator(`#user-content-fnref-${label}`);
    await note.locator('a[data-footnote-backref]').click();
    await expect.poll(() => restsInView(page, reference), { timeout: POLL_MS }).toBe(true);

    // Filled in, the parts before it moved nothing.
    await page.evaluate(() => (window as unknown as { __moReleaseIdle: () => void }).__moReleaseIdle());
    await expect.poll(() => kept.count(), { timeout: LONG_MS }).toBe(0);
    await expect.poll(() => restsInView(page, reference), { timeout: POLL_MS }).toBe(true);
    await page.screenshot({ path: path.join(resultsDir, 'reader-narrowed-reference.png') });
    expect(consoleErrors).toEqual([]);
    await close();
  }, 3 * LONG_MS);

  it('shows that a jump is on its way while the parts before its heading are read, and lands', async () => {
    // The last heading's part calls the last of 150 footnotes: it takes its number from the calls
    // before it, so those parts are read first. The reading hands over nothing after the outline
    // until the test lets it go, so the jump waits for it.
    const paper = shapedPaper({ sections: 19, subsections: 7, paragraphs: 3, footnotes: 150 });
    const { heading } = paper.lastFootnote as { heading: string };
    const { page, consoleErrors, close } = await open(paper, [HOLD_IDLE, HOLD_NEWS]);
    await page.locator('.paper-body > :first-child').waitFor({ timeout: LONG_MS });
    await outlineButton(page, heading).click({ timeout: LONG_MS });
    const sign = page.getByRole('status').filter({ hasText: 'Going there in the paper…' });
    await sign.waitFor({ timeout: LONG_MS });
    await page.screenshot({ path: path.join(resultsDir, 'reader-jump-on-its-way.png') });
    // The page answers meanwhile.
    expect(await page.evaluate(() => 1)).toBe(1);
    await page.evaluate(() => (window as unknown as { __moReleaseNews: () => void }).__moReleaseNews());
    const focused = page.locator(':focus');
    await expect.poll(() => focused.evaluate((e) => e.tagName).catch(() => null), { timeout: LONG_MS }).toBe('H3');
    expect((await focused.textContent())?.startsWith(heading.split(' ')[0] as string)).toBe(true);
    await expect.poll(() => sign.count(), { timeout: POLL_MS }).toBe(0);
    expect(consoleErrors).toEqual([]);
    await close();
  }, 3 * LONG_MS);

  it('numbers the equations through the whole paper, its parts drawn after a jump', async () => {
    // Sections of two parts each, every one with a formula KaTeX numbers, which reads the number it should take.
    const headings = Array.from({ length: 40 }, (_, at) => `${at + 1} Section`);
    const sections = headings.map((heading, at) =>
      [`## ${heading}`, partParagraph(2 * at), partParagraph(2 * at + 1), `$$\n\\begin{equation} a = ${at + 1} \\end{equation}\n$$`].join('\n\n'),
    );
    const paper: ShapedPaper = { markdown: ['# Numbered', ...sections].join('\n\n'), title: 'Numbered', headings, lastFootnote: null };
    const { page, consoleErrors, close } = await open(paper, [HOLD_IDLE]);
    await page.locator('.paper-body > :first-child').waitFor({ timeout: LONG_MS });
    const numbered = async () => {
      const seen = await equationNumbers(page);
      expect(seen.length, 'numbers laid out').toBeGreaterThan(0);
      for (const [value, number] of seen) expect(number, `the formula reading ${value}`).toBe(value);
    };
    // A jump draws a late section ahead of the parts before it; once those are filled in, every
    // number is right where it landed, and at the start, the middle and the end of the paper.
    await outlineButton(page, '35 Section').click({ timeout: LONG_MS });
    const focused = page.locator(':focus');
    await expect.poll(() => focused.evaluate((e) => e.textContent).catch(() => null), { timeout: LONG_MS }).toBe('35 Section');
    // Right where it landed, before the parts above are filled in, the numbers are those of the whole paper.
    expect(await roomKept(page).count(), 'parts above still to come').toBeGreaterThan(0);
    await numbered();
    await page.evaluate(() => (window as unknown as { __moReleaseIdle: () => void }).__moReleaseIdle());
    await expect.poll(() => roomKept(page).count(), { timeout: LONG_MS }).toBe(0);
    await expect.poll(() => restsInView(page, focused), { timeout: POLL_MS }).toBe(true);
    await numbered();
    for (const place of ['1 Section', '20 Section', '40 Section']) {
      await page.locator('.paper-body h2', { hasText: new RegExp(`^${place}$`) }).evaluate((h) => h.scrollIntoView({ block: 'start' }));
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      await numbered();
    }
    // Parts laid out as the text away from the view (as those around a jump's target are before
    // it lands), then skipped again, come into view before the reader marks them near: the page
    // lays each out on its own, and it still starts its count where the text before it ends.
    const twoFrames = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    /** Marks the parts around '20 Section' near or not (null: leaves them); how many of them are marked near and number equations. */
    const markAround = (near: boolean | null) =>
      page.evaluate((near) => {
        const parts = Array.from(document.querySelectorAll('.paper-body > [data-paper-part]'));
        const at = parts.findIndex((part) => part.querySelector('h2')?.textContent === '20 Section');
        const around = parts.slice(at - 2, at + 4);
        if (near !== null) for (const part of around) part.toggleAttribute('data-near', near);
        return around.filter((part) => part.hasAttribute('data-near') && part.hasAttribute('data-skip') && part.querySelector('.eqn-num')).length;
      }, near);
    await page.locator('.paper-body h2', { hasText: /^1 Section$/ }).evaluate((h) => h.scrollIntoView({ block: 'start' }));
    await twoFrames();
    await page.evaluate(() => (window as unknown as { __moHoldNear: () => void }).__moHoldNear());
    expect(await markAround(true), 'numbered parts laid out away from the view').toBeGreaterThan(0);
    await twoFrames();
    await markAround(false);
    await twoFrames();
    await page.locator('.paper-body h2', { hasText: /^20 Section$/ }).evaluate((h) => h.scrollIntoView({ block: 'start' }));
    await twoFrames();
    expect(await markAround(null), 'not marked near yet').toBe(0);
    await numbered();
    await page.evaluate(() => (window as unknown as { __moReleaseIdle: () => void }).__moReleaseIdle());
    // Parts in view laid out on their own, as parts away from it are (a scroll too quick for the
    // reader to mark them first): each still starts its count where the text before it ends.
    const alone = await page.evaluate(async () => {
      const parts = Array.from(document.querySelectorAll('.paper-body > [data-paper-part][data-near]'));
      for (const part of parts) part.removeAttribute('data-near');
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      return parts.filter((part) => getComputedStyle(part).contentVisibility === 'auto' && part.querySelector('.eqn-num')).length;
    });
    expect(alone, 'numbered parts laid out on their own').toBeGreaterThan(0);
    await numbered();
    await page.locator('.paper-body .katex-display').nth(19).evaluate((formula) => formula.scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: path.join(resultsDir, 'reader-numbered-equations.png') });
    expect(consoleErrors).toEqual([]);
    await close();
  }, 3 * LONG_MS);

  it('lands at once on the last heading of a 1.3 MB paper just opened, and fills in the parts before it without moving it', async () => {
    const paper = shapedPaper({ sections: 66, subsections: 7, paragraphs: 3 });
    expect(paper.markdown.length).toBeGreaterThan(1_250_000);
    const last = paper.headings.at(-1) as string;
    const { page, consoleErrors, close } = await open(paper, [HOLD_IDLE]);
    await page.locator('.paper-body > :first-child').waitFor({ timeout: LONG_MS });
    // The outline's rows come in idle moments; once the last is there, nothing more is drawn in
    // them until the jump has landed and is pictured.
    await page.evaluate(() => (window as unknown as { __moReleaseIdle: () => void }).__moReleaseIdle());
    await outlineButton(page, last).waitFor({ timeout: LONG_MS });
    await page.evaluate(() => {
      const w = window as unknown as { __moHoldIdle: () => void; __moHoldNear: () => void };
      w.__moHoldIdle();
      w.__moHoldNear();
    });

    // A button of the test's own over the page, and the moment the jump lands: then, is the
    // heading's part drawn ahead of the parts before it?
    await page.evaluate((prefix) => {
      const w = window as unknown as { __moAnswered?: boolean; __moLanded?: { ahead: boolean } };
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Still answering';
      button.dataset.testAnswer = '';
      Object.assign(button.style, { position: 'fixed', right: '8px', bottom: '8px', zIndex: '1000' });
      // Room kept inside the text, sought among its blocks only: a search of the whole page would slow it down.
      const filling = () => Array.from(document.querySelector('.paper-body')?.children ?? []).some((part) => part.firstElementChild?.hasAttribute('data-paper-gap'));
      (w as unknown as { __moFilling: () => boolean }).__moFilling = filling;
      button.addEventListener('click', () => (w.__moAnswered = filling()));
      document.body.append(button);
      document.addEventListener('focusin', (event) => {
        const target = event.target as HTMLElement;
        if (!/^H[1-3]$/.test(target.tagName) || !(target.textContent ?? '').startsWith(prefix) || w.__moLanded) return;
        const gap = document.querySelector('.paper-body > [data-paper-part] > [data-paper-gap]');
        w.__moLanded = { ahead: gap !== null && (gap.compareDocumentPosition(target) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0 };
      });
    }, `${last.split(' ')[0]} `);

    await outlineButton(page, last).click({ timeout: LONG_MS });
    const landed = () => page.evaluate(() => (window as unknown as { __moLanded?: { ahead: boolean } }).__moLanded ?? null);
    await expect.poll(landed, { timeout: LONG_MS }).not.toBeNull();
    expect(await landed(), 'drawn ahead of the parts before it').toEqual({ ahead: true });

    // The jump ends with the heading focused at the top of the view.
    const focused = page.locator(':focus');
    expect(await focused.evaluate((e) => `${e.tagName} ${(e.textContent ?? '').slice(0, 4)}`)).toBe(`H3 ${last.slice(0, 4)}`);
    const atTop = async () => (await restsInView(page, focused)) && Math.abs(await focused.evaluate((e) => e.getBoundingClientRect().top)) < 40;
    await expect.poll(atTop, { timeout: LONG_MS }).toBe(true);
    await page.screenshot({ path: path.join(resultsDir, 'reader-1mb-last-heading.png') });

    // The reader scrolls up a little, over the text: the room kept above the heading now shows at the top of the view.
    const box = (await focused.boundingBox()) as { x: number; y: number; width: number; height: number };
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -40);
    const below = async () => (await restsInView(page, focused)) && (await focused.evaluate((e) => e.getBoundingClientRect().top)) > 1;
    await expect.poll(below, { timeout: LONG_MS }).toBe(true);

    // The parts before it are filled in: the heading stays where it is in the view, frame after frame,
    // and the page answers a click meanwhile. (Filling a 1.3 MB paper takes minutes on a busy machine.)
    const stillToFill = await page.evaluate(() => document.querySelectorAll('.paper-body > [data-paper-part] > [data-paper-gap]').length);
    expect(stillToFill).toBeGreaterThan(0);
    await page.evaluate(() => {
      const w = window as unknown as { __moMoved: number; __moFilled: boolean };
      const heading = document.activeElement as HTMLElement;
      const top = heading.getBoundingClientRect().top;
      w.__moMoved = 0;
      w.__moFilled = false;
      const watch = () => {
        w.__moMoved = Math.max(w.__moMoved, Math.abs(heading.getBoundingClientRect().top - top));
        if ((window as unknown as { __moFilling: () => boolean }).__moFilling()) requestAnimationFrame(watch);
        else w.__moFilled = true;
      };
      requestAnimationFrame(watch);
    });
    await page.evaluate(() => (window as unknown as { __moReleaseIdle: () => void }).__moReleaseIdle());
    await page.locator('[data-test-answer]').click({ timeout: LONG_MS });
    await expect.poll(() => page.evaluate(() => (window as unknown as { __moFilled: boolean }).__moFilled), { timeout: 2 * LONG_MS }).toBe(true);
    expect(await page.evaluate(() => (window as unknown as { __moAnswered?: boolean }).__moAnswered), 'answered while filling in').toBe(true);
    expect(await page.evaluate(() => (window as unknown as { __moMoved: number }).__moMoved), 'how far the heading moved').toBeLessThanOrEqual(1);
    expect(await focused.evaluate((e) => e === document.activeElement)).toBe(true);
    await page.screenshot({ path: path.join(resultsDir, 'reader-1mb-last-heading-filled.png') });
    // Everything before it is there, in order: every heading of the paper, once.
    const shown = await page.locator('.paper-body :is(h2, h3)').evaluateAll((hs) => hs.map((h) => (h.textContent ?? '').split(' ')[0]));
    expect(shown).toEqual(paper.headings.map((heading) => heading.split(' ')[0]));
    expect(consoleErrors).toEqual([]);
    await close();
  }, 3 * LONG_MS);
});
