import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import tailwindcss from 'tailwindcss';

const require = createRequire(import.meta.url);

// KaTeX's stylesheet goes between the utilities and the variant utilities,
// where an @import cannot stand, so `@katex-stylesheet;` is replaced by its
// rules. Its font addresses are made relative to the stylesheet that holds
// the marker, so the bundler picks the fonts up as assets.
function katexStylesheet() {
  const katexCss = require.resolve('katex/dist/katex.min.css');
  return {
    postcssPlugin: 'mo-katex-stylesheet',
    // Once, not an AtRule visitor: the bundler rewrites font addresses in its
    // own Once pass, which must already see KaTeX's rules.
    Once(root, { parse }) {
      root.walkAtRules('katex-stylesheet', (atRule) => {
        const from = atRule.source?.input.file;
        if (!from) throw atRule.error('@katex-stylesheet needs a stylesheet file');
        const fontDir = path.relative(path.dirname(from), path.join(path.dirname(katexCss), 'fonts'));
        const css = readFileSync(katexCss, 'utf8').replace(
          /url\(fonts\//g,
          `url(${fontDir.split(path.sep).join('/')}/`,
        );
        atRule.replaceWith(parse(css, { from }).nodes);
      });
    },
  };
}
katexStylesheet.postcss = true;

export default {
  plugins: [tailwindcss(), katexStylesheet()],
};
