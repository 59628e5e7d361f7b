import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBackEnd } from '../shell/fake-shell.js';
import { libraryStore } from '../../src/library/store.js';
import { shortcutStore } from '../../src/shell/shortcuts.js';
import { closeMenu } from '../../src/shell/ui.js';
import { ReaderView } from '../../src/reader/reader-view.js';
import { deferred, FakeObserver } from './fakes.js';
// The reader with the app's features, as the app opens it.
import '../../src/app/features.js';

const PATH = '/books/Moby Dick.pdf';

const wordsOf = (...texts) => texts.map((text, i) => [i * 0.1, 0.1, 0.05, 0.02, text, {}]);
const textPage = wordsOf('Call', 'me', 'Ishmael', 'some', 'years', 'ago');

function fakePdfBook(pageCount, pageSize) {
  return {
    pageCount,
    pageSize,
    pageURL: vi.fn(async (page) => `blob:page-${page}`),
    shownPageURL: vi.fn(async (page, side) => `blob:page-${page}-${side}`),
    words: vi.fn(async () => textPage),
    thumbnailURL: vi.fn(() => new Promise(() => {})),
    withdrawThumbnail: vi.fn(),
    destroy: vi.fn(),
  };
}

function fakeBookApi(log) {
  const api = {};
  for (const name of ['next', 'prev', 'goTo', 'setTool', 'setHighlights', 'setTheme']) {
    api[name] = vi.fn((...args) => log.push([name, ...args]));
  }
  return api;
}

const opened = [];

async function openReader({
  pageCount = 10,
  pageSize = { width: 600, height: 800 },
  entry = {},
  initialPage = 0,
  features,
  path = PATH,
} = {}) {
  const shell = installFakeBackEnd({
    files: {
      'history.json': JSON.stringify([
        { id: 'E1', path, name: 'book', pageCount, lastPage: 0, bookmarks: [], highlights: [], ...entry },
      ]),
    },
    existing: [path],
  });
  await libraryStore.load();
  const book = fakePdfBook(pageCount, pageSize);
  const app = { showLibrary: vi.fn(), handleKey: vi.fn(() => true), resolvedTheme: vi.fn(() => 'dark') };
  const reader = new ReaderView({ book, path, initialPage, app, ...(features ? { features } : {}) });
  opened.push(reader);
  const root = document.createElement('div');
  document.body.append(root);
  reader.mount(root);
  const calls = [];
  const api = fakeBookApi(calls);
  reader.bookWindow.book = api;
  const post = (message) => window.flipHost.post(message);
  const control = (action) => reader.toolbar.querySelector(`[data-action="${action}"]`);
  return { reader, book, app, api, calls, shell, post, control };
}

const entryNow = () => libraryStore.entryForPath(PATH);

beforeEach(() => {
  // The frame must not try to load /reader.html from a server.
  window.happyDOM.settings.navigation.disableChildFrameNavigation = true;
  vi.useFakeTimers();
  vi.stubGlobal('IntersectionObserver', FakeObserver);
  FakeObserver.made = [];
  // Listen makes the page's audio context inside the click.
  vi.stubGlobal('AudioContext', class { state = 'running'; });
  localStorage.clear();
});

afterEach(() => {
  for (const reader of opened.splice(0)) reader.destroy();
  closeMenu();
  document.body.replaceChildren();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('pages shown', () => {
  test.each([
    // pages, index, spread, visible, label, back, forward
    [10, 0, true, [0], '1 of 10', false, true],
    [10, 1, true, [1, 2], '2–3 of 10', true, true],
    [10, 9, true, [9], '10 of 10', true, false],
    [10, 8, true, [8, 9], '9–10 of 10', true, false],
    [10, 8, false, [8], '9 of 10', true, true],
    [1, 0, true, [0], '1 of 1', false, false],
  ])('%i pages at %i (spread %s)', async (pageCount, index, spread, visible, label, back, forward) => {
    const { reader, post, control } = await openReader({ pageCount });
    post({ type: 'page', index, spread });
    expect(reader.visiblePages).toEqual(visible);
    expect([reader.pageLabel, reader.canGoBack, reader.canGoForward]).toEqual([label, back, forward]);
    expect(control('goto').textContent).toBe(label);
    expect([control('previous').disabled, control('next').disabled]).toEqual([!back, !forward]);
    const selected = [...reader.thumbsList.querySelectorAll('.thumb.selected')].map((t) => Number(t.dataset.index));
    expect(selected).toEqual(visible);
  });

  test('the first "page" moves toolbar and thumbnails but records the last page only once ready', async () => {
    const { reader, post, control } = await openReader();
    post({ type: 'page', index: 3, spread: false });
    expect(control('goto').textContent).toBe('4 of 10');
    expect(entryNow().lastPage).toBe(0);
    post({ type: 'ready' });
    post({ type: 'page', index: 5, spread: false });
    expect(entryNow().lastPage).toBe(5);
    expect(reader.currentPage).toBe(5);
  });

  // A spread's first page is what the reader records, except on the last spread of a book with an
  // odd number of pages: that spread begins one page before the end, and the book would never
  // count as read to its end.
  test.each([
    // pages, index, spread, recorded
    [11, 9, true, 10],
    [11, 7, true, 7],
    [10, 9, true, 9],
    [11, 9, false, 9],
  ])('%i pages at %i (spread %s) record page %i', async (pageCount, index, spread, recorded) => {
    const { post } = await openReader({ pageCount });
    post({ type: 'ready' });
    post({ type: 'page', index, spread });
    expect(entryNow().lastPage).toBe(recorded);
  });

  test.each([
    ['nextPage', [['next']]],
    ['previousPage', [['prev']]],
    ['firstPage', [['goTo', 0]]],
    ['lastPage', [['goTo', 9]]],
    ['toggleReadAloud', []],
    ['noSuchAction', []],
  ])('perform %s', async (action, expected) => {
    const { reader, calls } = await openReader();
    reader.perform(action);
    expect(calls).toEqual(expected);
  });

  test('perform toggleFullScreen maximises the window; calls before the book exists are dropped', async () => {
    const { reader, shell } = await openReader();
    reader.perform('toggleFullScreen');
    expect(shell.callsOf('plugin:window|toggle_maximize')).toHaveLength(1);
    delete reader.bookWindow.book;
    expect(() => reader.next()).not.toThrow();
  });
});

describe('bookmarks and favourite', () => {
  test.each([
    // index, spread, bookmarks before, after
    [1, true, [2], []],
    [1, true, [], [1]],
    [1, true, [1, 2, 5], [5]],
    [0, true, [], [0]],
    [3, false, [4], [3, 4]],
  ])('toggleBookmark at %i (spread %s) with %j', async (index, spread, before, after) => {
    const { reader, post, control } = await openReader({ entry: { bookmarks: before } });
    post({ type: 'page', index, spread });
    reader.toggleBookmark();
    expect(entryNow().bookmarks).toEqual(after);
    const marked = [...reader.thumbsList.querySelectorAll('.thumb.bookmarked')].map((t) => Number(t.dataset.index));
    expect(marked).toEqual(after);
    expect(control('bookmark').title).toBe(reader.isBookmarked ? 'Remove Bookmark (Ctrl+D)' : 'Add Bookmark (Ctrl+D)');
  });

  test('toggleFavorite', async () => {
    const { reader, control } = await openReader();
    control('favorite').click();
    expect(entryNow().isFavorite).toBe(true);
    expect(control('favorite').title).toBe('Remove from Favorites');
    expect(control('favorite').classList.contains('on')).toBe(true);
    reader.toggleFavorite();
    expect(entryNow().isFavorite).toBe(false);
  });
});

describe('highlighter and eraser', () => {
  const dot = (reader, name) => reader.toolbar.querySelector(`[data-color="${name}"]`);

  test.each([
    // tool before, dot clicked, tool after
    [null, 'green', { mode: 'highlight', color: 'green' }],
    [{ mode: 'highlight', color: 'green' }, 'green', null],
    [{ mode: 'highlight', color: 'green' }, 'blue', { mode: 'highlight', color: 'blue' }],
    [{ mode: 'erase' }, 'pink', { mode: 'highlight', color: 'pink' }],
  ])('from %j, the %s dot', async (before, color, after) => {
    const { reader, calls } = await openReader();
    reader.setTool(before);
    calls.length = 0;
    dot(reader, color).click();
    expect(reader.tool).toEqual(after);
    const hex = { green: '#A6E59A', blue: '#9FD0FF', pink: '#FFB0D0' }[color];
    expect(calls).toEqual([['setTool', after && { mode: 'highlight', color: hex, name: color }]]);
    const selected = [...reader.toolbar.querySelectorAll('.color-dot.selected')].map((b) => b.dataset.color);
    expect(selected).toEqual(after ? [color] : []);
    if (after) expect([reader.lastColor, localStorage.getItem('highlightColor')]).toEqual([color, color]);
  });

  test.each([
    ['blue', 'blue'],
    ['purple', 'yellow'],
    [null, 'yellow'],
  ])('stored colour %j gives the highlighter %s', async (stored, color) => {
    if (stored) localStorage.setItem('highlightColor', stored);
    const { reader } = await openReader();
    reader.toggleHighlighter();
    expect(reader.tool).toEqual({ mode: 'highlight', color });
  });

  test('unreadable storage gives yellow', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const { reader } = await openReader();
    expect(reader.lastColor).toBe('yellow');
    expect(reader.showsSidebar).toBe(true);
  });

  test('eraser and highlighter buttons', async () => {
    const { reader, control } = await openReader();
    control('eraser').click();
    expect(reader.tool).toEqual({ mode: 'erase' });
    expect(control('eraser').classList.contains('active')).toBe(true);
    expect(control('highlighter').title).toBe('Stop highlighting');
    control('highlighter').click();
    expect(reader.tool).toBeNull();
    control('eraser').click();
    control('eraser').click();
    expect(reader.tool).toBeNull();
  });
});

describe('toolbar', () => {
  test('titles carry the current shortcuts', async () => {
    const { reader, control } = await openReader();
    const titles = Object.fromEntries(
      [...reader.toolbar.querySelectorAll('[data-action]')].map((b) => [b.dataset.action, b.title]),
    );
    expect(titles).toEqual({
      library: 'Back to Library (Ctrl+[)',
      sidebar: 'Show / Hide Thumbnails (Ctrl+Alt+S)',
      highlighter: 'Highlighter (Ctrl+Shift+H): select a phrase to add it to My Words',
      eraser: 'Eraser: click a highlighted phrase to remove it',
      previous: 'Previous Page (←)',
      next: 'Next Page (→)',
      goto: 'Go to Page (Ctrl+L)',
      bookmark: 'Add Bookmark (Ctrl+D)',
      favorite: 'Add to Favorites',
      listen: 'Listen: read this page aloud (Space)',
      voice: 'Voice and Speed',
      history: 'Show History (Ctrl+Y)',
      reveal: 'Show in Files',
      fullscreen: 'Maximize Window (F)',
      translate: 'Translate this book',
    });
    const dots = [...reader.toolbar.querySelectorAll('.color-dot')].map((b) => [
      b.title,
      b.getAttribute('aria-label'),
      b.querySelector('.dot').getAttribute('style'),
    ]);
    expect(dots[1]).toEqual(['Highlight in green', 'Green', 'background: #A6E59A']);
    expect(control('library').querySelector('span').textContent).toBe('Library');

    shortcutStore.startRecording('goToPage');
    shortcutStore.record({ code: 'KeyG', ctrlKey: true });
    try {
      expect(control('goto').title).toBe('Go to Page (Ctrl+G)');
    } finally {
      shortcutStore.reset('goToPage');
    }
  });

  test('a file name with markup shows as text', async () => {
    const path = '/books/<img src=x onerror=alert(1)>.pdf';
    const { reader } = await openReader({ path });
    const title = reader.toolbar.querySelector('.tb-title');
    expect(title.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(title.getAttribute('title')).toBe(path);
    expect(reader.toolbar.querySelector('img')).toBeNull();
  });

  test('a redraw with nothing changed keeps the buttons, so a click in progress still lands', async () => {
    const { reader, control } = await openReader();
    const library = control('library');
    const bookmark = control('bookmark');
    reader.renderToolbar();
    expect(control('library')).toBe(library);
    reader.toggleBookmark();
    expect(control('bookmark')).not.toBe(bookmark);
    expect(control('bookmark').title).toBe('Remove Bookmark (Ctrl+D)');
  });

  test('buttons call the app and the platform', async () => {
    const { reader, app, shell, control } = await openReader();
    control('history').click();
    control('library').click();
    expect(app.showLibrary.mock.calls).toEqual([['history'], []]);
    control('reveal').click();
    expect(shell.callsOf('plugin:opener|reveal_item_in_dir').map((c) => c.payload)).toEqual([{ path: PATH }]);
    control('sidebar').click();
    expect(reader.showsSidebar).toBe(false);
  });
});

describe('book page messages', () => {
  const stored = [
    { id: 'h1', page: 0, start: 0, end: 1, rects: [{ x: 0.1, y: 0.1, w: 0.2, h: 0.02 }], text: 'a b', color: 'green', created: '2024-01-01T00:00:00Z' },
    { id: 'h2', page: 1, start: 2, end: 2, text: 'c', color: 'purple', created: '2024-01-01T00:00:00Z' },
  ];
  const shown = [
    { id: 'h1', page: 0, start: 0, end: 1, rects: [{ x: 0.1, y: 0.1, w: 0.2, h: 0.02 }], color: '#A6E59A' },
    { id: 'h2', page: 1, start: 2, end: 2, color: '#FFE066' },
  ];

  test('"ready" sends the state the book page missed, in order', async () => {
    const log = [];
    const feature = { name: 'probe', onReady: () => log.push(['onReady']) };
    const { reader, api, post } = await openReader({ entry: { highlights: stored }, initialPage: 3, features: [feature] });
    delete reader.bookWindow.book;
    reader.setTool({ mode: 'highlight', color: 'pink' });
    reader.bookWindow.book = api;
    api.setHighlights.mockImplementation((list) => log.push(['setHighlights', list, reader.element.classList.contains('ready')]));
    api.setTool.mockImplementation((tool) => log.push(['setTool', tool]));
    api.goTo.mockImplementation((page) => log.push(['goTo', page]));
    vi.spyOn(reader.frame, 'focus').mockImplementation(() => log.push(['focus']));

    post({ type: 'ready' });
    expect(reader.isReady).toBe(true);
    expect(log).toEqual([
      ['onReady'],
      ['setHighlights', shown, true],
      ['setTool', { mode: 'highlight', color: '#FFB0D0', name: 'pink' }],
      ['goTo', 3],
      ['focus'],
    ]);
  });

  test('highlights are sent only once ready, and again whenever the book\'s highlights change', async () => {
    const { calls, post } = await openReader({ entry: { highlights: stored } });
    libraryStore.setFavorite(true, PATH);
    expect(calls).toEqual([]);
    post({ type: 'ready' });
    calls.length = 0;
    libraryStore.removeHighlight('h1', PATH);
    expect(calls).toEqual([['setHighlights', [shown[1]]]]);
    libraryStore.setHighlightRects('h2', [{ x: 0.5, y: 0.5, w: 0.1, h: 0.02 }], PATH);
    expect(calls).toEqual([['setHighlights', [shown[1]]], ['setHighlights', [{ ...shown[1], rects: [{ x: 0.5, y: 0.5, w: 0.1, h: 0.02 }] }]]]);
  });

  // Every turn keeps the page in the library: the book's highlights, unchanged, are not sent again
  // (the book page would repaint the marks of every page it has made).
  test('a page turn, a bookmark or a favourite does not send the highlights again', async () => {
    const { calls, post } = await openReader({ entry: { highlights: stored } });
    post({ type: 'ready' });
    const sent = calls.filter(([name]) => name === 'setHighlights').length;
    post({ type: 'page', index: 2, spread: true });
    post({ type: 'page', index: 4, spread: true });
    libraryStore.setFavorite(true, PATH);
    libraryStore.setBookmarks([3], PATH);
    expect(entryNow()).toMatchObject({ lastPage: 4, isFavorite: true, bookmarks: [3] });
    expect(calls.filter(([name]) => name === 'setHighlights')).toHaveLength(sent);
  });

  test.each([
    ['blue', 'blue'],
    ['purple', 'yellow'],
    [undefined, 'yellow'],
  ])('"highlight" in %s is stored as %s', async (color, expected) => {
    vi.setSystemTime(new Date('2024-03-05T06:07:08.123Z'));
    const { post } = await openReader();
    const rects = [{ x: 0.1, y: 0.2, w: 0.3, h: 0.04 }];
    post({ type: 'highlight', id: 'k1', page: 2, start: 3, end: 7, rects, text: 'four five six seven eight', color });
    const [highlight] = entryNow().highlights;
    expect(Object.keys(highlight)).toEqual(['id', 'page', 'start', 'end', 'rects', 'text', 'color', 'created']);
    expect(highlight).toEqual({
      id: 'k1',
      page: 2,
      start: 3,
      end: 7,
      rects,
      text: 'four five six seven eight',
      color: expected,
      created: '2024-03-05T06:07:08Z',
    });
  });

  test('"highlightRects" and "removeHighlight" change the stored highlight; other types are ignored', async () => {
    const { post } = await openReader({ entry: { highlights: stored } });
    const rects = [{ x: 0.5, y: 0.5, w: 0.1, h: 0.02 }];
    post({ type: 'highlightRects', id: 'h2', rects });
    expect(entryNow().highlights[1].rects).toEqual(rects);
    post({ type: 'removeHighlight', id: 'h1' });
    post({ type: 'somethingElse', id: 'h2' });
    expect(entryNow().highlights.map((h) => h.id)).toEqual(['h2']);
  });
});

describe('mounting', () => {
  // The frame measures as the book page's stage would.
  function frameSized(width, height) {
    const proto = HTMLIFrameElement.prototype;
    vi.spyOn(proto, 'clientWidth', 'get').mockReturnValue(width);
    vi.spyOn(proto, 'clientHeight', 'get').mockReturnValue(height);
  }
  afterEach(() => vi.restoreAllMocks());

  test.each([
    // 1000 × 700: two pages of 436 × 581.3 px; page 4 lies in the spread 3–4.
    ['two pages', 1000, 700, 4, [[3, 582], [4, 582]]],
    ['the cover alone', 1000, 700, 0, [[0, 582]]],
    ['the lone last page', 1000, 700, 9, [[9, 582]]],
    // 500 × 700: one page of 372 × 496 px.
    ['one page', 500, 700, 4, [[4, 496]]],
  ])('the first spread, %s: drawn at the size shown while the frame loads', async (_, width, height, initialPage, asked) => {
    frameSized(width, height);
    const { book } = await openReader({ initialPage });
    expect(book.shownPageURL.mock.calls).toEqual(asked);
  });

  test('nothing is drawn ahead when the frame has no size yet', async () => {
    const { book } = await openReader({ initialPage: 4 });
    expect(book.shownPageURL).not.toHaveBeenCalled();
  });
});

describe('flipHost', () => {
  test('members answer from the book and the app', async () => {
    // Without a feature that reads picture pages, they have no recognised text.
    const { book, app } = await openReader({ initialPage: 4, features: [] });
    const host = window.flipHost;
    expect(host.info()).toEqual({ pageCount: 10, width: 600, height: 800, initialPage: 4 });
    expect(await host.pageURL(2)).toBe('blob:page-2');
    // With the size the book page shows it at, the image drawn at that size.
    expect(await host.pageURL(2, 578)).toBe('blob:page-2-578');
    expect(await host.imageWords(2)).toEqual([]);
    const event = { code: 'Space' };
    expect(host.keydown(event)).toBe(true);
    expect(app.handleKey).toHaveBeenCalledWith(event);
    expect(host.theme()).toBe('dark');

    expect(await host.words(1, true)).toEqual(textPage);
    expect(book.words).toHaveBeenLastCalledWith(1, true);
    book.words.mockResolvedValueOnce(textPage.slice(0, 5));
    expect(await host.words(2, false)).toEqual([]);
  });

  test('a reader put back in the page after another failed to open has its host again, at its page', async () => {
    const { reader, app, post } = await openReader({ features: [] });
    post({ type: 'ready' });
    post({ type: 'page', index: 4, spread: true });
    const host = window.flipHost;
    const root = reader.element.parentElement;
    const failed = new ReaderView({ book: fakePdfBook(3, { width: 600, height: 800 }), path: '/books/Other.pdf', app, features: [] });
    failed.mount(root);
    failed.destroy();
    reader.mount(root);
    expect(window.flipHost).toBe(host);
    expect(host.info().initialPage).toBe(4);
    expect([...root.children]).toEqual([reader.element]);
  });
});

describe('go to page', () => {
  async function openGoTo() {
    const opened = await openReader();
    opened.post({ type: 'page', index: 2, spread: false });
    opened.control('goto').click();
    const form = document.querySelector('.popover form.goto');
    return { ...opened, form, input: form.querySelector('input'), go: form.querySelector('button[type="submit"]') };
  }

  test('the field starts with the current page, focused', async () => {
    const { form, input, go } = await openGoTo();
    expect(form.querySelector('.goto-title').textContent).toBe('Go to Page');
    expect([input.placeholder, input.value, go.textContent, go.disabled]).toEqual(['1 – 10', '3', 'Go', false]);
    expect(document.activeElement).toBe(input);
  });

  test.each([
    ['1', true],
    ['10', true],
    [' 7 ', true],
    ['', false],
    ['0', false],
    ['11', false],
    ['2.5', false],
    ['-1', false],
    ['4a', false],
  ])('entry %j valid: %s', async (text, valid) => {
    const { reader, input, go, form, calls } = await openGoTo();
    input.value = text;
    input.dispatchEvent(new Event('input'));
    expect(go.disabled).toBe(!valid);
    form.requestSubmit();
    expect(calls).toEqual(valid ? [['goTo', Number(text) - 1]] : []);
    expect(form.isConnected).toBe(!valid);
    if (valid) expect(document.activeElement).toBe(reader.frame);
  });
});

describe('thumbnail column', () => {
  test('toggleSidebar stores the choice and the column starts as stored', async () => {
    const { reader } = await openReader();
    reader.toggleSidebar();
    expect([localStorage.getItem('showsSidebar'), reader.element.classList.contains('no-sidebar')]).toEqual(['false', true]);
    reader.toggleSidebar();
    expect([localStorage.getItem('showsSidebar'), reader.element.classList.contains('no-sidebar')]).toEqual(['true', false]);
    localStorage.setItem('showsSidebar', 'false');
    const { reader: second } = await openReader();
    expect([second.showsSidebar, second.element.classList.contains('no-sidebar')]).toEqual([false, true]);
  });

  test('the current thumbnail is centred: smoothly after a turn, at once when the column returns', async () => {
    const { reader, post } = await openReader();
    const column = reader.element.querySelector('.thumbs');
    const thumb = reader.thumbsList.children[5];
    // The thumbnail sits 1000 px down the list, 200 px high, in a 600 px column.
    Object.defineProperty(column, 'clientHeight', { value: 600 });
    column.getBoundingClientRect = () => ({ top: 100 });
    thumb.getBoundingClientRect = () => ({ top: 1100 - column.scrollTop, height: 200 });
    const scrollTo = vi.spyOn(column, 'scrollTo').mockImplementation(() => {});
    post({ type: 'page', index: 5, spread: false });
    expect(scrollTo).toHaveBeenCalledWith({ top: 800, behavior: 'smooth' });
    post({ type: 'page', index: 5, spread: false });
    expect(scrollTo).toHaveBeenCalledTimes(1);
    reader.toggleSidebar();
    reader.toggleSidebar();
    expect(column.scrollTop).toBe(800);
  });
});

describe('reader features', () => {
  function probe(log) {
    return {
      name: 'probe',
      methods: {
        toggleReadAloud() {
          log.push(['toggleReadAloud', this.path]);
        },
        stopReadAloud() {
          log.push(['stopReadAloud']);
        },
        showVoiceMenu(anchor) {
          log.push(['showVoiceMenu', anchor.dataset.action]);
        },
        showTranslateMenu(anchor) {
          log.push(['showTranslateMenu', anchor.dataset.action]);
        },
      },
      stateKey: 'probe',
      makeState: () => ({ setUp: false }),
      toolbarControls(reader) {
        log.push(['toolbarControls', reader.probe.setUp ? 'set up' : 'unset']);
        return (
          '<div class="tb-segment"><button class="tb-button listen" data-action="listen"></button>' +
          '<button class="tb-button" data-action="stopListening"></button>' +
          '<button class="tb-button" data-action="voice"></button></div>' +
          '<button class="tb-button translate" data-action="translate"></button>'
        );
      },
      setup(reader) {
        reader.probe.setUp = true;
        log.push(['setup']);
      },
      onPageChange(reader) {
        log.push(['onPageChange', reader.currentPage]);
      },
      imageWords: async (reader, page) => [[0, 0, 1, 1, `balloon ${page}`]],
    };
  }

  test('controls sit after Bookmark / Favourite and call the feature methods', async () => {
    const log = [];
    const { reader, control } = await openReader({ features: [probe(log)] });
    const actions = [...reader.toolbar.querySelectorAll('.tb-right [data-action]')].map((b) => b.dataset.action);
    expect(actions).toEqual([
      'previous', 'next', 'goto', 'bookmark', 'favorite',
      'listen', 'stopListening', 'voice', 'translate',
      'history', 'reveal', 'fullscreen',
    ]);
    expect(log.slice(0, 2)).toEqual([['toolbarControls', 'unset'], ['setup']]);
    log.length = 0;
    for (const action of ['listen', 'stopListening', 'voice', 'translate']) control(action).click();
    reader.perform('toggleReadAloud');
    expect(log).toEqual([
      ['toggleReadAloud', PATH],
      ['stopReadAloud'],
      ['showVoiceMenu', 'voice'],
      ['showTranslateMenu', 'translate'],
      ['toggleReadAloud', PATH],
    ]);
  });

  test('page changes and image words go to the feature', async () => {
    const log = [];
    const { post } = await openReader({ features: [probe(log)] });
    log.length = 0;
    post({ type: 'page', index: 0, spread: true });
    post({ type: 'page', index: 3, spread: true });
    post({ type: 'page', index: 3, spread: false });
    expect(log.filter(([name]) => name === 'onPageChange')).toEqual([['onPageChange', 3]]);
    expect(await window.flipHost.imageWords(7)).toEqual([[0, 0, 1, 1, 'balloon 7']]);
  });

  test.each([
    ['reader method goTo is already defined', { methods: { goTo() {} } }],
    ['reader member book is already defined', { stateKey: 'book', makeState: () => ({}) }],
    ['reader feature stateKey and makeState go together', { stateKey: 'probe' }],
    ['reader feature stateKey is not a name', { stateKey: 7, makeState: () => ({}) }],
    ['unknown reader feature member onPageChanged', { onPageChanged() {} }],
    ['reader feature hook setup is not a function', { setup: true }],
  ])('a bad feature is refused: %s', async (message, feature) => {
    await expect(openReader({ features: [feature] })).rejects.toThrow(message);
  });

  test('one model-progress subscription gives every feature the progress of a model download', async () => {
    const seen = [];
    const feature = {
      toolbarControls: (reader) => {
        seen.push(reader.downloadProgress);
        return '';
      },
    };
    const { reader, shell } = await openReader({ features: [feature, { name: 'other' }] });
    expect(shell.listenerCount('model-progress')).toBe(1);
    seen.length = 0;
    shell.emit('model-progress', { file: 'en_GB-cori-high.onnx', loaded: 25, total: 100 });
    shell.emit('model-progress', { file: 'en_GB-cori-high.onnx.json', loaded: 1, total: 100 });
    expect([reader.downloadProgress, seen]).toEqual([0.25, [0.25]]);
    shell.emit('model-progress', { file: 'opus-mt-en-de/decoder_model.onnx', loaded: 5, total: 0 });
    expect([reader.downloadProgress, seen]).toEqual([null, [0.25, null]]);
    shell.emit('model-progress', { file: 'en_GB-cori-high.onnx', loaded: 40, total: 100 });
    reader.forgetDownloadProgress();
    expect(reader.downloadProgress).toBeNull();
  });

  test('the manga verdict is the reader\'s: a book found to be manga tells the features, then rebuilds the toolbar', async () => {
    const log = [];
    const feature = {
      toolbarControls: (reader) => {
        log.push(['toolbar', reader.isManga]);
        return '';
      },
      onManga: (reader) => log.push(['onManga', reader.isManga]),
    };
    const { reader } = await openReader({ features: [feature] });
    expect(reader.isManga).toBe(false);
    log.length = 0;
    reader.setManga(false);
    expect([reader.isManga, log]).toEqual([false, []]);
    reader.setManga(true);
    expect(log).toEqual([
      ['onManga', true],
      ['toolbar', true],
    ]);
  });

  test('voice warm-up 1500 ms after "ready" with the current page words, unless manga', async () => {
    const warmed = [];
    const feature = { warmUp: (reader, words) => warmed.push(words) };
    const { book, post, reader } = await openReader({ features: [feature] });
    post({ type: 'page', index: 2, spread: false });
    post({ type: 'ready' });
    await vi.advanceTimersByTimeAsync(1499);
    expect(book.words).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(book.words).toHaveBeenCalledWith(2);
    expect(warmed).toEqual([textPage]);

    reader.setManga(true);
    post({ type: 'ready' });
    await vi.advanceTimersByTimeAsync(1500);
    expect(warmed).toHaveLength(1);
  });
});

describe('the book page starting', () => {
  // The frame's document as the book page leaves it: its window names the element of id "book"
  // by that name until the book page publishes its API there.
  function frameLoaded(reader, { started }) {
    const win = reader.bookWindow;
    const reload = vi.fn();
    Object.defineProperty(win, 'location', { configurable: true, value: { pathname: '/reader.html', reload } });
    win.book = started ? fakeBookApi([]) : win.document.createElement('div');
    reader.frame.dispatchEvent(new Event('load'));
    delete win.location;
    return reload;
  }

  test('calls into the frame before the book page has its API reach nothing', async () => {
    const { reader, post } = await openReader();
    reader.bookWindow.book = reader.bookWindow.document.createElement('div');
    post({ type: 'ready' });
    expect(() => reader.goTo(3)).not.toThrow();
    expect(() => libraryStore.setFavorite(true, PATH)).not.toThrow();
  });

  test('a load without the book page is tried once more, then the reader says the book cannot be shown', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { reader, post } = await openReader();
    const failure = () => reader.element.querySelector('.book-failure')?.textContent ?? null;
    expect(frameLoaded(reader, { started: false })).toHaveBeenCalledTimes(1);
    expect(failure()).toBeNull();
    expect(frameLoaded(reader, { started: false })).not.toHaveBeenCalled();
    expect(failure()).toBe('The book could not be shown. Go back to the library and open it again.');
    expect(reader.element.classList.contains('failed')).toBe(true);
    expect(error).toHaveBeenCalledTimes(2);
    // A book page that starts after all (the reader mounted again) takes the message away.
    post({ type: 'ready' });
    expect(failure()).toBeNull();
  });

  test('a load whose book page started is left alone', async () => {
    const { reader, post } = await openReader();
    post({ type: 'page', index: 0, spread: true });
    post({ type: 'ready' });
    expect(frameLoaded(reader, { started: true })).not.toHaveBeenCalled();
    expect(frameLoaded(reader, { started: true })).not.toHaveBeenCalled();
    expect(reader.element.querySelector('.book-failure')).toBeNull();
  });
});

describe('destroy', () => {
  test('tears down in order, also past a failing feature', async () => {
    const log = [];
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const features = [
      {
        name: 'probe',
        onDestroy: (reader) => log.push(['onDestroy', reader.isDestroyed, reader.element.isConnected]),
        onDestroyed: () => log.push('onDestroyed'),
      },
      {
        name: 'broken',
        onDestroy: () => {
          throw new Error('boom');
        },
      },
    ];
    const { reader, book, shell } = await openReader({ features });
    // The reader's own model-progress subscription ends last, once its promise gives the function.
    const stopProgress = reader.stopProgress;
    reader.stopProgress = stopProgress.then((stop) => () => {
      stop();
      log.push(['stopProgress', shell.listenerCount('model-progress')]);
    });
    const frame = reader.frame;
    vi.spyOn(reader.observer, 'disconnect').mockImplementation(() =>
      log.push(['observer', frame.getAttribute('src'), reader.element.isConnected]),
    );
    vi.spyOn(libraryStore, 'flush').mockImplementation(async () => {
      log.push(['flush', frame.getAttribute('src'), reader.element.isConnected, window.flipHost]);
    });
    book.destroy.mockImplementation(() => log.push('book.destroy'));
    const toolbar = reader.toolbar.innerHTML;

    reader.destroy();
    await vi.runAllTimersAsync();
    expect(log).toEqual([
      ['onDestroy', true, true],
      ['observer', '/reader.html', true],
      ['flush', 'about:blank', false, null],
      'book.destroy',
      'onDestroyed',
      ['stopProgress', 0],
    ]);
    expect(error).toHaveBeenCalledTimes(1);
    libraryStore.setFavorite(true, PATH);
    shortcutStore.reset('goToPage');
    expect(reader.toolbar.innerHTML).toBe(toolbar);
    reader.destroy();
    expect(book.destroy).toHaveBeenCalledTimes(1);
  });

  test('the warm-up timer and late words do nothing after the close', async () => {
    const warmed = [];
    const feature = { warmUp: (reader, words) => warmed.push(words) };
    const first = await openReader({ features: [feature] });
    first.post({ type: 'ready' });
    first.reader.destroy();
    await vi.advanceTimersByTimeAsync(2000);
    expect(first.book.words).not.toHaveBeenCalled();

    const second = await openReader({ features: [feature] });
    const words = deferred();
    second.book.words.mockReturnValueOnce(words.promise);
    second.post({ type: 'ready' });
    await vi.advanceTimersByTimeAsync(1500);
    second.reader.destroy();
    words.resolve(textPage);
    await vi.runAllTimersAsync();
    expect(warmed).toEqual([]);
  });

  test('the go-to popover, messages, keys and book calls end with the reader', async () => {
    const { reader, app, calls, post, control } = await openReader();
    post({ type: 'ready' });
    control('goto').click();
    const host = window.flipHost;
    calls.length = 0;
    reader.destroy();
    expect(document.querySelector('.popover')).toBeNull();
    expect(window.flipHost).toBeNull();
    host.post({ type: 'page', index: 4, spread: false });
    host.post({ type: 'highlight', id: 'late', page: 0, start: 0, end: 0, rects: [], text: 'x', color: 'blue' });
    expect([reader.currentPage, entryNow().lastPage, entryNow().highlights]).toEqual([0, 0, []]);
    expect(host.keydown({ code: 'Space' })).toBe(false);
    expect(app.handleKey).not.toHaveBeenCalled();
    reader.next();
    reader.setTheme('light');
    expect(calls).toEqual([]);
  });
});
