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

export default async function setup(project: TestProject) {
  const distDir = process.env.MO_UI_DIST_DIR ?? path.join(uiDir, 'dist');
  const galleryDir = process.env.MO_UI_GALLERY_DIR ?? path.join(uiDir, 'test-dist', 'gallery');
  for (const [what, dir, how] of [
    ['pages', distDir, 'npm run build'],
    ['component gallery', galleryDir, 'npm run build:gallery'],
  ] as const) {
    if (!existsSync(path.join(dir, 'index.html'))) throw new Error(`The built ${what} are missing in ${dir}: run \`${how}\` first.`);
  }
  const executablePath = process.env.MO_CHROMIUM ?? '/usr/bin/chromium';
  if (!existsSync(executablePath)) throw new Error(`No Chromium at ${executablePath}: install Debian's chromium package.`);

  // launchServer adds --user-data-dir with a fresh temporary folder of its own.
  const browser = await chromium.launchServer({ executablePath, args: CHROMIUM_FLAGS, headless: true });
  const dist = await startPageServer(distDir);
  const gallery = await startPageServer(galleryDir);
  project.provide('browserEndpoint', browser.wsEndpoint());
  project.provide('distUrl', dist.url);
  project.provide('distDir', distDir);
  project.provide('galleryUrl', gallery.url);
  project.provide('galleryDir', galleryDir);
  return async () => {
    await Promise.all([dist.close(), gallery.close()]);
    await browser.close();
  };
}
