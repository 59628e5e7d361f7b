// The colours of a paragraph as printed: the most common colour around its box is the paper, the
// most common one clearly different from it is the ink. Sampled on a 700-pixel-wide copy of the
// page image, which is plenty for a colour and far cheaper than the full-size image.
export const SAMPLE_WIDTH = 700;
const BOX_MARGIN = 2; // pixels around the block's box
const INK_DISTANCE = 90;
const DARK_INK = [20, 20, 20];
const LIGHT_INK = [240, 240, 240];
const WHITE = [255, 255, 255];

export const cssColor = ([r, g, b]) => `rgb(${Math.round(r)}, ${Math.round(g)}, ${Math.round(b)})`;

const distance = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
const luminance = ([r, g, b]) => 0.299 * r + 0.587 * g + 0.114 * b;

// The block's pixel box on the sampled copy, clamped to it: [left, top, right, bottom).
export function pixelBox(block, width, height) {
  const clamp = (value, limit) => Math.min(Math.max(value, 0), limit);
  return [
    clamp(Math.floor(block.x * width) - BOX_MARGIN, width),
    clamp(Math.floor(block.y * height) - BOX_MARGIN, height),
    clamp(Math.ceil((block.x + block.w) * width) + BOX_MARGIN, width),
    clamp(Math.ceil((block.y + block.h) * height) + BOX_MARGIN, height),
  ];
}

// `pixels` is RGBA data of `width` x `height` pixels (an ImageData or its like).
export function blockColors({ data, width, height }, block) {
  const [left, top, right, bottom] = pixelBox(block, width, height);
  if (right <= left || bottom <= top) return { color: cssColor(DARK_INK), background: cssColor(WHITE) };

  // Bins of 4 bits per channel, in the order first met; each keeps its count and channel sums.
  const bins = new Map();
  for (let y = top; y < bottom; y += 1) {
    for (let at = (y * width + left) * 4, end = (y * width + right) * 4; at < end; at += 4) {
      const r = data[at];
      const g = data[at + 1];
      const b = data[at + 2];
      const key = ((r >> 4) << 8) | ((g >> 4) << 4) | (b >> 4);
      let bin = bins.get(key);
      if (!bin) {
        bin = { count: 0, r: 0, g: 0, b: 0 };
        bins.set(key, bin);
      }
      bin.count += 1;
      bin.r += r;
      bin.g += g;
      bin.b += b;
    }
  }
  // The sort is stable, so equal counts keep the order first met.
  const means = [...bins.values()]
    .sort((a, b) => b.count - a.count)
    .map((bin) => [bin.r / bin.count, bin.g / bin.count, bin.b / bin.count]);
  const paper = means[0];
  const ink = means.find((mean) => distance(mean, paper) > INK_DISTANCE) ?? (luminance(paper) > 128 ? DARK_INK : LIGHT_INK);
  return { color: cssColor(ink), background: cssColor(paper) };
}

async function samplePixels(url) {
  const image = new Image();
  image.src = url;
  await image.decode();
  const width = SAMPLE_WIDTH;
  const height = Math.round((SAMPLE_WIDTH * image.naturalHeight) / image.naturalWidth);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  try {
    const context = canvas.getContext('2d', { willReadFrequently: true });
    if (!context || !height) throw new Error('the page image cannot be sampled');
    context.drawImage(image, 0, 0, width, height);
    return context.getImageData(0, 0, width, height);
  } finally {
    canvas.width = 0;
    canvas.height = 0;
  }
}

// The blocks with `color` and `background` from the page image at `url`.
export async function sampleColors(url, blocks) {
  const pixels = await samplePixels(url);
  return blocks.map((block) => ({ ...block, ...blockColors(pixels, block) }));
}
