// Manga pages as typed arrays (what loadPageGray answers, without a canvas), the blocks the
// detector answers, and an engine that plays the back end's two commands.
import { grayOf } from '../../src/manga/page-raster.js';

export function blankPage(width, height, colour = [255, 255, 255]) {
  const rgba = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < width * height; i += 1) rgba.set([...colour, 255], 4 * i);
  return { rgba, gray: grayOf(rgba, width, height), width, height };
}

// Paints the pixels for which `inside(x, y)` holds, then refreshes the grey bytes.
export function paint(page, colour, inside) {
  for (let y = 0; y < page.height; y += 1) {
    for (let x = 0; x < page.width; x += 1) if (inside(x, y)) page.rgba.set(colour, 4 * (y * page.width + x));
  }
  page.gray = grayOf(page.rgba, page.width, page.height);
  return page;
}

export const rect = (x, y, w, h) => (px, py) => px >= x && px < x + w && py >= y && py < y + h;

// The ring between two ellipses around (cx, cy): a balloon's outline `thickness` pixels wide.
export const ellipseRing = (cx, cy, rx, ry, thickness) => (px, py) => {
  const outer = ((px - cx) / rx) ** 2 + ((py - cy) / ry) ** 2;
  const inner = ((px - cx) / (rx - thickness)) ** 2 + ((py - cy) / (ry - thickness)) ** 2;
  return outer <= 1 && inner > 1;
};

// Strokes standing in for drawn glyphs: short bars in a box, `size` pixels each.
export const glyphs = (x, y, w, h, size) => (px, py) =>
  px >= x && px < x + w && py >= y && py < y + h && (px - x) % size < size / 2 && (py - y) % size < size - 2;

export function textBlock({ x, y, w, h, charSize = 20, vertical = true, lines, pieces = [] }) {
  return { x, y, w, h, vertical, charSize, lines: lines ?? [[x, y, w, h]], pieces };
}

// A horizontal block of lines each cut into `counts[n]` pieces of equal width.
export function piecedBlock({ x, y, lineWidth, lineHeight = 20, counts, charSize = 20 }) {
  const lines = counts.map((_, n) => [x, y + n * lineHeight * 1.5, lineWidth, lineHeight]);
  const pieces = lines.map(([lx, ly, lw, lh], n) =>
    Array.from({ length: counts[n] }, (_, k) => [lx + (k * lw) / counts[n], ly, lw / counts[n], lh, 0]),
  );
  const last = lines.at(-1);
  return { x, y, w: lineWidth, h: last[1] + last[3] - y, vertical: false, charSize, lines, pieces };
}

// `detect` answers the blocks; `read(frame, index)` the result of one frame. Calls are recorded
// in order, with the frames of each read.
export function fakeEngine({ blocks = [], read = () => ({ text: 'テキスト', confidence: 0.9 }) } = {}) {
  const calls = [];
  return {
    calls,
    async mangaDetect(gray, width, height) {
      calls.push({ command: 'detect', width, height, length: gray.length });
      return structuredClone(blocks);
    },
    async mangaRead(gray, width, height, frames) {
      calls.push({ command: 'read', frames: structuredClone(frames) });
      return frames.map((frame, index) => read(frame, index));
    },
  };
}

// A 2D context that paints on a typed-array page: whole-pixel fillRect in "rgb(r, g, b)", and
// paths recorded (a rounded box is filled as its bounding box, rounded corners aside).
export function pageContext(page) {
  const calls = [];
  let path = [];
  const fill = (x, y, w, h, style) => {
    const [r, g, b] = style.match(/\d+/g).map(Number);
    for (let py = Math.max(0, Math.ceil(y)); py < Math.min(page.height, y + h); py += 1) {
      for (let px = Math.max(0, Math.ceil(x)); px < Math.min(page.width, x + w); px += 1) {
        page.rgba.set([r, g, b], 4 * (py * page.width + px));
        page.gray[py * page.width + px] = grayOf([r, g, b], 1, 1)[0];
      }
    }
  };
  return {
    calls,
    fillStyle: '#000',
    font: '',
    fillRect(x, y, w, h) {
      calls.push(['fillRect', x, y, w, h, this.fillStyle]);
      fill(x, y, w, h, this.fillStyle);
    },
    beginPath() {
      path = [];
    },
    moveTo(x, y) {
      path.push([x, y]);
    },
    arcTo(x1, y1, x2, y2, r) {
      path.push([x1, y1], [x2, y2]);
      calls.push(['arcTo', r]);
    },
    closePath() {},
    fill() {
      const xs = path.map(([x]) => x);
      const ys = path.map(([, y]) => y);
      const box = [Math.min(...xs), Math.min(...ys), Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys)];
      calls.push(['fill', ...box, this.fillStyle]);
      fill(...box, this.fillStyle);
    },
  };
}

// Every character as wide as 0.6 of the font size.
export const measureAt = (size) => (text) => Array.from(text).length * size * 0.6;
