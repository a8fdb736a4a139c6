// A Markdown text as page elements, drawn whole: GitHub Flavored Markdown
// with maths, cleaned HTML tables, KaTeX, highlighting for named languages.
// Other raw HTML shows as its text; links and images pass the address filter.
// Blocks nested past a depth no text reaches read as text from there on.
import { memo, useMemo } from 'react';
import Markdown from 'react-markdown';
import { readerText } from './blockScan';
import { elementMap, safeAddress, type ImageSrcResolver } from './elements';
import { normalizeDisplayMath } from './normalizeDisplayMath';
import { REMARK_PLUGINS, rehypePluginsFor } from './pipeline';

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
  const { text, join } = useMemo(() => readerText(variant === 'paper' ? normalizeDisplayMath(children) : children), [children, variant]);
  const rehypePlugins = useMemo(() => rehypePluginsFor(join), [join]);
  const components = useMemo(() => elementMap(variant, resolveImageSrc, allowImages), [variant, resolveImageSrc, allowImages]);
  return (
    <Markdown remarkPlugins={REMARK_PLUGINS} rehypePlugins={rehypePlugins} components={components} urlTransform={safeAddress}>
      {text}
    </Markdown>
  );
});
