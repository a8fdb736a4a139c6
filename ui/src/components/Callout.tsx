import { CircleAlert, CircleCheck } from 'lucide-react';
import type { HTMLAttributes } from 'react';
import { mergeClasses } from '../lib/classes';

export type CalloutProps = HTMLAttributes<HTMLDivElement> & {
  variant?: 'error' | 'success' | 'info';
  announce?: boolean;
};

const TONES = {
  error: 'border-danger bg-danger-subtle text-danger',
  success: 'border-success bg-success-subtle text-success',
  info: 'border-default bg-surface text-primary',
} as const;

export function Callout({ variant = 'error', announce = true, className, children, ...rest }: CalloutProps) {
  const Icon = variant === 'success' ? CircleCheck : CircleAlert;
  const role = announce ? (variant === 'error' ? 'alert' : 'status') : undefined;
  return (
    <div role={role} className={mergeClasses('flex items-start gap-2 border p-3 text-body', TONES[variant], className)} {...rest}>
      <Icon aria-hidden="true" className="mt-0.5 h-4 w-4 shrink-0" />
      <div className="min-w-0">{children}</div>
    </div>
  );
}
