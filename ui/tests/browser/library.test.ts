// The offline library page as users meet it: the built pages in Chromium, the
// fake bridge answering with the core's recorded StorageUse (one saving, one
// failed and two saved papers, in two projects and none).
import path from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import type { LibraryEntry } from '../../src/bridge';
import { sortLibrary } from '../../src/screens/library/libraryText';
import { callsOf, emit, fake, fixtureText, openApp, reply, screenshotBothThemes } from './support/app';
import { POLL_MS, resultsDir, screenshot, unexpectedViolations, useBrowser } from './support/browser';
import { manyPapers } from './support/longLists';
import { smokeScript } from './support/smokeScripts';

const browser = useBrowser();
const distUrl = inject('distUrl');
const STORAGE = fixtureText('storage_use');

const poll = <T>(what: () => Promise<T>, message?: string) => expect.poll(what, { timeout: POLL_MS, message });
const rowTitles = (page: Page) =>
  page.locator('main li').evaluateAll((rows) => rows.map((row) => row.querySelector('a, p')?.textContent ?? ''));
const badges = (page: Page) =>
  page.locator('main li span.whitespace-nowrap.border').evaluateAll((spans) => spans.map((s) => s.textContent));
const pressed = (page: Page) =>
  page.getByRole('group', { name: 'Filter by project' }).locator('[aria-pressed="true"]').textContent();
const focused = (page: Page) => page.evaluate(() => document.activeElement?.textContent ?? '');

const HITS = JSON.stringify([
  {
    paper_id: 21, title: 'Photon Counting in Rayleigh Scattering', section: '2 Counting', section_index: 2,
    section_start: 900, snippet: '… We count \u0001photons\u0002 one by one …', rank: -3,
  },
  {
    paper_id: 99, title: 'A paper no longer listed', section: null, section_index: null, section_start: null,
    snippet: 'before <img src=x onerror="window.__moInjected=1"> \u0001photon\u0002 after', rank: -1,
  },
]);

describe('offline library page', () => {
  it('lists, filters, searches and removes, by mouse and keyboard, and keeps the smoke run\'s hooks', async () => {
    const { page, violations, close } = await openApp(browser(), distUrl, '#/library', {
      replies: `{ offline_storage: { value: ${STORAGE} }, offline_search: { value: ${HITS} }, offline_remove_paper: { value: null } }`,
      fakeClock: true,
    });
    await poll(() => page.locator('main p.text-body.text-secondary').first().textContent()).toBe(
      '4 papers in 2 projects · 3.4 MB of 2 GB used',
    );
    expect(await rowTitles(page)).toEqual([
      'Graph Networks for Łódź Transit',
      'A Paper That Could Not Be Saved',
      'Attention Is All You Need',
      'Photon Counting in Rayleigh Scattering',
    ]);
    expect(await badges(page)).toEqual(['Saving', 'Failed', 'Saved', 'No PDF']);
    expect(await page.getByRole('group', { name: 'Filter by project' }).getByRole('button').allTextContents()).toEqual([
      'All', 'Reading group', 'Thesis', 'Not in a project',
    ]);
    // The product's name keeps its capital inside the sentence.
    expect(await page.getByText("Couldn't save this paper: Morsella could not be reached.", { exact: true }).count()).toBe(1);
    expect(await page.getByText('2.3 MB · text, figures, PDF').count()).toBe(1);
    expect(await page.evaluate(smokeScript('A'))).toBe('Attention Is All You Need|Photon Counting in Rayleigh Scattering');
    await screenshotBothThemes(page, 'library-ready');

    // Typed key by key, well within the pause: one search, for the whole word.
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 1000);
    const box = page.getByRole('searchbox', { name: 'Search saved papers' });
    await box.focus();
    for (const key of 'photon') {
      await page.keyboard.type(key);
      await page.clock.runFor(200);
    }
    expect(await callsOf(page, 'offline_search')).toEqual([]);
    await page.clock.runFor(250);
    await page.clock.resume();
    await poll(() => page.locator('main mark').count()).toBe(2);
    expect(await callsOf(page, 'offline_search')).toEqual([{ cmd: 'offline_search', args: { query: 'photon', limit: 30 } }]);
    // A snippet's markup is text: no element is made from it.
    expect(await page.locator('main img').count()).toBe(0);
    expect(await page.evaluate(() => 'window.__moInjected' in window || '__moInjected' in window)).toBe(false);
    expect(await page.getByText('before <img src=x onerror="window.__moInjected=1">').count()).toBe(1);
    await screenshot(page, 'library-search');
    // A hit for a paper the list lacks goes under a project filter.
    await page.getByRole('button', { name: 'Thesis' }).click();
    await poll(() => page.locator('main mark').count()).toBe(1);
    await page.getByRole('button', { name: 'All' }).click();
    await box.fill('');
    await poll(() => page.locator('main li').count()).toBe(4);

    // By keyboard: the dialog opens on Cancel, and Escape closes it without a call.
    const removeAttention = page.getByRole('button', { name: 'Remove Attention Is All You Need' });
    await removeAttention.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('alertdialog', { name: 'Remove this paper from this computer?' });
    await dialog.waitFor();
    expect(await focused(page)).toBe('Cancel');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await callsOf(page, 'offline_remove_paper')).toEqual([]);
    expect(await focused(page)).toBe('Remove');

    // Removing the last paper of the filtered project puts the filter back to All.
    await page.getByRole('button', { name: 'Reading group' }).click();
    await poll(() => rowTitles(page)).toEqual(['Attention Is All You Need']);
    const after = JSON.parse(STORAGE) as { used_bytes: number; papers: { paper_id: number; bytes: number }[] };
    after.papers = after.papers.filter((p) => p.paper_id !== 7);
    after.used_bytes -= 2_345_678;
    await reply(page, 'offline_storage', `{ value: ${JSON.stringify(after)} }`);
    const loadsBefore = (await callsOf(page, 'offline_storage')).length;
    await removeAttention.focus();
    await page.keyboard.press('Enter');
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await callsOf(page, 'offline_remove_paper')).toEqual([{ cmd: 'offline_remove_paper', args: { paperId: 7 } }]);
    await poll(() => pressed(page)).toBe('All');
    expect((await callsOf(page, 'offline_storage')).length).toBe(loadsBefore + 1);
    expect(await page.getByRole('group', { name: 'Filter by project' }).getByRole('button').allTextContents()).toEqual([
      'All', 'Thesis', 'Not in a project',
    ]);
    expect(await page.locator('main p.text-body.text-secondary').first().textContent()).toBe(
      '3 papers in 1 project · 1.1 MB of 2 GB used',
    );

    // Offline, the saving row waits for a connection.
    await emit(page, { type: 'connectivity', reach: 'offline' });
    await poll(() => badges(page)).toEqual(['Waiting for a connection', 'Failed', 'No PDF']);
    expect(await page.getByText("Saving carries on when you're back online.", { exact: true }).count()).toBe(1);
    expect(await page.getByRole('status').filter({ hasText: "You're offline." }).count()).toBe(1);
    await screenshot(page, 'library-offline');

    // The smoke run's scripts, as it evaluates them.
    expect(await page.evaluate(smokeScript('E'))).toBe('true');
    expect(await page.evaluate(smokeScript('F', 'photons'))).toBe('typed');
    await poll(() => page.evaluate(smokeScript('G'))).toBe('true');
    expect((await callsOf(page, 'offline_search')).at(-1)).toEqual({ cmd: 'offline_search', args: { query: 'photons', limit: 30 } });
    await page.getByRole('searchbox', { name: 'Search saved papers' }).fill('');
    expect(await page.evaluate(smokeScript('B', 'Photon Counting in Rayleigh Scattering'))).toBe('clicked');
    await poll(() => page.evaluate(() => location.hash)).toBe('#/paper/21');
    expect(unexpectedViolations(await violations())).toEqual([]);
    await close();
  });

  it('offers the site when empty, shows a failed first load with Try again, and keeps the list when a reload fails', async () => {
    const { page, close } = await openApp(browser(), distUrl, '#/library', {
      replies: `{ offline_storage: { value: { used_bytes: 0, cap_bytes: 2000000000, papers: [] } }, open_site: { value: null } }`,
    });
    const projects = page.getByRole('button', { name: 'Go to your projects' });
    await projects.waitFor();
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, 'library-empty');
    await projects.click();
    await page.getByRole('button', { name: 'Browse papers' }).click();
    await poll(async () => (await callsOf(page, 'open_site')).map((c) => c.args)).toEqual([{ page: 'projects' }, { page: 'papers' }]);
    await emit(page, { type: 'connectivity', reach: 'offline' });
    await poll(() => projects.isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Browse papers' }).isDisabled()).toBe(true);
    expect(await page.getByText('Connect to the internet to sign in and save your first paper.').count()).toBe(1);
    await emit(page, { type: 'connectivity', reach: 'online' });

    // Left and opened again with the library unreadable: the error, then Try again.
    await reply(page, 'offline_storage', `{ reject: { code: 'failed', message: 'The offline library could not be read.' } }`);
    await page.evaluate(() => {
      location.hash = '#/sync';
    });
    await page.getByRole('link', { name: 'Offline library' }).click();
    const again = page.getByRole('button', { name: 'Try again' });
    await again.waitFor();
    expect(await page.getByRole('alert').textContent()).toContain("Couldn't open the offline library on this computer");
    await screenshot(page, 'library-error');
    await reply(page, 'offline_storage', `{ value: ${STORAGE} }`);
    await again.click();
    await poll(() => page.locator('main li').count()).toBe(4);

    // A reload after an event fails: the list stays, with nothing reported.
    await reply(page, 'offline_storage', `{ reject: { code: 'failed', message: 'x' } }`);
    const loads = (await callsOf(page, 'offline_storage')).length;
    await emit(page, { type: 'offline', job_id: 3, paper_id: 12, project_id: null, stage: 'pdf', done: 5, total: 10, message: null });
    await poll(async () => (await callsOf(page, 'offline_storage')).length).toBe(loads + 1);
    await poll(() => page.getByText('Saving the PDF…', { exact: true }).count()).toBe(1);
    expect(await page.locator('main li').count()).toBe(4);
    expect(await page.getByRole('alert').count()).toBe(0);
    expect((await fake(page)).listens).toBe(1);
    await close();
  });
});

describe('a library of 2,000 papers', () => {
  const papers = manyPapers(2000);
  const sorted = sortLibrary(papers.papers as LibraryEntry[]);
  const replies = `{ offline_storage: { value: ${JSON.stringify(papers)} }, offline_remove_paper: { value: null } }`;
  // The drawn rows: their place in the list and the title they show.
  const drawn = (page: Page) =>
    page.locator('main li').evaluateAll((rows) =>
      rows.map((row) => [row.getAttribute('aria-setsize'), Number(row.getAttribute('aria-posinset')), row.querySelector('a, p')?.textContent]),
    );
  const inView = (page: Page, position: number) =>
    page.evaluate((at) => {
      const row = document.querySelector(`main li[aria-posinset="${at}"]`);
      const box = row?.getBoundingClientRect();
      return !!box && box.top >= 0 && box.bottom <= innerHeight;
    }, position);

  it('draws only the rows near the view, and Tab walks every row in order to the last one', async () => {
    const { page, close } = await openApp(browser(), distUrl, '#/library', { replies });
    await page.locator('main li').first().waitFor();
    const first = await drawn(page);
    expect(first.length).toBeLessThan(60);
    expect(new Set(first.map(([size]) => size))).toEqual(new Set(['2000']));
    expect(first.slice(0, 3)).toEqual(sorted.slice(0, 3).map((paper, at) => ['2000', at + 1, paper.title]));
    // The last row is always in the document, so the list ends where it should.
    expect(first.at(-1)).toEqual(['2000', 2000, sorted[1999]?.title]);

    // Every control of every row, from the last chip on, one Tab at a time.
    await page.evaluate(() => {
      const seen: [number, string][] = [];
      (window as unknown as { __moSeen: typeof seen }).__moSeen = seen;
      document.addEventListener('focusin', (event) => {
        const target = event.target as HTMLElement;
        seen.push([Number(target.closest('li')?.getAttribute('aria-posinset') ?? 0), target.getAttribute('aria-label') ?? target.textContent ?? '']);
      });
    });
    await page.getByRole('button', { name: 'Not in a project' }).focus();
    // Sent a hundred at a time without waiting for each: the page gets no
    // frame between them to catch up in.
    for (let press = 0; press < 2 * sorted.length; press += 100) {
      await Promise.all(Array.from({ length: 100 }, () => page.keyboard.press('Tab')));
    }
    const seen = await page.evaluate(() => (window as unknown as { __moSeen: [number, string][] }).__moSeen);
    const expected = sorted.flatMap((paper, at) => {
      const action = paper.state === 'saving' ? `Cancel saving ${paper.title}` : paper.state === 'failed' ? `Retry saving ${paper.title}` : paper.title;
      return [[at + 1, action], [at + 1, `Remove ${paper.title}`]];
    });
    expect(seen.slice(1)).toEqual(expected);
    expect(await inView(page, 2000)).toBe(true);
    await close();
  }, 600_000);

  it('after a chip change draws the project\'s rows edge to edge, then the rows below the view, and the last row', async () => {
    const { page, close } = await openApp(browser(), distUrl, '#/library', { replies });
    await page.locator('main li').first().waitFor();
    // Each drawn row: its place, its title, where it starts against where the
    // one before it ends (0 when they meet), and whether it starts below the view.
    const rows = () =>
      page.locator('main li').evaluateAll((lis) =>
        lis.map((li, at) => {
          const box = li.getBoundingClientRect();
          const before = lis[at - 1]?.getBoundingClientRect();
          const gap = before && Number(li.getAttribute('aria-posinset')) === Number(lis[at - 1]?.getAttribute('aria-posinset')) + 1 ? box.top - before.bottom : 0;
          return { at: Number(li.getAttribute('aria-posinset')), size: li.getAttribute('aria-setsize'), title: li.querySelector('a, p')?.textContent, gap, below: box.top >= innerHeight };
        }),
      );
    for (const [chip, list] of [
      ['Project C', sorted.filter((paper) => paper.projects.some((project) => project.id === 3))],
      ['All', sorted],
    ] as const) {
      await page.getByRole('button', { name: chip, exact: true }).click();
      await poll(async () => (await rows()).some((row) => row.below && row.at < list.length)).toBe(true);
      const drawn = await rows();
      const leading = drawn.filter((row) => row.at < list.length);
      expect(leading.map((row) => [row.at, row.size, row.title])).toEqual(list.slice(0, leading.length).map((paper, at) => [at + 1, String(list.length), paper.title]));
      expect(drawn.at(-1)).toMatchObject({ at: list.length, title: list.at(-1)?.title });
      expect(drawn.map((row) => row.gap)).toEqual(drawn.map(() => 0));
    }
    await close();
  }, 480_000);

  it('scrolls to the last row, and removing a row far down keeps the place and the focus', async () => {
    const { page, close } = await openApp(browser(), distUrl, '#/library', { replies });
    await page.locator('main li').first().waitFor();
    // By the mouse wheel, to the bottom.
    await page.mouse.move(640, 500);
    await page.mouse.wheel(0, 1_000_000);
    await poll(() => inView(page, 2000)).toBe(true);
    expect((await drawn(page)).length).toBeLessThan(60);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(resultsDir, 'library-2000-end.png') });

    // Far down, the row in the middle of the view is removed.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight * 0.7));
    await page.waitForFunction(() => document.elementFromPoint(640, 430)?.closest('li') !== null);
    const before = await page.evaluate(() => {
      const row = document.elementFromPoint(640, 430)?.closest('li') as HTMLElement;
      return { y: scrollY, top: row.getBoundingClientRect().top, at: Number(row.getAttribute('aria-posinset')) };
    });
    const gone = sorted[before.at - 1] as LibraryEntry;
    const next = sorted[before.at] as LibraryEntry;
    await reply(page, 'offline_storage', `{ value: ${JSON.stringify({ ...papers, papers: papers.papers.filter((p) => p.paper_id !== gone.paper_id) })} }`);
    await page.getByRole('button', { name: `Remove ${gone.title}`, exact: true }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Remove this paper from this computer?' });
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await dialog.waitFor({ state: 'detached' });
    await poll(() => page.locator(`main li[aria-posinset="${before.at}"] a`).textContent()).toBe(next.title);
    expect(await page.locator('main li').first().getAttribute('aria-setsize')).toBe('1999');
    const after = await page.evaluate((at) => {
      const row = document.querySelector(`main li[aria-posinset="${at}"]`) as HTMLElement;
      return { y: scrollY, top: row.getBoundingClientRect().top };
    }, before.at);
    expect(after).toEqual({ y: before.y, top: before.top });
    // Focus went from the removed row's Remove to the one that took its place.
    await poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe(`Remove ${next.title}`);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(resultsDir, 'library-2000-removed.png') });
    await close();
  }, 480_000);
});
