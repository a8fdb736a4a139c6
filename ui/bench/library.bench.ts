// The offline library with 4, 2,000 and 10,000 saved papers, measured in the
// same runs: from the StorageUse reply to the first painted frame that shows
// the list, a change of the project chip, and keys typed into the search box,
// each to the first frame painted after it.
import type { Page } from 'playwright-core';
import { expect, inject, it } from 'vitest';
import { openApp } from '../tests/browser/support/app';
import { useBrowser } from '../tests/browser/support/browser';
import { manyPapers } from '../tests/browser/support/longLists';
import { PAINT_CLOCK, RUNS, paintTimes, reportPair } from './support';

const browser = useBrowser();
const distUrl = inject('distUrl');
const SMALL = 4;
const LARGE = [2000, 10_000];

// The reply starts the clock; it stops at the first frame painted once the
// summary line counts the papers and the list has its first row.
const replies = (count: number) => `(() => {
  const reply = ${JSON.stringify(manyPapers(count))};
  const counted = ${JSON.stringify(`${count} paper`)};
  return {
    offline_search: { value: [] },
    offline_storage: { fn: () => {
      __moPaint.watch('first', performance.now(), () => {
        const summary = document.querySelector('main p.text-body.text-secondary');
        return !!summary && summary.textContent.startsWith(counted) && !!document.querySelector('main li');
      });
      return reply;
    } },
  };
})()`;

// A chip press, from the click to the first frame painted after it.
const chipChange = (page: Page, label: string) =>
  page.evaluate((name) => {
    const chip = Array.from(document.querySelectorAll('[aria-label="Filter by project"] button')).find(
      (b) => b.textContent === name,
    ) as HTMLButtonElement;
    (window as unknown as { __moPaint: { watch: (n: string, t0: number, ready: () => boolean) => void } }).__moPaint.watch(
      `chip ${name}`,
      performance.now(),
      () => chip.getAttribute('aria-pressed') === 'true',
    );
    chip.click();
  }, label);

// Keys pressed in the search box, each from its keydown to the first frame
// painted after the input it caused.
const KEY_CLOCK = `(() => {
  let name = null;
  document.addEventListener('keydown', (event) => {
    if (!name || event.target.getAttribute('aria-label') !== 'Search saved papers') return;
    const key = name;
    const t0 = performance.now();
    event.target.addEventListener('input', () => __moPaint.watch(key, t0, () => true), { once: true });
  }, true);
  window.__moKeyName = (next) => { name = next; };
})();`;

const pressKey = async (page: Page, name: string, key: string) => {
  await page.evaluate((n) => (window as unknown as { __moKeyName: (n: string) => void }).__moKeyName(n), name);
  await page.keyboard.press(key);
};

type Figures = Record<string, number[]>;

async function measure(count: number, into: Figures) {
  const add = (name: string, ms: number) => (into[name] ||= []).push(ms);
  const { page, close } = await openApp(browser(), distUrl, '#/library', {
    replies: replies(count),
    initScripts: [PAINT_CLOCK, KEY_CLOCK],
    timeout: 120_000,
  });
  const [first] = await paintTimes(page, 'first');
  add('first', first as number);

  for (const name of ['Project C', 'All']) {
    await chipChange(page, name);
    const [ms] = await paintTimes(page, `chip ${name}`);
    add(`chip ${name}`, ms as number);
    expect(await page.getByRole('button', { name, exact: true }).getAttribute('aria-pressed')).toBe('true');
  }

  const box = page.getByRole('searchbox', { name: 'Search saved papers' });
  await box.focus();
  await pressKey(page, 'first key', 'p');
  add('first key', (await paintTimes(page, 'first key'))[0] as number);
  await pressKey(page, 'next key', 'h');
  add('next key', (await paintTimes(page, 'next key'))[0] as number);
  // The search has answered (nothing found) before the box is emptied again.
  await page.getByText('No saved paper matches "ph"').waitFor();
  await pressKey(page, 'erase key', 'Backspace');
  add('erase key', (await paintTimes(page, 'erase key'))[0] as number);
  await pressKey(page, 'last erase', 'Backspace');
  add('last erase', (await paintTimes(page, 'last erase'))[0] as number);
  await page.locator('main li').first().waitFor();
  await close();
}

it('the library with 4, 2,000 and 10,000 papers: first paint, chip changes, keys in the search box', async () => {
  const small: Figures = {};
  const large = new Map(LARGE.map((count) => [count, {} as Figures]));
  // Small and large take turns, so a change in the machine's load falls on both.
  for (let run = 0; run < RUNS; run++) {
    await measure(SMALL, small);
    for (const count of LARGE) await measure(count, large.get(count) as Figures);
  }
  const figures: [string, string][] = [
    ['first', 'StorageUse reply to the first painted list'],
    ['chip Project C', 'chip change, All to one project'],
    ['chip All', 'chip change, one project back to All'],
    ['first key', 'first key typed into search (the list gives way)'],
    ['next key', 'a further key typed into search'],
    ['erase key', 'a key erased, the query still there'],
    ['last erase', 'the last key erased (the list comes back)'],
  ];
  for (const count of LARGE) {
    for (const [name, what] of figures) {
      reportPair(what, { label: `${SMALL} papers`, runs: small[name] as number[] }, { label: `${count} papers`, runs: large.get(count)?.[name] as number[] });
    }
  }
}, 1_800_000);
