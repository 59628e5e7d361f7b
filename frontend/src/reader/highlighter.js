// The highlighter and the eraser: the tool in use, the highlight being dragged and the list of
// shown highlights (the host's list, with the user's changes made here until the host sends it
// again). A press or move on a page's word layer reaches it before the page-turn library.

import { mergeWordRects, nearestWord, roundRect } from './book-geometry.js';

function newUuid(crypto) {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID().toLowerCase();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((v) => v.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const overlaps = (h, page, start, end) => h.page === page && h.start <= end && h.end >= start;
// A drag may run backwards; the range it covers runs forwards.
const rangeOf = (drag) => ({ start: Math.min(drag.start, drag.end), end: Math.max(drag.start, drag.end) });

export class Highlighter {
  #tool = null;
  // { page, start, end } from a press on a word to the release.
  #drag = null;
  #highlights = [];
  // The highlights of each page, in list order: a page is painted from its own few, however many
  // the book has. Made again after every change of the list.
  #byPage = null;
  #book;

  // book: { pageAt(index) → the page record or null, bookElement, crypto, post(message),
  // notice(text), repaint(page) }.
  constructor(book) {
    this.#book = book;
  }

  get tool() {
    return this.#tool;
  }

  // Answers the tool kept: a copy, or null for anything but a highlighter or an eraser.
  setTool(tool) {
    const dragPage = this.#drag?.page;
    this.#tool = tool && (tool.mode === 'highlight' || tool.mode === 'erase') ? { ...tool } : null;
    this.#drag = null;
    if (dragPage !== undefined) this.#book.repaint(dragPage);
    return this.#tool;
  }

  setHighlights(list) {
    this.#setList((Array.isArray(list) ? list : []).filter(Boolean).map((h) => ({ ...h })));
  }

  #setList(list) {
    this.#highlights = list;
    this.#byPage = null;
  }

  #pageIndex() {
    if (!this.#byPage) {
      this.#byPage = new Map();
      for (const h of this.#highlights) {
        const onPage = this.#byPage.get(h.page);
        if (onPage) onPage.push(h);
        else this.#byPage.set(h.page, [h]);
      }
    }
    return this.#byPage;
  }

  // In list order.
  highlightsOn(page) {
    return [...(this.#pageIndex().get(page) ?? [])];
  }

  hasHighlightsOn(page) {
    return this.#pageIndex().has(page);
  }

  // The word range being dragged on the page, with the tool's colour; null without a drag there.
  preview(page) {
    const d = this.#drag;
    if (!d || d.page !== page || !this.#tool) return null;
    return { ...rangeOf(d), color: this.#tool.color };
  }

  // Gives the page's highlights that have no rectangles those of their words; answers them.
  fillRects(page, words) {
    const filled = this.highlightsOn(page).filter((h) => !Array.isArray(h.rects));
    for (const h of filled) h.rects = mergeWordRects(words, h.start, h.end).map(roundRect);
    return filled;
  }

  // ---- pointer --------------------------------------------------------------------------------

  press(e) {
    if (!this.#tool) return;
    const layer = this.#wordLayerOf(e);
    if (!layer) return;
    e.stopPropagation();
    e.preventDefault();
    const page = Number(layer.dataset.page);
    const record = this.#book.pageAt(page);
    if (!record) return;
    const { words } = record;

    if (!words.known) {
      this.#book.notice('Preparing the text of this page…');
      words.load(true).then(() => {
        if (words.list.length) this.#book.notice('Ready. You can highlight now.');
      });
      return;
    }
    if (words.list.length === 0) {
      this.#book.notice('Reading the text on this page…');
      words.recognise().then(
        (list) =>
          this.#book.notice(
            list.length > 0 ? 'Ready. Click a bubble to highlight it.' : 'There is no text on this page.',
          ),
        () => this.#book.notice('The text on this page could not be read.'),
      );
      return;
    }
    const i = this.#wordAt(e, layer, words.list);
    if (i < 0) return;
    if (this.#tool.mode === 'erase') {
      const at = this.#highlights.findIndex((h) => overlaps(h, page, i, i));
      if (at < 0) return;
      const removed = this.#highlights[at];
      this.#setList(this.#highlights.filter((_, other) => other !== at));
      this.#book.repaint(page);
      this.#book.post({ type: 'removeHighlight', id: removed.id });
      return;
    }
    this.#drag = { page, start: i, end: i };
    this.#book.repaint(page);
  }

  // While a tool is set the library sees no pointer movement at all.
  move(e) {
    if (!this.#tool) return;
    e.stopPropagation();
    const drag = this.#drag;
    if (!drag) return;
    const layer = this.#wordLayerOf(e);
    if (!layer || Number(layer.dataset.page) !== drag.page) return;
    const i = this.#wordAt(e, layer, this.#book.pageAt(drag.page).words.list);
    if (i >= 0 && i !== drag.end) {
      drag.end = i;
      this.#book.repaint(drag.page);
    }
  }

  // Listened to on the window, so that a drag ends wherever the button is let go.
  release() {
    const drag = this.#drag;
    if (!drag || !this.#tool) return;
    this.#drag = null;
    const { page } = drag;
    const { start, end } = rangeOf(drag);
    const words = this.#book.pageAt(page).words.list;
    const text = words
      .slice(start, end + 1)
      .map((w) => w[4])
      .join(' ');
    const id = newUuid(this.#book.crypto);
    const rects = mergeWordRects(words, start, end).map(roundRect);
    this.#setList([
      ...this.#highlights.filter((h) => !overlaps(h, page, start, end)),
      { id, page, start, end, rects, color: this.#tool.color },
    ]);
    this.#book.repaint(page);
    this.#book.post({
      type: 'highlight',
      id,
      page,
      start,
      end,
      rects: rects.map((r) => ({ ...r })),
      text,
      color: this.#tool.name,
    });
    this.#book.notice('Added to My Words');
  }

  #wordLayerOf(e) {
    const layer = e.target?.closest?.('.words');
    return layer && this.#book.bookElement.contains(layer) ? layer : null;
  }

  // The word under the pointer, else the nearest one; -1 when none is near.
  #wordAt(e, layer, words) {
    const span = e.target?.closest?.('.word');
    if (span && layer.contains(span)) {
      const i = Number(span.dataset.i);
      if (Number.isInteger(i) && i >= 0 && i < words.length) return i;
    }
    if (words.length === 0) return -1;
    const box = layer.getBoundingClientRect();
    if (!box.width || !box.height) return -1;
    const px = (e.clientX - box.left) / box.width;
    const py = (e.clientY - box.top) / box.height;
    return nearestWord(words, px, py, box.width / box.height);
  }
}
