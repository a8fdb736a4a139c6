import { LoaderCircle } from 'lucide-react';
import { forwardRef, type ButtonHTMLAttributes, type MouseEvent } from 'react';
import { buttonVariants, mergeClasses } from '../lib/classes';

export type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: 'primary' | 'secondary' | 'outline' | 'ghost' | 'danger';
  size?: 'sm' | 'md' | 'lg';
  iconOnly?: boolean;
  loading?: boolean;
};

// A loading button stays focusable (it is aria-disabled, not disabled) so
// focus is not thrown out of a form while its action runs; clicks are
// swallowed until it is done.
export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant, size, iconOnly, loading = false, disabled, type = 'button', className, onClick, children, ...rest },
  ref,
) {
  const handleClick = (event: MouseEvent<HTMLButtonElement>) => {
    if (loading) {
      event.preventDefault();
      return;
    }
    onClick?.(event);
  };
  return (
    <button
      ref={ref}
      type={type}
      disabled={disabled}
      aria-disabled={loading || undefined}
      aria-busy={loading || undefined}
      className={mergeClasses(buttonVariants({ variant, size, iconOnly }), className)}
      onClick={handleClick}
      {...rest}
    >
      {loading && <LoaderCircle aria-hidden="true" className="h-4 w-4 shrink-0 animate-spin" />}
      {children}
    </button>
  );
});
