/**
 * How many of the first entries of something `length` long `holds` is true
 * for, where it holds for some first entries and for none after them: found
 * by halves, asking about a few entries only.
 */
export function leadingCount(length: number, holds: (index: number) => boolean): number {
  let low = 0;
  let high = length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (holds(middle)) low = middle + 1;
    else high = middle;
  }
  return low;
}
