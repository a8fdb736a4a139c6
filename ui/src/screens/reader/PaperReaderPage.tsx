// The reader's screen: loads one saved paper from this computer, with the
// day it was saved, and shows it or says why it cannot.
import { useEffect, useState } from 'react';
import { useParams } from 'react-router';
import { errorCode, errorMessage, useApi, type SavedPaperView, type StorageUse } from '../../bridge';
import { Callout, Skeleton, TextLink } from '../../components';
import { loadAllFonts } from '../../lib/fonts';
import { PaperView } from './PaperView';
import { prepareReading } from './readPaper';

type ReaderState =
  | { status: 'loading' }
  | { status: 'ready'; paper: SavedPaperView; savedAt: number | null }
  | { status: 'error'; message: string };

function savedAtOf(storage: StorageUse, paperId: number): number | null {
  const entry = Array.isArray(storage?.papers) ? storage.papers.find((paper) => paper.paper_id === paperId) : undefined;
  return typeof entry?.saved_at === 'number' ? entry.saved_at : null;
}

export function PaperReaderPage() {
  const api = useApi();
  const { paperId: param } = useParams();
  const [state, setState] = useState<ReaderState>({ status: 'loading' });

  // While the paper is read from disk: a font asked for only once the text
  // needing it is drawn would lay the paper out again on its way.
  useEffect(loadAllFonts, []);
  // The worker that reads the paper's Markdown, its script loaded by the time the paper comes.
  useEffect(prepareReading, []);

  useEffect(() => {
    // Not a number reaches the program as none at all (null), which it refuses in its own words.
    const paperId = Number(param);
    let current = true;
    setState({ status: 'loading' });
    const savedAt = api.offlineStorage().then(
      (storage) => savedAtOf(storage, paperId),
      () => null,
    );
    api.offlineReadPaper(paperId).then(
      async (paper) => {
        const at = await savedAt;
        if (!current) return;
        if (typeof paper === 'object' && paper !== null) setState({ status: 'ready', paper, savedAt: at });
        else setState({ status: 'error', message: "Couldn't open this paper." });
      },
      (error: unknown) => {
        if (!current) return;
        const message =
          errorCode(error) === 'not_found'
            ? "This paper isn't saved on this computer."
            : errorMessage(error, "Couldn't open this paper.");
        setState({ status: 'error', message });
      },
    );
    return () => {
      current = false;
    };
  }, [api, param]);

  return (
    <>
      <div>
        <TextLink href="/library" back>
          Back to the offline library
        </TextLink>
      </div>
      {state.status === 'loading' && (
        <div aria-busy="true" className="flex flex-col gap-3">
          <Skeleton className="w-2/3" />
          <Skeleton className="w-1/2" />
          <Skeleton shape="block" className="h-64" />
          <p role="status" className="sr-only">
            Opening the saved paper
          </p>
        </div>
      )}
      {state.status === 'error' && <Callout variant="error">{state.message}</Callout>}
      {state.status === 'ready' && <PaperView paper={state.paper} savedAt={state.savedAt} />}
    </>
  );
}
