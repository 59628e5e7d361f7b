// The colours of a paragraph as printed: the most common colour around its box is the paper, and
// the ink is the colour furthest from it among those that are common enough not to be stray
// pixels. Sampled on a 700-pixel-wide copy of the page image, which is plenty for a colour and far
// cheaper than the full-size image.
//
// Small serif text at that size is mostly the anti-aliased edges of strokes thinner than a pixel:
// the commonest colours that differ from the paper are pale mixtures of ink and paper, and the
// ink's own colour is the rarest and furthest of them. Whatever is found, the translated text is
// drawn with enough contrast to be read on its background.
export const SAMPLE_WIDTH = 700;
const BOX_MARGIN = 2; // pixels around the block's box
const INK_DISTANCE = 90;
// A colour counts as the ink when its bin holds at least this share of the commonest bin that
// differs from the paper: fewer are specks (a dot of another colour, compression noise).
const INK_SHARE = 0.25;
// The contrast that body text needs to be read comfortably (WCAG AA).
export const MIN_CONTRAST = 4.5;
const DARK_INK = [20, 20, 20];
const LIGHT_INK = [240, 240, 240];
const WHITE = [255, 255, 255];

export const cssColor = ([r, g, b]) => `rgb(${Math.round(r)}, ${Math.round(g)}, ${Math.round(b)})`;

const distance = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
const luminance = ([r, g, b]) => 0.299 * r + 0.587 * g + 0.114 * b;

// Relative luminance and contrast ratio as WCAG defines them, on 0–255 sRGB channels.
function relativeLuminance(rgb) {
  const [r, g, b] = rgb.map((value) => {
    const c = value / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrastRatio(a, b) {
  const [light, dark] = [relativeLuminance(a), relativeLuminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

// The ink made dark enough (light enough on a dark paper) to be read on the paper. A pale ink is
// first taken further from the paper along the line between the two, which undoes the mixing of
// anti-aliasing and keeps its hue; where that line leaves the colour space first, it is mixed
// towards black or white.
export function readableInk(ink, paper) {
  if (contrastRatio(ink, paper) >= MIN_CONTRAST) return ink;
  const steps = 50;
  const inGamut = (rgb) => rgb.every((value) => value >= 0 && value <= 255);
  let last = ink;
  for (let step = 1; step <= steps; step += 1) {
    const along = paper.map((value, i) => value + (ink[i] - value) * (1 + (step * 4) / steps));
    if (!inGamut(along)) break;
    if (contrastRatio(along, paper) >= MIN_CONTRAST) return along;
    last = along;
  }
  const extreme = contrastRatio([0, 0, 0], paper) >= contrastRatio(WHITE, paper) ? [0, 0, 0] : WHITE;
  for (let step = 1; step <= steps; step += 1) {
    const mixed = last.map((value, i) => value + (extreme[i] - value) * (step / steps));
    if (contrastRatio(mixed, paper) >= MIN_CONTRAST) return mixed;
  }
  return extreme;
}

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
  const sorted = [...bins.values()]
    .sort((a, b) => b.count - a.count)
    .map((bin) => ({ count: bin.count, mean: [bin.r / bin.count, bin.g / bin.count, bin.b / bin.count] }));
  const paper = sorted[0].mean;
  const far = sorted.filter(({ mean }) => distance(mean, paper) > INK_DISTANCE);
  let ink = luminance(paper) > 128 ? DARK_INK : LIGHT_INK;
  if (far.length > 0) {
    // The first of equals in the count order wins, as the paper does.
    const enough = far[0].count * INK_SHARE;
    let best = -1;
    for (const { count, mean } of far) {
      const d = distance(mean, paper);
      if (count >= enough && d > best) {
        best = d;
        ink = mean;
      }
    }
  }
  return { color: cssColor(readableInk(ink, paper)), background: cssColor(paper) };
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
