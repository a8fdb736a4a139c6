// A saved paper's tables may grow past the text column, up to 64rem, but
// never closer than 1rem to the window nor into the side column. The
// stylesheet's own formula holds for a column centred in the window; beside
// the side column it would push a table off the window's left edge. So the
// reader measures the room on each side and hands the stylesheet the margins.

const MAX_TABLE_REM = 64;

export function tableMargins(
  column: { left: number; right: number },
  bounds: { right: number },
  windowWidth: number,
  rem: number,
): { left: number; right: number } {
  const width = column.right - column.left;
  const grow = Math.max(0, Math.min(windowWidth / 2 - rem, (MAX_TABLE_REM / 2) * rem) - width / 2);
  const roomLeft = Math.max(0, column.left - rem);
  const roomRight = Math.max(0, Math.min(windowWidth - rem, bounds.right) - column.right);
  // The same on both sides, so a table stays centred on the text.
  const out = Math.min(grow, roomLeft, roomRight);
  return { left: -out, right: -out };
}

/** Keeps the table margins of `column` current; `bounds` is the part of the page tables may use. Returns the stop. */
export function fitWideTables(column: HTMLElement, bounds: HTMLElement): () => void {
  const measure = () => {
    const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
    const { left, right } = tableMargins(
      column.getBoundingClientRect(),
      bounds.getBoundingClientRect(),
      document.documentElement.clientWidth,
      rem,
    );
    column.style.setProperty('--paper-table-left', `${left}px`);
    column.style.setProperty('--paper-table-right', `${right}px`);
  };
  measure();
  const observer = typeof ResizeObserver === 'undefined' ? undefined : new ResizeObserver(measure);
  observer?.observe(column);
  window.addEventListener('resize', measure);
  return () => {
    observer?.disconnect();
    window.removeEventListener('resize', measure);
  };
}
