import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { desktopApi, errorCode, errorMessage, onEvent } from '../../src/bridge';

type Call = [cmd: string, args: Record<string, unknown>, options: unknown];

let calls: Call[];
let invokeImpl: (...call: Call) => Promise<unknown>;

beforeEach(() => {
  calls = [];
  invokeImpl = () => Promise.resolve(null);
  window.__MO_BRIDGE__ = {
    invoke: (cmd, args, options) => {
      calls.push([cmd, args, options]);
      return invokeImpl(cmd, args, options);
    },
    listen: vi.fn(() => Promise.resolve(7)),
    unlisten: vi.fn(),
  };
});
afterEach(() => {
  delete window.__MO_BRIDGE__;
});

const OPTIONS = { add_pdfs: true, mirror: false, files: true };

// Every helper, in the table's order: the command it calls and the argument
// object, keys in order. A helper without parameters sends exactly {}.
const HELPERS: [keyof typeof desktopApi, unknown[], string, Record<string, unknown>][] = [
  ['offlineList', [], 'offline_list', {}],
  ['offlineStorage', [], 'offline_storage', {}],
  ['offlineRemovePaper', [7], 'offline_remove_paper', { paperId: 7 }],
  ['offlineRetryPaper', [7], 'offline_retry_paper', { paperId: 7 }],
  ['offlineCancelPaper', [7], 'offline_cancel_paper', { paperId: 7 }],
  ['offlineReadPaper', [7], 'offline_read_paper', { paperId: 7 }],
  ['offlineOpenPdf', [7], 'offline_open_pdf', { paperId: 7 }],
  ['offlineSearch', ['graph nets', 20], 'offline_search', { query: 'graph nets', limit: 20 }],
  ['projectsList', [], 'projects_list', {}],
  ['syncListLinks', [], 'sync_list_links', {}],
  ['syncCreateLink', [3, '/home/a/Papers', OPTIONS], 'sync_create_link', { projectId: 3, folder: '/home/a/Papers', options: OPTIONS }],
  ['syncCreateLinkNewProject', ['Thesis', '/home/a/Thesis', OPTIONS], 'sync_create_link_new_project', { name: 'Thesis', folder: '/home/a/Thesis', options: OPTIONS }],
  ['syncSetOptions', [5, OPTIONS], 'sync_set_options', { linkId: 5, options: OPTIONS }],
  ['syncRemoveLink', [5], 'sync_remove_link', { linkId: 5 }],
  ['syncPickFolder', [], 'sync_pick_folder', {}],
  ['syncPreviewFolder', ['/home/a/Papers'], 'sync_preview_folder', { folder: '/home/a/Papers' }],
  ['syncSummary', [5], 'sync_summary', { linkId: 5 }],
  ['syncStatus', [5], 'sync_status', { linkId: 5 }],
  ['syncNow', [5], 'sync_now', { linkId: 5 }],
  ['syncConfirm', [5], 'sync_confirm', { linkId: 5 }],
  ['syncSetIdentifier', [5, 'a/b.pdf', '2101.00001'], 'sync_set_identifier', { linkId: 5, path: 'a/b.pdf', identifier: '2101.00001' }],
  ['syncIgnorePdf', [5, 'a/b.pdf'], 'sync_ignore_pdf', { linkId: 5, path: 'a/b.pdf' }],
  ['syncRetryPdf', [5, 'a/b.pdf'], 'sync_retry_pdf', { linkId: 5, path: 'a/b.pdf' }],
  ['syncOpenFolder', [5], 'sync_open_folder', { linkId: 5 }],
  ['sessionState', [], 'session_state', {}],
  ['connectivityState', [], 'connectivity_state', {}],
  ['connectivityRetry', [], 'connectivity_retry', {}],
  ['openSite', ['home'], 'open_site', { page: 'home' }],
  ['overallState', [], 'overall_state', {}],
];

describe('desktopApi', () => {
  it('has the 29 helpers in table order, and onEvent', () => {
    expect(Object.keys(desktopApi)).toEqual([...HELPERS.map(([name]) => name), 'onEvent']);
  });

  it.each(HELPERS)('%s calls its command with its keys in order', async (name, params, cmd, args) => {
    await (desktopApi[name] as (...p: unknown[]) => Promise<unknown>)(...params);
    expect(calls).toHaveLength(1);
    const [sentCmd, sentArgs, sentOptions] = calls[0] as Call;
    expect(sentCmd).toBe(cmd);
    expect(sentArgs).toEqual(args);
    expect(Object.keys(sentArgs)).toEqual(Object.keys(args));
    expect(sentOptions).toBeUndefined();
  });

  it('passes a rejection on as the very same value', async () => {
    const rejection = { code: 'offline', message: "Morsella can't be reached right now." };
    invokeImpl = () => Promise.reject(rejection);
    await expect(desktopApi.openSite('home')).rejects.toBe(rejection);
    invokeImpl = () => Promise.reject('Command open_site not allowed by ACL');
    await expect(desktopApi.openSite('home')).rejects.toBe('Command open_site not allowed by ACL');
  });

  it('without the program\'s bridge, calls and listens reject with null', async () => {
    delete window.__MO_BRIDGE__;
    await expect(desktopApi.sessionState()).rejects.toBeNull();
    await expect(onEvent(() => {})).rejects.toBeNull();
  });

  it('onEvent hands on payloads, and its release stops them before unlistening, once', async () => {
    const bridge = window.__MO_BRIDGE__ as NonNullable<typeof window.__MO_BRIDGE__>;
    let deliver: (d: { event: string; id: number; payload: unknown }) => void = () => {};
    bridge.listen = vi.fn((_event: string, handler: typeof deliver) => {
      deliver = handler;
      return Promise.resolve(7);
    }) as typeof bridge.listen;
    const seen: unknown[] = [];
    const release = await onEvent((event) => seen.push(event));
    expect(bridge.listen).toHaveBeenCalledWith('mo://event', expect.any(Function));
    deliver({ event: 'mo://event', id: 7, payload: { type: 'preview', done: 1, total: 2 } });
    release();
    release();
    deliver({ event: 'mo://event', id: 7, payload: { type: 'preview', done: 2, total: 2 } });
    expect(seen).toEqual([{ type: 'preview', done: 1, total: 2 }]);
    expect(bridge.unlisten).toHaveBeenCalledTimes(1);
    expect(bridge.unlisten).toHaveBeenCalledWith('mo://event', 7);
  });
});

describe('errorMessage and errorCode', () => {
  const FALLBACK = "Couldn't open Morsella.";
  it.each([
    [{ code: 'failed', message: '' }, FALLBACK],
    [{ code: 'failed', message: 'The window is not open.' }, 'The window is not open.'],
    ['The window is not open.', 'The window is not open.'],
    [null, FALLBACK],
    [42, FALLBACK],
    ['', FALLBACK],
    [{ code: 'failed' }, FALLBACK],
    [{ message: 7 }, FALLBACK],
  ])('%j shows %j', (rejection, text) => {
    expect(errorMessage(rejection, FALLBACK)).toBe(text);
  });

  it('falls back to the general sentence', () => {
    expect(errorMessage(undefined)).toBe('Something went wrong. Try again.');
  });

  it.each([
    [{ code: 'not_found', message: 'x' }, 'not_found'],
    [{ code: 404 }, '404'],
    ['not_found', undefined],
    [null, undefined],
    [{ message: 'no code' }, undefined],
  ])('errorCode(%j) is %j', (rejection, code) => {
    expect(errorCode(rejection)).toBe(code);
  });
});
