// Long paragraphs and long runs of link definitions in the built pages: a
// paragraph of 14,000 characters with some 200 formulas holding blanks and a
// few links shows every formula as maths and every link as a link, wherever
// the reader breaks it; a real NEWS file whose hundreds of CVE links are
// defined at its end shows each of them as a link and no definition as text.
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { gunzipSync } from 'node:zlib';
import { micromark } from 'micromark';
import { gfm, gfmHtml } from 'micromark-extension-gfm';
import { describe, expect, inject, it } from 'vitest';
import { openSavedPaper } from './support/app';
import { POLL_MS, resultsDir, useBrowser } from './support/browser';

const browser = useBrowser();
const distUrl = inject('distUrl');

function openPaper(markdown: string) {
  return openSavedPaper(browser(), distUrl, markdown, 'A long paragraph');
}

const PROSE = [
  'in the rest frame the field is static, and',
  'the boosted observer then measures',
  'which over the transverse plane gives',
  'as the potentials transform, while',
  'and the flux through a sphere reads',
];
const FORMULAS = [
  'E = \\gamma m c^2',
  'p^\\mu = (E / c, \\mathbf{p})',
  '\\nabla \\cdot \\mathbf{E} = \\rho / \\varepsilon_0',
  'F_{\\mu\\nu} = \\partial_\\mu A_\\nu - \\partial_\\nu A_\\mu',
  '\\gamma = 1 / \\sqrt{1 - v^2 / c^2}',
  'x\' = \\gamma (x - v t)',
];

/** A physics paragraph of about 14,000 characters: prose between formulas that hold blanks, a link now and then. */
function physicsParagraph(): { markdown: string; formulas: string[]; links: string[] } {
  const formulas: string[] = [];
  const links: string[] = [];
  const pieces: string[] = [];
  for (let at = 0; pieces.join(' ').length < 14_000; at++) {
    const tex = `${FORMULAS[at % FORMULAS.length]} + c_{${at}}`;
    formulas.push(tex);
    let piece = `${PROSE[at % PROSE.length]} $${tex}$`;
    if (at % 3 === 0) {
      const more = `y_{${at}} = 2 x`;
      formulas.push(more);
      piece += ` or $${more}$`;
    }
    if (at % 40 === 17) {
      const href = `https://arxiv.org/abs/2401.${String(10000 + at).padStart(5, '0')}`;
      links.push(href);
      piece += ` (see [the derivation in reference ${at}](${href}))`;
    }
    if (at % 25 === 3) piece += ' *which holds for any boost*';
    pieces.push(piece);
  }
  return { markdown: `${pieces.join(' ')}.`, formulas, links };
}

/** A NEWS file ending in hundreds of link definitions: Debian's openssl one where it is installed, else one made alike. */
function newsFile(): string {
  const real = '/usr/share/doc/openssl/NEWS.md.gz';
  if (existsSync(real)) return gunzipSync(readFileSync(real)).toString('utf8');
  const ids = Array.from({ length: 300 }, (_, at) => `CVE-2023-${1000 + at}`);
  const items = ids.map((id) => `  * Fixed a flaw in the parser ([${id}])`).join('\n');
  return `# NEWS\n\n## Release 3.0\n\n${items}\n\n${ids.map((id) => `[${id}]: https://www.openssl.org/news/vulnerabilities.html#${id}`).join('\n')}\n`;
}

describe('long paragraphs and definitions', () => {
  it('draws a 14,000-character physics paragraph with every formula as maths and every link', async () => {
    const { markdown, formulas, links } = physicsParagraph();
    expect(formulas.length).toBeGreaterThan(180);
    const { page, consoleErrors, close } = await openPaper(`# A long paragraph\n\n## Fields of a moving charge\n\n${markdown}\n\nAfter the paragraph.`);
    await expect.poll(() => page.locator('[data-paper-rest]').count(), { timeout: POLL_MS }).toBe(0);
    await page.getByText('After the paragraph.').waitFor();
    // The paragraph was broken (it is longer than any paper's), and still reads as written.
    const paragraphs = page.locator('.paper-body p').filter({ hasNot: page.getByText('After the paragraph.') });
    expect(await paragraphs.count()).toBeGreaterThan(1);
    const shown = await page.locator('.paper-body .katex annotation[encoding="application/x-tex"]').allTextContents();
    expect(shown).toEqual(formulas);
    expect(await page.locator('.paper-body .katex-error').count()).toBe(0);
    expect(await page.locator('.paper-body a[href^="https://arxiv.org"]').evaluateAll((as) => as.map((a) => a.getAttribute('href')))).toEqual(links);
    expect(await page.locator('.paper-body em').count()).toBe(markdown.split('*which holds').length - 1);
    // No TeX and no dollar signs left in the prose.
    const prose = await page.locator('.paper-body').evaluate((body) => {
      const copy = body.cloneNode(true) as HTMLElement;
      copy.querySelectorAll('.katex').forEach((formula) => formula.remove());
      return copy.textContent ?? '';
    });
    expect(prose).not.toMatch(/\$|\\gamma|\\partial|\]\(/);
    expect(consoleErrors).toEqual([]);
    // Where the first piece ends and the next begins.
    await paragraphs.nth(1).evaluate((p) => {
      p.scrollIntoView({ block: 'center' });
    });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await page.screenshot({ path: path.join(resultsDir, 'reader-physics-paragraph.png') });
    await close();
  });

  it('draws a NEWS file\'s hundreds of CVE links, no definition as text', async () => {
    const news = newsFile();
    // The links a whole render of the file makes.
    const whole = [...micromark(news, { extensions: [gfm()], htmlExtensions: [gfmHtml()] }).matchAll(/<a href="([^"]*)"/g)].filter((match) => /CVE-/i.test(match[1] as string)).length;
    expect(whole).toBeGreaterThan(250);
    const { page, consoleErrors, close } = await openPaper(news);
    await expect.poll(() => page.locator('[data-paper-rest]').count(), { timeout: POLL_MS }).toBe(0);
    expect(await page.locator('.paper-body a[href*="CVE-" i]').count()).toBe(whole);
    const text = (await page.locator('.paper-body').textContent()) ?? '';
    expect(text).not.toMatch(/\]: https?:/);
    expect(consoleErrors).toEqual([]);
    await page.locator('.paper-body a[href*="CVE-" i]').nth(Math.floor(whole / 2)).evaluate((a) => a.scrollIntoView({ block: 'center' }));
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await page.screenshot({ path: path.join(resultsDir, 'reader-news-definitions.png') });
    await close();
  });
});
