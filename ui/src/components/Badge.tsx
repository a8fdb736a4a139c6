import type { HTMLAttributes } from 'react';
import { mergeClasses } from '../lib/classes';

export type BadgeProps = HTMLAttributes<HTMLSpanElement> & {
  variant?: 'neutral' | 'highlight' | 'success' | 'danger' | 'accent';
  stamp?: boolean;
};

const VARIANTS = {
  neutral: 'border-default bg-page text-secondary',
  highlight: 'border-highlight bg-highlight-subtle text-primary',
  success: 'border-success bg-success-subtle text-success',
  danger: 'border-danger bg-danger-subtle text-danger',
  accent: 'border-accent bg-accent-subtle text-accent',
} as const;

export function Badge({ variant = 'neutral', stamp = false, className, ...rest }: BadgeProps) {
  return (
    <span
      className={mergeClasses(
        'inline-flex items-center whitespace-nowrap border px-2 py-0.5 text-label-sm',
        VARIANTS[variant],
        stamp && 'badge-stamp px-2.5 py-1',
        className,
      )}
      {...rest}
    />
  );
}
