import { render, waitFor } from '@testing-library/react';
import type { Context } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { PlaceInText } from '../../src/markdown/elements';
import { PaperText } from '../../src/screens/reader/PaperText';

// Every link drawn reads how to follow an in-page link from its context:
// counting those reads counts the links rendered.
const linkRenders = vi.hoisted(() => ({ count: 0, context: null as unknown }));
vi.mock('react', async (importOriginal) => {
  const react = await importOriginal<typeof import('react')>();
  return {
    ...react,
    useContext: <T,>(context: Context<T>) => {
      if (context === linkRenders.context) linkRenders.count++;
      return react.useContext(context);
    },
  };
});

describe('PaperText drawn in slices', () => {
  it('renders each link once however many slices come after it', async () => {
    linkRenders.context = PlaceInText;
    // 1,000 footnote calls over many parts, the notes after them: tens of slices.
    const claims = Array.from({ length: 100 }, (_, p) =>
      Array.from({ length: 10 }, (_, k) => `Claim ${p * 10 + k} ${'in plain words '.repeat(8)}.[^${p * 10 + k}]`).join(' '),
    );
    const notes = Array.from({ length: 1000 }, (_, n) => `[^${n}]: Note ${n}.`);
    const view = render(
      <PaperText text={`${claims.join('\n\n')}\n\n${notes.join('\n')}`} scope="9" resolveImageSrc={(src) => src} passages={[]} markClasses="m" onOutline={() => {}} />,
    );
    await waitFor(
      () => {
        expect(view.container.querySelector('[data-paper-rest], [data-paper-gap], [data-paper-partial]')).toBeNull();
        expect(view.container.querySelectorAll('section[data-footnotes] li')).toHaveLength(1000);
      },
      // Alone this takes seconds; beside the whole suite on a busy machine, minutes. The wait only catches a hang.
      { timeout: 270_000 },
    );
    // The calls, and each note's link back to its call.
    const links = view.container.querySelectorAll('a').length;
    expect(links).toBe(2000);
    // A transition React starts again may render a slice's links twice; never once per slice after it.
    expect(linkRenders.count).toBeLessThanOrEqual(2 * links);
  }, 300_000);
});
