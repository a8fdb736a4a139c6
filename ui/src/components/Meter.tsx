import type { ReactNode } from 'react';
import { mergeClasses } from '../lib/classes';

export type MeterProps = {
  value: number;
  caption?: ReactNode;
  tone?: 'default' | 'warning';
  label?: string;
  role?: 'meter' | 'progressbar';
  className?: string;
};

/** The share 0..1 as a whole percentage; anything outside (or not a number) is pinned to the ends. */
export function meterPercent(value: number): number {
  if (typeof value !== 'number' || Number.isNaN(value)) return 0;
  return Math.round(Math.min(1, Math.max(0, value)) * 100);
}

export function Meter({ value, caption, tone = 'default', label, role = 'meter', className }: MeterProps) {
  const percent = meterPercent(value);
  const warning = tone === 'warning';
  const name = label ?? (typeof caption === 'string' ? caption : 'Usage');
  return (
    <div className={mergeClasses('flex flex-col gap-1', className)}>
      <div
        role={role}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        aria-label={name}
        className="h-1 w-full bg-selected"
      >
        <div
          className={mergeClasses('motion-fill h-full', warning ? 'bg-highlight-strong' : 'bg-current text-primary')}
          style={{ width: `${percent}%` }}
        />
      </div>
      {caption !== undefined && caption !== null && (
        <div className={mergeClasses('text-body-sm', warning ? 'text-primary' : 'text-secondary')}>{caption}</div>
      )}
    </div>
  );
}
