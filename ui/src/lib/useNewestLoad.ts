import { useCallback, useEffect, useRef, type MutableRefObject } from 'react';

/**
 * A screen's data load where only the newest request may change the screen,
 * and nothing may after the screen is gone. `load` gets a test that says
 * whether its answer is still wanted. The load runs when the screen appears;
 * `reloadAfterQuiet` turns a burst of calls into one reload, `ms` after the last.
 */
export function useNewestLoad(load: (current: () => boolean) => void): {
  reload: () => void;
  reloadAfterQuiet: (ms: number) => void;
  shown: MutableRefObject<boolean>;
} {
  const shown = useRef(true);
  const lastRequest = useRef(0);
  const reload = useCallback(() => {
    const request = ++lastRequest.current;
    load(() => shown.current && request === lastRequest.current);
  }, [load]);

  useEffect(() => {
    shown.current = true;
    reload();
    return () => {
      shown.current = false;
    };
  }, [reload]);

  const reloadTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(reloadTimer.current), []);
  const reloadAfterQuiet = useCallback(
    (ms: number) => {
      clearTimeout(reloadTimer.current);
      reloadTimer.current = setTimeout(reload, ms);
    },
    [reload],
  );
  return { reload, reloadAfterQuiet, shown };
}
