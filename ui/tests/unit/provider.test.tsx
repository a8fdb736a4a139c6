import { act, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { AppProvider, desktopApi, useApp, useAppEvent, type AnyAppEvent, type DesktopApi } from '../../src/bridge';

// A command table whose answers the test hands out one by one, each to the
// query of that name asked last.
function scriptedApi() {
  const pending: Record<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }[]> = {};
  const asked: Record<string, number> = {};
  const answer = (name: string) =>
    new Promise<never>((resolve, reject) => {
      (pending[name] ??= []).push({ resolve: resolve as (v: unknown) => void, reject });
      asked[name] = (asked[name] ?? 0) + 1;
    });
  let emit: (event: unknown) => void = () => {};
  let releaseArrives: (release: () => void) => void = () => {};
  let listenFails: (error: unknown) => void = () => {};
  const release = vi.fn();
  const api: DesktopApi = {
    ...desktopApi,
    connectivityState: () => answer('connectivity'),
    sessionState: () => answer('session'),
    onEvent: (handler) => {
      emit = handler as (event: unknown) => void;
      return new Promise((resolve, reject) => {
        releaseArrives = resolve;
        listenFails = reject;
      });
    },
  };
  const take = (name: string) => (pending[name] ?? []).pop();
  return {
    api,
    release,
    asked: (name: string) => asked[name] ?? 0,
    reply: (name: string, value: unknown) => act(async () => take(name)?.resolve(value)),
    fail: (name: string, error: unknown) => act(async () => take(name)?.reject(error)),
    emit: (event: unknown) => act(() => emit(event)),
    deliverRelease: () => act(async () => releaseArrives(release)),
    failListen: () => act(async () => listenFails({ code: 'failed', message: 'x' })),
  };
}

function Show() {
  const { reach, session } = useApp();
  return <p data-testid="state">{`${reach} ${session ? session.state : 'unknown'}`}</p>;
}

// The provider with one child that shows its reach and session.
function showState(api: DesktopApi) {
  return render(
    <AppProvider api={api}>
      <Show />
    </AppProvider>,
  );
}

describe('AppProvider', () => {
  it('reads the state once it listens, so a change before then is shown', async () => {
    const s = scriptedApi();
    showState(s.api);
    // Nothing read before the listener is in place: a change then would
    // come in no event.
    expect(s.asked('connectivity')).toBe(0);
    await s.deliverRelease();
    expect(s.asked('connectivity')).toBe(1);
    expect(s.asked('session')).toBe(1);
    await s.reply('connectivity', 'offline');
    await s.reply('session', { state: 'signed_out' });
    expect(screen.getByTestId('state').textContent).toBe('offline signed_out');
    s.emit({ type: 'session', session: { state: 'signed_in', display: 'Ada' } });
    s.emit({ type: 'connectivity', reach: 'online' });
    expect(screen.getByTestId('state').textContent).toBe('online signed_in');
  });

  it('takes an event over the answer to a read asked before it', async () => {
    const s = scriptedApi();
    showState(s.api);
    await s.deliverRelease();
    s.emit({ type: 'connectivity', reach: 'offline' });
    expect(screen.getByTestId('state').textContent).toBe('offline unknown');
    // Read before the state changed: the event is newer.
    await s.reply('connectivity', 'online');
    expect(screen.getByTestId('state').textContent).toBe('offline unknown');
  });

  it('reads the state all the same when it cannot listen', async () => {
    const s = scriptedApi();
    showState(s.api);
    await s.failListen();
    await s.reply('connectivity', 'offline');
    await s.reply('session', { state: 'signed_out' });
    expect(screen.getByTestId('state').textContent).toBe('offline signed_out');
  });

  it('ignores failed start-up queries', async () => {
    const s = scriptedApi();
    showState(s.api);
    await s.deliverRelease();
    await s.fail('connectivity', { code: 'failed', message: 'x' });
    await s.fail('session', null);
    expect(screen.getByTestId('state').textContent).toBe('online unknown');
  });

  it('taken down before the release arrives, calls the release once, when it arrives', async () => {
    const s = scriptedApi();
    const { unmount } = showState(s.api);
    unmount();
    expect(s.release).not.toHaveBeenCalled();
    await s.deliverRelease();
    expect(s.release).toHaveBeenCalledTimes(1);
    // Late answers write nothing into the provider that is gone.
    await s.reply('connectivity', 'offline');
  });

  it('hands an unknown event to every handler in order, changing neither reach nor session', async () => {
    const s = scriptedApi();
    const seen: string[] = [];
    function Listener({ name }: { name: string }) {
      useAppEvent((event: AnyAppEvent) => seen.push(`${name}:${event.type}`));
      return null;
    }
    render(
      <StrictMode>
        <AppProvider api={s.api}>
          <Listener name="first" />
          <Listener name="second" />
          <Show />
        </AppProvider>
      </StrictMode>,
    );
    await s.deliverRelease();
    await s.reply('session', { state: 'signed_out' });
    s.emit({ type: 'mystery', reach: 'offline', session: null });
    expect(seen).toEqual(['first:mystery', 'second:mystery']);
    expect(screen.getByTestId('state').textContent).toBe('online signed_out');
  });

  it('useApp outside the provider fails at once', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Show />)).toThrow('AppProvider is missing');
  });
});
