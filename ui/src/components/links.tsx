import { ArrowLeft, ExternalLink } from 'lucide-react';
import type { AnchorHTMLAttributes, ReactNode } from 'react';
import { Link } from 'react-router';
import { linkClasses, mergeClasses, type LinkTone } from '../lib/classes';

export type Href = string | { pathname?: string };

// "mailto:", "https:", "mo-offline:" … : anything with a scheme leaves the router.
const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:/i;

export type AppLinkProps = Omit<AnchorHTMLAttributes<HTMLAnchorElement>, 'href'> & { href: Href };

export function AppLink({ href, children, ...rest }: AppLinkProps) {
  const target = typeof href === 'string' ? href : href.pathname || '/';
  if (HAS_SCHEME.test(target)) {
    return (
      <a href={target} {...rest}>
        {children}
      </a>
    );
  }
  return (
    <Link to={target} {...rest}>
      {children}
    </Link>
  );
}

export type TextLinkProps = Omit<AnchorHTMLAttributes<HTMLAnchorElement>, 'href'> & {
  href: Href;
  tone?: LinkTone;
  size?: 'sm' | 'xs' | string;
  back?: boolean;
  external?: boolean;
  children?: ReactNode;
};

export function TextLink({ href, tone = 'accent', size = 'sm', back = false, external = false, className, children, ...rest }: TextLinkProps) {
  const icon = size === 'xs' ? 'h-3 w-3' : 'h-3.5 w-3.5';
  const classes = linkClasses({ tone, size, withIcon: external || back, className });
  if (external) {
    const target = typeof href === 'string' ? href : href.pathname || '/';
    return (
      <a href={target} target="_blank" rel="noopener noreferrer" className={classes} {...rest}>
        {children}
        <ExternalLink aria-hidden="true" className={mergeClasses(icon, 'shrink-0')} />
        <span className="sr-only">(opens in a new tab)</span>
      </a>
    );
  }
  return (
    <AppLink href={href} className={classes} {...rest}>
      {back && <ArrowLeft aria-hidden="true" className={mergeClasses(icon, 'shrink-0')} />}
      {children}
    </AppLink>
  );
}
