import { readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import tailwindcss from 'tailwindcss';

const require = createRequire(import.meta.url);

// Font files below this size the bundler writes into the stylesheet as data
// addresses (vite.config.ts, assetsInlineLimit).
const INLINED_BELOW = 4096;

// KaTeX's stylesheet goes between the utilities and the variant utilities,
// where an @import cannot stand, so `@katex-stylesheet;` is replaced by its
// rules. Its font addresses are made relative to the stylesheet that holds
// the marker, so the bundler picks the fonts up as assets. A font source
// small enough to be written into the stylesheet is left out: the pages'
// policy takes fonts only from the program's own files, so the browser would
// refuse it (and say so on the console) before taking the next source.
function katexStylesheet() {
  const katexCss = require.resolve('katex/dist/katex.min.css');
  const katexFonts = path.join(path.dirname(katexCss), 'fonts');
  const fileSource = /url\(fonts\/([^)]+)\)/;
  const inlined = (source) => {
    const file = fileSource.exec(source)?.[1];
    return file !== undefined && statSync(path.join(katexFonts, file)).size < INLINED_BELOW;
  };
  return {
    postcssPlugin: 'mo-katex-stylesheet',
    // Once, not an AtRule visitor: the bundler rewrites font addresses in its
    // own Once pass, which must already see KaTeX's rules.
    Once(root, { parse }) {
      root.walkAtRules('katex-stylesheet', (atRule) => {
        const from = atRule.source?.input.file;
        if (!from) throw atRule.error('@katex-stylesheet needs a stylesheet file');
        const fontDir = path.relative(path.dirname(from), katexFonts);
        const rules = parse(readFileSync(katexCss, 'utf8'), { from });
        rules.walkAtRules('font-face', (face) => {
          face.walkDecls('src', (decl) => {
            decl.value = decl.value
              .split(/,(?=\s*url\()/)
              .filter((source) => !inlined(source))
              .join(',')
              .replace(/url\(fonts\//g, `url(${fontDir.split(path.sep).join('/')}/`);
          });
        });
        atRule.replaceWith(rules.nodes);
      });
    },
  };
}
katexStylesheet.postcss = true;

export default {
  plugins: [tailwindcss(), katexStylesheet()],
};
