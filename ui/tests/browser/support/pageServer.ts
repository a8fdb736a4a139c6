// Serves a built page folder over 127.0.0.1 the way the desktop program's
// local page server does: the same lookup fall-backs, the pages' content
// security policy, a fresh nonce on every style element of each HTML
// response, and the hash of every script file added to script-src.
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';

// The policy of the local pages, directive by directive, before the
// per-response nonces and hashes.
export const PAGE_POLICY: [string, string[]][] = [
  ['default-src', ["'self'"]],
  ['script-src', ["'self'"]],
  ['style-src', ["'self'"]],
  ['style-src-attr', ["'unsafe-inline'"]],
  ['font-src', ["'self'"]],
  ['img-src', ["'self'", 'mo-offline:', 'data:']],
  ['connect-src', ["'self'", 'ipc:']],
  ['object-src', ["'none'"]],
  ['base-uri', ["'self'"]],
  ['form-action', ["'none'"]],
];

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.ttf': 'font/ttf',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

function scriptHashes(root: string): string[] {
  const hashes: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const full = path.join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else if (name.endsWith('.js')) hashes.push(`'sha256-${createHash('sha256').update(readFileSync(full)).digest('base64')}'`);
    }
  };
  walk(root);
  return hashes;
}

function nonce(): string {
  return randomBytes(8).readBigUInt64LE().toString(10);
}

/** The page with a fresh nonce on each style element, and the policy that admits exactly those. */
export function pageResponse(html: string, hashes: string[]): { body: string; policy: string } {
  const nonces: string[] = [];
  const body = html.replace(/<style(?=[\s>])/gi, () => {
    const n = nonce();
    nonces.push(n);
    return `<style nonce="${n}"`;
  });
  const policy = PAGE_POLICY.map(([directive, sources]) => {
    const extra =
      directive === 'style-src' ? nonces.map((n) => `'nonce-${n}'`) : directive === 'script-src' ? hashes : [];
    return [directive, ...sources, ...extra].join(' ');
  }).join('; ');
  return { body, policy };
}

export type PageServer = { url: string; close: () => Promise<void> };

/** Further files served beside the built folder, by their URL path (test figures). */
export type ExtraFiles = Record<string, { type: string; body: string }>;

export async function startPageServer(root: string, extra: ExtraFiles = {}): Promise<PageServer> {
  root = path.resolve(root);
  const hashes = scriptHashes(root);
  const fileAt = (urlPath: string): string | undefined => {
    for (const candidate of [urlPath, `${urlPath}.html`, `${urlPath.replace(/\/$/, '')}/index.html`, '/index.html']) {
      const full = path.join(root, path.normalize(candidate));
      if (!full.startsWith(root)) continue;
      try {
        if (statSync(full).isFile()) return full;
      } catch {
        // not this one
      }
    }
    return undefined;
  };
  const server: Server = createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url ?? '/', 'http://localhost').pathname);
    const served = Object.hasOwn(extra, urlPath) ? extra[urlPath] : undefined;
    if (served) {
      res.writeHead(200, { 'Content-Type': served.type, 'Cache-Control': 'no-store' });
      res.end(served.body);
      return;
    }
    const file = fileAt(urlPath);
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[path.extname(file)] ?? 'application/octet-stream';
    if (file.endsWith('.html')) {
      const { body, policy } = pageResponse(readFileSync(file, 'utf8'), hashes);
      res.writeHead(200, { 'Content-Type': type, 'Content-Security-Policy': policy, 'Cache-Control': 'no-store' });
      res.end(body);
      return;
    }
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
