// Colours as the browser painted them: a screenshot of part of the page read
// back pixel by pixel, and the WCAG contrast ratio of two colours.
import { inflateSync } from 'node:zlib';
import type { Page } from 'playwright-core';

export type Rgb = readonly [number, number, number];
export type Box = { x: number; y: number; width: number; height: number };

export type Picture = {
  /** The colour at a point given in page coordinates. */
  at(x: number, y: number): Rgb;
};

// Chromium's screenshots are 8-bit RGB or RGBA, never interlaced or paletted.
function decodePng(png: Buffer): { width: number; height: number; channels: number; data: Uint8Array } {
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat: Buffer[] = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      if (depth !== 8 || (colour !== 2 && colour !== 6) || interlace !== 0) throw new Error('an unexpected PNG form');
      channels = colour === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      idat.push(body);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const data = new Uint8Array(stride * height);
  for (let row = 0; row < height; row += 1) {
    const filter = raw[row * (stride + 1)];
    const line = raw.subarray(row * (stride + 1) + 1, (row + 1) * (stride + 1));
    for (let i = 0; i < stride; i += 1) {
      const left = i >= channels ? (data[row * stride + i - channels] ?? 0) : 0;
      const up = row > 0 ? (data[(row - 1) * stride + i] ?? 0) : 0;
      const upLeft = row > 0 && i >= channels ? (data[(row - 1) * stride + i - channels] ?? 0) : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      data[row * stride + i] = ((line[i] ?? 0) + predicted) & 0xff;
    }
  }
  return { width, height, channels, data };
}

/** The painted pixels of `box` (page coordinates, whole pixels), with animations run to their end. */
export async function paintedBox(page: Page, box: Box): Promise<Picture> {
  const clip = {
    x: Math.floor(box.x),
    y: Math.floor(box.y),
    width: Math.ceil(box.width),
    height: Math.ceil(box.height),
  };
  const { width, height, channels, data } = decodePng(await page.screenshot({ clip, animations: 'disabled' }));
  return {
    at(x, y) {
      const col = Math.floor(x) - clip.x;
      const row = Math.floor(y) - clip.y;
      if (col < 0 || row < 0 || col >= width || row >= height) throw new Error(`(${x}, ${y}) is outside the picture`);
      const i = (row * width + col) * channels;
      return [data[i] ?? 0, data[i + 1] ?? 0, data[i + 2] ?? 0];
    },
  };
}

const linear = (channel: number) => {
  const c = channel / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
};
const luminance = ([r, g, b]: Rgb) => 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);

/** The WCAG 2 contrast ratio, 1 to 21. */
export function contrastRatio(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

/** A computed CSS colour ("rgb(…)" or "rgba(…)") as painted over `under`. */
export function cssColourOver(css: string, under: Rgb): Rgb {
  const parts = css.match(/[\d.]+/g)?.map(Number) ?? [];
  const [r = 0, g = 0, b = 0, alpha = 1] = parts;
  return [r, g, b].map((c, i) => Math.round(c * alpha + (under[i] ?? 0) * (1 - alpha))) as unknown as Rgb;
}
