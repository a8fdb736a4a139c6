import type { TestProject } from 'vitest/node';
import { setupPages } from '../tests/browser/support/globalSetup';

export default function setup(project: TestProject) {
  return setupPages(project, { gallery: false });
}
