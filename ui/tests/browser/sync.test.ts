// The sync folders page as users meet it: the built pages in Chromium, the
// fake bridge answering with three links (one syncing with PDFs that need
// help, one whose folder is gone, one failing).
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { callsOf, emit, fake, openApp, reply } from './support/app';
import { POLL_MS, screenshot, unexpectedViolations, useBrowser } from './support/browser';
import { manyNeedsHelp } from './support/longLists';

const browser = useBrowser();
const distUrl = inject('distUrl');
const poll = <T>(what: () => Promise<T>, message?: string) => expect.poll(what, { timeout: POLL_MS, message });

const OPTIONS = { add_pdfs: true, mirror: true, files: false };
const link = (id: number, projectId: number, folder: string) => ({ id, project_id: projectId, folder, options: OPTIONS, created_at: 1_741_132_800 });
const LINKS = [
  link(1, 3, '/home/ada/Papers/Reading group'),
  link(2, 4, '/home/ada/Old papers'),
  { ...link(3, 9, '/srv/shared/papers'), options: { add_pdfs: false, mirror: false, files: false } },
];
const ROW = { state: 'needs_help', word: 'needs help', identifier: null, source: null, candidates: [], detail: null, manual: false };
const summaryOf = (id: number, status: unknown, more: Record<string, unknown> = {}) => ({
  link: LINKS[id - 1], status,
  pdfs: { found: 0, matched: 0, being_added: 0, needs_help: 0, ignored: 0 },
  being_added: [], needs_help: [], allowance: null, pending: null, skipped: [], mirror: null, files: null, ...more,
});
const SUMMARIES = {
  1: summaryOf(1, { state: 'syncing', stage: 'importing', done: 2, total: 8 }, {
    pdfs: { found: 12, matched: 7, being_added: 1, needs_help: 3, ignored: 1 },
    being_added: [
      { ...ROW, path: 'new/1706.03762.pdf', state: 'preparing_text', word: 'preparing text', identifier: 'arxiv:1706.03762', source: 'found in the file name' },
    ],
    needs_help: [
      { ...ROW, path: 'scans/my first paper.pdf', identifier: 'doi:10.9/nope', manual: true },
      {
        ...ROW, path: 'untitled.pdf', detail: 'several ids found; choose one',
        candidates: [
          { identifier: 'doi:10.1000/xyz123', source: 'found on the first page' },
          { identifier: 'arxiv:2101.00001', source: 'found in the file name' },
        ],
      },
      { ...ROW, path: 'broken.pdf', state: 'failed', word: 'failed', detail: 'the server could not prepare this paper' },
    ],
    allowance: { used: 18, limit: 20, remaining: 2, oldest_drops_out_at: '2025-04-01T00:00:00Z', plan_name: 'Pro' },
    pending: { identifiers: 6, new_to_library: 5, unchecked: 0, free: 1, allowance_left: 2, allowance_limit: 20, over_allowance: 3 },
  }),
  2: summaryOf(2, { state: 'paused', reason: 'folder_not_found' }),
  3: summaryOf(3, { state: 'failing', error: 'Morsella could not be reached.', at: 1_741_219_200 }),
};

// Summaries come from window.__moSummaries, so a test can change what the next load gets.
const REPLIES = `(() => {
  window.__moSummaries = ${JSON.stringify(SUMMARIES)};
  return {
    sync_list_links: { fn: () => Object.values(window.__moSummaries).map((s) => s.link) },
    sync_summary: { fn: (a) => window.__moSummaries[a.linkId] },
    offline_storage: { reject: { code: 'failed', message: 'The offline library could not be read.' } },
    projects_list: { value: [{ id: 3, name: 'Reading group', paper_count: 12 }, { id: 4, name: 'Thesis', paper_count: 2 }] },
    sync_now: { value: null },
    open_site: { value: null },
  };
})()`;

const card = (page: Page, folder: string) => page.getByRole('region', { name: folder });
const cardTexts = (page: Page, selector: string) =>
  page.locator('main section').evaluateAll(
    (sections, sel) => sections.map((s) => Array.from(s.querySelectorAll(sel)).map((e) => e.textContent)),
    selector,
  );

/** The description Chromium's accessibility tree gives the element (not what our attributes say it should be). */
async function accessibleDescription(page: Page, selector: string): Promise<string | undefined> {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
  await cdp.detach();
  return nodes[0]?.description?.value as string | undefined;
}

describe('sync folders page', () => {
  it('shows each link\'s status and summary, follows sync events, takes ids by keyboard and chooses a lost folder again', async () => {
    const { page, violations, close } = await openApp(browser(), distUrl, '#/sync', { replies: REPLIES, fakeClock: true });
    await poll(() => page.locator('main section').count()).toBe(3);
    await poll(() => page.getByText('Project: Reading group · Adds PDFs · Keeps a copy here').count()).toBe(1);

    // Badges, details and captions, card by card.
    expect(await page.locator('main section > div:first-child p.font-mono').allTextContents()).toEqual([
      '~/Papers/Reading group', '~/Old papers', '/srv/shared/papers',
    ]);
    expect(await page.getByText('Project: Thesis · Adds PDFs · Keeps a copy here').count()).toBe(1);
    expect(await card(page, '/srv/shared/papers').getByText('Nothing switched on', { exact: true }).count()).toBe(1);
    expect(await cardTexts(page, '.border-success, .border-danger.bg-danger-subtle, .border-default.bg-page')).toEqual([
      ['Syncing', 'Preparing text'], ['Folder not found'], ["Couldn't sync"],
    ]);
    const failing = card(page, '/srv/shared/papers').getByText('Morsella could not be reached.', { exact: true });
    expect(await failing.evaluate((el) => el.className)).toContain('text-danger');
    const progress = page.getByRole('progressbar', { name: 'Syncing ~/Papers/Reading group' });
    expect(await progress.getAttribute('aria-valuenow')).toBe('25');
    expect(await page.getByText('Sending the ids it found…', { exact: true }).count()).toBe(1);
    expect(await card(page, '~/Papers/Reading group').locator('.text-eyebrow').allTextContents()).toEqual([
      'PDFs found in the folder', 'Matched and in the project', 'Being added by Morsella', 'Need your help', 'Before Morsella adds these',
    ]);
    expect(await page.getByText('5 of these PDFs are new to Morsella and will use 2 of the 20 papers you can add this month on the Pro plan. The other 3 will wait until your allowance renews. 1 is already in the library and free to add.').count()).toBe(1);
    expect(await page.getByText('18 of 20 used on the Pro plan. Papers already in the Morsella library do not count.').count()).toBe(1);
    expect(await page.getByText('arXiv:1706.03762 · found in the file name', { exact: true }).count()).toBe(1);
    expect(await page.getByText('Could be DOI 10.1000/xyz123 (found on the first page) or arXiv:2101.00001 (found in the file name)').count()).toBe(1);
    // Sync now: not while syncing; the lost folder is chosen again instead, and cannot be opened.
    const syncNow = page.getByRole('button', { name: 'Sync now' });
    expect(await syncNow.evaluateAll((bs) => bs.map((b) => (b as HTMLButtonElement).disabled))).toEqual([true, false]);
    expect(await card(page, '~/Old papers').getByRole('button', { name: 'Open folder' }).isDisabled()).toBe(true);
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, 'sync-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await poll(() => page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(true);
    await screenshot(page, 'sync-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    // A path with blanks keeps its error as the input's description.
    const spaced = '[aria-label="arXiv id or DOI for scans/my first paper.pdf"]';
    expect(await accessibleDescription(page, spaced)).toBe("10.9/nope isn't a paper Morsella can find. Check the id.");

    // A sync event moves the badge at once; the reload follows 400 ms after it.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    const loads = (await callsOf(page, 'sync_list_links')).length;
    await emit(page, { type: 'sync', link_id: 3, status: { state: 'up_to_date', at: 1_741_219_200 }, message: null });
    await poll(() => card(page, '/srv/shared/papers').locator('.border-success').textContent()).toBe('Up to date');
    expect((await callsOf(page, 'sync_list_links')).length).toBe(loads);
    await page.clock.runFor(399);
    expect((await callsOf(page, 'sync_list_links')).length).toBe(loads);
    await page.clock.runFor(1);
    expect((await callsOf(page, 'sync_list_links')).length).toBe(loads + 1);
    // The fake bridge answers on a timer too.
    await page.clock.resume();
    await poll(async () => (await callsOf(page, 'sync_summary')).length).toBe(6);
    // The reload's answer still says failing.
    await poll(() => card(page, '/srv/shared/papers').getByText("Couldn't sync").count()).toBe(1);

    // By keyboard: type an id, Tab to Add, Enter. The row changes before the reload answers.
    await reply(page, 'sync_set_identifier', `{ value: ${JSON.stringify({
      ...ROW, path: 'untitled.pdf', state: 'queued', word: 'queued', identifier: 'arxiv:2101.00001', manual: true,
      detail: 'waiting for room in your 30-day allowance',
    })} }`);
    await reply(page, 'sync_summary', `{ fn: (a) => new Promise((r) => (window.__moHeld ||= []).push(() => r(window.__moSummaries[a.linkId]))) }`);
    const summariesBefore = (await callsOf(page, 'sync_summary')).length;
    await page.getByRole('textbox', { name: 'arXiv id or DOI for untitled.pdf' }).focus();
    await page.keyboard.type(' arxiv:2101.00001 ');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Add');
    await page.keyboard.press('Enter');
    await poll(() => page.getByText('waiting for room in your 30-day allowance', { exact: true }).count()).toBe(1);
    expect(await callsOf(page, 'sync_set_identifier')).toEqual([
      { cmd: 'sync_set_identifier', args: { linkId: 1, path: 'untitled.pdf', identifier: 'arxiv:2101.00001' } },
    ]);
    await poll(async () => (await callsOf(page, 'sync_summary')).length).toBe(summariesBefore + 3);
    expect(await page.evaluate(() => (window as unknown as { __moHeld: unknown[] }).__moHeld.length)).toBe(3);
    await page.evaluate(() => {
      const w = window as unknown as { __moSummaries: Record<number, { needs_help: { path: string }[]; being_added: unknown[] }>; __moHeld: (() => void)[] };
      const first = w.__moSummaries[1]!;
      const moved = first.needs_help.find((r) => r.path === 'untitled.pdf')!;
      first.needs_help = first.needs_help.filter((r) => r !== moved);
      first.being_added = [...first.being_added, { ...moved, state: 'queued', word: 'queued' }];
      for (const release of w.__moHeld) release();
    });
    await poll(() => card(page, '~/Papers/Reading group').locator('li .border-default.bg-page').allTextContents()).toEqual([
      'Preparing text', 'Queued',
    ]);
    await reply(page, 'sync_summary', `{ fn: (a) => window.__moSummaries[a.linkId] }`);

    // Choosing the lost folder again: the same path is refused while the old link stands.
    await reply(page, 'sync_pick_folder', `{ value: '/home/ada/Old papers' }`);
    await reply(page, 'sync_create_link', `{ fn: (a) => {
      if (a.folder === '/home/ada/Old papers') throw { code: 'invalid_argument', message: 'That folder is already linked to a project.' };
      return { id: 4, project_id: a.projectId, folder: a.folder, options: a.options, created_at: 0 };
    } }`);
    await reply(page, 'sync_remove_link', `{ value: null }`);
    const lost = card(page, '~/Old papers');
    await lost.getByRole('button', { name: 'Choose folder again' }).click();
    await poll(() => lost.getByRole('alert').textContent()).toBe('That folder is already linked to a project.');
    expect(await callsOf(page, 'sync_remove_link')).toEqual([]);
    await reply(page, 'sync_pick_folder', `{ value: '/home/ada/Found papers' }`);
    const listsBefore = (await callsOf(page, 'sync_list_links')).length;
    await lost.getByRole('button', { name: 'Choose folder again' }).click();
    await poll(async () => (await callsOf(page, 'sync_list_links')).length).toBe(listsBefore + 1);
    const calls = (await fake(page)).calls.map((c) => c.cmd).filter((c) => /pick_folder|create_link|remove_link/.test(c));
    expect(calls).toEqual(['sync_pick_folder', 'sync_create_link', 'sync_pick_folder', 'sync_create_link', 'sync_remove_link']);
    expect((await callsOf(page, 'sync_create_link')).at(-1)?.args).toEqual({ projectId: 4, folder: '/home/ada/Found papers', options: OPTIONS });
    expect((await callsOf(page, 'sync_remove_link'))[0]?.args).toEqual({ linkId: 2 });

    // Offline: what needs the service waits; Ignore does not.
    await emit(page, { type: 'connectivity', reach: 'offline' });
    await poll(() => page.getByRole('button', { name: 'See plans' }).isDisabled()).toBe(true);
    const main = page.locator('main');
    for (const name of ['Add', 'Retry', 'Add 2 papers', 'Sync now']) {
      expect(await main.getByRole('button', { name, exact: true }).evaluateAll((bs) => bs.map((b) => (b as HTMLButtonElement).disabled)), name).not.toContain(false);
    }
    expect(await main.getByRole('button', { name: /^Ignore / }).evaluateAll((bs) => bs.map((b) => (b as HTMLButtonElement).disabled))).toEqual([false, false]);
    expect(unexpectedViolations(await violations())).toEqual([]);
    await close();
  });

  it('breaks long paths at blanks and slashes, inside a name only when that name is wider than the room, at 800 px', async () => {
    const LONG_NAME = 'supplementary_material_for_the_reading_group_with_every_figure_and_table_and_the_appendix_v2.pdf';
    const folder = '/home/ada/Research papers/Reading group 2025/Graph neural networks for urban transport/Week 12 attention and message passing';
    const longLink = link(1, 3, folder);
    const summary = {
      ...summaryOf(1, { state: 'up_to_date', at: 1_741_219_200 }),
      link: longLink,
      pdfs: { found: 3, matched: 1, being_added: 1, needs_help: 1, ignored: 0 },
      being_added: [{ ...ROW, path: 'Conferences/NeurIPS 2024/Spotlight posters and short talks/attention in graph transformers for city traffic.pdf', state: 'preparing_text', word: 'preparing text' }],
      needs_help: [{ ...ROW, path: `scans/Supplementary material/${LONG_NAME}` }],
    };
    const { page, close } = await openApp(browser(), distUrl, '#/sync', {
      width: 800,
      replies: `{
        sync_list_links: { value: ${JSON.stringify([longLink])} },
        sync_summary: { value: ${JSON.stringify(summary)} },
        projects_list: { value: [{ id: 3, name: 'Reading group', paper_count: 12 }] },
      }`,
    });
    const paths = page.locator('main p.font-mono');
    await poll(() => paths.count()).toBe(3);
    await page.evaluate(() => document.fonts.ready);
    // Each line break of each path: the characters on either side of it, and the name it falls in.
    const layout = await paths.evaluateAll((ps) =>
      ps.map((p) => {
        const chars: { c: string; top: number }[] = [];
        const range = document.createRange();
        const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
          for (let i = 0; i < node.length; i += 1) {
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            const rects = range.getClientRects();
            chars.push({ c: node.data[i] ?? '', top: Math.round((rects[rects.length - 1] ?? range.getBoundingClientRect()).top) });
          }
        }
        const text = chars.map((x) => x.c).join('');
        const breaks = [];
        // A blank at a break may be drawn at either line's end: lines are told by the other characters.
        let lastTop = chars[0]?.top ?? 0;
        for (let i = 1; i < chars.length; i += 1) {
          const top = chars[i]?.top ?? 0;
          if (chars[i]?.c === ' ') continue;
          const broke = top > lastTop + 2;
          lastTop = top;
          if (broke) {
            const start = Math.max(text.lastIndexOf('/', i - 1), text.lastIndexOf(' ', i - 1)) + 1;
            const end = text.slice(i).search(/[ /]/);
            breaks.push({ after: text[i - 1], name: text.slice(start, end < 0 ? undefined : i + end) });
          }
        }
        const box = p.getBoundingClientRect();
        const room = (p.closest('li, section') as Element).getBoundingClientRect();
        return { text, breaks, inside: box.right <= room.right + 0.5 && p.scrollWidth <= p.clientWidth };
      }),
    );
    expect(layout.map((l) => l.text)).toEqual([
      '~/Research papers/Reading group 2025/Graph neural networks for urban transport/Week 12 attention and message passing',
      'Conferences/NeurIPS 2024/Spotlight posters and short talks/attention in graph transformers for city traffic.pdf',
      `scans/Supplementary material/${LONG_NAME}`,
    ]);
    for (const { text, breaks, inside } of layout) {
      expect(inside, text).toBe(true);
      expect(breaks.length, text).toBeGreaterThan(0);
      // A break inside a name falls only in the one name too wide for any line.
      const inName = breaks.filter((b) => b.after !== ' ' && b.after !== '/');
      expect(inName.map((b) => b.name), text).toEqual(text.endsWith(LONG_NAME) ? inName.map(() => LONG_NAME) : []);
    }
    expect(layout[2]?.breaks.some((b) => b.name === LONG_NAME)).toBe(true);
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(800);
    await screenshot(page, 'sync-long-paths-800');
    await close();
  });

  it('offers to link a first folder when none is linked', async () => {
    const { page, close } = await openApp(browser(), distUrl, '#/sync', {
      replies: `{ sync_list_links: { value: [] }, projects_list: { value: [] }, offline_storage: { reject: 'x' } }`,
    });
    await page.getByText('No folders linked').waitFor();
    expect(await page.getByRole('link', { name: 'Link a folder' }).count()).toBe(1);
    // The drawing finishes drawing itself before the picture is taken.
    await page.evaluate(() => Promise.all([document.fonts.ready, ...document.getAnimations().map((a) => a.finished)]));
    await screenshot(page, 'sync-empty');
    await page.getByRole('link', { name: 'Link a folder' }).click();
    await poll(() => page.evaluate(() => location.hash)).toBe('#/sync/link');
    await close();
  });

  it('with 5,000 PDFs that need help, draws the rows near the view and keeps what was typed, focused or running on a row scrolled away', async () => {
    const summary = manyNeedsHelp(5000);
    const { page, close } = await openApp(browser(), distUrl, '#/sync', {
      replies: `{
        sync_list_links: { value: [${JSON.stringify(summary.link)}] },
        sync_summary: { value: ${JSON.stringify(summary)} },
        projects_list: { value: [] },
        offline_storage: { reject: 'x' },
        sync_ignore_pdf: { fn: () => new Promise((_, reject) => { window.__moRefuse = reject; }) },
      }`,
    });
    const rows = page.locator('main li');
    await rows.first().waitFor();
    const drawn = await rows.evaluateAll((lis) => lis.map((li) => [li.getAttribute('aria-setsize'), Number(li.getAttribute('aria-posinset'))]));
    expect(drawn.length).toBeLessThan(60);
    expect(drawn.slice(0, 2)).toEqual([['5000', 1], ['5000', 2]]);
    expect(drawn.at(-1)).toEqual(['5000', 5000]);
    const farAway = () => page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
    const backToTop = () => page.evaluate(() => window.scrollTo(0, 0));
    const input = (path: string) => page.getByRole('textbox', { name: `arXiv id or DOI for ${path}` });

    // Focus stays in a row the view has left; typing still goes there.
    await input('inbox/batch 0/scan 1.pdf').fill('10.1000/ab');
    await farAway();
    await poll(() => page.locator('main li[aria-posinset="2500"]').count()).toBe(1);
    await page.keyboard.type('c');
    expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).value)).toBe('10.1000/abc');

    // Text typed in a row that then leaves the document is there when it comes back.
    await input('inbox/batch 0/scan 2.pdf').fill('2101.00002');
    await page.getByRole('heading', { name: 'Need your help' }).click();
    await farAway();
    await poll(() => input('inbox/batch 0/scan 2.pdf').count()).toBe(0);
    await backToTop();
    await poll(() => input('inbox/batch 0/scan 2.pdf').inputValue()).toBe('2101.00002');

    // An action still running when its row leaves ends on the row when it is back.
    const ignore = page.getByRole('button', { name: 'Ignore inbox/batch 0/scan 4.pdf' });
    await ignore.click();
    await poll(() => ignore.getAttribute('aria-busy')).toBe('true');
    await page.getByRole('heading', { name: 'Need your help' }).click();
    await farAway();
    await poll(() => ignore.count()).toBe(0);
    await page.evaluate(() => (window as unknown as { __moRefuse: (e: unknown) => void }).__moRefuse({ code: 'failed', message: 'The folder cannot be read.' }));
    await backToTop();
    await poll(() => page.locator('main li[aria-posinset="5"] [role="alert"]').textContent()).toBe('The folder cannot be read.');
    expect(await ignore.getAttribute('aria-busy')).toBeNull();

    // End reaches the last row.
    await page.getByRole('heading', { name: 'Need your help' }).click();
    await page.keyboard.press('End');
    await poll(() =>
      page.evaluate(() => {
        const box = document.querySelector('main li[aria-posinset="5000"]')?.getBoundingClientRect();
        return !!box && box.top >= 0 && box.bottom <= innerHeight;
      }),
    ).toBe(true);
    await close();
  }, 480_000);
});
