// An open PDF as the reader, the library and the bookmark grid use it: the book page box, page
// images, text-free page images, thumbnails, the cover and the words of each page, all made on
// demand through one priority queue per book. The engine that opens the documents (its worker,
// boot, warm-up and renewal) is pdf-engine.js's; its entry points are handed on from here, the
// documents room's one door for the views.

import { holdEngine, loadEngineDocument } from './pdf-engine.js';
import { bookPageSize, containBox, imageSize, pageImageSide } from './geometry.js';
import { cancelled, RenderQueue, renderPriority } from './render-queue.js';
import { fontStyleOf, pageWords } from './page-words.js';
import { sharedRequestIn } from '../shell/shared-request.js';

export { bookPageSize, containBox, imageSize, round4 } from './geometry.js';
export { RenderQueue, renderPriority } from './render-queue.js';
export { fontStyleOf, pageWords } from './page-words.js';
export { bootEngine, ENGINE_RENEWAL_MS, warmUpEngine } from './pdf-engine.js';

const jpegQuality = 0.85;

// pdf.js transfers the bytes it is given to its worker, which empties the caller's buffer; the
// caller may still want them, so the engine gets its own copy.
function ownCopy(bytes) {
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes.slice(0));
  if (ArrayBuffer.isView(bytes)) {
    return new Uint8Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
  }
  return Uint8Array.from(bytes);
}

// A PDF that needs its user password to be opened.
export class PdfPasswordError extends Error {
  name = 'PdfPasswordError';
}

export async function openPdfBook(bytes) {
  const release = holdEngine();
  let book;
  try {
    book = await openOnEngine(bytes);
  } catch (error) {
    release();
    throw error;
  }
  book.onDestroy = release;
  return book;
}

async function openOnEngine(bytes) {
  const task = loadEngineDocument(ownCopy(bytes));
  let doc;
  try {
    doc = await task.promise;
  } catch (error) {
    task.destroy().catch(() => {});
    if (error?.name === 'PasswordException') throw new PdfPasswordError('This PDF is protected by a password.');
    throw new Error('This file is not a valid PDF or is damaged.');
  }
  if (doc.numPages === 0) {
    doc.destroy().catch(() => {});
    throw new Error('This PDF has no pages.');
  }
  const pageSize = await bookPageSize(doc);
  return new PdfBook(doc, pageSize);
}

export function encodeJpeg(canvas) {
  return new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', jpegQuality));
}

// A drawing context that drops text: pdf.js draws glyphs of loaded fonts with fillText and
// strokeText, so a page drawn through this keeps its pictures, rules and backgrounds only.
export function textFreeContext(ctx) {
  const ignore = () => {};
  return new Proxy(ctx, {
    get(target, name) {
      if (name === 'fillText' || name === 'strokeText') return ignore;
      // Read on the real context: accessors of the canvas API refuse any other receiver.
      const value = Reflect.get(target, name);
      return typeof value === 'function' ? value.bind(target) : value;
    },
    set(target, name, value) {
      return Reflect.set(target, name, value);
    },
  });
}

const revoke = (url) => URL.revokeObjectURL(url);

// A font arrives in the page's common objects only after the browser has loaded it, which can be
// a moment after the operator list is complete.
const fontWait = 2000;
function fontsLoaded(page, items) {
  const names = new Set(items.map((item) => item.fontName).filter(Boolean));
  const waits = [...names]
    .filter((name) => !page.commonObjs.has(name))
    .map((name) => new Promise((resolve) => page.commonObjs.get(name, resolve)));
  if (waits.length === 0) return Promise.resolve();
  return Promise.race([Promise.all(waits), new Promise((resolve) => setTimeout(resolve, fontWait))]);
}

export class PdfBook {
  #queue = new RenderQueue();
  // page → SharedRequest of an object URL
  #pageImages = new Map();
  // page → { side, request } of the image drawn at the size the book page shows
  #shownImages = new Map();
  #textless = new Map();
  #thumbnails = new Map();
  // page → AbortController of a thumbnail not made yet
  #thumbnailStops = new Map();
  #words = new Map();
  #wordsDone = new Set();
  #urgentWords = new Set();
  #measureContext = null;
  #destroyed = false;

  // Told once when the book is destroyed (openPdfBook lets the engine's worker go then).
  onDestroy = null;

  constructor(doc, pageSize) {
    this.doc = doc;
    this.pageCount = doc.numPages;
    this.pageSize = pageSize;
  }

  pageURL(page) {
    return this.#keptImage(this.#pageImages, page, renderPriority.page, () =>
      this.#render(page, () => pageImageSide, this.pageSize, false),
    );
  }

  // The page as the book page shows it, `side` pixels on the longer side of the book box: drawn at
  // the size it is seen, it is quicker to draw, to decode and to turn than the page image, and as
  // sharp. A kept image at least that large is answered; a larger one replaces it, and the smaller
  // is released once the larger is made. From the page image's size up, the page image itself.
  shownPageURL(page, side) {
    const wanted = Math.ceil(Number(side));
    if (!(wanted > 0) || wanted >= pageImageSide) return this.pageURL(page);
    const kept = this.#shownImages.get(page);
    if (kept && kept.side >= wanted) return kept.request;
    const request = this.#queue
      .run(renderPriority.page, () => this.#render(page, () => wanted, this.pageSize, false))
      .then((blob) => URL.createObjectURL(blob));
    const entry = { side: wanted, request };
    this.#shownImages.set(page, entry);
    const release = () => kept?.request.then(revoke, () => {});
    request.then(release, () => {
      // A failure is not kept: the smaller image stands again, unless a newer request or the
      // end of the book has taken its place.
      if (this.#destroyed || this.#shownImages.get(page) !== entry) release();
      else if (kept) this.#shownImages.set(page, kept);
      else this.#shownImages.delete(page);
    });
    return request;
  }

  textlessURL(page) {
    return this.#keptImage(this.#textless, page, renderPriority.page, () =>
      this.#render(page, () => pageImageSide, this.pageSize, true),
    );
  }

  // The image is `width` pixels wide whatever the page's orientation.
  thumbnailURL(page, width = 240) {
    return sharedRequestIn(this.#thumbnails, page).get(() => {
      const stop = new AbortController();
      this.#thumbnailStops.set(page, stop);
      const request = this.#queue
        .run(
          renderPriority.thumbnail,
          (signal) => this.#render(page, (size) => width * Math.max(1, size.height / size.width), null, false, signal),
          stop.signal,
        )
        .then((blob) => URL.createObjectURL(blob));
      const settled = () => {
        if (this.#thumbnailStops.get(page) === stop) this.#thumbnailStops.delete(page);
      };
      request.then(settled, settled);
      return request;
    });
  }

  // A thumbnail that nobody is about to see is given up: still waiting, it is never drawn; being
  // drawn, the drawing stops. Its request fails with "cancelled", so the next one draws it anew.
  withdrawThumbnail(page) {
    this.#thumbnailStops.get(page)?.abort();
  }

  // Page 0 in the book's proportions, `width` pixels wide; the JPEG's bytes, not kept.
  cover(width = 420) {
    const box = this.pageSize;
    return this.#queue
      .run(renderPriority.thumbnail, () =>
        this.#render(0, () => (width * Math.max(box.width, box.height)) / box.width, box, false),
      )
      .then(async (blob) => new Uint8Array(await blob.arrayBuffer()));
  }

  // A page in its own proportions with `longSide` pixels on its longer side, as JPEG bytes (not
  // kept), with the page's size in points.
  async pagePicture(page, longSide = pageImageSide) {
    const size = (await this.doc.getPage(page + 1)).getViewport({ scale: 1 });
    const blob = await this.#queue.run(renderPriority.page, () => this.#render(page, () => longSide, null, false));
    return { jpeg: new Uint8Array(await blob.arrayBuffer()), width: size.width, height: size.height };
  }

  // Background requests wait behind images and thumbnails; an urgent one (the user pressed on the
  // page) is queued once more at page priority and the first extraction still runs in its turn.
  words(page, urgent = false) {
    const kept = this.#words.get(page);
    if (!kept) return this.#extractLater(page, urgent);
    if (urgent && !this.#wordsDone.has(page) && !this.#urgentWords.has(page)) {
      return this.#extractLater(page, true);
    }
    return kept;
  }

  destroy() {
    if (this.#destroyed) return;
    this.#destroyed = true;
    this.#queue.close();
    // A render still under way gives its URL to its caller and is released after that.
    for (const cache of [this.#pageImages, this.#textless, this.#thumbnails]) {
      for (const request of cache.values()) request.promise?.then(revoke, () => {});
      cache.clear();
    }
    for (const { request } of this.#shownImages.values()) request.then(revoke, () => {});
    this.#shownImages.clear();
    this.#thumbnailStops.clear();
    this.#words.clear();
    this.#wordsDone.clear();
    this.#urgentWords.clear();
    this.#measureContext = null;
    this.doc.destroy().catch(() => {});
    this.onDestroy?.();
  }

  #keptImage(cache, page, priority, draw) {
    return sharedRequestIn(cache, page).get(() =>
      this.#queue.run(priority, draw).then((blob) => URL.createObjectURL(blob)),
    );
  }

  #extractLater(page, urgent) {
    if (urgent) this.#urgentWords.add(page);
    const request = this.#queue.run(urgent ? renderPriority.page : renderPriority.text, () =>
      this.#extract(page),
    );
    this.#words.set(page, request);
    request.then(
      () => {
        if (!this.#destroyed) this.#wordsDone.add(page);
      },
      () => {
        if (this.#words.get(page) !== request) return;
        this.#words.delete(page);
        this.#urgentWords.delete(page);
      },
    );
    return request;
  }

  // longSideFor(pageSize) gives the longer side of the image in pixels; box is the frame the page
  // is fitted into (null: the page's own size).
  async #render(index, longSideFor, box, withoutText, signal) {
    const page = await this.doc.getPage(index + 1);
    if (signal?.aborted) throw cancelled();
    const canvas = document.createElement('canvas');
    try {
      const size = page.getViewport({ scale: 1 });
      const frame = box ?? { width: size.width, height: size.height };
      const pixels = imageSize(frame, longSideFor(size));
      canvas.width = pixels.width;
      canvas.height = pixels.height;
      const ctx = canvas.getContext('2d', { alpha: false });
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, canvas.width, canvas.height);
      const place = containBox(size, frame);
      const task = page.render({
        canvasContext: withoutText ? textFreeContext(ctx) : ctx,
        viewport: page.getViewport({ scale: (place.width * canvas.width) / size.width }),
        transform: [1, 0, 0, 1, place.x * canvas.width, place.y * canvas.height],
        background: '#ffffff',
      });
      const abandon = () => task.cancel?.();
      signal?.addEventListener('abort', abandon, { once: true });
      try {
        await task.promise;
      } catch (error) {
        throw signal?.aborted ? cancelled() : error;
      } finally {
        signal?.removeEventListener('abort', abandon);
        page.cleanup();
      }
      const blob = await encodeJpeg(canvas);
      if (!blob) throw new Error('render failed');
      return blob;
    } finally {
      canvas.width = 0;
      canvas.height = 0;
    }
  }

  async #extract(index) {
    const page = await this.doc.getPage(index + 1);
    try {
      const viewport = page.getViewport({ scale: 1 });
      const content = await page.getTextContent();
      try {
        await page.getOperatorList();
      } catch {
        // Only needed to make the engine load the fonts; words come without traits otherwise.
      }
      await fontsLoaded(page, content.items);
      return pageWords({
        items: content.items,
        styles: content.styles,
        viewport,
        place: containBox(viewport, this.pageSize),
        measure: this.#measurer(),
        traitsOf: (name) => fontStyleOf(page.commonObjs, name),
      });
    } finally {
      page.cleanup();
    }
  }

  #measurer() {
    if (!this.#measureContext) this.#measureContext = document.createElement('canvas').getContext('2d');
    const ctx = this.#measureContext;
    return (text, font) => {
      if (text === '') return 0;
      ctx.font = font;
      return ctx.measureText(text).width;
    };
  }
}

// Books for the bookmark grid, one per path, open while the grid is shown. Each holds the
// engine's worker, which is renewed only once no book is open on it: left open, they would keep
// what every book read since left in the worker's memory for the rest of the run.
const bookmarkBooks = new Map();

export function bookmarkThumbnail(path, readFile, page) {
  return sharedRequestIn(bookmarkBooks, path)
    .get(async () => openPdfBook(await readFile(path)))
    .then((book) => book.thumbnailURL(page, 260));
}

// The grid is gone: its books are closed, those still being opened once they are, and their
// thumbnails' images with them.
export function closeBookmarkBooks() {
  for (const request of bookmarkBooks.values()) request.promise?.then((book) => book.destroy(), () => {});
  bookmarkBooks.clear();
}
