import type { ReactNode } from 'react';
import { mergeClasses } from '../lib/classes';

export type SwitchProps = {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  label: ReactNode;
  disabled?: boolean;
  /** The id of a text that explains the switch. */
  describedBy?: string;
};

export function Switch({ checked, onCheckedChange, label, disabled, describedBy }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-describedby={describedBy}
      disabled={disabled}
      onClick={() => onCheckedChange(!checked)}
      className="inline-flex items-center gap-2 text-body text-primary disabled:cursor-not-allowed disabled:opacity-50"
    >
      <span
        aria-hidden="true"
        className={mergeClasses(
          'inline-flex h-4.5 w-8 shrink-0 items-center border px-0.5 transition-colors duration-base',
          checked ? 'border-transparent bg-secondary' : 'border-strong bg-selected',
        )}
      >
        {/* The knob takes a text colour so that it stands out from either track in
            both themes: light on the navy of "on", dark (light in the dark theme)
            on the faint fill of "off". */}
        <span
          className={mergeClasses(
            'h-3.5 w-3.5 rounded-full bg-current transition-transform duration-base ease-spring motion-reduce:transition-none',
            checked ? 'translate-x-3 text-on-accent' : 'text-secondary',
          )}
        />
      </span>
      {label}
    </button>
  );
}
