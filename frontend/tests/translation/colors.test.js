import { describe, expect, test } from 'vitest';
import { blockColors, contrastRatio, cssColor, MIN_CONTRAST, pixelBox } from '../../src/translation/colors.js';

// A canvas's pixels, painted with rectangles of colour over a paper colour: [x, y, w, h, rgb].
function canvas(width, height, paper, rects = []) {
  const data = new Uint8ClampedArray(width * height * 4);
  const paint = (x0, y0, w, h, [r, g, b]) => {
    for (let y = y0; y < y0 + h; y += 1) {
      for (let x = x0; x < x0 + w; x += 1) data.set([r, g, b, 255], (y * width + x) * 4);
    }
  };
  paint(0, 0, width, height, paper);
  for (const [x, y, w, h, colour] of rects) paint(x, y, w, h, colour);
  return { data, width, height };
}

const whole = { x: 0, y: 0, w: 1, h: 1 };

// Lines of small serif text as the sampled copy of a page image shows them: stems and hairlines
// thinner than a pixel, each pixel the mixture of ink and paper that its covered area gives (the
// rasteriser's anti-aliasing), then spread over its neighbours as drawing the page image down to
// the sampling width does.
function thinSerifText(width, height, paper, ink, { stem = 0.7, hair = 0.25 } = {}) {
  const S = 8; // subsamples per pixel side
  const cover = new Float32Array(width * height);
  const strokes = [];
  for (let top = 4; top + 8 < height; top += 12) {
    for (let x = 3.3, n = 0; x < width - 6; n += 1, x += 2.4 + 0.9 * ((n * 7) % 5) / 4) {
      strokes.push([x, top, stem, 7], [x - 0.8, top + 7 - hair, 2.2, hair], [x + stem, top + 2.6, 1.3, hair]);
    }
  }
  for (const [x0, y0, w, h] of strokes) {
    for (let sy = Math.ceil(y0 * S); sy < (y0 + h) * S; sy += 1) {
      for (let sx = Math.ceil(x0 * S); sx < (x0 + w) * S; sx += 1) {
        const at = Math.floor(sy / S) * width + Math.floor(sx / S);
        cover[at] = Math.min(1, cover[at] + 1 / (S * S));
      }
    }
  }
  const spread = (source, dx, dy) =>
      source.map((_, at) => {
        const x = at % width;
        const y = Math.floor(at / width);
        let sum = 0;
        let weight = 0;
        for (const [k, w] of [[-1, 0.25], [0, 0.5], [1, 0.25]]) {
          const nx = x + k * dx;
          const ny = y + k * dy;
          if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          sum += source[ny * width + nx] * w;
          weight += w;
        }
        return sum / weight;
      });
  const shown = spread(spread(cover, 1, 0), 0, 1);
  const data = new Uint8ClampedArray(width * height * 4);
  shown.forEach((c, at) => {
    for (let channel = 0; channel < 3; channel += 1) data[at * 4 + channel] = Math.round(paper[channel] + c * (ink[channel] - paper[channel]));
    data[at * 4 + 3] = 255;
  });
  return { data, width, height };
}

const rgbOf = (css) => css.match(/\d+/g).map(Number);

describe('pixel box', () => {
  test.each([
    // block, canvas size, [left, top, right, bottom]
    [{ x: 0.1, y: 0.2, w: 0.3, h: 0.1 }, [700, 933], [68, 184, 282, 282]],
    [{ x: 0.10001, y: 0.5, w: 0.2, h: 0.00001 }, [700, 1000], [68, 498, 213, 503]],
    [{ x: 0, y: 0, w: 1, h: 1 }, [700, 933], [0, 0, 700, 933]],
    [{ x: 1.2, y: 0.5, w: 0.1, h: 0.1 }, [700, 933], [700, 464, 700, 562]],
  ])('%j on %j', (block, [width, height], box) => {
    expect(pixelBox(block, width, height)).toEqual(box);
  });
});

describe('colours of a block', () => {
  test('the commonest colour is the paper, a colour far from it the ink', () => {
    const pixels = canvas(20, 10, [250, 248, 240], [
      [2, 2, 10, 2, [30, 30, 30]],
      // nearer the paper than 90: never the ink, however common
      [2, 5, 16, 3, [200, 200, 200]],
    ]);
    expect(blockColors(pixels, whole)).toEqual({ color: 'rgb(30, 30, 30)', background: 'rgb(250, 248, 240)' });
  });

  test('light ink on a dark band', () => {
    const pixels = canvas(20, 10, [20, 40, 120], [[0, 4, 20, 1, [255, 255, 255]]]);
    expect(blockColors(pixels, whole)).toEqual({ color: 'rgb(255, 255, 255)', background: 'rgb(20, 40, 120)' });
  });

  test('a colour is the mean of its bin (4 bits per channel), rounded', () => {
    const pixels = canvas(4, 4, [240, 241, 242], [[0, 0, 1, 1, [255, 254, 253]], [1, 0, 1, 1, [0, 0, 0]]]);
    // 15 pixels in the bin of (240, 241, 242) and (255, 254, 253): their mean.
    expect(blockColors(pixels, whole).background).toBe(cssColor([(240 * 14 + 255) / 15, (241 * 14 + 254) / 15, (242 * 14 + 253) / 15]));
    expect(blockColors(pixels, whole).background).toBe('rgb(241, 242, 243)');
  });

  test('equal counts: the colour met first from the top left wins', () => {
    const pixels = canvas(4, 2, [0, 0, 120], [[0, 1, 4, 1, [255, 220, 0]]]);
    expect(blockColors(pixels, whole)).toEqual({ color: 'rgb(255, 220, 0)', background: 'rgb(0, 0, 120)' });
  });

  test.each([
    ['a light paper gets dark ink', [230, 230, 230], [190, 190, 190], 'rgb(20, 20, 20)'],
    ['a dark paper gets light ink', [40, 40, 60], [70, 70, 80], 'rgb(240, 240, 240)'],
  ])('without a colour far enough from the paper, %s', (_, paper, near, ink) => {
    const pixels = canvas(10, 10, paper, [[0, 0, 10, 3, near]]);
    expect(blockColors(pixels, whole).color).toBe(ink);
  });

  test('only the block and two pixels around it count', () => {
    // Ink inside the box, a red frame further out that must not count.
    const pixels = canvas(100, 100, [255, 255, 255], [
      [0, 0, 100, 10, [255, 0, 0]],
      [0, 0, 10, 100, [255, 0, 0]],
      [20, 20, 20, 2, [0, 0, 0]],
    ]);
    const block = { x: 0.14, y: 0.14, w: 0.3, h: 0.2 };
    expect(blockColors(pixels, block)).toEqual({ color: 'rgb(0, 0, 0)', background: 'rgb(255, 255, 255)' });
    // Reaching into the frame by the margin brings it in.
    const wider = canvas(100, 100, [255, 255, 255], [[0, 0, 100, 60, [190, 0, 0]]]);
    expect(blockColors(wider, { x: 0.1, y: 0.61, w: 0.5, h: 0.01 }).color).toBe('rgb(190, 0, 0)');
  });

  test('a box with no pixels gets dark ink on white', () => {
    const pixels = canvas(10, 10, [0, 0, 0]);
    expect(blockColors(pixels, { x: 1.5, y: 0.2, w: 0.1, h: 0.1 })).toEqual({
      color: 'rgb(20, 20, 20)',
      background: 'rgb(255, 255, 255)',
    });
  });

  test.each([
    ['black', [255, 255, 255], [0, 0, 0]],
    ['dark blue', [255, 255, 255], [20, 40, 160]],
    ['dark red on cream', [250, 244, 225], [150, 20, 20]],
    ['white on a dark band', [30, 40, 90], [255, 255, 255]],
  ])('thin serif strokes in %s are drawn in a colour that reads on the paper', (_, paper, ink) => {
    const { color, background } = blockColors(thinSerifText(160, 40, paper, ink), whole);
    expect(contrastRatio(rgbOf(color), rgbOf(background))).toBeGreaterThanOrEqual(MIN_CONTRAST);
    // The ink's own hue: its strongest and weakest channels are those of the printed ink.
    const shown = rgbOf(color).map((value, i) => value - rgbOf(background)[i]);
    const printed = ink.map((value, i) => value - paper[i]);
    const order = (rgb) => [0, 1, 2].sort((a, b) => rgb[a] - rgb[b]);
    if (new Set(printed).size === 3) expect(order(shown)).toEqual(order(printed));
  });

  test.each([
    ['a pale grey on white', [255, 255, 255], [190, 190, 190]],
    ['pale yellow on white', [255, 255, 255], [250, 230, 120]],
    ['grey on mid grey', [128, 128, 128], [80, 80, 80]],
    ['light text on a grey band', [100, 110, 120], [180, 190, 200]],
  ])('an ink of low contrast, %s, is made readable', (_, paper, ink) => {
    const pixels = canvas(20, 10, paper, [[2, 2, 16, 3, ink]]);
    const { color, background } = blockColors(pixels, whole);
    expect(contrastRatio(rgbOf(color), rgbOf(background))).toBeGreaterThanOrEqual(MIN_CONTRAST);
  });
});
