import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { docOf } from './fake-pdfjs.js';

// pdf.js itself is replaced: these tests are about when the engine's worker is booted, warmed and
// renewed. The real engine is exercised end to end.
const engine = vi.hoisted(() => ({ calls: [], workers: [], tasks: [], next: null }));
vi.mock('pdfjs-dist', async () => (await import('./fake-pdfjs.js')).fakePdfjs(engine));

const { warmUpEngine } = await import('../../src/documents/pdf-engine.js');

beforeEach(() => {
  engine.calls.length = 0;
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
  let bookModule;
  beforeEach(async () => {
    vi.useFakeTimers();
    vi.resetModules();
    engine.workers.length = 0;
    engine.next = async () => docOf([{ width: 300, height: 400 }]);
    engineModule = await import('../../src/documents/pdf-engine.js');
    bookModule = await import('../../src/documents/pdf-book.js');
  });
  afterEach(() => vi.useRealTimers());

  test('is swapped for a fresh one a moment after its last document closes, never while one is open', async () => {
    const { ENGINE_RENEWAL_MS } = engineModule;
    const { openPdfBook } = bookModule;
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
    const { ENGINE_RENEWAL_MS, warmUpEngine } = engineModule;
    const { openPdfBook } = bookModule;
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
