// One Chromium for the whole browser suite, and one page server per built
// folder. Test files connect to the browser through its endpoint.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import type { TestProject } from 'vitest/node';
import { startPageServer } from './pageServer';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

declare module 'vitest' {
  export interface ProvidedContext {
    browserEndpoint: string;
    distUrl: string;
    distDir: string;
    galleryUrl: string;
    galleryDir: string;
  }
}

/** A figure the reader tests load from the page server, as the program serves saved figures. */
export const TEST_FIGURE_PATH = '/test-figures/wave.svg';
const TEST_FIGURE = `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="120" viewBox="0 0 320 120">
<rect width="320" height="120" fill="#eee9df"/><path d="M0 60 Q40 0 80 60 T160 60 T240 60 T320 60" fill="none" stroke="#a35139" stroke-width="4"/>
</svg>`;

/** The shared Chromium and the page servers; the component gallery only where it is wanted. */
export async function setupPages(project: TestProject, { gallery: withGallery }: { gallery: boolean }) {
  const distDir = process.env.MO_UI_DIST_DIR ?? path.join(uiDir, 'dist');
  const galleryDir = process.env.MO_UI_GALLERY_DIR ?? path.join(uiDir, 'test-dist', 'gallery');
  const needed: [string, string, string][] = [['pages', distDir, 'npm run build']];
  if (withGallery) needed.push(['component gallery', galleryDir, 'npm run build:gallery']);
  for (const [what, dir, how] of needed) {
    if (!existsSync(path.join(dir, 'index.html'))) throw new Error(`The built ${what} are missing in ${dir}: run \`${how}\` first.`);
  }
  const executablePath = process.env.MO_CHROMIUM ?? '/usr/bin/chromium';
  if (!existsSync(executablePath)) throw new Error(`No Chromium at ${executablePath}: install Debian's chromium package.`);

  // launchServer adds --user-data-dir with a fresh temporary folder of its own.
  const browser = await chromium.launchServer({ executablePath, args: CHROMIUM_FLAGS, headless: true });
  const dist = await startPageServer(distDir, { [TEST_FIGURE_PATH]: { type: 'image/svg+xml', body: TEST_FIGURE } });
  const gallery = withGallery ? await startPageServer(galleryDir) : undefined;
  project.provide('browserEndpoint', browser.wsEndpoint());
  project.provide('distUrl', dist.url);
  project.provide('distDir', distDir);
  project.provide('galleryUrl', gallery?.url ?? '');
  project.provide('galleryDir', galleryDir);
  return async () => {
    await Promise.all([dist.close(), gallery?.close()]);
    await browser.close();
  };
}

export default function setup(project: TestProject) {
  return setupPages(project, { gallery: true });
}
