// A Markdown text as page elements, drawn whole: GitHub Flavored Markdown
// with maths, cleaned HTML tables, KaTeX, highlighting for named languages.
// Other raw HTML shows as its text; links and images pass the address filter.
// Blocks nested past a depth no text reaches read as text from there on.
import { memo, useMemo } from 'react';
import Markdown from 'react-markdown';
import { capNesting } from './blockScan';
import { elementMap, safeAddress, type ImageSrcResolver } from './elements';
import { normalizeDisplayMath } from './normalizeDisplayMath';
import { REHYPE_PLUGINS, REMARK_PLUGINS } from './pipeline';

export type MarkdownViewProps = {
  children: string;
  variant?: 'compact' | 'paper';
  resolveImageSrc?: ImageSrcResolver;
  allowImages?: boolean;
};

export const MarkdownView = memo(function MarkdownView({
  children,
  variant = 'compact',
  resolveImageSrc,
  allowImages = true,
}: MarkdownViewProps) {
  const text = useMemo(() => capNesting(variant === 'paper' ? normalizeDisplayMath(children) : children), [children, variant]);
  const components = useMemo(() => elementMap(variant, resolveImageSrc, allowImages), [variant, resolveImageSrc, allowImages]);
  return (
    <Markdown remarkPlugins={REMARK_PLUGINS} rehypePlugins={REHYPE_PLUGINS} components={components} urlTransform={safeAddress}>
      {text}
    </Markdown>
  );
});
