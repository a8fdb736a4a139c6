import { describe, expect, it } from 'vitest';
import { buttonVariants, cardClasses, linkClasses, mergeClasses } from '../../src/lib/classes';

describe('mergeClasses', () => {
  it.each([
    // A type-scale class and a colour class both survive; the later type scale wins.
    [['text-h2 text-primary', 'text-h1'], 'text-primary text-h1'],
    [['shadow-offset', 'shadow-overlay'], 'shadow-overlay'],
    [['px-4', 'px-0'], 'px-0'],
    // Only the same variant prefix conflicts.
    [['h-7', 'max-sm:h-11'], 'h-7 max-sm:h-11'],
    [['a', false, null, undefined, 0, ['b', { c: true, d: false }]], 'a b c'],
  ] as const)('%j → %s', (values, merged) => {
    expect(mergeClasses(...(values as unknown as string[]))).toBe(merged);
  });
});

describe('variant classes', () => {
  it('sizes icon-only buttons square and keeps small ghost buttons touchable', () => {
    expect(buttonVariants({ size: 'sm', iconOnly: true })).toMatch(/\bpx-0\b.*\bw-7\b/);
    const ghost = buttonVariants({ variant: 'ghost', size: 'sm', iconOnly: true });
    expect(ghost).toContain('max-sm:h-11');
    expect(ghost).toContain('max-sm:w-11');
    expect(buttonVariants({ variant: 'outline', size: 'sm' })).not.toContain('max-sm:h-11');
  });

  it('puts the dog-ear on the front sheet of a stack, not on its wrapper', () => {
    expect(cardClasses({ variant: 'stack', dogEar: 'accent' })).toBe('paper-stack p-5');
    expect(cardClasses({ variant: 'raised', dogEar: 'classic' })).toBe(
      'border border-default bg-surface p-5 shadow-offset paper-dogear paper-dogear-classic',
    );
    expect(cardClasses({ interactive: true, className: 'p-0' })).toBe(
      'border border-default bg-surface transition-colors hover:border-strong p-0',
    );
  });

  it('sizes links by name', () => {
    expect(linkClasses({ tone: 'secondary', size: 'xs', withIcon: true })).toBe(
      'underline underline-offset-2 transition-colors hover:text-primary inline-flex items-center gap-1 text-secondary text-body-sm',
    );
  });
});
