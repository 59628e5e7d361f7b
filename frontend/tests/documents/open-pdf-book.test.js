import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

// pdf.js itself is replaced: these tests are about what openPdfBook asks of it and how it reports
// failures. The real engine is exercised end to end.
const engine = vi.hoisted(() => ({ calls: [], workers: [], tasks: [], next: null }));
vi.mock('pdfjs-dist', () => ({
  GlobalWorkerOptions: {},
  PDFWorker: class {
    constructor(options) {
      this.options = options;
      this.destroyed = false;
      engine.workers.push(this);
    }
    destroy() {
      this.destroyed = true;
    }
  },
  getDocument(options) {
    engine.calls.push(options);
    const outcome = engine.next;
    const task = { promise: outcome(), destroy: vi.fn(async () => {}) };
    engine.tasks.push(task);
    return task;
  },
}));

const { GlobalWorkerOptions } = await import('pdfjs-dist');
const { bookmarkThumbnail, openPdfBook, warmUpEngine } = await import('../../src/documents/pdf-book.js');

const docOf = (sizes) => ({
  numPages: sizes.length,
  getPage: async (n) => ({
    getViewport: ({ scale = 1 } = {}) => ({ width: sizes[n - 1].width * scale, height: sizes[n - 1].height * scale, scale }),
    render: () => ({ promise: Promise.resolve() }),
    cleanup() {},
  }),
  destroy: vi.fn(async () => {}),
});

beforeEach(() => {
  engine.calls.length = 0;
});

describe('openPdfBook', () => {
  test('opens with absolute engine addresses, the embedded fonts and no eval', async () => {
    engine.next = async () => docOf([{ width: 300, height: 400 }]);
    const book = await openPdfBook(new Uint8Array([1, 2, 3]));
    expect(book.pageCount).toBe(1);
    expect(book.pageSize).toEqual({ width: 300, height: 400 });
    const options = engine.calls[0];
    expect(options).toMatchObject({ cMapPacked: true, isEvalSupported: false, useSystemFonts: false });
    expect(options.cMapUrl).toMatch(/^[a-z]+:\/\/.+\/pdfjs\/cmaps\/$/);
    expect(options.standardFontDataUrl).toMatch(/^[a-z]+:\/\/.+\/pdfjs\/standard_fonts\/$/);
    expect(GlobalWorkerOptions.workerSrc).toMatch(/^[a-z]+:\/\/.+pdf\.worker.*\.mjs/);
  });

  test('every document shares one engine worker', async () => {
    engine.next = async () => docOf([{ width: 300, height: 400 }]);
    await openPdfBook(new Uint8Array([1]));
    await openPdfBook(new Uint8Array([2]));
    expect(engine.workers).toHaveLength(1);
    expect(engine.calls.map((c) => c.worker)).toEqual([engine.workers[0], engine.workers[0]]);
  });

  test('the engine gets its own copy of the bytes', async () => {
    engine.next = async () => docOf([{ width: 1, height: 1 }]);
    const bytes = new Uint8Array([9, 8, 7, 6]).subarray(1, 3);
    await openPdfBook(bytes);
    const given = engine.calls[0].data;
    expect([...given]).toEqual([8, 7]);
    expect(given.buffer).not.toBe(bytes.buffer);
  });

  test.each([
    ['a password', () => Promise.reject(Object.assign(new Error('No password given'), { name: 'PasswordException' })), 'This PDF is protected by a password.'],
    ['damage', () => Promise.reject(Object.assign(new Error('Invalid PDF structure.'), { name: 'InvalidPDFException' })), 'This file is not a valid PDF or is damaged.'],
    ['no pages', async () => docOf([]), 'This PDF has no pages.'],
  ])('a document with %s fails with its fixed text', async (_, outcome, message) => {
    engine.next = outcome;
    await expect(openPdfBook(new Uint8Array([1]))).rejects.toThrow(message);
  });
});

describe('bookmarkThumbnail', () => {
  test('one book per path, thumbnails 260 px wide; a failed opening is tried again', async () => {
    const widths = [];
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ({ fillRect() {} }));
    vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation(function (callback) {
      widths.push(this.width);
      callback(new Blob(['jpeg']));
    });
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => `blob:thumb/${widths.length}`);
    const read = vi.fn(async () => new Uint8Array([1]));
    engine.next = async () => docOf([{ width: 300, height: 400 }, { width: 400, height: 300 }]);
    await bookmarkThumbnail('/a.pdf', read, 0);
    await bookmarkThumbnail('/a.pdf', read, 1);
    expect(read).toHaveBeenCalledTimes(1);
    expect(widths).toEqual([260, 260]);

    read.mockRejectedValueOnce(new Error('gone'));
    await expect(bookmarkThumbnail('/b.pdf', read, 0)).rejects.toThrow('gone');
    await expect(bookmarkThumbnail('/b.pdf', read, 0)).resolves.toMatch(/^blob:/);
    expect(read).toHaveBeenCalledTimes(3);
    vi.restoreAllMocks();
  });
});

describe('warmUpEngine', () => {
  test('draws one page of a document of its own on the shared worker, once, and lets it go', async () => {
    const drawn = [];
    engine.next = async () => ({
      numPages: 1,
      getPage: async () => ({
        getViewport: ({ scale }) => ({ width: 200 * scale, height: 100 * scale, scale }),
        render: (params) => {
          drawn.push(params.viewport.width);
          return { promise: Promise.resolve() };
        },
      }),
    });
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ({}));
    await Promise.all([warmUpEngine(), warmUpEngine()]);
    vi.restoreAllMocks();
    expect(engine.calls).toHaveLength(1);
    const [options] = engine.calls;
    expect(new TextDecoder().decode(options.data.subarray(0, 8))).toBe('%PDF-1.4');
    expect(options.worker).toBe(engine.workers[0]);
    expect(drawn).toEqual([200]);
    // Destroyed once drawn: no reader's book stands on it.
    expect(engine.tasks.at(-1).destroy).toHaveBeenCalledTimes(1);
    await warmUpEngine();
    expect(engine.calls).toHaveLength(1);
  });
});

describe('the engine worker', () => {
  // A module of its own for each case: which documents are open on the worker is the module's state.
  let engineModule;
  beforeEach(async () => {
    vi.useFakeTimers();
    vi.resetModules();
    engine.workers.length = 0;
    engine.next = async () => docOf([{ width: 300, height: 400 }]);
    engineModule = await import('../../src/documents/pdf-book.js');
  });
  afterEach(() => vi.useRealTimers());

  test('is swapped for a fresh one a moment after its last document closes, never while one is open', async () => {
    const { ENGINE_RENEWAL_MS, openPdfBook } = engineModule;
    const first = await openPdfBook(new Uint8Array([1]));
    const second = await openPdfBook(new Uint8Array([2]));
    first.destroy();
    vi.advanceTimersByTime(ENGINE_RENEWAL_MS * 2);
    expect(engine.workers).toHaveLength(1);

    second.destroy();
    vi.advanceTimersByTime(ENGINE_RENEWAL_MS);
    expect(engine.workers).toHaveLength(2);
    expect(engine.workers[0].destroyed).toBe(true);
    // Booted and warmed at once, so that the next book does not wait for it.
    expect(engine.workers[1].destroyed).toBe(false);
    const warming = engine.calls.at(-1);
    expect(warming.worker).toBe(engine.workers[1]);
    expect(new TextDecoder().decode(warming.data.subarray(0, 8))).toBe('%PDF-1.4');

    // The fresh worker has served nothing: it stays until a document has been open on it.
    vi.advanceTimersByTime(ENGINE_RENEWAL_MS * 2);
    expect(engine.workers).toHaveLength(2);
    const third = await openPdfBook(new Uint8Array([3]));
    expect(engine.calls.at(-1).worker).toBe(engine.workers[1]);
    third.destroy();
    vi.advanceTimersByTime(ENGINE_RENEWAL_MS);
    expect(engine.workers).toHaveLength(3);
  });

  test('a book opened before the moment is over keeps the worker; a failed opening counts as closed', async () => {
    const { ENGINE_RENEWAL_MS, openPdfBook, warmUpEngine } = engineModule;
    warmUpEngine();
    (await openPdfBook(new Uint8Array([1]))).destroy();
    vi.advanceTimersByTime(ENGINE_RENEWAL_MS / 2);
    const next = await openPdfBook(new Uint8Array([2]));
    vi.advanceTimersByTime(ENGINE_RENEWAL_MS * 2);
    expect(engine.workers).toHaveLength(1);
    next.destroy();

    engine.next = async () => docOf([]);
    await expect(openPdfBook(new Uint8Array([3]))).rejects.toThrow('This PDF has no pages.');
    vi.advanceTimersByTime(ENGINE_RENEWAL_MS);
    expect(engine.workers).toHaveLength(2);
    expect(engine.workers[0].destroyed).toBe(true);
  });
});
