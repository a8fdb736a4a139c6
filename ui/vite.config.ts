import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vite';

const require = createRequire(import.meta.url);

// The font and maths licences ship beside the files they cover, copied from
// the very packages the build takes those files from.
const licences: Record<string, string> = {
  'licenses/Inter-OFL.txt': '@fontsource-variable/inter/LICENSE',
  'licenses/SourceSerif4-OFL.txt': '@fontsource-variable/source-serif-4/LICENSE',
  'licenses/KaTeX-MIT.txt': 'katex/LICENSE',
};

function packageLicences(): Plugin {
  return {
    name: 'mo-package-licences',
    apply: 'build',
    generateBundle() {
      for (const [fileName, from] of Object.entries(licences)) {
        const pkgDir = path.dirname(require.resolve(`${from.split('/LICENSE')[0]}/package.json`));
        this.emitFile({ type: 'asset', fileName, source: readFileSync(path.join(pkgDir, 'LICENSE')) });
      }
    },
  };
}

// `npm run dev:fake`: the development server with the scripted fake bridge
// standing in for the desktop program, so pages can be worked on in any browser.
function fakeBridgeForDev(): Plugin {
  return {
    name: 'mo-fake-bridge-dev',
    apply: 'serve',
    transformIndexHtml: {
      order: 'pre',
      handler: () => [
        // The scenario's replies must be in place before the bridge is installed.
        { tag: 'script', attrs: { src: '/tests/fake-bridge/dev-scenario.js' }, injectTo: 'head-prepend' },
        { tag: 'script', attrs: { src: '/tests/fake-bridge/fake-bridge.js' }, injectTo: 'head-prepend' },
      ],
    },
  };
}

// The reader's worker has no page: the packages whose browser build uses the
// page's DOM (HTML tables parsed in Markdown, entities decoded) take the build
// they name for workers, which the tests under Node use too.
const WORKER_BUILDS: Record<string, [string, string]> = {
  'hast-util-from-html-isomorphic': ['/lib/browser.js', '/index.js'],
  'decode-named-character-reference': ['/index.dom.js', '/index.js'],
};

function workerBuilds(): Plugin {
  return {
    name: 'mo-worker-builds',
    enforce: 'pre',
    async resolveId(source, importer, options) {
      const swap = WORKER_BUILDS[source];
      if (!swap) return null;
      const resolved = await this.resolve(source, importer, { ...options, skipSelf: true });
      return resolved && { ...resolved, id: resolved.id.replace(swap[0], swap[1]) };
    },
  };
}

export default defineConfig(({ mode }) => ({
  base: './',
  plugins: [react(), packageLicences(), ...(mode === 'fake' ? [fakeBridgeForDev()] : [])],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 4096,
    modulePreload: false,
    reportCompressedSize: false,
    // One script by design (the program serves it with its hash in the page
    // policy); the reader's Markdown, maths and highlighting make it ~1 MB.
    chunkSizeWarningLimit: 1500,
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  // The reader's Markdown is read in a module worker of one script of its own (paperReading.worker.ts).
  worker: {
    format: 'es',
    plugins: () => [workerBuilds()],
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
}));
