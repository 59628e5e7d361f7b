// The book page, loaded by the reader view into its inner frame. It shows the book with the page
// curl and lays the translation, the marks and the word boxes over every page image. It keeps no
// data of its own: images and words come from the host's `flipHost`, and whatever the user does
// here goes back to the host as messages. The host drives it through `window.book`.

import {
  bookWidth,
  markBox,
  mergeWordRects,
  pct,
  preloadOrder,
  shownPageBox,
  shownPageSide,
  spreadStart,
} from './book-geometry.js';
import { fitPagesToBox, hideOnlyDrawnPages, keepNearPagesInDocument, shadowsFromSecondFrame } from './flip-render.js';
import { Highlighter } from './highlighter.js';
import { buildTranslation, fitTranslation } from './translation-layer.js';
import { PageWords } from './word-cache.js';
import { SharedRequest } from '../shell/shared-request.js';

const noticeTime = 2200;
const wheelThreshold = 12;
const wheelLock = 650;
const spokenColor = 'rgba(43,108,225,.42)';
// A window that grows asks for larger page images once it has stopped growing.
const regrowDelay = 250;
// A page in view whose image failed is asked again this many times, the nth time n delays later.
const imageRetries = 3;
const imageRetryDelay = 1000;

const minPageWidth = 220;

// The library shows one page when its block is narrower than two of its minimum page widths. A
// book of one page is shown so on a stage of any width: its minimum is kept just over half its
// block (see #fitBook), which is a page as large as the stage allows.
const flipOptions = (startPage, width, height, minWidth) => ({
  startPage,
  width,
  height,
  size: 'stretch',
  minWidth,
  maxWidth: 4000,
  minHeight: 100,
  maxHeight: 4000,
  showCover: true,
  usePortrait: true,
  autoSize: true,
  drawShadow: true,
  maxShadowOpacity: 0.45,
  flippingTime: 700,
  mobileScrollSupport: false,
  startZIndex: 1,
});

// The reader view's `flipHost`, when this document is in its frame.
export function findHost(win) {
  try {
    if (!win.parent || win.parent === win) return null;
    return win.parent.flipHost ?? null;
  } catch {
    return null;
  }
}

// Every page of the book has its element from the start, for StPageFlip to stack and turn; the
// first and the last page are stiff boards. What it holds is made as the page comes near (see
// `#made`): a book of thousands of pages would otherwise build, style and keep thousands of
// images and layers that are never seen.
function pageElement(doc, hard) {
  const element = doc.createElement('div');
  // Also the library's own class for its pages, which its style sheet keeps hidden until it draws
  // them.
  element.className = 'page stf__item';
  if (hard) element.dataset.density = 'hard';
  return element;
}

// A page holds its image and, over it, the marks, the translation and the word boxes.
function pageLayers(doc, element, index) {
  const img = doc.createElement('img');
  img.alt = '';
  img.decoding = 'async';
  img.draggable = false;
  img.dataset.page = String(index);
  const marks = doc.createElement('div');
  marks.className = 'marks';
  const trans = doc.createElement('div');
  trans.className = 'trans';
  const wordLayer = doc.createElement('div');
  wordLayer.className = 'words';
  wordLayer.dataset.page = String(index);
  element.append(img, marks, trans, wordLayer);
  return { img, marks, trans, wordLayer };
}

function drawRects(layer, rects, className, color) {
  for (const r of rects) {
    const box = markBox(r);
    const el = layer.ownerDocument.createElement('div');
    el.className = className;
    el.style.left = `${box.left}%`;
    el.style.top = `${box.top}%`;
    el.style.width = `${box.width}%`;
    el.style.height = `${box.height}%`;
    el.style.backgroundColor = color;
    layer.append(el);
  }
}

export class BookPage {
  #win;
  #doc;
  #host;
  #St;
  #flip = null;
  #stage = null;
  #wrap = null;
  #bookElement = null;
  #toast = null;
  #pageCount = 0;
  #pageWidth = 1;
  #pageHeight = 1;
  // One record a page: its elements, its image request, its words and its translation.
  #pages = [];
  #highlighter = null;
  #spoken = null;
  #waitingTarget = null;
  #wheelLockedUntil = 0;
  #noticeTimer = null;
  #lastStage = { width: 0, height: 0 };
  // The longer side, in device pixels, of a page as the book shows it now, and the box its image
  // fills, in CSS pixels.
  #shownSide = 1;
  #pageBox = null;
  #regrowTimer = null;
  #bookWidth = 0;

  constructor(win, host, St) {
    this.#win = win;
    this.#doc = win.document;
    this.#host = host;
    this.#St = St;
  }

  start() {
    const doc = this.#doc;
    const host = this.#host;
    const win = this.#win;
    this.#setTheme(host.theme?.());
    const info = host.info();
    this.#pageCount = Math.max(0, Math.floor(Number(info.pageCount) || 0));
    this.#pageWidth = Number(info.width) || 1;
    this.#pageHeight = Number(info.height) || 1;
    this.#stage = doc.getElementById('stage');
    this.#wrap = doc.getElementById('wrap');
    this.#bookElement = doc.getElementById('book');
    this.#toast = doc.getElementById('toast');

    this.#buildPages();
    this.#highlighter = new Highlighter({
      pageAt: (index) => this.#pageAt(index),
      bookElement: this.#bookElement,
      crypto: win.crypto,
      post: (message) => host.post(message),
      notice: (text) => this.#notice(text),
      repaint: (page) => this.#paintMarks(page),
    });

    this.#fitBook();
    win.addEventListener('resize', () => this.#fitBook());

    const start = this.#clamp(Number(info.initialPage) || 0);
    this.#preloadAround(start);

    this.#flip = new this.#St.PageFlip(
      this.#bookElement,
      flipOptions(start, this.#pageWidth, this.#pageHeight, this.#minPageWidth()),
    );
    // The pages go to the library with its block out of the document, and those far from the first
    // leave the block before it is put back: the page never styles or lays out all of them.
    const place = { parent: this.#bookElement.parentNode, next: this.#bookElement.nextSibling };
    this.#bookElement.remove();
    this.#flip.loadFromHTML(this.#pages.map((p) => p.element));
    const render = this.#flip.getRender?.();
    keepNearPagesInDocument(render);
    place.parent?.insertBefore(this.#bookElement, place.next);
    hideOnlyDrawnPages(render);
    shadowsFromSecondFrame(render);
    fitPagesToBox(render, () => this.#pageBox, () => this.#pixelRatio());
    // Laid out once already, before the pages could be fitted to their images.
    render?.update();

    new win.ResizeObserver(() => {
      const width = this.#stage.clientWidth;
      const height = this.#stage.clientHeight;
      if (!width || !height) return;
      if (width === this.#lastStage.width && height === this.#lastStage.height) return;
      this.#lastStage = { width, height };
      this.#fitBook();
      this.#flip.update();
    }).observe(this.#stage);

    this.#flip.on('flip', (e) => this.#reportPage(e.data));
    this.#flip.on('changeOrientation', () => this.#reportPage());
    this.#flip.on('changeState', (e) => {
      if (e.data !== 'read' || this.#waitingTarget === null) return;
      const target = this.#waitingTarget;
      this.#waitingTarget = null;
      // The library announces the new state before it takes it on.
      win.setTimeout(() => this.#turnTo(target), 0);
    });

    new win.ResizeObserver(() => {
      for (const record of this.#pages) if (record.translation) fitTranslation(record.trans);
    }).observe(doc.body);

    win.book = this.#api();
    doc.addEventListener('keydown', (e) => this.#onKey(e));
    win.addEventListener('wheel', (e) => this.#onWheel(e), { passive: true });
    // Capture phase on the book element: the library's own handlers (a press on its inner block,
    // moves on the window) must not see what the tools take.
    this.#bookElement.addEventListener('mousedown', (e) => this.#highlighter.press(e), true);
    this.#bookElement.addEventListener('mousemove', (e) => this.#highlighter.move(e), true);
    win.addEventListener('mouseup', () => this.#highlighter.release());

    this.#wrap.classList.add('ready');
    this.#reportPage();
    host.post({ type: 'ready' });
  }

  #api() {
    return {
      next: () => this.#flip.flipNext(),
      prev: () => this.#flip.flipPrev(),
      goTo: (page) => this.#turnTo(page),
      setTool: (tool) => this.#setTool(tool),
      setHighlights: (list) => this.#setHighlights(list),
      setTranslation: (page, blocks) => this.#setTranslation(page, blocks),
      setSpoken: (mark) => this.#setSpoken(mark),
      setSpokenTranslation: (mark) => this.#setSpokenTranslation(mark),
      setTheme: (theme) => this.#setTheme(theme),
    };
  }

  // ---- pages ------------------------------------------------------------------------------------

  // The page elements are made out of the document: the library takes them into its block.
  #buildPages() {
    const last = this.#pageCount - 1;
    for (let index = 0; index <= last; index += 1) {
      const element = pageElement(this.#doc, index === 0 || index === last);
      this.#pages.push({
        index,
        element,
        // The layers, made once the page comes near.
        img: null,
        marks: null,
        trans: null,
        wordLayer: null,
        image: new SharedRequest(),
        // The side the image was asked at, and the side of the one shown.
        askedSide: 0,
        imageSide: 0,
        // Failed asks in a row while the page was in view, and whether another is due.
        imageRetries: 0,
        retrying: false,
        words: new PageWords(index, this.#host, {
          show: (list) => this.#showWords(index, list),
          highlighted: () => this.#highlighter.hasHighlightsOn(index),
        }),
        // The blocks shown; a page with some is refitted when the page changes size.
        translation: null,
      });
    }
  }

  // The record of a page of the book, or null for any other index.
  #pageAt(index) {
    return (Number.isInteger(index) && this.#pages[index]) || null;
  }

  // The page with its layers, made on first use: before it can be seen (every page the library may
  // draw next is preloaded first) or when something is to be shown on it. Marks painted while it
  // had no layers are painted now.
  #made(record) {
    if (record.img) return record;
    Object.assign(record, pageLayers(this.#doc, record.element, record.index));
    if (this.#highlighter.hasHighlightsOn(record.index) || this.#spoken?.page === record.index) {
      this.#paintMarks(record.index);
    }
    return record;
  }

  #minPageWidth() {
    return this.#pageCount === 1 ? Math.max(minPageWidth, Math.floor(this.#bookWidth / 2) + 1) : minPageWidth;
  }

  #clamp(page) {
    return Math.min(Math.max(Math.trunc(page), 0), Math.max(this.#pageCount - 1, 0));
  }

  #pixelRatio() {
    return this.#win.devicePixelRatio;
  }

  #fitBook() {
    const onePage = { onePage: this.#pageCount === 1 };
    const width = bookWidth(
      this.#stage.clientWidth,
      this.#stage.clientHeight,
      this.#pageWidth,
      this.#pageHeight,
      onePage,
    );
    this.#wrap.style.width = `${width}px`;
    this.#bookWidth = width;
    const settings = this.#flip?.getSettings();
    if (settings) settings.minWidth = this.#minPageWidth();
    const side = shownPageSide(width, this.#pageWidth, this.#pageHeight, this.#pixelRatio(), onePage);
    this.#pageBox = shownPageBox(width, this.#pageWidth, this.#pageHeight, this.#pixelRatio(), onePage);
    // Whichever of the window's resize and the stage's observer comes first sees the growth; the
    // first images are asked by the start itself.
    if (side > this.#shownSide && this.#flip) this.#askLargerImages();
    this.#shownSide = side;
  }

  #askLargerImages() {
    this.#win.clearTimeout(this.#regrowTimer);
    this.#regrowTimer = this.#win.setTimeout(() => this.#preloadAround(this.#flip.getCurrentPageIndex()), regrowDelay);
  }

  #reportPage(index = this.#flip.getCurrentPageIndex()) {
    this.#preloadAround(index);
    this.#host.post({ type: 'page', index, spread: this.#flip.getOrientation() === 'landscape' });
  }

  #preloadAround(page) {
    for (const p of preloadOrder(page, this.#pageCount)) {
      const record = this.#made(this.#pages[p]);
      this.#loadPageImage(record).then(
        () => {
          record.imageRetries = 0;
        },
        () => this.#retryImage(record),
      );
      record.words.load();
    }
  }

  // A page in view whose image could not be made is asked again a few times, later each time: it
  // would otherwise stay white until the next turn brought it near.
  #retryImage(record) {
    if (record.retrying || record.imageRetries >= imageRetries || !this.#inView(record.index)) return;
    record.retrying = true;
    record.imageRetries += 1;
    this.#win.setTimeout(() => {
      record.retrying = false;
      if (!this.#inView(record.index) || record.imageSide >= this.#shownSide) return;
      this.#loadPageImage(record).then(
        () => {
          record.imageRetries = 0;
        },
        () => this.#retryImage(record),
      );
    }, imageRetryDelay * record.imageRetries);
  }

  #inView(index) {
    const flip = this.#flip;
    if (!flip) return false;
    const onePage = flip.getOrientation() !== 'landscape';
    const first = spreadStart(flip.getCurrentPageIndex(), onePage);
    return index === first || (!onePage && first > 0 && index === first + 1);
  }

  // Images are drawn at the size the page is shown; one shown smaller than that now (the window
  // grew) is asked again at the new size and replaced when it arrives.
  #loadPageImage(record) {
    const side = this.#shownSide;
    if (record.imageSide >= side) return Promise.resolve();
    if (record.askedSide < side) {
      record.image = new SharedRequest();
      record.askedSide = side;
    }
    const { index, img } = record;
    return record.image.get(async () => {
      try {
        const url = await this.#host.pageURL(index, side);
        if (side <= record.imageSide) return;
        img.dataset.src = url;
        img.src = url;
        record.imageSide = side;
        // Decoded now, not in the first frame of the turn that uncovers the page.
        img.decode?.().catch(() => {});
      } catch (error) {
        if (record.askedSide === side) record.askedSide = record.imageSide;
        throw error;
      }
    });
  }

  #turnTo(target) {
    const wanted = Number(target);
    if (!Number.isFinite(wanted) || this.#pageCount === 0) return;
    const page = this.#clamp(wanted);
    const flip = this.#flip;
    if (flip.getState() !== 'read') {
      this.#waitingTarget = page;
      return;
    }
    const onePage = flip.getOrientation() !== 'landscape';
    const cur = spreadStart(flip.getCurrentPageIndex(), onePage);
    const dst = spreadStart(page, onePage);
    if (cur === dst) return;
    const step = !onePage && cur > 0 ? 2 : 1;
    if (dst === spreadStart(cur + step, onePage)) flip.flipNext();
    else if (dst === spreadStart(cur - 1, onePage)) flip.flipPrev();
    else {
      this.#preloadAround(page);
      flip.turnToPage(page);
      this.#reportPage();
    }
  }

  // ---- words and marks --------------------------------------------------------------------------

  #showWords(page, list) {
    const doc = this.#doc;
    const fragment = doc.createDocumentFragment();
    list.forEach(([x, y, w, h], i) => {
      const span = doc.createElement('span');
      span.className = 'word';
      span.dataset.i = String(i);
      span.style.left = pct(x);
      span.style.top = pct(y);
      span.style.width = pct(w);
      span.style.height = pct(h);
      fragment.append(span);
    });
    this.#made(this.#pages[page]).wordLayer.replaceChildren(fragment);
    this.#paintMarks(page);
  }

  #paintMarks(page) {
    const record = this.#pageAt(page);
    // A page without layers has no words yet, so nothing to measure either; its marks are painted
    // when it is made.
    if (!record?.marks) return;
    const layer = record.marks;
    layer.replaceChildren();
    const { known, list } = record.words;
    const fromWords = known && list.length > 0;
    for (const h of this.#highlighter.highlightsOn(page)) {
      if (fromWords) drawRects(layer, mergeWordRects(list, h.start, h.end), 'mark', h.color);
      else if (Array.isArray(h.rects)) drawRects(layer, h.rects, 'mark', h.color);
    }
    const filled = fromWords ? this.#highlighter.fillRects(page, list) : [];
    if (known) {
      const s = this.#spoken;
      if (s && s.page === page) {
        drawRects(layer, mergeWordRects(list, s.start, s.end), 'mark spoken', spokenColor);
      }
      const drag = this.#highlighter.preview(page);
      if (drag) drawRects(layer, mergeWordRects(list, drag.start, drag.end), 'mark preview', drag.color);
    }
    // Posted after painting: the host answers with a new highlight list, which repaints.
    for (const h of filled) {
      this.#host.post({ type: 'highlightRects', id: h.id, rects: h.rects.map((r) => ({ ...r })) });
    }
  }

  // ---- the window.book calls --------------------------------------------------------------------

  #setTool(tool) {
    const kept = this.#highlighter.setTool(tool);
    const body = this.#doc.body;
    body.classList.toggle('tool-highlight', kept?.mode === 'highlight');
    body.classList.toggle('tool-erase', kept?.mode === 'erase');
    this.#flip.getSettings().showPageCorners = !kept;
    if (kept) {
      const current = this.#flip.getCurrentPageIndex();
      for (const page of [current - 1, current, current + 1]) this.#pageAt(page)?.words.load(true);
    }
  }

  #setHighlights(list) {
    this.#highlighter.setHighlights(list);
    for (const { index, words } of this.#pages) {
      this.#paintMarks(index);
      if (this.#highlighter.hasHighlightsOn(index)) words.recogniseIfEmpty();
    }
  }

  #setTranslation(page, blocks) {
    const record = this.#pageAt(page);
    if (!record) return;
    this.#made(record);
    record.translation = Array.isArray(blocks) && blocks.length > 0 ? blocks : null;
    buildTranslation(record.trans, record.translation ?? []);
    fitTranslation(record.trans);
  }

  async #setSpoken(mark) {
    if (mark && !this.#pageAt(mark.page)) return;
    const previous = this.#spoken;
    const current = mark ?? null;
    this.#spoken = current;
    if (previous && previous.page !== current?.page) this.#paintMarks(previous.page);
    if (!current) return;
    const { words } = this.#pages[current.page];
    if (!words.asked) await words.load();
    if (this.#spoken === current) this.#paintMarks(current.page);
  }

  #setSpokenTranslation(mark) {
    for (const el of this.#doc.querySelectorAll('.tw.spoken')) el.classList.remove('spoken');
    const record = mark ? this.#pageAt(mark.page) : null;
    if (!record?.trans) return;
    const index = String(mark.index);
    for (const el of record.trans.querySelectorAll('.tw')) {
      if (el.dataset.i === index) el.classList.add('spoken');
    }
  }

  #setTheme(theme) {
    this.#doc.documentElement.dataset.theme = theme === 'dark' ? 'dark' : 'light';
  }

  // ---- notices, keys, wheel ---------------------------------------------------------------------

  #notice(text) {
    this.#toast.textContent = text;
    this.#toast.classList.add('visible');
    this.#win.clearTimeout(this.#noticeTimer);
    this.#noticeTimer = this.#win.setTimeout(() => this.#toast.classList.remove('visible'), noticeTime);
  }

  #onKey(e) {
    let used = false;
    try {
      used = this.#host.keydown(e) === true;
    } catch {
      used = false;
    }
    if (used) e.preventDefault();
  }

  #onWheel(e) {
    if (e.ctrlKey || this.#highlighter.tool) return;
    const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
    if (Math.abs(delta) < wheelThreshold) return;
    const now = this.#win.performance.now();
    if (now < this.#wheelLockedUntil) return;
    this.#wheelLockedUntil = now + wheelLock;
    if (delta > 0) this.#flip.flipNext();
    else this.#flip.flipPrev();
  }
}

// The library's classic script has run by the time this module does; should it not have, the
// book starts once the document has loaded, which is still before the reader looks for it (the
// frame's load event comes after the document's).
function startBook() {
  const host = findHost(window);
  if (!host || !window.St) return false;
  new BookPage(window, host, window.St).start();
  return true;
}
if (!startBook()) window.addEventListener('load', startBook, { once: true });
