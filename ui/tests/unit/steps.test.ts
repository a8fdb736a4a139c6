// Work done in steps before a first paint: a short piece of work ends at once
// however busy the machine is; a long one stops once its time is up.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { firstSteps, type Steps } from '../../src/lib/steps';

/** `count` steps, each taking `ms` on the page's clock (moved on by hand). */
function* work(count: number, ms: number, clock: { now: number }): Steps<string> {
  for (let step = 0; step < count; step++) {
    clock.now += ms;
    yield;
  }
  return 'done';
}

describe('the steps taken at once', () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['few quick steps: the result', 3, 1, 'done', 3],
    ['more steps than allowed: none past the count', 20, 1, null, 8],
    ['slow steps: the least, then none once the time is up', 20, 50, null, 4],
    ['slow but few: the least are enough', 3, 500, 'done', 3],
  ])('%s', (_, count, ms, result, taken) => {
    const clock = { now: 0 };
    vi.spyOn(performance, 'now').mockImplementation(() => clock.now);
    const steps = work(count, ms, clock);
    const value = firstSteps(steps, 8, { ms: 60, least: 4 });
    expect(value?.value ?? null).toBe(result);
    expect(clock.now / ms).toBe(Math.min(count, taken));
  });
});
