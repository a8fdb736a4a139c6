import { defineConfig } from 'vitest/config';

// Browser tests: the built pages in Debian's Chromium, one browser shared by
// the files of a run (see tests/browser/support/globalSetup.ts). ctest runs
// each file on its own, several at once: every run has its own Chromium,
// profile folder and page servers on ports of their own, and keeps no
// results cache, which runs at once would write over each other.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    globalSetup: ['tests/browser/support/globalSetup.ts'],
    cache: false,
    // Limits catch a hang; they never measure speed. A test that takes 5 s
    // alone took over 30 s beside the whole build's tests on a busy machine,
    // so each gets several times its slowest time there (the long walks
    // over thousands of rows set their own, larger limits).
    testTimeout: 180_000,
    hookTimeout: 180_000,
    maxWorkers: 3,
    minWorkers: 1,
  },
});
