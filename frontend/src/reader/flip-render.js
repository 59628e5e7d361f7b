// Two adjustments to StPageFlip's HTML drawing (2.0.7), made on the book's own render object so
// that nothing else of the library changes.

import { alignedPageRect } from './book-geometry.js';

// In every animation frame, at rest too, the library hides each page it does not draw by rewriting
// its inline style, and drops temporary copies: a cost that grows with the book, paid on the page's
// one thread while it turns. Only a page drawn in an earlier frame can be showing (the style sheet
// hides the others), and only such a page can have a temporary copy (the library copies the page
// it shows), so after a first frame that passes over every page, as the library does, each frame
// passes over the pages drawn since they were last hidden and those it draws now.
export function hideOnlyDrawnPages(render) {
  if (typeof render?.clear !== 'function' || !render.app?.getPageCollection) return;
  let pages = null;
  let members = null;
  // Pages that may be showing or hold a copy; null: any page may.
  let drawn = null;
  render.clear = function clear() {
    const all = this.app.getPageCollection().getPages();
    if (all !== pages) {
      pages = all;
      members = new Set(all);
      drawn = null;
    }
    const current = [this.leftPage, this.rightPage, this.flippingPage, this.bottomPage];
    // The flipping page may be a temporary copy, which is no page of the book.
    const candidates = drawn ? new Set([...drawn, ...current.filter((page) => members.has(page))]) : pages;
    const still = new Set();
    for (const page of candidates) {
      if (!current.includes(page)) page.getElement().style.cssText = 'display: none';
      else still.add(page);
      if (page.getTemporaryCopy() !== this.flippingPage) page.hideTemporaryCopy();
      if (page.getTemporaryCopy() !== null) still.add(page);
    }
    drawn = still;
  };
}

// The library sizes a page as an exact share of its block (435.75 × 581 px, say), which the page
// image (437 × 582 px) then fills a little scaled, and places it at fractions of a pixel: text goes
// soft. Given the box the page image is drawn for (`pageBox()`: { width, height } in CSS pixels, or
// null) and the device pixel ratio, each page rectangle the library works out is refitted to it,
// around the same centre and on device pixels.
export function fitPagesToBox(render, pageBox, pixelRatio) {
  const calculate = render?.calculateBoundsRect;
  if (typeof calculate !== 'function') return;
  render.calculateBoundsRect = function calculateBoundsRect() {
    const orientation = calculate.call(this);
    if (this.boundsRect) {
      this.boundsRect = alignedPageRect(this.boundsRect, orientation === 'portrait', pageBox(), pixelRatio());
    }
    return orientation;
  };
}

// The shadows StPageFlip casts over a turning page are drawn from a turn's second frame on. In
// the first the fold is a few pixels wide and its shadows next to nothing, yet making their layers
// costs that frame (and so the curl's first movement on screen) a good part of its time.
export function shadowsFromSecondFrame(render) {
  const draw = render?.drawFrame;
  if (typeof draw !== 'function') return;
  let turning = false;
  render.drawFrame = function drawFrame() {
    const first = !turning && this.flippingPage != null && this.shadow != null;
    turning = this.flippingPage != null;
    if (!first) return draw.call(this);
    const { shadow } = this;
    this.shadow = null;
    try {
      return draw.call(this);
    } finally {
      this.shadow = shadow;
    }
  };
}
