import { mergeClasses } from '../lib/classes';

const SHAPES = { line: 'h-3', block: 'h-40 border border-default', card: 'h-56 border border-default shadow-offset' } as const;

export function Skeleton({ shape = 'line', className }: { shape?: keyof typeof SHAPES; className?: string }) {
  return <div aria-hidden="true" className={mergeClasses('motion-sheen bg-selected', SHAPES[shape], className)} />;
}
