// A reader view mounted on a fake book, for the tests of the features that work inside it: the
// back end holds the book as the one entry of the history, the frame never loads, and the book
// page's window is a recorder of the translations drawn on it. Without `features` the reader gets
// the app's features, as the app opens it.
import { vi } from 'vitest';
import { libraryStore } from '../../src/library/store.js';
import { ReaderView } from '../../src/reader/reader-view.js';
import '../../src/app/features.js';
import { installFakeBackEnd } from './fake-shell.js';

class QuietObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}

const opened = [];

// For beforeEach: the frame must not try to load /reader.html, and no thumbnail ever comes near.
export function quietReaderPage() {
  window.happyDOM.settings.navigation.disableChildFrameNavigation = true;
  vi.stubGlobal('IntersectionObserver', QuietObserver);
}

// For afterEach: every reader opened since is closed.
export function closeFakeReaders() {
  for (const reader of opened.splice(0)) reader.destroy();
}

// `words(page)` answers the book's words; `handlers` are added to the fake back end; `shownAs`
// names a finished block in `shown` (a pending one is 'pending'), which lists [page, names] for
// every translation sent to the book page. The reader has seen its first "page" message.
export async function openFakeReader({
  id,
  path,
  name,
  pageCount,
  initialPage = 0,
  words,
  handlers = {},
  features,
  shownAs,
}) {
  const shell = installFakeBackEnd({
    files: { 'history.json': JSON.stringify([{ id, path, name, pageCount, lastPage: 0, bookmarks: [], highlights: [] }]) },
    existing: [path],
  });
  Object.assign(shell.handlers, handlers);
  await libraryStore.load();
  const book = {
    pageCount,
    pageSize: { width: 600, height: 800 },
    words: vi.fn(words),
    pageURL: vi.fn(async (page) => `blob:page-${page}`),
    textlessURL: vi.fn(async (page) => `blob:textless-${page}`),
    thumbnailURL: vi.fn(() => new Promise(() => {})),
    withdrawThumbnail: vi.fn(),
    destroy: vi.fn(),
  };
  const app = { showLibrary: vi.fn(), handleKey: vi.fn(), resolvedTheme: () => 'light' };
  const reader = new ReaderView({ book, path, app, initialPage, ...(features ? { features } : {}) });
  opened.push(reader);
  const root = document.createElement('div');
  document.body.append(root);
  reader.mount(root);
  const shown = [];
  reader.bookWindow.book = {
    setTranslation: vi.fn((page, blocks) => shown.push([page, blocks && blocks.map((b) => (b.pending ? 'pending' : shownAs(b)))])),
    setHighlights() {},
    goTo() {},
    setTheme() {},
    setTool() {},
  };
  reader.handleBookMessage({ type: 'page', index: initialPage, spread: true });
  const control = (action) => reader.toolbar.querySelector(`[data-action="${action}"]`);
  return { shell, reader, book, app, shown, control };
}
