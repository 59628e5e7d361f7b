import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { PdfBook, textFreeContext } from '../../src/documents/pdf-book.js';

// A stand-in for pdf.js: pages of given sizes whose render and text jobs are logged, and can be
// held back or made to fail.
function fakeDoc(sizes) {
  const log = [];
  const holds = new Map();
  const failures = new Set();
  const doc = {
    log,
    numPages: sizes.length,
    destroyed: false,
    hold(key) {
      let release;
      holds.set(key, new Promise((resolve) => (release = resolve)));
      return () => release();
    },
    failNext(key) {
      failures.add(key);
    },
    async getPage(number) {
      const { width, height } = sizes[number - 1];
      const index = number - 1;
      const step = async (key) => {
        log.push(key);
        await holds.get(key);
        if (failures.delete(key)) throw new Error(`${key} broke`);
      };
      return {
        getViewport: ({ scale }) => ({
          width: width * scale,
          height: height * scale,
          scale,
          transform: [scale, 0, 0, -scale, 0, height * scale],
        }),
        render: (params) => ({
          promise: (async () => {
            params.canvasContext.fillText('text', 0, 0);
            params.canvasContext.fillRect(0, 0, 1, 1);
            await step(`render ${index}`);
          })(),
        }),
        cleanup() {},
        async getTextContent() {
          await step(`text ${index}`);
          return {
            items: [{ str: `word${index}`, transform: [10, 0, 0, 10, 10, 100], width: 25, fontName: 'f' }],
            styles: { f: { fontFamily: 'sans-serif' } },
          };
        },
        async getOperatorList() {},
        commonObjs: { has: () => true, get: () => ({ name: 'Helvetica' }) },
      };
    },
    async destroy() {
      doc.destroyed = true;
    },
  };
  return doc;
}

let canvases;
let drawCalls;
let revoked;
beforeEach(() => {
  canvases = [];
  drawCalls = [];
  revoked = [];
  let next = 0;
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function () {
    const canvas = this;
    return {
      canvas,
      fillStyle: '#000',
      font: '10px sans-serif',
      fillRect: (...args) => drawCalls.push(['fillRect', ...args]),
      fillText: (...args) => drawCalls.push(['fillText', ...args]),
      measureText: (text) => ({ width: text.length * 5 }),
    };
  });
  vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation(function (callback, type, quality) {
    canvases.push({ width: this.width, height: this.height, type, quality, canvas: this });
    callback(new Blob(['jpeg'], { type }));
  });
  vi.spyOn(URL, 'createObjectURL').mockImplementation(() => `blob:test/${(next += 1)}`);
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation((url) => revoked.push(url));
});
afterEach(() => vi.restoreAllMocks());

const portrait = { width: 600, height: 800 };
const landscape = { width: 800, height: 600 };

describe('PdfBook images', () => {
  test('concurrent requests for one page share one render, and the URL is kept', async () => {
    const doc = fakeDoc([portrait, portrait]);
    const book = new PdfBook(doc, portrait);
    const [a, b] = await Promise.all([book.pageURL(0), book.pageURL(0)]);
    expect(a).toBe(b);
    expect(await book.pageURL(0)).toBe(a);
    expect(doc.log).toEqual(['render 0']);
    // 2000 px on the longer side of the book box, JPEG at 0.85, canvas released afterwards.
    expect(canvases[0]).toMatchObject({ width: 1500, height: 2000, type: 'image/jpeg', quality: 0.85 });
    expect(canvases[0].canvas.width).toBe(0);
  });

  test('a failed render is not remembered', async () => {
    const doc = fakeDoc([portrait]);
    const book = new PdfBook(doc, portrait);
    doc.failNext('render 0');
    await expect(book.pageURL(0)).rejects.toThrow('render 0 broke');
    await expect(book.pageURL(0)).resolves.toMatch(/^blob:/);
    expect(doc.log).toEqual(['render 0', 'render 0']);
  });

  test('"render failed" when the encoder gives nothing', async () => {
    HTMLCanvasElement.prototype.toBlob.mockImplementation((callback) => callback(null));
    const book = new PdfBook(fakeDoc([portrait]), portrait);
    await expect(book.pageURL(0)).rejects.toThrow('render failed');
  });

  test('thumbnails are the asked width whatever the orientation; the cover has the box proportions', async () => {
    const book = new PdfBook(fakeDoc([landscape, portrait]), portrait);
    await book.thumbnailURL(0);
    await book.thumbnailURL(1, 120);
    await book.cover();
    expect(canvases.map(({ width, height }) => [width, height])).toEqual([
      [240, 180],
      [120, 160],
      [420, 560],
    ]);
  });

  test('a landscape page in a portrait book is drawn centred in the book box', async () => {
    const doc = fakeDoc([landscape]);
    const book = new PdfBook(doc, portrait);
    let params;
    const page = await doc.getPage(1);
    doc.getPage = async () => ({ ...page, render: (p) => ((params = p), { promise: Promise.resolve() }) });
    await book.pageURL(0);
    // Canvas 1500 × 2000; the page fills the width: scale 1500 / 800, drawn 1125 px high,
    // shifted down by (2000 - 1125) / 2.
    expect(params.viewport.scale).toBeCloseTo(1500 / 800, 10);
    expect(params.transform).toEqual([1, 0, 0, 1, 0, 437.5]);
    expect(params.background).toBe('#ffffff');
  });

  test('shown images are drawn at the asked side and kept; a larger one replaces and releases the smaller', async () => {
    const doc = fakeDoc([portrait]);
    const book = new PdfBook(doc, portrait);
    const small = await book.shownPageURL(0, 399.2);
    expect(canvases.at(-1)).toMatchObject({ width: 300, height: 400, type: 'image/jpeg', quality: 0.85 });
    // Asked again at the same size or smaller: the kept image, no render.
    expect(await book.shownPageURL(0, 400)).toBe(small);
    expect(await book.shownPageURL(0, 250)).toBe(small);
    expect(doc.log).toEqual(['render 0']);
    const large = await book.shownPageURL(0, 800);
    expect(canvases.at(-1)).toMatchObject({ width: 600, height: 800 });
    await Promise.resolve();
    expect(revoked).toEqual([small]);
    expect(await book.shownPageURL(0, 500)).toBe(large);
    book.destroy();
    await Promise.resolve();
    expect(revoked).toEqual([small, large]);
  });

  test('a shown image as large as the page image, or of no usable size, is the page image', async () => {
    const doc = fakeDoc([portrait]);
    const book = new PdfBook(doc, portrait);
    const page = await book.pageURL(0);
    for (const side of [2000, 2400, 0, Number.NaN, undefined]) expect(await book.shownPageURL(0, side)).toBe(page);
    expect(doc.log).toEqual(['render 0']);
  });

  test('a larger shown image that fails leaves the smaller one standing', async () => {
    const doc = fakeDoc([portrait]);
    const book = new PdfBook(doc, portrait);
    const small = await book.shownPageURL(0, 400);
    doc.failNext('render 0');
    await expect(book.shownPageURL(0, 800)).rejects.toThrow('render 0 broke');
    expect(await book.shownPageURL(0, 400)).toBe(small);
    expect(revoked).toEqual([]);
    await expect(book.shownPageURL(0, 800)).resolves.toMatch(/^blob:/);
  });

  test('text-free images drop the text calls and pass everything else to the real context', async () => {
    const book = new PdfBook(fakeDoc([portrait]), portrait);
    await book.textlessURL(0);
    expect(drawCalls.filter(([name]) => name === 'fillText')).toEqual([]);
    drawCalls = [];
    await book.pageURL(0);
    expect(drawCalls.filter(([name]) => name === 'fillText')).toHaveLength(1);
  });
});

describe('textFreeContext', () => {
  test('property writes and reads reach the real context; methods run on it', () => {
    const real = {
      fillStyle: '#000',
      calls: [],
      fillRect() {
        this.calls.push('fillRect');
      },
      fillText() {
        this.calls.push('fillText');
      },
      strokeText() {
        this.calls.push('strokeText');
      },
    };
    const ctx = textFreeContext(real);
    ctx.fillStyle = '#123456';
    expect(real.fillStyle).toBe('#123456');
    expect(ctx.fillStyle).toBe('#123456');
    ctx.fillRect();
    ctx.fillText('a', 0, 0);
    ctx.strokeText('a', 0, 0);
    expect(real.calls).toEqual(['fillRect']);
  });
});

describe('PdfBook withdrawn thumbnails', () => {
  test('a waiting thumbnail withdrawn is never drawn; a drawing one is abandoned; both are drawn when asked again', async () => {
    const doc = fakeDoc([portrait, portrait, portrait]);
    const book = new PdfBook(doc, portrait);
    const release = doc.hold('render 0');
    const image = book.pageURL(0);
    const drawing = book.thumbnailURL(1);
    const waiting = book.thumbnailURL(2);
    book.withdrawThumbnail(2);
    await expect(waiting).rejects.toThrow('cancelled');
    release();
    await image;
    expect(doc.log).toEqual(['render 0', 'render 1']);
    await drawing;

    // As pdf.js does, a cancelled render fails at once.
    const cancel = vi.fn();
    const hold = doc.hold('render 2');
    const getPage = doc.getPage;
    doc.getPage = async (number) => {
      const page = await getPage(number);
      const render = page.render;
      page.render = (params) => {
        let fail;
        const stopped = new Promise((_, no) => (fail = no));
        const cancelRender = () => {
          cancel();
          fail(new Error('Rendering cancelled'));
        };
        return { promise: Promise.race([render(params).promise, stopped]), cancel: cancelRender };
      };
      return page;
    };
    const again = book.thumbnailURL(2);
    await vi.waitFor(() => expect(doc.log).toContain('render 2'));
    book.withdrawThumbnail(2);
    expect(cancel).toHaveBeenCalledTimes(1);
    hold();
    await expect(again).rejects.toThrow('cancelled');
    // Withdrawing a thumbnail already made changes nothing.
    book.withdrawThumbnail(1);
    expect(await book.thumbnailURL(1)).toBe(await drawing);
    await expect(book.thumbnailURL(2)).resolves.toMatch(/^blob:/);
  });
});

describe('PdfBook words', () => {
  test('an urgent request overtakes the waiting background one; finished words are kept', async () => {
    const doc = fakeDoc([portrait, portrait, portrait]);
    const book = new PdfBook(doc, portrait);
    const release = doc.hold('render 0');
    const image = book.pageURL(0);
    const thumb = book.thumbnailURL(1);
    const background = book.words(2);
    const urgent = book.words(2, true);
    // A second urgent request for the same page adds nothing.
    expect(book.words(2, true)).toBe(urgent);
    release();
    await Promise.all([image, thumb, background, urgent]);
    expect(doc.log).toEqual(['render 0', 'text 2', 'render 1', 'text 2']);
    const list = await urgent;
    expect(list.map((w) => w[4])).toEqual(['word2']);
    expect(list[0][5]).toMatchObject({ family: 'sans-serif', bold: false });
    await book.words(2, true);
    expect(doc.log.filter((entry) => entry === 'text 2')).toHaveLength(2);
  });

  test('a failed extraction is dropped so that the next request tries again', async () => {
    const doc = fakeDoc([portrait]);
    const book = new PdfBook(doc, portrait);
    doc.failNext('text 0');
    await expect(book.words(0)).rejects.toThrow('text 0 broke');
    await expect(book.words(0)).resolves.toHaveLength(1);
  });
});

describe('PdfBook destroy', () => {
  test('waiting jobs fail with "cancelled", URLs are revoked, the document is destroyed', async () => {
    const doc = fakeDoc([portrait, portrait]);
    const book = new PdfBook(doc, portrait);
    const first = await book.pageURL(0);
    const thumb = await book.thumbnailURL(0);
    const release = doc.hold('render 1');
    const running = book.pageURL(1);
    const waiting = book.words(1);
    await Promise.resolve();
    book.destroy();
    await expect(waiting).rejects.toThrow('cancelled');
    await expect(book.thumbnailURL(1)).rejects.toThrow('cancelled');
    // The running render is not stopped; its URL still reaches its caller and is then released.
    release();
    const late = await running;
    await Promise.resolve();
    expect(revoked).toEqual(expect.arrayContaining([first, thumb, late]));
    expect(doc.destroyed).toBe(true);
  });
});
