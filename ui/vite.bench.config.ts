import path from 'node:path';
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The page the reader benchmark drives (bench/reader-page), built into
// test-dist/bench by `npm run bench`; nothing here ships.
const uiDir = path.dirname(fileURLToPath(import.meta.url));

export default defineConfig({
  root: path.join(uiDir, 'bench', 'reader-page'),
  base: './',
  publicDir: false,
  plugins: [react()],
  css: { postcss: uiDir },
  logLevel: 'warn',
  build: {
    outDir: path.join(uiDir, 'test-dist', 'bench'),
    emptyOutDir: true,
    assetsInlineLimit: 4096,
    modulePreload: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 4096,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
});
