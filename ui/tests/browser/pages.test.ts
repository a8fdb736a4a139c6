// The launch page and the component gallery in Chromium, served with the
// pages' security policy.
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { POLL_MS, openPage, screenshot, unexpectedViolations, useBrowser, type OpenedPage } from './support/browser';

const browser = useBrowser();
const distUrl = inject('distUrl');
const galleryUrl = inject('galleryUrl');

describe('launch page', () => {
  it('paints the ink colour at once and asks for nothing else', async () => {
    const { page, requests, violations, close } = await openPage(browser(), `${distUrl}/launch.html`);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(background).toBe('rgb(27, 38, 50)');
    expect(requests.filter((url) => !url.endsWith('/favicon.ico'))).toEqual([`${distUrl}/launch.html`]);
    expect(await violations()).toEqual([]);
    await screenshot(page, 'launch');
    await close();
  });
});

describe('component gallery', () => {
  // One page for the whole group: opening a page costs more than any check here.
  let gallery: OpenedPage;
  beforeAll(async () => {
    gallery = await openPage(browser(), `${galleryUrl}/index.html`);
    await gallery.page.evaluate(() => document.fonts.ready);
  });
  afterAll(async () => {
    await gallery.close();
  });

  it('loads only the latin text fonts, and KaTeX\'s Size3 from its WOFF', async () => {
    const textFonts = gallery.requests
      .filter((url) => /(inter|source-serif-4)-latin/.test(url))
      .map((url) => url.replace(/.*\/assets\/|-[\w-]{8}\.woff2$/g, ''));
    expect(textFonts.sort()).toEqual(['inter-latin-wght-normal', 'source-serif-4-latin-wght-normal']);
    // Its WOFF2, small enough to be written into the stylesheet, is not offered: the policy would refuse it.
    expect(await gallery.violations()).toEqual([]);
    expect(gallery.requests.some((url) => /KaTeX_Size3-Regular-[\w-]{8}\.woff$/.test(url))).toBe(true);
    expect(gallery.consoleErrors).toEqual([]);
  });

  it('draws light and dark, and no component adds a style element', async () => {
    const { page } = gallery;
    for (const scheme of ['light', 'dark'] as const) {
      await page.evaluate((dark) => document.documentElement.classList.toggle('dark', dark), scheme === 'dark');
      const colours = await page.evaluate(() => {
        const style = getComputedStyle(document.body);
        return [style.backgroundColor, style.color];
      });
      expect(colours).toEqual(
        scheme === 'dark' ? ['rgb(33, 28, 24)', 'rgb(237, 230, 218)'] : ['rgb(238, 233, 223)', 'rgb(44, 59, 77)'],
      );
      await screenshot(page, `gallery-${scheme}`);
    }
    expect(await page.locator('style').count()).toBe(0);
    expect(unexpectedViolations(await gallery.violations())).toEqual([]);
  });

  it('prints the dark theme with the light page and text colours', async () => {
    const { page } = gallery;
    await page.evaluate(() => document.documentElement.classList.add('dark'));
    await page.emulateMedia({ media: 'print' });
    const colours = await page.evaluate(() => {
      const style = getComputedStyle(document.body);
      return [style.backgroundColor, style.color];
    });
    await page.emulateMedia({ media: 'screen' });
    await page.evaluate(() => document.documentElement.classList.remove('dark'));
    expect(colours).toEqual(['rgb(238, 233, 223)', 'rgb(44, 59, 77)']);
  });

  it('a pressed primary button sinks, except under reduced motion', async () => {
    const { page } = gallery;
    const button = page.getByTestId('primary');
    for (const reducedMotion of ['no-preference', 'reduce'] as const) {
      await page.emulateMedia({ reducedMotion });
      const box = (await button.boundingBox()) as { x: number; y: number; width: number; height: number };
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      // Let any transition finish before reading the pressed look.
      await page.waitForTimeout(300);
      const pressed = await button.evaluate((el) => {
        const style = getComputedStyle(el);
        return { transform: style.transform, shadow: style.boxShadow };
      });
      await page.mouse.up();
      expect(pressed, reducedMotion).toEqual(
        reducedMotion === 'reduce'
          ? { transform: 'none', shadow: 'rgb(27, 38, 50) 3px 3px 0px 0px' }
          : { transform: 'matrix(1, 0, 0, 1, 2, 2)', shadow: 'rgb(27, 38, 50) 1px 1px 0px 0px' },
      );
    }
    await page.emulateMedia({ reducedMotion: 'no-preference' });
  });

  it('shows keyboard focus as a 2 px outline 2 px away', async () => {
    const { page } = gallery;
    await page.reload({ waitUntil: 'load' });
    // React may draw after the load event on a busy machine: Tab needs the buttons there.
    await page.getByRole('button', { name: 'Save for offline' }).first().waitFor();
    await page.keyboard.press('Tab');
    const focus = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      const style = getComputedStyle(el);
      return { text: el.textContent, outline: `${style.outlineStyle} ${style.outlineWidth}`, offset: style.outlineOffset };
    });
    expect(focus).toEqual({ text: 'Save for offline', outline: 'solid 2px', offset: '2px' });
  });

  it('fetches the latin-ext fonts once such a letter shows', async () => {
    const { page, requests } = gallery;
    await page.evaluate(() => {
      const p = document.createElement('p');
      p.textContent = 'Łódź';
      document.querySelector('main')?.append(p);
    });
    await page.evaluate(() => document.fonts.ready);
    await expect.poll(() => requests.some((url) => url.includes('inter-latin-ext-wght-normal')), { timeout: POLL_MS }).toBe(true);
  });
});
