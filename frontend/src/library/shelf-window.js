// A long shelf draws only the cards in and near the view. The rows above and below stand in as the
// shelf's padding, each at the height the grid gives it (its tallest cover, then the card's
// footer), so that the scroll bar, the scroll position and every card in view sit exactly where the
// whole shelf would put them; scrolling draws the rows it comes near and drops the ones it leaves.
// Where nothing can be measured (the shelf is not laid out), every card is drawn.

// Rows are drawn one view height beyond the view on either side, and drawn anew once the view
// comes within a quarter of a view height of the edge of what is drawn.
const MARGIN_VIEWS = 1;
const SLACK_VIEWS = 0.25;

// The grid lays its boxes out in steps of 1/64 pixel: a cover's height is taken as it does.
const layoutUnits = (px) => Math.floor(px * 64) / 64;

const pixels = (text) => (/^\d+(\.\d+)?px$/.test(text) ? Number.parseFloat(text) : Number.NaN);

export class ShelfWindow {
  #scroller;
  #shelf;
  #count;
  #aspect;
  #make;
  // Laid out: the number of columns, the shelf's top within the scrolled content, and each row's
  // top within the shelf (one more for the end of the last row, its gap included).
  #layout = null;
  // The items drawn: [first, end).
  #first = 0;
  #end = 0;

  // `make(first, end)` gives the elements of items first to end − 1, `aspect(i)` the aspect ratio of
  // item i's cover.
  constructor(scroller, shelf, { count, aspect, make }) {
    this.#scroller = scroller;
    this.#shelf = shelf;
    this.#count = count;
    this.#aspect = aspect;
    this.#make = make;
  }

  // Draws the shelf for the scroll position it is about to be given.
  show(scrollTop) {
    if (this.#count === 0) return;
    this.#draw(0, 1);
    if (!this.#measure()) {
      this.#draw(0, this.#count);
      return;
    }
    this.#drawAround(scrollTop);
  }

  // After a scroll: draws the rows the view came near, when it left the rows drawn behind.
  update() {
    if (!this.#layout) return;
    const slack = this.#scroller.clientHeight * SLACK_VIEWS;
    const [first, end] = this.#itemsAround(this.#scroller.scrollTop, slack);
    if (first < this.#first || end > this.#end) this.#drawAround(this.#scroller.scrollTop);
  }

  // After a change of the view's size: the columns, and so every row, may have changed.
  resize() {
    if (this.#layout && this.#measure()) this.#drawAround(this.#scroller.scrollTop);
  }

  #measure() {
    const shelf = this.#shelf;
    const style = getComputedStyle(shelf);
    const columns = style.gridTemplateColumns.split(' ').map(pixels);
    const card = shelf.firstElementChild;
    const cover = card?.querySelector('.cover');
    if (!cover || this.#scroller.clientHeight === 0 || columns.length === 0 || columns.some(Number.isNaN)) return false;
    const coverBox = cover.getBoundingClientRect();
    const width = coverBox.width;
    if (!(width > 0)) return false;
    const footer = card.getBoundingClientRect().height - coverBox.height;
    const tallest = pixels(getComputedStyle(cover).maxHeight);
    const coverMax = Number.isNaN(tallest) ? Infinity : tallest;
    const gap = pixels(style.rowGap) || 0;

    const cols = columns.length;
    const rows = Math.ceil(this.#count / cols);
    const tops = new Float64Array(rows + 1);
    for (let row = 0; row < rows; row += 1) {
      let height = 0;
      for (let i = row * cols; i < Math.min(this.#count, (row + 1) * cols); i += 1) {
        height = Math.max(height, Math.min(layoutUnits(width / this.#aspect(i)), coverMax));
      }
      tops[row + 1] = tops[row] + height + footer + gap;
    }
    const scroller = this.#scroller;
    const shelfTop = shelf.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    this.#layout = { cols, rows, tops, shelfTop };
    return true;
  }

  // The items of the rows that lie within `margin` of the view at `scrollTop`.
  #itemsAround(scrollTop, margin) {
    const { cols, rows, tops, shelfTop } = this.#layout;
    const top = scrollTop - shelfTop - margin;
    const bottom = scrollTop - shelfTop + this.#scroller.clientHeight + margin;
    const firstRow = rowAt(tops, rows, top);
    const endRow = rowAt(tops, rows, bottom) + 1;
    return [firstRow * cols, Math.min(this.#count, endRow * cols)];
  }

  #drawAround(scrollTop) {
    const [first, end] = this.#itemsAround(scrollTop, this.#scroller.clientHeight * MARGIN_VIEWS);
    this.#draw(first, end);
    const { cols, rows, tops } = this.#layout;
    const above = tops[first / cols];
    const below = tops[rows] - tops[Math.ceil(end / cols)];
    const style = this.#shelf.style;
    if (above > 0 || below > 0 || style.length > 0) {
      style.paddingTop = above > 0 ? `${above}px` : '';
      style.paddingBottom = below > 0 ? `${below}px` : '';
    }
  }

  // Keeps the cards that stay drawn (their covers stay as they are shown) and draws the others.
  #draw(first, end) {
    const shelf = this.#shelf;
    if (end <= this.#first || first >= this.#end) {
      shelf.replaceChildren(...this.#make(first, end));
    } else {
      for (let i = this.#first; i < first; i += 1) shelf.firstElementChild.remove();
      for (let i = end; i < this.#end; i += 1) shelf.lastElementChild.remove();
      if (first < this.#first) shelf.prepend(...this.#make(first, this.#first));
      if (end > this.#end) shelf.append(...this.#make(this.#end, end));
    }
    this.#first = first;
    this.#end = end;
  }
}

// The row that holds the height `y` of the shelf (the first or the last row beyond its ends).
function rowAt(tops, rows, y) {
  let low = 0;
  let high = rows - 1;
  while (low < high) {
    const mid = (low + high + 1) >> 1;
    if (tops[mid] <= y) low = mid;
    else high = mid - 1;
  }
  return low;
}
