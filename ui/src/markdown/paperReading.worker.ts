// The worker that reads papers for the reader (see paperReading.ts): one
// reading at a time, a new one stopping the last.
import { PaperReading, postsOf, runReading, type ReadingAsk, type ReadingNews } from './paperReading';

// Work done between two looks at the page's messages.
const TASK_MS = 20;

const scope = self as unknown as { postMessage: (message: unknown) => void; onmessage: ((event: MessageEvent<ReadingAsk>) => void) | null };

let current: { number: number; reading: PaperReading; stop: () => void } | null = null;

scope.onmessage = ({ data: ask }) => {
  if (ask.kind === 'read') {
    current?.stop();
    const tell = (news: ReadingNews) => {
      try {
        for (const post of postsOf(news)) scope.postMessage({ reading: ask.reading, news: post });
      } catch (error) {
        // What cannot be handed over (it would not clone) fails the reading: the page then reads it itself.
        scope.postMessage({ reading: ask.reading, news: { kind: 'failed', message: error instanceof Error ? error.message : String(error) } });
        current?.stop();
      }
    };
    const reading = new PaperReading(ask.text, tell);
    current = { number: ask.reading, reading, stop: runReading(reading, tell, TASK_MS) };
  } else if (current?.number === ask.reading) {
    if (ask.kind === 'want') current.reading.want(ask.part);
    else {
      current.stop();
      current = null;
    }
  }
};
