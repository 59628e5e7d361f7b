// Arithmetic of the book page: spreads, the book's width on the stage, page fractions as CSS
// percentages, highlight rectangles and the word under the pointer. No DOM here, so that it can be
// checked on its own.

import { imageSize, round4 } from '../documents/geometry.js';

export const layout = Object.freeze({
  sideMargin: 64,
  verticalMargin: 56,
  minPageWidth: 220,
  smallestBook: 120,
});

// Two pages need this much width; below it the library shows one page.
export const twoPageWidth = layout.minPageWidth * 2;

// With the cover shown alone the spreads are [0], [1, 2], [3, 4], …, so a spread starts at 0 or
// at an odd page; in one-page layout every page is its own spread.
export function spreadStart(page, onePage) {
  if (onePage || page === 0 || page % 2 === 1) return page;
  return page - 1;
}

// Width of the book element for a stage, for pages of width W and height H: two pages when they
// fit at 440 px or more, else one page. A book of one page (`onePage`) is always shown as one
// page, as large as the stage allows: beside it there is no page to face.
export function bookWidth(stageWidth, stageHeight, W, H, { onePage = false } = {}) {
  const a = stageWidth - 2 * layout.sideMargin;
  const b = stageHeight - 2 * layout.verticalMargin;
  let width = onePage ? 0 : Math.min(a, (b * 2 * W) / H);
  if (width < twoPageWidth) width = Math.min(a, (b * W) / H);
  return Math.max(layout.smallestBook, Math.floor(width));
}

const validRatio = (pixelRatio) => (Number.isFinite(pixelRatio) && pixelRatio > 0 ? pixelRatio : 1);

// The longer side, in device pixels, of one page of a book `width` pixels wide with pages of
// width W and height H (two side by side from `twoPageWidth` on, as `bookWidth` lays them out): the
// size at which a page image is as sharp as the screen and no larger.
export function shownPageSide(width, W, H, pixelRatio = 1, { onePage = false } = {}) {
  const pageWidth = width >= twoPageWidth && !onePage ? width / 2 : width;
  const ratio = validRatio(pixelRatio);
  return Math.ceil(Math.max(pageWidth, (pageWidth * H) / W) * ratio);
}

// The box, in CSS pixels, of a page whose image is asked at `shownPageSide`: the image's own pixel
// size (rounded as the image is drawn) over the pixel ratio, so that the image fills it at one
// device pixel per image pixel. It is at most a device pixel larger than the page's exact share
// of the book.
export function shownPageBox(width, W, H, pixelRatio = 1, layoutOptions = {}) {
  const ratio = validRatio(pixelRatio);
  const pixels = imageSize({ width: W, height: H }, shownPageSide(width, W, H, ratio, layoutOptions));
  return { width: pixels.width / ratio, height: pixels.height / ratio };
}

// StPageFlip's page rectangle ({ left, top, width, height, pageWidth }, CSS pixels in its block)
// refitted to a page box: the same centre, the box's size, the corner on a device pixel. A box that
// is not the one the rectangle was computed for (the two disagree by more than a pixel or two, as
// while the block is resized) leaves the rectangle as it is.
export function alignedPageRect(rect, portrait, box, pixelRatio = 1) {
  if (!box || Math.abs(box.width - rect.pageWidth) > 2 || Math.abs(box.height - rect.height) > 2) return rect;
  const ratio = validRatio(pixelRatio);
  const snap = (v) => Math.round(v * ratio) / ratio;
  // Two pages right and left of the centre; one page on its right half, as the library lays it.
  const pagesLeftOfCentre = portrait ? 1.5 : 1;
  const centreX = rect.left + pagesLeftOfCentre * rect.pageWidth;
  const centreY = rect.top + rect.height / 2;
  return {
    left: snap(centreX - pagesLeftOfCentre * box.width),
    top: snap(centreY - box.height / 2),
    width: 2 * box.width,
    height: box.height,
    pageWidth: box.width,
  };
}

// Pages to fetch around the current one, nearest first, more ahead than behind.
const preloadOffsets = [0, 1, -1, 2, 3, -2, 4, 5, -3, 6, 7, -4, 8];
export function preloadOrder(page, pageCount) {
  return preloadOffsets.map((d) => page + d).filter((p) => p >= 0 && p < pageCount);
}

// Joins the boxes of words start..end into one rectangle per line: a word continues the last
// rectangle when it sits on about the same line and not too far to its right.
export function mergeWordRects(words, start, end) {
  const rects = [];
  let last = null;
  for (let i = start; i <= end && i < words.length; i += 1) {
    const [x, y, w, h] = words[i];
    if (last && Math.abs(y - last.y) < 0.6 * h && x - (last.x + last.w) < 1.5 * h) {
      const right = Math.max(last.x + last.w, x + w);
      last.x = Math.min(last.x, x);
      last.w = right - last.x;
      last.y = Math.min(last.y, y);
      last.h = Math.max(last.h, h);
    } else {
      last = { x, y, w, h };
      rects.push(last);
    }
  }
  return rects;
}

// A fraction of the page as a CSS percentage.
export const pct = (fraction) => `${fraction * 100}%`;

export const roundRect = (r) => ({ x: round4(r.x), y: round4(r.y), w: round4(r.w), h: round4(r.h) });

// How a mark rectangle is drawn, in percentages of the page: a little wider than the words and
// taller than their boxes, so that it covers accents and descenders.
export function markBox(r) {
  return {
    left: (r.x - 0.002) * 100,
    top: (r.y - 0.12 * r.h) * 100,
    width: (r.w + 0.004) * 100,
    height: 1.24 * r.h * 100,
  };
}

// The word nearest to a pointer at (px, py), fractions of the page, on a page `aspect` times as
// wide as it is high; -1 when no word is near enough. Vertical distance counts three times: the
// pointer between two lines belongs to the nearer line rather than to a word far along the other.
export function nearestWord(words, px, py, aspect) {
  let best = -1;
  let bestScore = Infinity;
  for (let i = 0; i < words.length; i += 1) {
    const [x, y, w, h] = words[i];
    const dx = Math.max(x - px, 0, px - (x + w)) * aspect;
    const dy = Math.max(y - py, 0, py - (y + h));
    if (dy > 1.2 * h || dx > 4 * h) continue;
    const score = 3 * dy + dx;
    if (score < bestScore) {
      best = i;
      bestScore = score;
    }
  }
  return best;
}
