import { cleanup, configure, screen, within } from '@testing-library/react';
import { afterEach, beforeEach } from 'vitest';
import { letTheRunnerIn } from './support/runnerTurn';

// Every test file gets a fresh jsdom document, but with isolation off the
// testing library's module (and its `screen`, bound to document.body when the
// module loaded) is shared by the files a worker runs one after another. Bind
// `screen` to this file's body, or a second file in a worker queries an empty
// body of the first.
Object.assign(screen, within(document.body));

// jsdom has no layout and so no scrolling; long lists still ask the window
// where it is scrolled to and tell it to stay there.
window.scrollTo = () => {};

// What a test waits for (waitFor, findBy…) may take seconds on a busy
// machine: the limit catches a hang, within the test's own 30 s.
configure({ asyncUtilTimeout: 20_000 });

afterEach(() => {
  cleanup();
});

// A turn of the event loop between tests, so that tests that each hold it
// for a while never add up to a minute without one.
beforeEach(letTheRunnerIn);
