import type { Config } from 'tailwindcss';
import typography from '@tailwindcss/typography';

// Colours, shadows and motion all come from the custom properties in
// src/styles/index.css, so the dark theme and printing only swap properties.
// Tailwind's own palette is left out on purpose: screens can only name the
// theme's tokens.
const token = (name: string) => `var(--color-${name})`;

// The component-gallery build (tests only) scans its own sources as well.
const content = ['./index.html', './src/**/*.{ts,tsx}'];
if (process.env.MO_UI_GALLERY === '1') content.push('./gallery/**/*.{html,ts,tsx}');

// The reader draws a paper's top-level blocks inside one wrapper per part
// (data-paper-part). The prose rules that look at the text's own top-level
// blocks (its last, the paragraphs of a top-level list's items, the block
// after a heading or a rule) look through those wrappers, with the values
// they have for blocks that stand directly in the text; a part whose last
// block is such a heading or rule says so (data-ends-with). The first block's
// top margin is the reader's own rule (index.css), which wins over the
// headings' margins.
const PART = '[data-paper-part]';
// The footnotes' notes stand in one wrapper per piece inside their list
// (data-note-piece), which the list's rules for its items look through too.
const NOTE_PIECE = '[data-note-piece]';
function throughParts(size: { itemParagraph: string; itemParagraphEnds: string; orderedItemPadding: string }) {
  const rules: Record<string, Record<string, string>> = {
    [`ol > ${NOTE_PIECE} > li`]: { paddingInlineStart: size.orderedItemPadding },
    [`ol > ${NOTE_PIECE} > li::marker`]: { fontWeight: '400', color: 'var(--tw-prose-counters)' },
    [`> ${PART}:last-child > :last-child`]: { marginBottom: '0' },
    [`> ${PART} > ul > li p`]: { marginTop: size.itemParagraph, marginBottom: size.itemParagraph },
  };
  for (const list of ['ul', 'ol']) {
    rules[`> ${PART} > ${list} > li > p:first-child`] = { marginTop: size.itemParagraphEnds };
    rules[`> ${PART} > ${list} > li > p:last-child`] = { marginBottom: size.itemParagraphEnds };
  }
  for (const tag of ['hr', 'h2', 'h3', 'h4']) rules[`> ${PART}[data-ends-with="${tag}"] + ${PART} > :first-child`] = { marginTop: '0' };
  return rules;
}

export default {
  content,
  darkMode: 'class',
  // Component rules and animations belong to the design language whether or
  // not today's screens use each of them.
  safelist: [
    'motion-press', 'motion-stamp', 'motion-stamp-danger', 'motion-sheet', 'motion-fill',
    'motion-sheen', 'motion-slide', 'motion-reveal', 'motion-stagger', 'motion-still-icon',
    'paper-stack', 'paper-stack-front', 'paper-stack-sheet', 'paper-stack-sheet-mid',
    'paper-stack-sheet-back', 'paper-dogear', 'paper-dogear-classic', 'paper-dogear-accent',
    'badge-stamp', 'dialog-backdrop', 'focus-on-inverse', 'draw-in', 'dot-pulse', 'sheet-rise', 'mo-slider',
    'animate-rise', 'animate-menu-in', 'animate-shake', 'animate-pop', 'animate-toast-in',
    'animate-toast-out', 'animate-spin',
    'paper-body', 'paper-table', 'paper-caption',
  ],
  theme: {
    screens: { sm: '640px', md: '768px', lg: '1024px' },
    colors: {
      transparent: 'transparent',
      current: 'currentColor',
      inherit: 'inherit',
    },
    backgroundColor: {
      transparent: 'transparent',
      current: 'currentColor',
      page: token('bg-page'),
      surface: token('bg-surface'),
      hover: token('bg-hover'),
      selected: token('bg-selected'),
      inverse: token('bg-inverse'),
      'inverse-field': token('bg-inverse-field'),
      accent: token('bg-accent'),
      'accent-hover': token('bg-accent-hover'),
      'accent-subtle': token('bg-accent-subtle'),
      secondary: token('bg-secondary'),
      'secondary-hover': token('bg-secondary-hover'),
      highlight: token('bg-highlight'),
      'highlight-subtle': token('bg-highlight-subtle'),
      'highlight-strong': token('bg-highlight-strong'),
      'success-subtle': token('bg-success-subtle'),
      'danger-subtle': token('bg-danger-subtle'),
    },
    textColor: {
      transparent: 'transparent',
      current: 'currentColor',
      inherit: 'inherit',
      primary: token('text-primary'),
      secondary: token('text-secondary'),
      placeholder: token('text-placeholder'),
      accent: token('text-accent'),
      success: token('text-success'),
      danger: token('text-danger'),
      'on-accent': token('text-on-accent'),
      'on-inverse': token('text-on-inverse'),
      'on-inverse-muted': token('text-on-inverse-muted'),
    },
    borderColor: {
      DEFAULT: token('border-default'),
      transparent: 'transparent',
      current: 'currentColor',
      default: token('border-default'),
      subtle: token('border-subtle'),
      strong: token('border-strong'),
      focus: token('border-focus'),
      accent: token('border-accent'),
      highlight: token('border-highlight'),
      success: token('border-success'),
      danger: token('border-danger'),
      inverse: token('border-inverse'),
    },
    ringColor: {
      DEFAULT: token('border-focus'),
      focus: token('border-focus'),
      accent: token('border-accent'),
      danger: token('border-danger'),
    },
    outlineColor: {
      focus: token('border-focus'),
      transparent: 'transparent',
    },
    fill: { none: 'none', current: 'currentColor' },
    stroke: { none: 'none', current: 'currentColor' },
    borderRadius: { none: '0', full: '9999px' },
    boxShadow: {
      offset: '6px 6px 0 0 var(--color-effect-shadow)',
      overlay: '0 10px 15px -3px rgb(0 0 0 / 0.1), 0 4px 6px -4px rgb(0 0 0 / 0.1)',
      none: 'none',
    },
    fontFamily: {
      sans: ['var(--font-sans)', 'Inter', 'system-ui', '-apple-system', 'sans-serif'],
      serif: ['var(--font-serif)', 'Georgia', '"Times New Roman"', 'serif'],
      mono: ['ui-monospace', 'SFMono-Regular', 'Menlo', 'Monaco', 'Consolas', '"Liberation Mono"', '"Courier New"', 'monospace'],
    },
    transitionDuration: {
      DEFAULT: 'var(--motion-fast)',
      0: '0ms',
      instant: 'var(--motion-instant)',
      fast: 'var(--motion-fast)',
      base: 'var(--motion-base)',
      slow: 'var(--motion-slow)',
      draw: 'var(--motion-draw)',
    },
    transitionTimingFunction: {
      DEFAULT: 'var(--motion-ease-out)',
      linear: 'linear',
      in: 'cubic-bezier(0.4, 0, 1, 1)',
      out: 'var(--motion-ease-out)',
      spring: 'var(--motion-ease-spring)',
    },
    keyframes: {
      rise: { from: { opacity: '0', transform: 'translateY(6px)' }, to: { opacity: '1', transform: 'none' } },
      'menu-in': {
        from: { opacity: '0', transform: 'translateY(-4px) scale(0.96)' },
        to: { opacity: '1', transform: 'none' },
      },
      shake: {
        '0%': { transform: 'translateX(0)' },
        '20%': { transform: 'translateX(-6px)' },
        '40%': { transform: 'translateX(6px)' },
        '60%': { transform: 'translateX(-4px)' },
        '80%': { transform: 'translateX(3px)' },
        '100%': { transform: 'translateX(0)' },
      },
      pop: { '0%': { transform: 'scale(1)' }, '35%': { transform: 'scale(1.3)' }, '100%': { transform: 'scale(1)' } },
      'toast-in': { from: { opacity: '0', transform: 'translateY(16px)' }, to: { opacity: '1', transform: 'none' } },
      'toast-out': { to: { opacity: '0', transform: 'translateY(8px)' } },
      spin: { to: { transform: 'rotate(360deg)' } },
    },
    animation: {
      none: 'none',
      rise: 'rise var(--motion-base) var(--motion-ease-out) both',
      'menu-in': 'menu-in var(--motion-fast) var(--motion-ease-out)',
      shake: 'shake var(--motion-slow) var(--motion-ease-out)',
      pop: 'pop var(--motion-slow) var(--motion-ease-out)',
      'toast-in': 'toast-in var(--motion-slow) var(--motion-ease-spring) both',
      'toast-out': 'toast-out var(--motion-base) cubic-bezier(0.4, 0, 1, 1) forwards',
      spin: 'spin 1s linear infinite',
    },
    extend: {
      spacing: { 4.5: '1.125rem' },
      // A quotation's closing mark after its last paragraph, found as the last
      // child rather than the last of its type: the browser then restyles only
      // the last block of a text that grows at its end, not every block before
      // it (a long paper arrives part by part).
      typography: {
        DEFAULT: {
          css: {
            'blockquote p:last-of-type::after': null,
            'blockquote p:last-child::after': { content: 'close-quote' },
            ...throughParts({ itemParagraph: '0.75em', itemParagraphEnds: '1.25em', orderedItemPadding: '0.375em' }),
          },
        },
        lg: { css: throughParts({ itemParagraph: '0.8888889em', itemParagraphEnds: '1.3333333em', orderedItemPadding: '0.4444444em' }) },
      },
    },
  },
  plugins: [typography],
} satisfies Config;
