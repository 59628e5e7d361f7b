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
      // The book's first pages: none was drawn yet (the style sheet hides every page the library
      // has not drawn), so the first frame passes over none of them; a book of 100,000 pages
      // would otherwise have every one restyled at once. Pages given again later may be showing.
      drawn = pages === null ? new Set() : null;
      pages = all;
      members = new Set(all);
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

// The library keeps every page of the book in its block, where the page styles and lays out each
// of them, shown or not, whenever anything changes: seconds at a time for a book of 100,000 pages.
// Only the pages within `reach` of the current one are kept in the block, in page order: before
// each frame is drawn those near the current page are put in and those more than twice as far
// are taken out. Every page the library draws, flips or copies is one of the near ones. Called
// with the library's block out of the document, the pages far from the first one leave it before
// the block is ever laid out with them.
export function keepNearPagesInDocument(render, reach = 8) {
  const draw = render?.drawFrame;
  const app = render?.app;
  if (typeof draw !== 'function' || typeof app?.getPageCollection !== 'function') return;
  let pages = null;
  let around = null;
  // Index → element of the pages in the block.
  let inBlock = new Map();
  const place = () => {
    const all = app.getPageCollection().getPages();
    const current = app.getCurrentPageIndex();
    if (all === pages && current === around) return;
    const block = app.getUI().getDistElement();
    // Pages just given to the library are all in its block: only the near ones stay.
    const fresh = all !== pages;
    if (fresh) {
      pages = all;
      inBlock = new Map();
      all.forEach((page, index) => {
        const element = page.getElement();
        if (element.parentNode === block) inBlock.set(index, element);
      });
    }
    around = current;
    for (const [index, element] of inBlock) {
      if (Math.abs(index - current) <= (fresh ? reach : 2 * reach)) continue;
      element.remove();
      inBlock.delete(index);
    }
    const first = Math.max(0, current - reach);
    const last = Math.min(all.length - 1, current + reach);
    for (let index = first; index <= last; index += 1) {
      if (inBlock.has(index)) continue;
      const element = all[index].getElement();
      // Before the first page after it that is in the block (few are), else at the end.
      let next = null;
      for (const [other, otherElement] of inBlock) {
        if (other > index && (next === null || other < next.index)) next = { index: other, element: otherElement };
      }
      block.insertBefore(element, next?.element ?? null);
      inBlock.set(index, element);
    }
  };
  place();
  render.drawFrame = function drawFrame() {
    place();
    return draw.call(this);
  };
}
