// A Markdown text as page elements: GitHub Flavored Markdown with maths,
// cleaned HTML tables, KaTeX, highlighting for named languages. Other raw
// HTML shows as its text; links and images pass the address filter.
import { memo, useMemo } from 'react';
import Markdown from 'react-markdown';
import rehypeHighlight from 'rehype-highlight';
import rehypeKatex from 'rehype-katex';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import { elementMap, safeAddress, type ImageSrcResolver } from './elements';
import { normalizeDisplayMath } from './normalizeDisplayMath';
import { rehypeHtmlTables } from './rehypeHtmlTables';

export type MarkdownViewProps = {
  children: string;
  variant?: 'compact' | 'paper';
  resolveImageSrc?: ImageSrcResolver;
  allowImages?: boolean;
};

const REMARK_PLUGINS = [remarkGfm, remarkMath];
// Tables first, so maths in their cells is rendered with the rest; no language is guessed.
const REHYPE_PLUGINS = [rehypeHtmlTables, rehypeKatex, [rehypeHighlight, { detect: false }]] as const;

export const MarkdownView = memo(function MarkdownView({
  children,
  variant = 'compact',
  resolveImageSrc,
  allowImages = true,
}: MarkdownViewProps) {
  const text = useMemo(() => (variant === 'paper' ? normalizeDisplayMath(children) : children), [children, variant]);
  const components = useMemo(() => elementMap(variant, resolveImageSrc, allowImages), [variant, resolveImageSrc, allowImages]);
  return (
    <Markdown
      remarkPlugins={REMARK_PLUGINS}
      rehypePlugins={REHYPE_PLUGINS as never}
      components={components}
      urlTransform={safeAddress}
    >
      {text}
    </Markdown>
  );
});
