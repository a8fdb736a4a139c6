// A long list in the page's own scroll that draws only the rows in and near
// the view (TanStack Virtual does the windowing). Rows keep their place by
// their measured height. The first and last rows, and the rows around the one
// holding focus, are always drawn: Tab walks the list in order from either
// end, and focus never drops out of it while the user scrolls. When the
// focused row goes away, focus moves to the row that takes its place. A new
// list (another filter, a reload) first draws the rows in the view; the rows
// drawn ahead of scrolling follow once that frame is on screen.
import { defaultRangeExtractor, useWindowVirtualizer, type Range } from '@tanstack/react-virtual';
import { Fragment, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { mergeClasses } from '../lib/classes';
import { afterNextPaint } from '../lib/frames';

/** What a row spreads onto its own list item. */
export type ListItemProps = {
  ref: (element: HTMLLIElement | null) => void;
  'data-index': number;
  'aria-setsize': number;
  'aria-posinset': number;
};

export type WindowedListProps<T> = {
  items: readonly T[];
  itemKey: (item: T) => string | number;
  /**
   * A row's height in pixels until it has been drawn and measured; `last` is
   * true for the list's last row, which often drops its separator. A guess
   * that matches the drawn row spares a second layout before the paint.
   */
  estimateSize: (item: T, last: boolean) => number;
  /** One list item per row, with `listItem` spread onto it. */
  children: (item: T, listItem: ListItemProps) => ReactNode;
  className?: string;
};

// Rows drawn beyond each edge of the view: few, so that a list shows as soon
// as a short one does.
const OVERSCAN = 3;
// Rows drawn on each side of the focused one: Tab always finds the next row
// in the document, even before the view has caught up with where focus went.
const AROUND_FOCUS = 8;

type Focused = { key: string | number; index: number; fromEnd: number; element: Element };

const FOCUSABLE = 'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

function rowOf(target: EventTarget | null, list: HTMLElement): HTMLElement | null {
  if (!(target instanceof Element)) return null;
  const row = target.closest<HTMLElement>('[data-index]');
  return row && row.parentElement === list ? row : null;
}

export function WindowedList<T>({ items, itemKey, estimateSize, children, className }: WindowedListProps<T>) {
  const listRef = useRef<HTMLUListElement | null>(null);
  const [scrollMargin, setScrollMargin] = useState(0);
  const focused = useRef<Focused | null>(null);
  const [focusedKey, setFocusedKey] = useState<string | number | null>(null);
  const [restoreAt, setRestoreAt] = useState<number | null>(null);

  const latest = useRef({ items, itemKey });
  latest.current = { items, itemKey };
  const getItemKey = useCallback((index: number) => itemKey(items[index] as T), [items, itemKey]);
  const estimate = (index: number) => estimateSize(items[index] as T, index === items.length - 1);

  let around = restoreAt;
  if (around === null && focusedKey !== null) {
    const at = items.findIndex((item) => itemKey(item) === focusedKey);
    around = at >= 0 ? at : null;
  }

  // A row is handed the same props object while its place and the count stay
  // the same, so a memoised row is not drawn again when the view moves. Its
  // keys are also the rows the last drawing had.
  const propsCache = useRef(new Map<string | number, ListItemProps>());

  // The items whose rows beyond the view have been drawn. Until then (for one
  // frame after the items change) the rows just outside the view are left out
  // unless they are already in the document: they cannot be seen, and drawing
  // them would hold back the frame that shows the change. The first and last
  // rows stay, and nothing is left out while a row holds focus, so Tab and
  // focus keeping never meet a missing row.
  const [drawnFor, setDrawnFor] = useState(items);
  const settled = drawnFor === items || around !== null;
  useEffect(() => {
    if (settled) return undefined;
    return afterNextPaint(() => setDrawnFor(items));
  }, [settled, items]);

  const rangeExtractor = useCallback(
    (range: Range) => {
      const indexes = new Set(defaultRangeExtractor(range));
      indexes.add(0);
      indexes.add(range.count - 1);
      if (around !== null) {
        for (let at = Math.max(0, around - AROUND_FOCUS); at <= Math.min(range.count - 1, around + AROUND_FOCUS); at++) indexes.add(at);
      }
      let drawn = [...indexes].sort((a, b) => a - b);
      if (!settled) {
        const before = propsCache.current;
        const last = range.count - 1;
        drawn = drawn.filter(
          (at) => at === 0 || at === last || (at >= range.startIndex && at <= range.endIndex) || before.has(getItemKey(at)),
        );
      }
      return drawn;
    },
    [around, settled, getItemKey],
  );

  const virtualizer = useWindowVirtualizer<HTMLLIElement>({
    count: items.length,
    getItemKey,
    estimateSize: estimate,
    rangeExtractor,
    overscan: OVERSCAN,
    scrollMargin,
    initialRect: typeof window === 'undefined' ? undefined : { width: window.innerWidth, height: window.innerHeight },
    // Sizes come from the ResizeObserver, which reports each row after layout
    // and before paint. Reading offsetHeight as each row mounts would lay the
    // page out once per row (positions are written between the reads); until
    // the observer reports, a row counts as its guess, not as measured.
    useCachedMeasurements: true,
    measureElement: (element, entry, instance) => {
      const box = entry?.borderBoxSize?.[0];
      if (box) return Math.round(box.blockSize);
      if (entry) return Math.round(element.getBoundingClientRect().height);
      const index = instance.indexFromElement(element);
      return instance.itemSizeCache.get(instance.options.getItemKey(index)) ?? instance.options.estimateSize(index);
    },
    // Rows are placed by writing their `top` straight into the document; a
    // row is drawn again only when what it shows changes.
    directDomUpdates: true,
    directDomUpdatesMode: 'position',
  });

  // Where the list starts in the page: read once it is first laid out, then
  // whenever the page changes height, as it does when anything above the list
  // grows or shrinks. Not after every drawing: that would lay the page out
  // once more before each paint.
  const measureTop = useCallback(() => {
    const list = listRef.current;
    if (!list) return;
    const top = Math.round(list.getBoundingClientRect().top + window.scrollY);
    setScrollMargin((before) => (before === top ? before : top));
  }, []);
  useLayoutEffect(measureTop, [measureTop]);
  // A page scrolled to its very bottom (End, or the scroll bar dragged down)
  // stays there while the rows that came into view are measured, so the last
  // row ends up in view even when the guesses were short.
  useEffect(() => {
    const root = document.documentElement;
    let atBottom = false;
    const onScroll = () => {
      atBottom = window.scrollY > 0 && window.scrollY + window.innerHeight >= root.scrollHeight - 1;
    };
    const onResize = () => {
      measureTop();
      if (atBottom && window.scrollY + window.innerHeight < root.scrollHeight - 1) window.scrollTo(window.scrollX, root.scrollHeight);
    };
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onResize);
    // Without the observer (jsdom) there is no layout to follow either.
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(onResize);
    observer?.observe(document.body);
    return () => {
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onResize);
      observer?.disconnect();
    };
  }, [measureTop]);

  // Which row holds focus, and where in it.
  useEffect(() => {
    const list = listRef.current;
    if (!list) return undefined;
    const onFocusIn = (event: FocusEvent) => {
      const row = rowOf(event.target, list);
      if (!row || !(event.target instanceof Element)) return;
      const index = Number(row.dataset.index);
      const inRow = Array.from(row.querySelectorAll(FOCUSABLE));
      const at = inRow.indexOf(event.target);
      const { items: all, itemKey: keyOf } = latest.current;
      const key = keyOf(all[index] as T);
      focused.current = { key, index, fromEnd: at < 0 ? 0 : inRow.length - 1 - at, element: event.target };
      setFocusedKey(key);
    };
    const forget = () => {
      focused.current = null;
      setFocusedKey(null);
    };
    const onFocusOut = (event: FocusEvent) => {
      const was = focused.current;
      if (!was) return;
      if (event.relatedTarget instanceof Node && list.contains(event.relatedTarget)) return;
      if (event.relatedTarget) {
        forget();
        return;
      }
      // Focus went nowhere: the row was taken out (put back below), the
      // window lost focus (it comes back to the same place), or the user
      // clicked outside (forget it).
      queueMicrotask(() => {
        if (focused.current !== was || !was.element.isConnected) return;
        if (document.activeElement !== was.element) forget();
      });
    };
    list.addEventListener('focusin', onFocusIn);
    list.addEventListener('focusout', onFocusOut);
    return () => {
      list.removeEventListener('focusin', onFocusIn);
      list.removeEventListener('focusout', onFocusOut);
    };
  }, []);

  // The focused row went away: focus the row that took its place, at the same
  // control counted from the row's end (Remove stays Remove).
  useLayoutEffect(() => {
    const was = focused.current;
    if (!was || was.element.isConnected) return;
    const active = document.activeElement;
    if ((active && active !== document.body) || items.length === 0) {
      focused.current = null;
      setFocusedKey(null);
      setRestoreAt(null);
      return;
    }
    const stillThere = items.findIndex((item) => itemKey(item) === was.key);
    const index = stillThere >= 0 ? stillThere : Math.min(was.index, items.length - 1);
    const row = listRef.current?.querySelector<HTMLElement>(`:scope > [data-index="${index}"]`);
    if (!row) {
      // Draw it first; this effect runs again once it is in the document.
      if (restoreAt !== index) setRestoreAt(index);
      return;
    }
    const inRow = Array.from(row.querySelectorAll<HTMLElement>(FOCUSABLE));
    const target = inRow[Math.max(0, inRow.length - 1 - was.fromEnd)];
    focused.current = null;
    setFocusedKey(null);
    setRestoreAt(null);
    target?.focus();
  });

  const nextCache = new Map<string | number, ListItemProps>();
  const count = items.length;
  const rows = virtualizer.getVirtualItems().map((virtualRow) => {
    const item = items[virtualRow.index] as T;
    const key = virtualRow.key as string | number;
    let props = propsCache.current.get(key);
    if (!props || props['data-index'] !== virtualRow.index || props['aria-setsize'] !== count) {
      props = {
        ref: virtualizer.measureElement,
        'data-index': virtualRow.index,
        'aria-setsize': count,
        'aria-posinset': virtualRow.index + 1,
      };
    }
    nextCache.set(key, props);
    return <Fragment key={key}>{children(item, props)}</Fragment>;
  });
  propsCache.current = nextCache;

  const { containerRef } = virtualizer;
  const setList = useCallback(
    (node: HTMLUListElement | null) => {
      listRef.current = node;
      containerRef(node);
    },
    [containerRef],
  );
  return (
    <ul ref={setList} className={mergeClasses('relative [&>li]:absolute [&>li]:inset-x-0', className)}>
      {rows}
    </ul>
  );
}
