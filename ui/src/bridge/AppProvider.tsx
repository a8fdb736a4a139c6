// The root state every screen shares: the service's reachability, the
// session, and the fan-out of the program's events to the screens listening.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { DesktopApi } from './api';
import type { AnyAppEvent, Connectivity, SessionState } from './types';

export type AppEventHandler = (event: AnyAppEvent) => void;

export type AppContextValue = {
  api: DesktopApi;
  reach: Connectivity;
  session: SessionState | null;
  subscribe: (handler: AppEventHandler) => () => void;
};

const AppContext = createContext<AppContextValue | null>(null);

const isReach = (value: unknown): value is Connectivity => value === 'online' || value === 'offline';
const isSession = (value: unknown): value is SessionState =>
  typeof value === 'object' && value !== null && typeof (value as { state?: unknown }).state === 'string';

export function AppProvider({ api, children }: { api: DesktopApi; children?: ReactNode }) {
  const [reach, setReach] = useState<Connectivity>('online');
  const [session, setSession] = useState<SessionState | null>(null);
  // Insertion-ordered, each handler at most once, for the provider's whole life.
  const handlers = useRef(new Set<AppEventHandler>()).current;

  useEffect(() => {
    // Every late completion checks this, so nothing writes into a provider
    // that has been taken down.
    let shown = true;
    let release: (() => void) | undefined;
    // The state is read once the listener is in place (or could not be):
    // a change before that comes in no event. An event is newer than the
    // answer to a read asked before it, so such an answer is dropped.
    const heard = { reach: 0, session: 0 };
    const read = <T,>(which: 'reach' | 'session', query: () => Promise<unknown>, ok: (v: unknown) => v is T, set: (v: T) => void) => {
      const before = heard[which];
      query().then(
        (value) => {
          if (shown && heard[which] === before && ok(value)) set(value);
        },
        () => {},
      );
    };
    const readState = () => {
      read('reach', api.connectivityState, isReach, setReach);
      read('session', api.sessionState, isSession, setSession);
    };
    api
      .onEvent((event) => {
        if (!shown || typeof event !== 'object' || event === null) return;
        if (event.type === 'connectivity' && isReach(event.reach)) {
          heard.reach += 1;
          setReach(event.reach);
        } else if (event.type === 'session' && isSession(event.session)) {
          heard.session += 1;
          setSession(event.session);
        }
        for (const handler of [...handlers]) handler(event);
      })
      .then(
        (releaseFn) => {
          if (!shown) {
            releaseFn();
            return;
          }
          release = releaseFn;
          readState();
        },
        () => {
          if (shown) readState();
        },
      );

    return () => {
      shown = false;
      release?.();
    };
  }, [api, handlers]);

  const subscribe = useCallback(
    (handler: AppEventHandler) => {
      handlers.add(handler);
      return () => {
        handlers.delete(handler);
      };
    },
    [handlers],
  );

  const value = useMemo(() => ({ api, reach, session, subscribe }), [api, reach, session, subscribe]);
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error('AppProvider is missing');
  return value;
}

export const useApi = () => useApp().api;
export const useReach = () => useApp().reach;
export const useSession = () => useApp().session;

/** Calls `handler` with every event for as long as the calling screen is shown. */
export function useAppEvent(handler: AppEventHandler): void {
  const { subscribe } = useApp();
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => subscribe((event) => latest.current(event)), [subscribe]);
}
