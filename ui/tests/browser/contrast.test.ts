// Contrast as users see it, in both themes: the pixels Chromium painted for
// keyboard focus on the header, the switches' knobs on their tracks, the
// success badges' text on their own tint and a wide table's scroll shade.
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { fixtureText, openApp } from './support/app';
import { openPage, screenshot, useBrowser } from './support/browser';
import { contrastRatio, cssColourOver, paintedBox, type Box } from './support/pixels';

const browser = useBrowser();
const distUrl = inject('distUrl');
const galleryUrl = inject('galleryUrl');
const THEMES = ['light', 'dark'] as const;

const boxOf = (page: Page, selector: string) =>
  page.locator(selector).evaluate((e): Box => {
    const r = e.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });

/** The contrast of each success badge's text with the badge's painted background. */
async function successBadgeContrasts(page: Page) {
  const badges = page.locator('span.bg-success-subtle');
  const found: [string, number][] = [];
  for (let i = 0; i < (await badges.count()); i += 1) {
    const badge = badges.nth(i);
    const box = await badge.evaluate((e): Box => {
      const r = e.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    });
    // Inside the border, in the left padding: the badge's own background.
    const background = (await paintedBox(page, box)).at(box.x + 3, box.y + box.height / 2);
    const text = cssColourOver(await badge.evaluate((e) => getComputedStyle(e).color), background);
    found.push([(await badge.textContent()) ?? '', contrastRatio(text, background)]);
  }
  return found;
}

describe('contrast as painted', () => {
  it.each(THEMES)('%s: the focus ring on the header stands out at 3:1 or more', async (theme) => {
    const { page, close } = await openApp(browser(), distUrl, '#/library', {
      colorScheme: theme,
      replies: `{ offline_storage: { value: ${fixtureText('storage_use')} } }`,
    });
    await page.evaluate(() => document.fonts.ready);
    const header = await boxOf(page, 'header');
    const unfocused = await paintedBox(page, header);
    // The first three stops of every page are the header's.
    for (const name of ['Offline library', 'Sync folders', 'Back to Morsella']) {
      await page.keyboard.press('Tab');
      expect(await page.evaluate(() => document.activeElement?.textContent)).toBe(name);
      const { stop, offset, width } = await page.evaluate(() => {
        const e = document.activeElement as Element;
        const r = e.getBoundingClientRect();
        const style = getComputedStyle(e);
        return {
          stop: { x: r.x, y: r.y, width: r.width, height: r.height },
          offset: parseFloat(style.outlineOffset),
          width: parseFloat(style.outlineWidth),
        };
      });
      expect(width).toBe(2);
      const focused = await paintedBox(page, header);
      // The middle of the ring on each side, `offset` outside the element (inside when negative).
      const out = offset + width / 2;
      const [midX, midY] = [stop.x + stop.width / 2, stop.y + stop.height / 2];
      const sides = [
        ['left', stop.x - out, midY],
        ['right', stop.x + stop.width + out, midY],
        ['top', midX, stop.y - out],
        ['bottom', midX, stop.y + stop.height + out],
      ] as const;
      for (const [side, x, y] of sides) {
        // The whole ring sits on the header, none of it on the page below or off the top.
        expect(y >= header.y && y < header.y + header.height, `${name}, ${side}: inside the header`).toBe(true);
        const ratio = contrastRatio(focused.at(x, y), unfocused.at(x, y));
        expect(ratio, `${name}, ${side}: ${ratio.toFixed(2)}:1`).toBeGreaterThanOrEqual(3);
      }
      if (name === 'Sync folders') await screenshot(page, `header-focus-${theme}`);
    }
    await close();
  });

  it.each(THEMES)('%s: a switch knob stands out from its track at 3:1 or more, on and off', async (theme) => {
    const link = { id: 3, project_id: 4, folder: '/home/ada/Thesis', options: { add_pdfs: false, mirror: true, files: false }, created_at: 0 };
    const { page, close } = await openApp(browser(), distUrl, '#/sync/settings/3', {
      colorScheme: theme,
      replies: `{
        sync_list_links: { value: ${JSON.stringify([link])} },
        projects_list: { value: [{ id: 4, name: 'Thesis', paper_count: 2 }] },
      }`,
    });
    const switches = page.locator('[role="switch"]:not([disabled])');
    await expect.poll(() => switches.count()).toBe(2);
    const states: string[] = [];
    for (let i = 0; i < 2; i += 1) {
      const parts = await switches.nth(i).evaluate((button) => {
        const rect = (e: Element) => {
          const r = e.getBoundingClientRect();
          return { x: r.x, y: r.y, width: r.width, height: r.height };
        };
        const track = button.querySelector('span[aria-hidden="true"]') as Element;
        return { on: button.getAttribute('aria-checked') === 'true', track: rect(track), knob: rect(track.firstElementChild as Element) };
      });
      const { track, knob } = parts;
      const painted = await paintedBox(page, track);
      const middle = track.y + track.height / 2;
      const knobColour = painted.at(knob.x + knob.width / 2, middle);
      // The bare track on the side away from the knob, inside its 1 px border.
      const knobOnRight = knob.x + knob.width / 2 > track.x + track.width / 2;
      const trackColour = painted.at(knobOnRight ? track.x + 4 : track.x + track.width - 4, middle);
      const ratio = contrastRatio(knobColour, trackColour);
      states.push(parts.on ? 'on' : 'off');
      expect(ratio, `${parts.on ? 'on' : 'off'}: ${ratio.toFixed(2)}:1`).toBeGreaterThanOrEqual(3);
    }
    expect(states.sort()).toEqual(['off', 'on']);
    await screenshot(page, `switches-${theme}`);
    await close();
  });

  it('success badges read at 4.5:1 or more on the surface and on the page, in both themes', async () => {
    const library = await openApp(browser(), distUrl, '#/library', {
      replies: `{ offline_storage: { value: ${fixtureText('storage_use')} } }`,
    });
    await library.page.getByText('Saved', { exact: true }).waitFor();
    const gallery = await openPage(browser(), `${galleryUrl}/index.html`);
    for (const theme of THEMES) {
      for (const [where, page] of [['a library row', library.page], ['the gallery page', gallery.page]] as const) {
        await page.evaluate((dark) => document.documentElement.classList.toggle('dark', dark), theme === 'dark');
        const found = await successBadgeContrasts(page);
        expect(found.length, where).toBeGreaterThan(0);
        for (const [text, ratio] of found)
          expect(ratio, `${theme}, "${text}" on ${where}: ${ratio.toFixed(2)}:1`).toBeGreaterThanOrEqual(4.5);
      }
    }
    await library.close();
    await gallery.close();
  });

  /**
   * How far the scroll shade at the right edge of a wide table stands out
   * from the sheet: the table painted with and without it, the strongest
   * difference along the edge (text drawn over the shade is the same in both).
   */
  async function tableShadeContrast(theme: (typeof THEMES)[number]) {
    const paper = JSON.parse(fixtureText('reader_paper')) as { figures: { url: string }[] };
    for (const figure of paper.figures) figure.url = '';
    const { page, close } = await openApp(browser(), distUrl, '#/paper/7', {
      width: 800,
      colorScheme: theme,
      replies: `{ offline_read_paper: { value: ${JSON.stringify(paper)} }, offline_storage: { value: ${fixtureText('storage_use')} } }`,
    });
    const table = page.locator('.paper-table').first();
    await table.waitFor();
    await page.evaluate(() => document.fonts.ready);
    expect(await table.evaluate((e) => e.scrollWidth > e.clientWidth), 'the table scrolls').toBe(true);
    await table.scrollIntoViewIfNeeded();
    const box = await table.evaluate((e): Box => {
      const r = e.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: Math.min(r.height, innerHeight - r.y) };
    });
    const shaded = await paintedBox(page, box);
    await table.evaluate((e) => (e as HTMLElement).style.setProperty('--paper-table-shade', 'transparent'));
    const bare = await paintedBox(page, box);
    // The shade is strongest just inside the sheet's border pixel.
    const x = box.x + box.width - 2.5;
    let best = 1;
    for (let y = box.y + 2; y < box.y + box.height - 2; y += 2) best = Math.max(best, contrastRatio(shaded.at(x, y), bare.at(x, y)));
    await screenshot(page, `table-shade-${theme}`);
    await close();
    return best;
  }

  it('a wide table\'s scroll shade stands out as much in the dark theme as in the light one', async () => {
    const light = await tableShadeContrast('light');
    const dark = await tableShadeContrast('dark');
    expect(light, `light: ${light.toFixed(2)}:1`).toBeGreaterThanOrEqual(1.5);
    expect(dark, `dark: ${dark.toFixed(2)}:1 against light ${light.toFixed(2)}:1`).toBeGreaterThanOrEqual(light * 0.9);
  });
});
