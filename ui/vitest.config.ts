import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// Unit tests: components and functions under jsdom. Run with TZ=UTC (the
// npm script sets it) so that dates format the same on every machine.
export default defineConfig({
  plugins: [react()],
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
    // Setting up jsdom dominates the run; files share their workers' set-up
    // and each test cleans up what it draws (setup.ts) and what it stores.
    pool: 'threads',
    isolate: false,
    // The suite runs beside the whole build's tests: a test that takes half a
    // second alone can take a hundred times that on a very busy machine. The
    // limit only catches a hang.
    testTimeout: 120_000,
    // Ending a worker that has drawn long papers can take its thread well
    // past the 10 s default on a very busy machine; the run then failed with
    // "Failed to terminate worker" though every test had passed.
    teardownTimeout: 120_000,
  },
});
