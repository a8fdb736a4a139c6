import { describe, expect, it } from 'vitest';
import { applyTheme } from '../../src/app/theme';

type Stored = string | null | 'refused';

// A window whose storage and colour-scheme query the test controls.
function fakeWindow(stored: Stored, systemDark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    matches: systemDark,
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  const root = document.createElement('html');
  const win = {
    document: { documentElement: root },
    matchMedia: () => query,
    get localStorage() {
      if (stored === 'refused') throw new DOMException('The operation is insecure.', 'SecurityError');
      return { getItem: (key: string) => (key === 'theme' ? stored : null) };
    },
  } as unknown as Window;
  return {
    win,
    isDark: () => root.classList.contains('dark'),
    systemTurns: (dark: boolean) => {
      query.matches = dark;
      for (const fn of listeners) fn();
    },
  };
}

describe('applyTheme', () => {
  it.each([
    ['dark', false, true],
    ['dark', true, true],
    ['light', false, false],
    ['light', true, false],
    ['x', false, false],
    ['x', true, false],
    ['', false, false],
    ['', true, true],
    [null, false, false],
    [null, true, true],
    ['refused', false, false],
    ['refused', true, true],
  ] as [Stored, boolean, boolean][])('stored %j under a %s-dark system → dark %s', (stored, systemDark, dark) => {
    const page = fakeWindow(stored, systemDark);
    applyTheme(page.win);
    expect(page.isDark()).toBe(dark);
  });

  it('follows the system when nothing is stored, and keeps a stored choice', () => {
    const following = fakeWindow(null, false);
    const stop = applyTheme(following.win);
    following.systemTurns(true);
    expect(following.isDark()).toBe(true);
    following.systemTurns(false);
    expect(following.isDark()).toBe(false);
    stop();
    following.systemTurns(true);
    expect(following.isDark()).toBe(false);

    const chosen = fakeWindow('light', false);
    applyTheme(chosen.win);
    chosen.systemTurns(true);
    expect(chosen.isDark()).toBe(false);
  });
});
