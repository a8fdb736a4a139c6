// The one module that touches the desktop program's page interface: the
// frozen global the program installs in the top frame before any page script.
// Identity (origin, window) is decided by the program from the engine, so
// nothing here sends any.

export type EventDelivery<T = unknown> = { event: string; id: number; payload: T };

export type MoBridge = {
  invoke(cmd: string, args: Record<string, unknown>, options?: unknown): Promise<unknown>;
  listen(event: string, handler: (delivery: EventDelivery) => void): Promise<number>;
  unlisten(event: string, id: number): unknown;
};

declare global {
  interface Window {
    __MO_BRIDGE__?: MoBridge;
  }
}

function bridge(): MoBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__MO_BRIDGE__;
}

/** Resolves with the command's reply; rejects with the program's error value untouched (null without a bridge). */
export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}, options?: unknown): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(null);
  try {
    return b.invoke(name, args, options) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Listens to a named event; resolves with a release function once the program has answered with the listener's id. */
export async function listenEvent<T>(name: string, handler: (payload: T) => void): Promise<() => void> {
  const b = bridge();
  if (!b) throw null;
  let active = true;
  const id = await b.listen(name, (delivery) => {
    if (active) handler(delivery.payload as T);
  });
  return () => {
    if (!active) return;
    // The page side stops first, so nothing is delivered while the program unlistens.
    active = false;
    try {
      void Promise.resolve(b.unlisten(name, id)).catch(() => {});
    } catch {
      // the program side is gone already
    }
  };
}
