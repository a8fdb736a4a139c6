import { defineConfig } from 'vitest/config';

// Browser tests: the built pages in Debian's Chromium, one browser shared by
// every file (see tests/browser/support/globalSetup.ts).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    globalSetup: ['tests/browser/support/globalSetup.ts'],
    testTimeout: 30_000,
    hookTimeout: 30_000,
    maxWorkers: 3,
    minWorkers: 1,
  },
});
