import type { TestProject } from 'vitest/node';
import { setupPages } from '../tests/browser/support/globalSetup';

// The benchmarks drive the built pages, served as the browser tests serve them.
export default function setup(project: TestProject) {
  return setupPages(project, { gallery: false });
}
