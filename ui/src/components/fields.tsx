import { ChevronDown } from 'lucide-react';
import {
  cloneElement,
  forwardRef,
  isValidElement,
  useEffect,
  useId,
  useRef,
  useState,
  type InputHTMLAttributes,
  type ReactElement,
  type ReactNode,
  type SelectHTMLAttributes,
} from 'react';
import { mergeClasses } from '../lib/classes';

export const FIELD_CLASSES = [
  'w-full border border-default bg-surface text-body text-primary placeholder:text-placeholder',
  'transition duration-fast ease-out motion-reduce:transition-none',
  'outline-none focus:border-focus focus:ring-1 focus:ring-inset focus:ring-focus focus-visible:outline-none',
  'aria-[invalid=true]:border-danger disabled:cursor-not-allowed disabled:opacity-50',
].join(' ');

const FIELD_SIZES = { sm: 'px-2 py-1 text-body-sm', md: 'px-3 py-2' } as const;

export type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'size'> & { size?: 'sm' | 'md' };

export const Input = forwardRef<HTMLInputElement, InputProps>(function Input({ size = 'md', className, ...rest }, ref) {
  return <input ref={ref} className={mergeClasses(FIELD_CLASSES, FIELD_SIZES[size], className)} {...rest} />;
});

export type SelectProps = Omit<SelectHTMLAttributes<HTMLSelectElement>, 'size'> & {
  size?: 'sm' | 'md';
  wrapperClassName?: string;
};

export function Select({ size = 'md', wrapperClassName, className, children, ...rest }: SelectProps) {
  return (
    <div className={mergeClasses('relative', wrapperClassName)}>
      <select className={mergeClasses(FIELD_CLASSES, FIELD_SIZES[size], 'appearance-none pr-8', className)} {...rest}>
        {children}
      </select>
      <ChevronDown
        aria-hidden="true"
        className="pointer-events-none absolute right-2 top-1/2 h-4 w-4 -translate-y-1/2 text-secondary"
      />
    </div>
  );
}

type ControlProps = { id?: string; 'aria-describedby'?: string; 'aria-invalid'?: boolean | 'true' | 'false' };

export type FieldProps = {
  label: ReactNode;
  help?: ReactNode;
  error?: string | null;
  children: ReactElement<ControlProps>;
};

export function Field({ label, help, error, children }: FieldProps) {
  const generated = useId();
  const control = isValidElement<ControlProps>(children) ? children : null;
  const id = control?.props.id ?? generated;
  const noteId = `${id}-note`;
  const hasNote = Boolean(error) || Boolean(help);

  // Each new error shakes the control once.
  const [shaking, setShaking] = useState(false);
  const lastError = useRef<string | null | undefined>(error);
  useEffect(() => {
    if (error && error !== lastError.current) {
      setShaking(true);
    }
    lastError.current = error;
  }, [error]);

  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className="text-label-sm text-primary">
        {label}
      </label>
      <div className={shaking ? 'animate-shake' : undefined} onAnimationEnd={() => setShaking(false)}>
        {control &&
          cloneElement(control, {
            id,
            'aria-describedby': hasNote ? noteId : control.props['aria-describedby'],
            'aria-invalid': error ? true : control.props['aria-invalid'],
          })}
      </div>
      {error ? (
        <p id={noteId} className="text-body-sm animate-rise text-danger">
          {error}
        </p>
      ) : help ? (
        <p id={noteId} className="text-body-sm text-secondary">
          {help}
        </p>
      ) : null}
    </div>
  );
}
