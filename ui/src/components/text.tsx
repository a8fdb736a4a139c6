import { cloneElement, isValidElement, type ElementType, type HTMLAttributes, type ReactElement, type ReactNode } from 'react';
import { mergeClasses } from '../lib/classes';

const EYEBROW_TONES = { secondary: 'text-secondary', accent: 'text-accent', primary: 'text-primary' } as const;

export type EyebrowProps = HTMLAttributes<HTMLElement> & {
  tone?: keyof typeof EYEBROW_TONES;
  as?: ElementType;
};

export function Eyebrow({ tone = 'secondary', as: Tag = 'p', className, ...rest }: EyebrowProps) {
  return <Tag className={mergeClasses('text-eyebrow', EYEBROW_TONES[tone], className)} {...rest} />;
}

const NOTE_BORDERS = { accent: 'border-accent', neutral: 'border-default', highlight: 'border-highlight' } as const;

export type NoteBlockProps = {
  eyebrow?: ReactNode;
  meta?: ReactNode;
  callout?: 'bar' | 'box';
  tone?: keyof typeof NOTE_BORDERS;
  className?: string;
  children?: ReactNode;
};

export function NoteBlock({ eyebrow, meta, callout = 'bar', tone = 'accent', className, children }: NoteBlockProps) {
  return (
    <div
      className={mergeClasses(
        'flex flex-col gap-1',
        callout === 'box' ? 'border bg-surface p-3' : 'border-l-2 py-1 pl-3',
        NOTE_BORDERS[tone],
        className,
      )}
    >
      {eyebrow && <Eyebrow tone={tone === 'highlight' ? 'primary' : 'accent'}>{eyebrow}</Eyebrow>}
      <div className="text-body-relaxed text-primary">{children}</div>
      {meta && <p className="text-body-sm text-secondary">{meta}</p>}
    </div>
  );
}

export type EmptyStateProps = {
  title: ReactNode;
  body?: ReactNode;
  icon?: ReactNode;
  action?: ReactNode;
  size?: 'page' | 'inline';
  className?: string;
};

type IconProps = { role?: string; width?: number; height?: number; className?: string };

export function EmptyState({ title, body, icon, action, size = 'page', className }: EmptyStateProps) {
  const page = size === 'page';
  // An icon is drawn at 24 by 24; an illustration (role img) keeps its own size.
  const drawing =
    isValidElement<IconProps>(icon) && icon.props.role !== 'img'
      ? cloneElement(icon as ReactElement<IconProps>, { width: 24, height: 24 })
      : icon;
  return (
    <div
      className={mergeClasses(
        'flex flex-col',
        page ? 'items-center gap-2 py-16 text-center' : 'items-start gap-1',
        className,
      )}
    >
      {icon && <div className="mb-1 text-secondary">{drawing}</div>}
      <p className={mergeClasses(page ? 'text-h2' : 'text-label-sm', 'text-primary')}>{title}</p>
      {body && <p className={mergeClasses(page ? 'max-w-md text-body' : 'text-body-sm', 'text-secondary')}>{body}</p>}
      {action && <div className={page ? 'mt-4' : 'mt-2'}>{action}</div>}
    </div>
  );
}

export function StatTile({ value, label }: { value: ReactNode; label: ReactNode }) {
  return (
    <div className="flex flex-col gap-1 border border-default bg-surface p-4">
      <span className="text-h1 text-primary">{value}</span>
      <span className="text-eyebrow text-secondary">{label}</span>
    </div>
  );
}
