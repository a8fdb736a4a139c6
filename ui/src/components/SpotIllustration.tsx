export type SpotName = 'empty-projects';

const DEFAULT_LABELS: Record<SpotName, string> = {
  'empty-projects': 'An empty folder with a sheet of paper sliding into it',
};

// The sheet rises in, its lines draw in, and the folder is drawn last so that
// it covers the lower part of the sheet.
export function SpotIllustration({ name = 'empty-projects', label }: { name?: SpotName; label?: string }) {
  const text = label ?? DEFAULT_LABELS[name];
  return (
    <svg
      width={120}
      height={96}
      viewBox="0 0 120 96"
      fill="none"
      role="img"
      aria-label={text}
      className="shrink-0 text-primary"
      data-spot-illustration={name}
    >
      <title>{text}</title>
      <rect
        className="sheet-rise"
        x={42}
        y={14}
        width={36}
        height={46}
        style={{ fill: 'var(--color-bg-surface)' }}
        stroke="currentColor"
        strokeWidth={1.5}
      />
      <g style={{ stroke: 'var(--color-text-accent)' }} strokeWidth={2.5}>
        <line className="draw-in" pathLength={1} x1={49} y1={26} x2={71} y2={26} style={{ ['--draw-delay' as string]: '200ms' }} />
        <line className="draw-in" pathLength={1} x1={49} y1={34} x2={71} y2={34} style={{ ['--draw-delay' as string]: '300ms' }} />
        <line className="draw-in" pathLength={1} x1={49} y1={42} x2={63} y2={42} style={{ ['--draw-delay' as string]: '400ms' }} />
      </g>
      {/* The selected tint is see-through: an opaque surface under it hides the sheet. */}
      <path d="M18 40 H46 L52 48 H102 V84 H18 Z" style={{ fill: 'var(--color-bg-surface)' }} />
      <path
        d="M18 40 H46 L52 48 H102 V84 H18 Z"
        style={{ fill: 'var(--color-bg-selected)' }}
        stroke="currentColor"
        strokeWidth={1.5}
        strokeLinejoin="miter"
      />
      <line x1={18} y1={56} x2={102} y2={56} stroke="currentColor" strokeWidth={1.5} strokeDasharray="4 4" />
    </svg>
  );
}
