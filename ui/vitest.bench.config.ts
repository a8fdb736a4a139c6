import { defineConfig } from 'vitest/config';

// Page benchmarks (`npm run bench`): the built pages in Debian's Chromium, run
// by hand, one file at a time; each prints its figures. Never part of `make test`.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['bench/**/*.bench.ts'],
    globalSetup: ['bench/globalSetup.ts'],
    testTimeout: 300_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
