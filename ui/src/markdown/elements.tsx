// How the Markdown's elements are drawn: the address filter every link and
// image passes, figures that fall back to their alternative text, and the
// element maps of the two variants.
import { createContext, useContext, useState, type ComponentPropsWithoutRef, type MouseEvent, type ReactNode } from 'react';
import type { Components, ExtraProps } from 'react-markdown';

const SAFE_SCHEME = /^(?:https?|ircs?|mailto|xmpp)$/i;

/** An address with a scheme other than a few harmless ones becomes empty; relative ones stay. */
export function safeAddress(address: string): string {
  const colon = address.indexOf(':');
  if (colon === -1) return address;
  for (const mark of ['/', '?', '#']) {
    const at = address.indexOf(mark);
    if (at !== -1 && at < colon) return address;
  }
  return SAFE_SCHEME.test(address.slice(0, colon)) ? address : '';
}

/** "Figure 2:", "Fig. IV.", "Table 3 |" … at the start of a paragraph: a caption. */
export const captionPattern = /^\s*(?:fig(?:ure)?\.?|tab(?:le)?\.?)\s*(?:[A-Z]?\d+(?:\.\d+)?|[IVXL]+)\s*[.:|]/i;

const WEB_ADDRESS = /^https?:\/\//i;

export type ImageSrcResolver = (src: string) => string;

// The wrapper stays put when the picture turns into its placeholder, so the
// swap never needs a neighbour in the text around it (which passage marks
// may have moved).
export function FigureImage({ src, alt }: { src?: string; alt?: string }) {
  const [failedSrc, setFailedSrc] = useState<string | null>(null);
  const failed = src !== undefined && failedSrc === src;
  return (
    <span className="contents">
      {!src || failed ? (
        <span className="mx-auto my-4 flex min-h-16 items-center justify-center border border-default bg-selected px-4 py-6 text-center text-body text-secondary">
          {alt || 'Image unavailable'}
        </span>
      ) : (
        <img
          src={src}
          alt={alt ?? ''}
          loading="lazy"
          className="mx-auto my-4 block max-w-full border border-default"
          onError={() => setFailedSrc(src)}
        />
      )}
    </span>
  );
}

type Props<T extends keyof JSX.IntrinsicElements> = ComponentPropsWithoutRef<T> & ExtraProps;

/**
 * Finds the element of the text that a link to a place in the page names
 * (its `ids`, the first that stands anywhere in the text) and hands it to
 * `then`, ready to scroll to. A long paper arrives part by part and lays out
 * only what is near the view, so the reader draws the text up to it first (in
 * slices the page answers between), which may take a while.
 */
export const PlaceInText = createContext<(ids: readonly string[], then: (element: Element) => void) => void>((ids, then) => {
  for (const id of ids) {
    const element = document.getElementById(id);
    if (element) return then(element);
  }
});

const HEX = /^[0-9A-Fa-f]{2}$/;

/**
 * The ids a link to `#fragment` names, in the order the browser seeks them:
 * the fragment as written (the ids the Markdown's notes and their back links
 * carry are percent-encoded as their links are, whatever the label's
 * script), then percent-decoded as UTF-8, bytes that are not read as U+FFFD.
 */
export function fragmentIds(href: string): string[] {
  const fragment = href.startsWith('#') ? href.slice(1) : href;
  if (!fragment.includes('%')) return [fragment];
  const bytes: number[] = [];
  const encoder = new TextEncoder();
  for (let at = 0; at < fragment.length; ) {
    if (fragment[at] === '%' && HEX.test(fragment.slice(at + 1, at + 3))) {
      bytes.push(Number.parseInt(fragment.slice(at + 1, at + 3), 16));
      at += 3;
      continue;
    }
    const point = fragment.codePointAt(at) as number;
    const char = String.fromCodePoint(point);
    bytes.push(...encoder.encode(char));
    at += char.length;
  }
  const decoded = new TextDecoder('utf-8', { ignoreBOM: true }).decode(new Uint8Array(bytes));
  return decoded === fragment ? [fragment] : [fragment, decoded];
}

// The pages route by the address's fragment, so a link to a place in the text
// (a footnote, say) scrolls there instead of leaving the paper.
function followInPageLink(
  event: MouseEvent<HTMLAnchorElement>,
  href: string,
  placeInText: (ids: readonly string[], then: (element: Element) => void) => void,
) {
  event.preventDefault();
  placeInText(fragmentIds(href), (element) => element.scrollIntoView({ block: 'start' }));
}

function Link({ node: _node, href, children, className: _ignored, ...rest }: Props<'a'>) {
  const placeInText = useContext(PlaceInText);
  const web = typeof href === 'string' && WEB_ADDRESS.test(href);
  const inPage = typeof href === 'string' && href.startsWith('#');
  return (
    <a
      {...rest}
      href={href}
      target={web ? '_blank' : undefined}
      rel={web ? 'noopener noreferrer' : undefined}
      onClick={inPage ? (event) => followInPageLink(event, href, placeInText) : undefined}
      className="break-words text-accent underline hover:text-primary"
    >
      {children}
    </a>
  );
}

function imageRule(resolveImageSrc: ImageSrcResolver | undefined, allowImages: boolean) {
  return function Image({ src, alt }: Props<'img'>) {
    if (!allowImages) {
      return <span className="italic text-secondary">{alt ? `[image: ${alt}]` : '[image]'}</span>;
    }
    const address = typeof src === 'string' ? src : undefined;
    return <FigureImage src={address && resolveImageSrc ? resolveImageSrc(address) : address} alt={alt} />;
  };
}

const styled =
  <T extends keyof JSX.IntrinsicElements>(Tag: T, className: string) =>
  ({ node: _node, className: _ignored, ...rest }: Props<T>) => {
    const Element = Tag as unknown as (props: Record<string, unknown>) => ReactNode;
    return <Element {...rest} className={className} />;
  };

function CompactCode({ node: _node, className, ...rest }: Props<'code'>) {
  // A fenced block that names its language; inline code and plain blocks look alike.
  const fenced = typeof className === 'string' && className.includes('language-');
  return (
    <code
      {...rest}
      className={fenced ? 'font-mono text-code' : 'border border-default bg-page px-1 py-0.5 font-mono text-code text-primary'}
    />
  );
}

function CompactTable({ node: _node, className: _ignored, ...rest }: Props<'table'>) {
  return (
    <div className="my-4 overflow-x-auto">
      <table {...rest} className="w-full border-collapse text-left text-body" />
    </div>
  );
}

function HeaderCell({ node: _node, className: _ignored, ...rest }: Props<'th'>) {
  return <th {...rest} scope="col" className="border border-default px-2 py-1 align-top text-label" />;
}

export const compactComponents: Components = {
  strong: styled('strong', 'text-primary'),
  p: styled('p', 'mb-2 last:mb-0'),
  ul: styled('ul', 'mb-2 list-disc space-y-1 pl-5 last:mb-0'),
  ol: styled('ol', 'mb-2 list-decimal space-y-1 pl-5 last:mb-0'),
  li: ({ node: _node, className: _ignored, ...rest }) => <li {...rest} />,
  a: Link,
  code: CompactCode,
  pre: styled('pre', 'my-3 overflow-x-auto border border-default bg-surface p-3 font-mono text-code text-primary'),
  h1: styled('h1', 'mb-3 text-h2 text-primary last:mb-0'),
  h2: styled('h2', 'mb-2 text-h2 text-primary last:mb-0'),
  h3: styled('h3', 'mb-2 text-h3 text-primary last:mb-0'),
  h4: styled('h4', 'mb-2 text-label text-primary last:mb-0'),
  h5: styled('h5', 'mb-2 text-label text-primary last:mb-0'),
  h6: styled('h6', 'mb-2 text-eyebrow text-secondary last:mb-0'),
  table: CompactTable,
  thead: styled('thead', 'bg-selected'),
  th: HeaderCell,
  td: styled('td', 'border border-default px-2 py-1 align-top'),
  blockquote: styled('blockquote', 'my-3 border-l-2 border-accent pl-4 italic text-secondary'),
  hr: styled('hr', 'my-6 border-default'),
};

function PaperParagraph({ node, ...rest }: Props<'p'>) {
  // Only plain text can open a caption: a paragraph that starts in bold or with a link is prose.
  const first = node?.children[0];
  const caption = first?.type === 'text' && captionPattern.test(first.value);
  return <p {...rest} className={caption ? 'paper-caption' : undefined} />;
}

function PaperTable({ node: _node, ...rest }: Props<'table'>) {
  return (
    <div className="paper-table">
      <table {...rest} />
    </div>
  );
}

export const paperComponents: Components = { a: Link, p: PaperParagraph, table: PaperTable };

/** The variant's element map with the image rule; built once per resolver, variant and image setting. */
export function elementMap(variant: 'compact' | 'paper', resolveImageSrc: ImageSrcResolver | undefined, allowImages: boolean): Components {
  return { ...(variant === 'paper' ? paperComponents : compactComponents), img: imageRule(resolveImageSrc, allowImages) };
}
