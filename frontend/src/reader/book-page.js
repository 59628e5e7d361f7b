// The book page, loaded by the reader view into its inner frame. It shows the book with the page
// curl and lays the translation, the marks and the word boxes over every page image. It keeps no
// data of its own: images and words come from the host's `flipHost`, and whatever the user does
// here goes back to the host as messages. The host drives it through `window.book`.

import {
  bookWidth,
  markBox,
  mergeWordRects,
  nearestWord,
  preloadOrder,
  roundRect,
  spreadStart,
} from './book-geometry.js';
import { buildTranslation, fitTranslation } from './translation-layer.js';

const noticeTime = 2200;
const wheelThreshold = 12;
const wheelLock = 650;
const spokenColor = 'rgba(43,108,225,.42)';

const flipOptions = (startPage, width, height) => ({
  startPage,
  width,
  height,
  size: 'stretch',
  minWidth: 220,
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

// Word list states of a page.
const notAsked = 0;
const fetching = 1;
const known = 2;

const pct = (fraction) => `${fraction * 100}%`;

// Calls into the host at once; a throw becomes a rejection like a failed answer.
const call = (fn) => new Promise((resolve) => resolve(fn()));

function newUuid(crypto) {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID().toLowerCase();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((v) => v.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// The reader view's `flipHost`, when this document is in its frame.
export function findHost(win) {
  try {
    if (!win.parent || win.parent === win) return null;
    return win.parent.flipHost ?? null;
  } catch {
    return null;
  }
}

export class BookPage {
  constructor(win, host, St) {
    this.win = win;
    this.doc = win.document;
    this.host = host;
    this.St = St;
    this.flip = null;
    this.pages = [];
    this.imageRequests = new Map();
    this.wordState = [];
    this.wordLists = [];
    this.wordRequests = new Map();
    this.imageWordRequests = new Map();
    this.translations = new Map();
    this.highlights = [];
    this.tool = null;
    this.drag = null;
    this.spoken = null;
    this.waitingTarget = null;
    this.wheelLockedUntil = 0;
    this.noticeTimer = null;
    this.lastStage = { width: 0, height: 0 };
  }

  start() {
    const { doc, host, win } = this;
    doc.documentElement.dataset.theme = host.theme?.() === 'dark' ? 'dark' : 'light';
    const info = host.info();
    this.pageCount = Math.max(0, Math.floor(Number(info.pageCount) || 0));
    this.pageWidth = Number(info.width) || 1;
    this.pageHeight = Number(info.height) || 1;
    this.stage = doc.getElementById('stage');
    this.wrap = doc.getElementById('wrap');
    this.bookElement = doc.getElementById('book');
    this.toast = doc.getElementById('toast');

    this.#buildPages();
    this.wordState = new Array(this.pageCount).fill(notAsked);
    this.wordLists = new Array(this.pageCount).fill(null);

    this.fitBook();
    win.addEventListener('resize', () => this.fitBook());

    const start = this.#clamp(Number(info.initialPage) || 0);
    this.preloadAround(start);

    this.flip = new this.St.PageFlip(
      this.bookElement,
      flipOptions(start, this.pageWidth, this.pageHeight),
    );
    this.flip.loadFromHTML(this.pages.map((p) => p.element));

    new win.ResizeObserver(() => {
      const width = this.stage.clientWidth;
      const height = this.stage.clientHeight;
      if (!width || !height) return;
      if (width === this.lastStage.width && height === this.lastStage.height) return;
      this.lastStage = { width, height };
      this.fitBook();
      this.flip.update();
    }).observe(this.stage);

    this.flip.on('flip', (e) => this.reportPage(e.data));
    this.flip.on('changeOrientation', () => this.reportPage());
    this.flip.on('changeState', (e) => {
      if (e.data !== 'read' || this.waitingTarget === null) return;
      const target = this.waitingTarget;
      this.waitingTarget = null;
      // The library announces the new state before it takes it on.
      win.setTimeout(() => this.turnTo(target), 0);
    });

    new win.ResizeObserver(() => {
      for (const page of this.translations.keys()) fitTranslation(this.pages[page].trans);
    }).observe(doc.body);

    win.book = this.api();
    doc.addEventListener('keydown', (e) => this.#onKey(e));
    win.addEventListener('wheel', (e) => this.#onWheel(e), { passive: true });
    // Capture phase on the book element: the library's own handlers (a press on its inner block,
    // moves on the window) must not see what the tools take.
    this.bookElement.addEventListener('mousedown', (e) => this.#onPress(e), true);
    this.bookElement.addEventListener('mousemove', (e) => this.#onMove(e), true);
    win.addEventListener('mouseup', () => this.#onRelease());

    this.wrap.classList.add('ready');
    this.reportPage();
    host.post({ type: 'ready' });
  }

  api() {
    return {
      next: () => this.flip.flipNext(),
      prev: () => this.flip.flipPrev(),
      goTo: (page) => this.turnTo(page),
      setTool: (tool) => this.setTool(tool),
      setHighlights: (list) => this.setHighlights(list),
      setTranslation: (page, blocks) => this.setTranslation(page, blocks),
      setSpoken: (mark) => this.setSpoken(mark),
      setSpokenTranslation: (mark) => this.setSpokenTranslation(mark),
      setTheme: (theme) => this.setTheme(theme),
    };
  }

  #buildPages() {
    const { doc } = this;
    const fragment = doc.createDocumentFragment();
    for (let i = 0; i < this.pageCount; i += 1) {
      const element = doc.createElement('div');
      element.className = 'page';
      if (i === 0 || i === this.pageCount - 1) element.dataset.density = 'hard';
      const img = doc.createElement('img');
      img.alt = '';
      img.decoding = 'async';
      img.draggable = false;
      img.dataset.page = String(i);
      const marks = doc.createElement('div');
      marks.className = 'marks';
      const trans = doc.createElement('div');
      trans.className = 'trans';
      const words = doc.createElement('div');
      words.className = 'words';
      words.dataset.page = String(i);
      element.append(img, marks, trans, words);
      fragment.append(element);
      this.pages.push({ element, img, marks, trans, words });
    }
    this.bookElement.append(fragment);
  }

  #clamp(page) {
    return Math.min(Math.max(Math.trunc(page), 0), Math.max(this.pageCount - 1, 0));
  }

  #has(page) {
    return Number.isInteger(page) && page >= 0 && page < this.pageCount;
  }

  fitBook() {
    const width = bookWidth(
      this.stage.clientWidth,
      this.stage.clientHeight,
      this.pageWidth,
      this.pageHeight,
    );
    this.wrap.style.width = `${width}px`;
  }

  reportPage(index = this.flip.getCurrentPageIndex()) {
    this.preloadAround(index);
    this.host.post({ type: 'page', index, spread: this.flip.getOrientation() === 'landscape' });
  }

  preloadAround(page) {
    for (const p of preloadOrder(page, this.pageCount)) {
      this.loadPageImage(p).catch(() => {});
      this.loadWords(p);
    }
  }

  loadPageImage(page) {
    const { img } = this.pages[page];
    if (img.getAttribute('src')) return Promise.resolve();
    let request = this.imageRequests.get(page);
    if (!request) {
      request = call(() => this.host.pageURL(page)).then(
          (url) => {
            img.dataset.src = url;
            if (!img.getAttribute('src')) img.src = url;
          },
          (error) => {
            this.imageRequests.delete(page);
            throw error;
          },
        );
      this.imageRequests.set(page, request);
    }
    return request;
  }

  turnTo(target) {
    const wanted = Number(target);
    if (!Number.isFinite(wanted) || this.pageCount === 0) return;
    const page = this.#clamp(wanted);
    if (this.flip.getState() !== 'read') {
      this.waitingTarget = page;
      return;
    }
    const onePage = this.flip.getOrientation() !== 'landscape';
    const cur = spreadStart(this.flip.getCurrentPageIndex(), onePage);
    const dst = spreadStart(page, onePage);
    if (cur === dst) return;
    const step = !onePage && cur > 0 ? 2 : 1;
    if (dst === spreadStart(cur + step, onePage)) this.flip.flipNext();
    else if (dst === spreadStart(cur - 1, onePage)) this.flip.flipPrev();
    else {
      this.preloadAround(page);
      this.flip.turnToPage(page);
      this.reportPage();
    }
  }

  // ---- words -----------------------------------------------------------------------------------

  // The first answer for a page wins: a background and an urgent request may both be under way.
  loadWords(page, urgent = false) {
    const earlier = this.wordRequests.get(page);
    if (this.wordState[page] === known) return earlier?.promise ?? Promise.resolve();
    if (earlier && (!urgent || earlier.urgent)) return earlier.promise;
    this.wordState[page] = fetching;
    const promise = call(() => this.host.words(page, urgent)).then(
        (answer) => {
          if (this.wordState[page] !== fetching) return;
          const list = Array.isArray(answer) ? answer : [];
          this.showWords(page, list);
          if (list.length === 0 && this.highlights.some((h) => h.page === page)) {
            this.loadImageWords(page).catch(() => {});
          }
        },
        () => {
          if (this.wordState[page] === fetching) this.showWords(page, []);
        },
      );
    this.wordRequests.set(page, { promise, urgent });
    return promise;
  }

  showWords(page, list) {
    this.wordLists[page] = list;
    this.wordState[page] = known;
    const fragment = this.doc.createDocumentFragment();
    list.forEach(([x, y, w, h], i) => {
      const span = this.doc.createElement('span');
      span.className = 'word';
      span.dataset.i = String(i);
      span.style.left = pct(x);
      span.style.top = pct(y);
      span.style.width = pct(w);
      span.style.height = pct(h);
      fragment.append(span);
    });
    this.pages[page].words.replaceChildren(fragment);
    this.paintMarks(page);
  }

  // Recognised text of an image-only page (whole balloons on a manga page). Resolves with the
  // list; a failure is not kept, so the next demand asks again.
  loadImageWords(page) {
    let request = this.imageWordRequests.get(page);
    if (!request) {
      request = call(() => this.host.imageWords(page)).then(
          (answer) => {
            const list = Array.isArray(answer) ? answer : [];
            if (list.length > 0) this.showWords(page, list);
            return list;
          },
          (error) => {
            this.imageWordRequests.delete(page);
            throw error;
          },
        );
      this.imageWordRequests.set(page, request);
    }
    return request;
  }

  // ---- marks -----------------------------------------------------------------------------------

  #drawRects(layer, rects, className, color) {
    for (const r of rects) {
      const box = markBox(r);
      const el = this.doc.createElement('div');
      el.className = className;
      el.style.left = `${box.left}%`;
      el.style.top = `${box.top}%`;
      el.style.width = `${box.width}%`;
      el.style.height = `${box.height}%`;
      el.style.backgroundColor = color;
      layer.append(el);
    }
  }

  paintMarks(page) {
    const p = this.pages[page];
    if (!p) return;
    const layer = p.marks;
    layer.replaceChildren();
    const isKnown = this.wordState[page] === known;
    const words = this.wordLists[page] ?? [];
    const fromWords = isKnown && words.length > 0;
    const computed = [];
    for (const h of this.highlights) {
      if (h.page !== page) continue;
      if (fromWords) this.#drawRects(layer, mergeWordRects(words, h.start, h.end), 'mark', h.color);
      else if (Array.isArray(h.rects)) this.#drawRects(layer, h.rects, 'mark', h.color);
    }
    if (fromWords) {
      for (const h of this.highlights) {
        if (h.page !== page || Array.isArray(h.rects)) continue;
        h.rects = mergeWordRects(words, h.start, h.end).map(roundRect);
        computed.push(h);
      }
    }
    if (isKnown) {
      const s = this.spoken;
      if (s && s.page === page) {
        this.#drawRects(layer, mergeWordRects(words, s.start, s.end), 'mark spoken', spokenColor);
      }
      const d = this.drag;
      if (d && d.page === page && this.tool) {
        const from = Math.min(d.start, d.end);
        const to = Math.max(d.start, d.end);
        this.#drawRects(layer, mergeWordRects(words, from, to), 'mark preview', this.tool.color);
      }
    }
    // Posted after painting: the host answers with a new highlight list, which repaints.
    for (const h of computed) {
      this.host.post({ type: 'highlightRects', id: h.id, rects: h.rects.map((r) => ({ ...r })) });
    }
  }

  // ---- the window.book calls -------------------------------------------------------------------

  setTool(tool) {
    const dragPage = this.drag?.page;
    this.tool = tool && (tool.mode === 'highlight' || tool.mode === 'erase') ? { ...tool } : null;
    this.drag = null;
    if (dragPage !== undefined) this.paintMarks(dragPage);
    const body = this.doc.body;
    body.classList.toggle('tool-highlight', this.tool?.mode === 'highlight');
    body.classList.toggle('tool-erase', this.tool?.mode === 'erase');
    this.flip.getSettings().showPageCorners = !this.tool;
    if (this.tool) {
      const current = this.flip.getCurrentPageIndex();
      for (const page of [current - 1, current, current + 1]) {
        if (this.#has(page)) this.loadWords(page, true);
      }
    }
  }

  setHighlights(list) {
    this.highlights = (Array.isArray(list) ? list : []).filter(Boolean).map((h) => ({ ...h }));
    const pagesWithHighlights = new Set(this.highlights.map((h) => h.page));
    for (let page = 0; page < this.pageCount; page += 1) {
      this.paintMarks(page);
      if (
        pagesWithHighlights.has(page) &&
        this.wordState[page] === known &&
        this.wordLists[page].length === 0
      ) {
        this.loadImageWords(page).catch(() => {});
      }
    }
  }

  setTranslation(page, blocks) {
    if (!this.#has(page)) return;
    const layer = this.pages[page].trans;
    if (Array.isArray(blocks) && blocks.length > 0) this.translations.set(page, blocks);
    else this.translations.delete(page);
    buildTranslation(layer, this.translations.get(page) ?? []);
    fitTranslation(layer);
  }

  async setSpoken(mark) {
    if (mark && !this.#has(mark.page)) return;
    const previous = this.spoken;
    const current = mark ?? null;
    this.spoken = current;
    if (previous && previous.page !== current?.page) this.paintMarks(previous.page);
    if (!current) return;
    if (this.wordState[current.page] === notAsked) await this.loadWords(current.page);
    if (this.spoken === current) this.paintMarks(current.page);
  }

  setSpokenTranslation(mark) {
    for (const el of this.doc.querySelectorAll('.tw.spoken')) el.classList.remove('spoken');
    if (!mark || !this.#has(mark.page)) return;
    const index = String(mark.index);
    for (const el of this.pages[mark.page].trans.querySelectorAll('.tw')) {
      if (el.dataset.i === index) el.classList.add('spoken');
    }
  }

  setTheme(theme) {
    this.doc.documentElement.dataset.theme = theme === 'dark' ? 'dark' : 'light';
  }

  // ---- notices, keys, wheel --------------------------------------------------------------------

  notice(text) {
    this.toast.textContent = text;
    this.toast.classList.add('visible');
    this.win.clearTimeout(this.noticeTimer);
    this.noticeTimer = this.win.setTimeout(() => this.toast.classList.remove('visible'), noticeTime);
  }

  #onKey(e) {
    let used = false;
    try {
      used = this.host.keydown(e) === true;
    } catch {
      used = false;
    }
    if (used) e.preventDefault();
  }

  #onWheel(e) {
    if (e.ctrlKey || this.tool) return;
    const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
    if (Math.abs(delta) < wheelThreshold) return;
    const now = this.win.performance.now();
    if (now < this.wheelLockedUntil) return;
    this.wheelLockedUntil = now + wheelLock;
    if (delta > 0) this.flip.flipNext();
    else this.flip.flipPrev();
  }

  // ---- highlighter and eraser ------------------------------------------------------------------

  #wordsLayerOf(e) {
    const layer = e.target?.closest?.('.words');
    return layer && this.bookElement.contains(layer) ? layer : null;
  }

  wordAt(e, layer, page) {
    const words = this.wordLists[page] ?? [];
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

  #onPress(e) {
    if (!this.tool) return;
    const layer = this.#wordsLayerOf(e);
    if (!layer) return;
    e.stopPropagation();
    e.preventDefault();
    const page = Number(layer.dataset.page);
    if (!this.#has(page)) return;

    if (this.wordState[page] !== known) {
      this.notice('Preparing the text of this page…');
      this.loadWords(page, true).then(() => {
        if (this.wordLists[page]?.length) this.notice('Ready. You can highlight now.');
      });
      return;
    }
    const words = this.wordLists[page];
    if (words.length === 0) {
      this.notice('Reading the text on this page…');
      this.loadImageWords(page).then(
        (list) =>
          this.notice(
            list.length > 0 ? 'Ready. Click a bubble to highlight it.' : 'There is no text on this page.',
          ),
        () => this.notice('The text on this page could not be read.'),
      );
      return;
    }
    const i = this.wordAt(e, layer, page);
    if (i < 0) return;
    if (this.tool.mode === 'erase') {
      const at = this.highlights.findIndex((h) => h.page === page && h.start <= i && i <= h.end);
      if (at < 0) return;
      const [removed] = this.highlights.splice(at, 1);
      this.paintMarks(page);
      this.host.post({ type: 'removeHighlight', id: removed.id });
      return;
    }
    this.drag = { page, start: i, end: i };
    this.paintMarks(page);
  }

  #onMove(e) {
    if (!this.tool) return;
    e.stopPropagation();
    const drag = this.drag;
    if (!drag) return;
    const layer = this.#wordsLayerOf(e);
    if (!layer || Number(layer.dataset.page) !== drag.page) return;
    const i = this.wordAt(e, layer, drag.page);
    if (i >= 0 && i !== drag.end) {
      drag.end = i;
      this.paintMarks(drag.page);
    }
  }

  #onRelease() {
    const drag = this.drag;
    if (!drag || !this.tool) return;
    this.drag = null;
    const { page } = drag;
    const start = Math.min(drag.start, drag.end);
    const end = Math.max(drag.start, drag.end);
    const words = this.wordLists[page] ?? [];
    const text = words
      .slice(start, end + 1)
      .map((w) => w[4])
      .join(' ');
    const id = newUuid(this.win.crypto);
    const rects = mergeWordRects(words, start, end).map(roundRect);
    this.highlights = this.highlights.filter(
      (h) => !(h.page === page && h.start <= end && h.end >= start),
    );
    this.highlights.push({ id, page, start, end, rects, color: this.tool.color });
    this.paintMarks(page);
    this.host.post({
      type: 'highlight',
      id,
      page,
      start,
      end,
      rects: rects.map((r) => ({ ...r })),
      text,
      color: this.tool.name,
    });
    this.notice('Added to My Words');
  }
}

const host = findHost(window);
if (host && window.St) new BookPage(window, host, window.St).start();
