// Class lists for the shared components, and the one rule by which class
// lists are merged: of two utilities that set the same property under the
// same variant, the later one stays.
import { cva, type VariantProps } from 'class-variance-authority';
import { clsx, type ClassValue } from 'clsx';
import { extendTailwindMerge } from 'tailwind-merge';

// The type scale and the offset shadows are our own utilities; without these
// groups tailwind-merge would take `text-h1` for a colour and drop
// `text-primary` beside it.
const TYPE_SCALE = [
  'display-hero', 'display-title', 'h1', 'h2', 'h3', 'lead', 'body-lg', 'body', 'body-relaxed',
  'body-sm', 'label', 'label-strong', 'label-sm', 'reading', 'reading-heading', 'code', 'eyebrow',
];

const merge = extendTailwindMerge({
  extend: {
    classGroups: {
      'font-size': [{ text: TYPE_SCALE }],
      shadow: [{ shadow: ['offset', 'offset-hover', 'overlay'] }],
    },
  },
});

export function mergeClasses(...values: ClassValue[]): string {
  return merge(clsx(values));
}

const buttonVariantClasses = cva(
  'group inline-flex shrink-0 items-center justify-center whitespace-nowrap border disabled:pointer-events-none disabled:opacity-50 aria-disabled:pointer-events-none aria-disabled:opacity-50',
  {
    variants: {
      variant: {
        primary: 'motion-stamp border-accent bg-accent text-on-accent hover:bg-accent-hover',
        secondary: 'motion-stamp border-focus bg-secondary text-on-accent hover:bg-secondary-hover',
        outline: 'motion-stamp border-default bg-surface text-primary hover:border-strong',
        ghost: 'motion-press border-transparent text-primary hover:bg-hover',
        danger: 'motion-stamp motion-stamp-danger border-danger bg-surface text-danger hover:bg-danger-subtle',
      },
      size: {
        sm: 'h-7 gap-1 px-3 text-label-sm',
        md: 'h-9 gap-1.5 px-4 text-label',
        lg: 'h-11 gap-2 px-6 text-label',
      },
      iconOnly: { true: 'px-0', false: '' },
    },
    compoundVariants: [
      { iconOnly: true, size: 'sm', class: 'w-7' },
      { iconOnly: true, size: 'md', class: 'w-9' },
      { iconOnly: true, size: 'lg', class: 'w-11' },
      // Small ghost buttons keep a 44 px touch target on narrow windows.
      { variant: 'ghost', size: 'sm', class: 'max-sm:h-11' },
      { variant: 'ghost', size: 'sm', iconOnly: true, class: 'max-sm:w-11' },
    ],
    defaultVariants: { variant: 'primary', size: 'md', iconOnly: false },
  },
);
export type ButtonVariantProps = VariantProps<typeof buttonVariantClasses>;

// A long list draws a few buttons per row, in a handful of variants: each
// combination is worked out once.
const buttonClassCache = new Map<string, string>();
export function buttonVariants(props: ButtonVariantProps = {}): string {
  const key = [props.variant, props.size, props.iconOnly].join('|');
  let classes = buttonClassCache.get(key);
  if (classes === undefined) {
    classes = buttonVariantClasses(props);
    if (buttonClassCache.size < 200) buttonClassCache.set(key, classes);
  }
  return classes;
}

export type CardVariant = 'flat' | 'raised' | 'stack' | 'sheet' | 'interactive';
export type DogEar = boolean | 'classic' | 'accent';

export function dogEarClasses(dogEar: DogEar | undefined): string {
  if (!dogEar) return '';
  if (dogEar === 'classic') return 'paper-dogear paper-dogear-classic';
  if (dogEar === 'accent') return 'paper-dogear paper-dogear-accent';
  return 'paper-dogear';
}

export function cardClasses({
  variant = 'flat',
  interactive = false,
  dogEar = false,
  className,
}: { variant?: CardVariant; interactive?: boolean; dogEar?: DogEar; className?: string } = {}): string {
  return mergeClasses(
    variant === 'stack' ? 'paper-stack p-5' : 'border border-default bg-surface p-5',
    variant === 'raised' && 'shadow-offset',
    variant === 'flat' && interactive && 'transition-colors hover:border-strong',
    variant === 'sheet' && 'motion-sheet',
    variant === 'interactive' && 'motion-sheet hover:border-accent',
    // The stack's corner is folded on its front sheet, not on the wrapper.
    variant !== 'stack' && dogEarClasses(dogEar),
    className,
  );
}

export type LinkTone = 'accent' | 'secondary';

export function linkClasses({
  tone = 'accent',
  size = 'sm',
  withIcon = false,
  className,
}: { tone?: LinkTone; size?: string; withIcon?: boolean; className?: string } = {}): string {
  return mergeClasses(
    'underline underline-offset-2 transition-colors hover:text-primary',
    withIcon && 'inline-flex items-center gap-1',
    tone === 'secondary' ? 'text-secondary' : 'text-accent',
    size === 'sm' ? 'text-body' : 'text-body-sm',
    className,
  );
}
