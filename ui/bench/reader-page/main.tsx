// The reader's own PaperView on a page of its own, for the reader benchmark:
// the benchmark hands it a paper and times the synchronous render (with the
// passage marks, which go in before paint), then new passages on the same text.
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import { MemoryRouter } from 'react-router';
import { AppProvider, desktopApi, type DesktopApi, type SavedPaperView } from '../../src/bridge';
import { PaperView } from '../../src/screens/reader/PaperView';
import '../../src/styles/index.css';

const api: DesktopApi = {
  ...desktopApi,
  connectivityState: () => Promise.resolve('online'),
  sessionState: () => Promise.resolve({ state: 'signed_out' }),
  onEvent: () => Promise.resolve(() => {}),
};

let show: (paper: SavedPaperView | null) => void = () => {};

function Bench() {
  const [paper, setPaper] = useState<SavedPaperView | null>(null);
  show = setPaper;
  return paper ? <PaperView paper={paper} savedAt={null} /> : null;
}

function timed(paper: SavedPaperView | null): number {
  const start = performance.now();
  flushSync(() => show(paper));
  return performance.now() - start;
}

Object.assign(window, {
  __moBench: {
    render: (paper: SavedPaperView) => {
      timed(null);
      return timed(paper);
    },
    marks: () => document.querySelectorAll('.paper-body mark[data-passage]').length,
    withPassages: (paper: SavedPaperView, evidence: SavedPaperView['evidence']) => timed({ ...paper, evidence }),
  },
});

createRoot(document.getElementById('root') as HTMLElement).render(
  <MemoryRouter>
    <AppProvider api={api}>
      <main className="mx-auto flex w-full max-w-6xl flex-col gap-6 px-4 pb-12 pt-6">
        <Bench />
      </main>
    </AppProvider>
  </MemoryRouter>,
);
