import path from 'node:path';
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The component gallery, built for the browser tests only. Tailwind scans
// the gallery's sources too while this config is in use.
process.env.MO_UI_GALLERY = '1';
const uiDir = path.dirname(fileURLToPath(import.meta.url));

export default defineConfig({
  root: path.join(uiDir, 'gallery'),
  base: './',
  publicDir: false,
  plugins: [react()],
  css: { postcss: uiDir },
  build: {
    outDir: process.env.MO_UI_GALLERY_OUT ?? path.join(uiDir, 'test-dist', 'gallery'),
    emptyOutDir: true,
    assetsInlineLimit: 4096,
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
});
