import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { TestProject } from 'vitest/node';
import { setupPages } from '../tests/browser/support/globalSetup';
import { startPageServer } from '../tests/browser/support/pageServer';

declare module 'vitest' {
  export interface ProvidedContext {
    benchUrl: string;
  }
}

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

export default async function setup(project: TestProject) {
  const stopPages = await setupPages(project, { gallery: false });
  const bench = await startPageServer(path.join(uiDir, 'test-dist', 'bench'));
  project.provide('benchUrl', bench.url);
  return async () => {
    await bench.close();
    await stopPages();
  };
}
