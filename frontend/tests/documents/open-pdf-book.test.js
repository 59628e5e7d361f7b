import { beforeEach, describe, expect, test, vi } from 'vitest';
import { docOf } from './fake-pdfjs.js';

// pdf.js itself is replaced: these tests are about what openPdfBook asks of it and how it reports
// failures. The real engine is exercised end to end.
const engine = vi.hoisted(() => ({ calls: [], workers: [], tasks: [], next: null }));
vi.mock('pdfjs-dist', async () => (await import('./fake-pdfjs.js')).fakePdfjs(engine));

const { GlobalWorkerOptions } = await import('pdfjs-dist');
const { bookmarkThumbnail, closeBookmarkBooks, openPdfBook } = await import('../../src/documents/pdf-book.js');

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

  test('closing the books destroys those open and those still opening; the next request opens anew', async () => {
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ({ fillRect() {} }));
    vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation((callback) => callback(new Blob(['jpeg'])));
    const docs = [];
    engine.next = async () => {
      const doc = docOf([{ width: 300, height: 400 }]);
      docs.push(doc);
      return doc;
    };
    let release;
    const read = vi.fn(async (path) => {
      if (path === '/late.pdf') await new Promise((resolve) => (release = resolve));
      return new Uint8Array([1]);
    });
    await bookmarkThumbnail('/open.pdf', read, 0);
    const late = bookmarkThumbnail('/late.pdf', read, 0);
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));

    closeBookmarkBooks();
    await vi.waitFor(() => expect(docs[0].destroy).toHaveBeenCalledTimes(1));
    release();
    await late.catch(() => {});
    await vi.waitFor(() => expect(docs[1].destroy).toHaveBeenCalledTimes(1));

    await bookmarkThumbnail('/open.pdf', read, 0);
    expect(read).toHaveBeenCalledTimes(3);
    expect(docs).toHaveLength(3);
    closeBookmarkBooks();
    vi.restoreAllMocks();
  });
});
