// The worker that reads papers for the reader (see paperReading.ts): one
// reading at a time, a new one stopping the last.
import { PaperReading, postsOf, runReading, type ReadingAsk, type ReadingNews, type ReadingPost } from './paperReading';

// Work done between two looks at the page's messages.
const TASK_MS = 20;

const scope = self as unknown as { postMessage: (message: unknown) => void; onmessage: ((event: MessageEvent<ReadingAsk>) => void) | null };

// The reading, and what it has still to post once the page asks for more.
let current: { number: number; reading: PaperReading; stop: () => void; held: ReadingPost[] } | null = null;

function post(number: number, news: ReadingPost): void {
  try {
    scope.postMessage({ reading: number, news });
  } catch (error) {
    // What cannot be handed over (it would not clone) fails the reading: the page then reads it itself.
    scope.postMessage({ reading: number, news: { kind: 'failed', message: error instanceof Error ? error.message : String(error) } });
    current?.stop();
    if (current) current.held = [];
  }
}

scope.onmessage = ({ data: ask }) => {
  if (ask.kind === 'read') {
    current?.stop();
    const held: ReadingPost[] = [];
    const tell = (news: ReadingNews) => {
      const [first, ...rest] = postsOf(news);
      post(ask.reading, first as ReadingPost);
      held.push(...rest);
    };
    const reading = new PaperReading(ask.text, tell);
    current = { number: ask.reading, reading, stop: runReading(reading, tell, TASK_MS), held };
  } else if (current?.number === ask.reading) {
    if (ask.kind === 'want') current.reading.want(ask.part);
    else if (ask.kind === 'more') {
      const next = current.held.shift();
      if (next) post(ask.reading, next);
    } else {
      current.stop();
      current = null;
    }
  }
};
