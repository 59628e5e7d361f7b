import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { docOf } from '../documents/fake-pdfjs.js';
import { installFakeBackEnd } from '../shell/fake-shell.js';
import { entry } from './entries.js';

// The bookmark grid's books are real books on a stand-in engine: what is watched is whether the
// engine's worker can be renewed once the grid is gone.
const engine = vi.hoisted(() => ({ calls: [], workers: [], tasks: [], next: null }));
vi.mock('pdfjs-dist', async () => (await import('../documents/fake-pdfjs.js')).fakePdfjs(engine));

// Fresh modules for each case: which documents hold the engine's worker is module state.
let ENGINE_RENEWAL_MS;
let openPdfBook;
let libraryStore;
let LibraryView;
let documents;
let shell;
let view;
let root;

const book = (id, bookmarks) => entry(id, { pageCount: 2, coverAspect: 0.75, bookmarks });

// Real time passes for the promises of the grid; only the engine's renewal timer is held.
const settle = async () => {
  for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
};

async function showBookmarks() {
  const entries = [book('one', [0, 1]), book('two', [1])];
  shell = installFakeBackEnd({
    files: { 'history.json': JSON.stringify(entries), 'collections.json': '[]' },
    existing: entries.map((entry) => entry.path),
  });
  shell.handlers.read_file = () => new Uint8Array([1]).buffer;
  await libraryStore.load();
  view = new LibraryView({ openEntry() {}, creating: null, notice: null });
  view.selection = 'bookmarks';
  view.mount(root);
  await settle();
  expect(root.querySelectorAll('.bookmark-cell img[src]')).toHaveLength(3);
}

const openedDocuments = () => documents.length;
const closedDocuments = () => documents.filter((doc) => doc.destroy.mock.calls.length > 0).length;

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  vi.resetModules();
  engine.calls.length = 0;
  engine.tasks.length = 0;
  engine.workers.length = 0;
  documents = [];
  engine.next = async () => {
    const doc = docOf([
      { width: 300, height: 400 },
      { width: 300, height: 400 },
    ]);
    documents.push(doc);
    return doc;
  };
  ({ ENGINE_RENEWAL_MS, openPdfBook } = await import('../../src/documents/pdf-book.js'));
  ({ libraryStore } = await import('../../src/library/store.js'));
  ({ LibraryView } = await import('../../src/library/library-view.js'));
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ({ fillRect() {} }));
  vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation((callback) => callback(new Blob(['jpeg'])));
  root = document.createElement('div');
  document.body.replaceChildren(root);
});

afterEach(async () => {
  view?.destroy();
  view = null;
  await libraryStore.flush();
  vi.restoreAllMocks();
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe('the bookmark grid’s books', () => {
  test('stay open while the grid is redrawn, and reading a book of it needs no second read', async () => {
    await showBookmarks();
    expect(shell.callsOf('read_file')).toHaveLength(2);
    libraryStore.removeBookmark(0, libraryStore.entry('one'));
    await settle();
    expect(root.querySelectorAll('.bookmark-cell img[src]')).toHaveLength(2);
    expect(shell.callsOf('read_file')).toHaveLength(2);
    expect(closedDocuments()).toBe(0);
  });

  test('are closed when another section is shown, and the engine’s worker is renewed after them', async () => {
    await showBookmarks();
    const worker = engine.workers[0];
    const gridBooks = [...documents];
    view.select('favorites');
    await settle();
    vi.advanceTimersByTime(ENGINE_RENEWAL_MS);
    expect(worker.destroyed).toBe(true);
    expect(engine.workers.at(-1).destroyed).toBe(false);
    expect(gridBooks.every((doc) => doc.destroy.mock.calls.length === 1)).toBe(true);

    // Shown again, the grid opens its books anew.
    view.select('bookmarks');
    await settle();
    expect(root.querySelectorAll('.bookmark-cell img[src]')).toHaveLength(3);
    expect(shell.callsOf('read_file')).toHaveLength(4);
  });

  test('are closed when a reader takes the library’s place; the worker is renewed once the reader closes', async () => {
    await showBookmarks();
    const worker = engine.workers[0];
    const reading = await openPdfBook(new Uint8Array([1]));
    root.replaceChildren();
    view.leave();
    await settle();
    expect(closedDocuments()).toBe(openedDocuments() - 1);
    vi.advanceTimersByTime(ENGINE_RENEWAL_MS * 2);
    expect(worker.destroyed).toBe(false);

    reading.destroy();
    vi.advanceTimersByTime(ENGINE_RENEWAL_MS);
    expect(worker.destroyed).toBe(true);
  });

  test('are not opened for a grid left before its thumbnails were asked for', async () => {
    shell = installFakeBackEnd({
      files: { 'history.json': JSON.stringify([book('one', [0])]), 'collections.json': '[]' },
      existing: ['/books/one.pdf'],
    });
    await libraryStore.load();
    view = new LibraryView({ openEntry() {}, creating: null, notice: null });
    view.selection = 'bookmarks';
    view.mount(root);
    view.select('history');
    await settle();
    expect(shell.callsOf('read_file')).toHaveLength(0);
    expect(openedDocuments()).toBe(0);
  });

  test('are closed when the view goes', async () => {
    await showBookmarks();
    view.destroy();
    await settle();
    expect(closedDocuments()).toBe(openedDocuments());
  });
});
