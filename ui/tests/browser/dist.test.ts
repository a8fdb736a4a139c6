// The built page folder as the program embeds it.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, inject, it } from 'vitest';

const distDir = inject('distDir');
const galleryDir = inject('galleryDir');

function filesUnder(dir: string, prefix = ''): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    return statSync(full).isDirectory() ? filesUnder(full, `${prefix}/${name}`) : [`${prefix}/${name}`];
  });
}

const files = filesUnder(distDir).sort();
const read = (file: string) => readFileSync(path.join(distDir, file), 'utf8');
const stylesheet = read(files.find((f) => /^\/assets\/index-[\w-]{8}\.css$/.test(f)) as string);

const LATIN =
  'U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD';
const LATIN_EXT =
  'U+0100-02BA, U+02BD-02C5, U+02C7-02CC, U+02CE-02D7, U+02DD-02FF, U+0304, U+0308, U+0329, U+1D00-1DBF, U+1E00-1E9F, U+1EF2-1EFF, U+2020, U+20A0-20AB, U+20AD-20C0, U+2113, U+2C60-2C7F, U+A720-A7FF';
const SECTIONS = [
  '@font-face',
  '--font-sans:',
  'box-sizing:border-box',
  '--mo-cream-100:',
  ':focus-visible{outline:2px solid',
  '.prose{color:var(--tw-prose-body)',
  '.motion-press{',
  '.text-h1{',
  'font-family:KaTeX_AMS',
  'prefers-reduced-motion',
];
const KATEX_FACES = [
  'AMS-Regular', 'Caligraphic-Bold', 'Caligraphic-Regular', 'Fraktur-Bold', 'Fraktur-Regular', 'Main-Bold',
  'Main-BoldItalic', 'Main-Italic', 'Main-Regular', 'Math-BoldItalic', 'Math-Italic', 'SansSerif-Bold',
  'SansSerif-Italic', 'SansSerif-Regular', 'Script-Regular', 'Size1-Regular', 'Size2-Regular', 'Size3-Regular',
  'Size4-Regular', 'Typewriter-Regular',
];

describe('dist', () => {
  it('holds exactly the pages, the script and the reader\'s worker, one stylesheet, the fonts and the licences', () => {
    const kinds = {
      pages: files.filter((f) => f === '/index.html' || f === '/launch.html'),
      script: files.filter((f) => /^\/assets\/index-[\w-]{8}\.js$/.test(f)),
      worker: files.filter((f) => /^\/assets\/paperReading\.worker-[\w-]{8}\.js$/.test(f)),
      stylesheet: files.filter((f) => /^\/assets\/index-[\w-]{8}\.css$/.test(f)),
      textFonts: files.filter((f) => /^\/assets\/(inter|source-serif-4)-latin(-ext)?-wght-(normal|italic)-[\w-]{8}\.woff2$/.test(f)),
      katexFonts: files.filter((f) => /^\/assets\/KaTeX_[\w-]+-[\w-]{8}\.(woff2|woff|ttf)$/.test(f)),
      licences: files.filter((f) => f.startsWith('/licenses/')),
    };
    expect(Object.fromEntries(Object.entries(kinds).map(([k, v]) => [k, v.length]))).toEqual({
      pages: 2, script: 1, worker: 1, stylesheet: 1, textFonts: 6, katexFonts: 59, licences: 4,
    });
    expect(files).toHaveLength(74);
    expect(kinds.licences).toEqual([
      '/licenses/Inter-OFL.txt', '/licenses/KaTeX-MIT.txt', '/licenses/README.txt', '/licenses/SourceSerif4-OFL.txt',
    ]);
    for (const face of KATEX_FACES) {
      const formats = kinds.katexFonts.filter((f) => f.startsWith(`/assets/KaTeX_${face}-`)).map((f) => path.extname(f));
      expect(formats.sort(), face).toEqual(face === 'Size3-Regular' ? ['.ttf', '.woff'] : ['.ttf', '.woff', '.woff2']);
    }
  });

  it('offers the fonts in exactly the latin and latin-ext ranges, and no font the policy would refuse', () => {
    const faces = [...stylesheet.matchAll(/@font-face\{([^}]*)\}/g)].map((m) => m[1] as string);
    const textFaces = faces.filter((f) => /Inter Variable|Source Serif 4 Variable/.test(f));
    expect(textFaces).toHaveLength(6);
    for (const face of textFaces) {
      const file = /url\(([^)]*)\)/.exec(face)?.[1] as string;
      const range = (/unicode-range:([^;]*)/.exec(face)?.[1] as string).replace(/\s/g, '').toUpperCase();
      const expected = (file.includes('latin-ext') ? LATIN_EXT : LATIN).replace(/\s/g, '');
      expect(range, file).toBe(expected);
      expect(face).toContain('font-display:swap');
    }
    // The smallest KaTeX face's WOFF2 would be written in as a data address, which font-src refuses.
    expect(faces.filter((f) => f.includes('data:'))).toEqual([]);
    const size3 = faces.find((f) => f.includes('KaTeX_Size3')) as string;
    expect([...size3.matchAll(/format\("(\w+)"\)/g)].map((m) => m[1])).toEqual(['woff', 'truetype']);
    // Block, and WOFF2, WOFF, TrueType in that order.
    const ams = faces.find((f) => f.includes('KaTeX_AMS')) as string;
    expect(ams).toContain('font-display:block');
    expect(ams.indexOf('woff2')).toBeLessThan(ams.indexOf('.woff)'));
    expect(ams.indexOf('.woff)')).toBeLessThan(ams.indexOf('.ttf'));
  });

  it('keeps the stylesheet sections in order', () => {
    // The gallery's stylesheet comes from the same source and also holds the
    // typography plugin's rules, which the pages pull in only once they use them.
    const galleryCss = readdirSync(path.join(galleryDir, 'assets')).find((f) => f.endsWith('.css')) as string;
    for (const [name, css] of [
      ['dist', stylesheet],
      ['gallery', readFileSync(path.join(galleryDir, 'assets', galleryCss), 'utf8')],
    ] as const) {
      const order = SECTIONS.map((needle) => [needle, css.indexOf(needle)] as const).filter(
        ([needle, at]) => !(name === 'dist' && needle.startsWith('.prose') && at < 0),
      );
      for (const [needle, at] of order) expect(at, `${name}: ${needle}`).toBeGreaterThanOrEqual(0);
      const positions = order.map(([, at]) => at);
      expect([...positions].sort((a, b) => a - b), name).toEqual(positions);
    }
    for (const name of ['rise', 'menu-in', 'shake', 'pop', 'toast-in', 'toast-out', 'spin']) {
      expect(stylesheet, name).toContain(`@keyframes ${name}{`);
      expect(stylesheet, name).toContain(`.animate-${name}{`);
    }
  });

  it('keeps the launch page script-free and the application page free of anything inline', () => {
    const launch = read('/launch.html');
    expect(launch).not.toMatch(/<script/i);
    expect(launch).toContain('<html lang="en">');
    expect(launch).toContain('<style>html,body{height:100%;margin:0;background:#1B2632}</style>');

    const index = read('/index.html');
    expect(index).toContain('<html lang="en-GB">');
    expect(index).not.toMatch(/<style|style=|<script(?![^>]*\ssrc=)/i);
    expect(index).toMatch(/<script type="module" crossorigin src="\.\/assets\/index-[\w-]{8}\.js"><\/script>\s*<link rel="stylesheet" crossorigin href="\.\/assets\/index-[\w-]{8}\.css">/);
    expect(index).toContain('<body class="min-h-screen bg-page text-primary antialiased">');
    expect(index).toContain('<div id="root"></div>');
  });
});
