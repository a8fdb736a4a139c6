// The test runner's worker hears from the runner only between the tasks of
// its event loop. A test that holds the loop for long keeps those answers
// waiting, and after 60 s the runner gives the whole run up ("Timeout
// calling onTaskUpdate") however well the tests went; on a very busy
// machine seconds of drawing become a minute. Long tests hand the loop back
// between their big steps, and every test starts with a turn of its own.

// Taken before any test can put fake timers in place.
const realSetTimeout = globalThis.setTimeout;

/** Resolves on a later turn of the event loop, once the runner's messages are read. */
export const letTheRunnerIn = () => new Promise<void>((resolve) => realSetTimeout(resolve, 0));
