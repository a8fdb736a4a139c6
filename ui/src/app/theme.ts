// The colour theme: the class "dark" on the root element. A stored "theme"
// of "dark" means dark, any other non-empty value light; with nothing stored
// the page follows the system. The page never writes "theme" itself.

const QUERY = '(prefers-color-scheme: dark)';

export function themeIsDark(stored: string | null, systemDark: boolean): boolean {
  return stored ? stored === 'dark' : systemDark;
}

function storedTheme(win: Window): string | null {
  try {
    return win.localStorage.getItem('theme');
  } catch {
    // Storage refused (a locked-down profile): as if nothing were stored.
    return null;
  }
}

/** Sets the theme now and again whenever the system preference changes; returns the way to stop following it. */
export function applyTheme(win: Window = window): () => void {
  const query = typeof win.matchMedia === 'function' ? win.matchMedia(QUERY) : null;
  const apply = () => {
    win.document.documentElement.classList.toggle('dark', themeIsDark(storedTheme(win), query?.matches ?? false));
  };
  apply();
  query?.addEventListener('change', apply);
  return () => query?.removeEventListener('change', apply);
}
