import type { ButtonHTMLAttributes } from 'react';
import { mergeClasses } from '../lib/classes';

export type ChipProps = ButtonHTMLAttributes<HTMLButtonElement> & {
  chipStyle?: 'filter' | 'select';
  size?: 'md' | 'sm';
  selected?: boolean;
};

const LOOKS = {
  filter: { on: 'border-transparent bg-secondary text-on-accent', off: 'border-default text-primary hover:bg-hover' },
  select: {
    on: 'border-focus bg-selected text-primary',
    off: 'border-default text-secondary hover:border-strong hover:text-primary',
  },
} as const;

// A toggle button. A caller that gives it a role (a radio in a group, say)
// states the selection through that role, so it gets no aria-pressed.
export function Chip({ chipStyle = 'filter', size = 'md', selected = false, type = 'button', role, className, ...rest }: ChipProps) {
  return (
    <button
      type={type}
      role={role}
      aria-pressed={role ? undefined : selected}
      className={mergeClasses(
        'motion-press inline-flex shrink-0 items-center justify-center whitespace-nowrap border disabled:pointer-events-none disabled:opacity-50',
        size === 'sm' ? 'h-11 gap-1 px-3 text-body-sm sm:h-7' : 'h-9 gap-1.5 px-3 text-body',
        selected ? LOOKS[chipStyle].on : LOOKS[chipStyle].off,
        className,
      )}
      {...rest}
    />
  );
}
