import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '../../src/app/Toaster';
import { resetToastsForTests, showToast } from '../../src/app/toasts';

beforeEach(() => {
  vi.useFakeTimers();
  resetToastsForTests();
  render(<Toaster />);
});
afterEach(() => {
  act(() => resetToastsForTests());
  vi.useRealTimers();
});

const shown = () => Array.from(document.querySelectorAll('[data-toast-id]')).map((t) => t.textContent);
const leaving = () => Array.from(document.querySelectorAll('.animate-toast-out')).map((t) => t.textContent);
const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

describe('toasts', () => {
  it('a fourth toast removes the oldest at once', () => {
    act(() => {
      for (const text of ['one', 'two', 'three']) showToast(text);
    });
    expect(shown()).toEqual(['one', 'two', 'three']);
    act(() => void showToast('four'));
    expect(shown()).toEqual(['two', 'three', 'four']);
    expect(leaving()).toEqual([]);
  });

  it('returns ids from a counter starting at 1', () => {
    act(() => {
      expect(showToast('a')).toBe(1);
      expect(showToast('b', { tone: 'error' })).toBe(2);
    });
  });

  it.each([
    ['plain', undefined, 4000],
    ['with an action', { label: 'Undo', onClick: () => {} }, 8000],
    ['with an action in options', { action: { label: 'Undo', onClick: () => {} }, tone: 'error' as const }, 8000],
  ])('%s lasts %i ms, then leaves for 200 ms', (_name, second, ms) => {
    act(() => void showToast('Saved', second));
    advance(ms - 1);
    expect(leaving()).toEqual([]);
    advance(1);
    expect(leaving()).toHaveLength(1);
    advance(199);
    expect(shown()).toHaveLength(1);
    advance(1);
    expect(shown()).toEqual([]);
  });

  it('hovering holds it; leaving starts the whole 4 s again', () => {
    act(() => void showToast('Saved'));
    const toast = document.querySelector('[data-toast-id]') as HTMLElement;
    advance(3000);
    fireEvent.pointerEnter(toast);
    advance(20_000);
    expect(leaving()).toEqual([]);
    fireEvent.pointerLeave(toast);
    advance(3999);
    expect(leaving()).toEqual([]);
    advance(1);
    expect(leaving()).toEqual(['Saved']);
  });

  it('Escape on the page dismisses the newest toast that is not leaving', () => {
    act(() => {
      showToast('older');
      showToast('newer');
    });
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(leaving()).toEqual(['newer']);
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(leaving()).toEqual(['older', 'newer']);
  });

  it('leaves Escape alone when another element has focus', () => {
    const field = document.createElement('input');
    document.body.append(field);
    field.focus();
    act(() => void showToast('Saved'));
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(leaving()).toEqual([]);
    field.remove();
  });

  it('its action runs, then the toast goes', () => {
    const onClick = vi.fn();
    act(() => void showToast('Removed', { label: 'Undo', onClick }));
    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(leaving()).toEqual(['RemovedUndo']);
  });
});
