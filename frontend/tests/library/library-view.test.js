import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBackEnd } from '../shell/fake-shell.js';
import { entry, highlight } from './entries.js';

// The PDF engine is not what these tests are about; the grid only needs a thumbnail address.
vi.mock('../../src/documents/pdf-book.js', () => ({
  bookmarkThumbnail: vi.fn(async () => 'blob:thumb'),
  closeBookmarkBooks: vi.fn(),
}));

const { bookmarkThumbnail } = await import('../../src/documents/pdf-book.js');
const { readFile } = await import('../../src/shell/bridge.js');
const { libraryStore } = await import('../../src/library/store.js');
const { shortcutStore } = await import('../../src/shell/shortcuts.js');
const { closeMenu } = await import('../../src/shell/ui.js');
const { renderSettings } = await import('../../src/app/settings.js');
const { LibraryView } = await import('../../src/library/library-view.js');
const { noteTilt } = await import('../../src/library/library-markup.js');

let shell;
let view;
let app;
let root;

// Loads the shared store from a fake data folder and mounts a fresh view on it.
async function showLibrary(entries = [], { collections = [], missing = [], section } = {}) {
  shell = installFakeBackEnd({
    files: { 'history.json': JSON.stringify(entries), 'collections.json': JSON.stringify(collections) },
    existing: entries.map((item) => item.path).filter((path) => !missing.includes(path)),
  });
  shell.handlers['plugin:dialog|message'] = () => true;
  await libraryStore.load();
  view = new LibraryView(app);
  if (section) view.selection = section;
  view.mount(root);
}

const body = () => root.querySelector('.content-body');
const title = () => root.querySelector('.page-title').textContent;
const texts = (selector, within = root) => [...within.querySelectorAll(selector)].map((node) => node.textContent);
const cardNames = () => [...root.querySelectorAll('.book-card:not(.add-tile)')].map((card) => card.title);
const emptyState = () => [root.querySelector('.empty-title')?.textContent, root.querySelector('.empty-text')?.textContent];

function menu() {
  return [...document.querySelectorAll('.menu > *')].map((node) => {
    if (node.classList.contains('menu-separator')) return '-';
    if (node.classList.contains('menu-header')) return `# ${node.textContent}`;
    const label = node.querySelector('.menu-label').textContent;
    return `${node.querySelector('.menu-check').textContent}${label}${node.disabled ? ' (disabled)' : ''}`;
  });
}

function choose(label) {
  const item = [...document.querySelectorAll('.menu .menu-item')].find(
    (node) => node.querySelector('.menu-label').textContent === label,
  );
  item.click();
}

function typeSearch(text) {
  const input = root.querySelector('.search input');
  input.value = text;
  input.dispatchEvent(new Event('input'));
}

function rightClick(element) {
  element.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 5, clientY: 5 }));
}

const openLibraryMenu = () => root.querySelector('[data-library-menu]').click();

beforeEach(() => {
  localStorage.clear();
  Object.assign(shortcutStore, { custom: {}, recording: null, notice: null });
  root = document.createElement('div');
  document.body.replaceChildren(root);
  app = {
    openEntry: vi.fn(),
    openPanel: vi.fn(),
    chooseAndCreate: vi.fn(),
    creating: null,
    notice: null,
    appearance: 'system',
    setAppearance: vi.fn(),
    renderSettings: (container) => renderSettings(container, app),
  };
  bookmarkThumbnail.mockClear();
});

afterEach(async () => {
  closeMenu();
  view?.destroy();
  view = null;
  await libraryStore.flush();
  document.body.replaceChildren();
});

// ---- The view --------------------------------------------------------------------------------

describe('frame and sidebar', () => {
  test('groups, rows and the settings card', async () => {
    await showLibrary([], { collections: [{ id: 'C1', name: 'Poems', entryIDs: [] }] });
    expect(texts('.side-group-title')).toEqual(['Library', 'My Collections']);
    const rows = [...root.querySelectorAll('.sidebar-scroll .side-row')].map((row) => [
      row.textContent,
      row.dataset.section ?? null,
      row.classList.contains('selected'),
    ]);
    expect(rows).toEqual([
      ['All', 'history', true],
      ['Favorites', 'favorites', false],
      ['Bookmarks', 'bookmarks', false],
      ['My Words', 'myWords', false],
      ['Poems', 'collection:C1', false],
      ['New Collection', null, false],
    ]);
    expect(root.querySelector('.settings-card').textContent).toBe('SettingsPreferences');
    root.querySelector('.settings-card').click();
    expect([view.selection, title(), root.querySelector('.content').classList.contains('settings')]).toEqual([
      'settings',
      'Settings',
      true,
    ]);
    expect(body().classList.contains('settings-body')).toBe(true);
    root.querySelector('[data-section="collection:C1"]').click();
    expect([title(), body().classList.contains('settings-body')]).toEqual(['Poems', false]);
  });

  test('leaving Settings ends a shortcut recording', async () => {
    await showLibrary([], { section: 'settings' });
    root.querySelector('[data-record="goToPage"]').click();
    expect(shortcutStore.recording).toBe('goToPage');
    view.select('bookmarks');
    expect(shortcutStore.recording).toBe(null);
  });

  test('the body keeps its scroll for the same section and starts at the top for another', async () => {
    await showLibrary([entry('a')]);
    body().scrollTop = 120;
    view.render();
    expect(body().scrollTop).toBe(120);
    view.select('favorites');
    expect(body().scrollTop).toBe(0);
  });
});

describe('search', () => {
  test.each([
    ['bookmarks', 'history'],
    ['settings', 'history'],
    ['favorites', 'favorites'],
    ['myWords', 'myWords'],
    ['collection:C1', 'collection:C1'],
  ])('typed in %s lands in %s', async (section, landing) => {
    await showLibrary([entry('a')], { collections: [{ id: 'C1', name: 'C', entryIDs: ['a'] }], section });
    typeSearch('a');
    expect(view.selection).toBe(landing);
  });

  test('narrows the shelf by name; without matches it says so', async () => {
    await showLibrary([entry('Moby Dick'), entry('Dracula')]);
    typeSearch('DICK');
    expect(cardNames()).toEqual(['Moby Dick']);
    typeSearch('  zebra ');
    expect(emptyState()).toEqual(['No Results for “zebra”', 'Check the spelling or try a new search.']);
  });

  test('in My Words it also matches the book name', async () => {
    await showLibrary([entry('Moby Dick', { highlights: [highlight('h1', { text: 'Call me Ishmael' })] })], {
      section: 'myWords',
    });
    typeSearch('moby');
    expect(texts('.note-text')).toEqual(['Call me Ishmael']);
    typeSearch('whale');
    expect(emptyState()[0]).toBe('No Results for “whale”');
  });
});

describe('All', () => {
  test('filter and order are chosen in the menu and kept in local storage', async () => {
    await showLibrary([
      entry('b', { lastPage: 9, lastOpened: '2024-06-03T00:00:00Z' }),
      entry('a', { lastPage: 2, lastOpened: '2024-06-02T00:00:00Z' }),
      entry('C', { lastPage: 0, lastOpened: '2024-06-01T00:00:00Z' }),
    ]);
    openLibraryMenu();
    expect(menu()).toEqual([
      '# Show',
      '✓All Books',
      'Not Started',
      'In Progress',
      'Finished',
      '-',
      '# Sort By',
      '✓Recent',
      'Title',
      'Progress',
      '-',
      'Open Book…',
      'New Book from Files…',
      '-',
      'Clear History…',
    ]);
    choose('Title');
    expect([localStorage.getItem('librarySort'), cardNames()]).toEqual(['title', ['a', 'b', 'C']]);
    openLibraryMenu();
    choose('In Progress');
    expect([localStorage.getItem('libraryFilter'), cardNames()]).toEqual(['inProgress', ['a']]);
    openLibraryMenu();
    choose('Open Book…');
    openLibraryMenu();
    choose('New Book from Files…');
    expect([app.openPanel.mock.calls.length, app.chooseAndCreate.mock.calls.length]).toEqual([1, 1]);
  });

  test('a filter without books offers to show all books again', async () => {
    await showLibrary([entry('a', { lastPage: 2 })]);
    openLibraryMenu();
    choose('Finished');
    expect(emptyState()).toEqual(['No Finished Books', 'No book in your library matches this filter.']);
    expect(root.querySelector('.add-tile')).toBe(null);
    root.querySelector('.empty-action').click();
    expect([localStorage.getItem('libraryFilter'), cardNames()]).toEqual(['all', ['a']]);
  });

  test.each([
    ['an empty library', true, [], {}],
    ['no search, all books', true, [entry('a')], {}],
    ['a search', false, [entry('a')], { search: 'a' }],
    ['a filter', false, [entry('a')], { filter: 'notStarted' }],
  ])('the Add Book tile with %s is shown: %s', async (_, shown, entries, { search, filter }) => {
    if (filter) localStorage.setItem('libraryFilter', filter);
    await showLibrary(entries);
    if (search) typeSearch(search);
    expect(root.querySelector('.add-tile') !== null).toBe(shown);
  });

  test('the Add Book tile: idle, creating, after a failure', async () => {
    await showLibrary([entry('a', { coverAspect: 0.5 })]);
    const tile = () => root.querySelector('.add-tile');
    expect([tile().querySelector('.add-label').textContent, tile().querySelector('.status').textContent]).toEqual([
      'Add Book',
      'PDF, EPUB, Word, Excel, images',
    ]);
    expect(tile().querySelector('.cover').getAttribute('style')).toBe('aspect-ratio: 0.5');
    tile().querySelector('.cover').click();
    expect(app.chooseAndCreate).toHaveBeenCalledTimes(1);

    app.creating = { progress: 0.37 };
    view.render();
    expect(tile().querySelector('.add-label').textContent).toBe('Creating… 37%');
    expect(tile().querySelector('.spinner.small')).not.toBe(null);
    expect(tile().querySelector('.cover').disabled).toBe(true);
    expect(tile().querySelector('.status').textContent).toBe('PDF, EPUB, Word, Excel, images');
    for (const [waiting, text] of [[1, '1 more book waits'], [3, '3 more books wait']]) {
      app.waitingBooks = waiting;
      view.render();
      expect(tile().querySelector('.status').textContent).toBe(text);
      expect(tile().querySelector('.status').className).toBe('status');
    }
    app.waitingBooks = 0;

    app.creating = null;
    app.notice = 'Could not <read> the file.';
    view.render();
    const status = tile().querySelector('.status');
    expect([status.className, status.textContent]).toEqual(['status missing', 'Could not <read> the file.']);
  });

  test('Clear History is disabled while every book is kept', async () => {
    await showLibrary(
      [entry('fav', { isFavorite: true }), entry('marked', { bookmarks: [1] }), entry('listed'), entry('loose')],
      { collections: [{ id: 'C1', name: 'C', entryIDs: ['listed'] }] },
    );
    openLibraryMenu();
    expect(menu().at(-1)).toBe('Clear History…');
    choose('Clear History…');
    await vi.waitFor(() => expect(cardNames()).toEqual(['fav', 'marked', 'listed']));
    const [confirm] = shell.callsOf('plugin:dialog|message');
    expect(confirm.payload).toMatchObject({
      message:
        'Clear History?\n\nFavorites, bookmarked books and books in collections are kept. The files themselves are not deleted.',
      okLabel: 'Clear History',
    });
    openLibraryMenu();
    expect(menu().at(-1)).toBe('Clear History… (disabled)');
  });
});

describe('book cards', () => {
  const collections = [
    { id: 'C1', name: 'Holds it', entryIDs: ['book'] },
    { id: 'C2', name: 'Does not', entryIDs: [] },
  ];

  test('a card shows cover, status, favourite and bookmark badge; a click opens the book', async () => {
    await showLibrary([entry('book', { isFavorite: true, bookmarks: [2], lastPage: 3, coverAspect: 0.66 })]);
    const card = root.querySelector('.book-card');
    expect(card.querySelector('.cover').getAttribute('style')).toBe('aspect-ratio: 0.66');
    expect(texts('.card-footer .status', card)).toEqual(['33%']);
    expect([card.querySelector('.fav'), card.querySelector('.cover-bookmark')].every(Boolean)).toBe(true);
    card.querySelector('.cover').click();
    expect(app.openEntry).toHaveBeenCalledWith(libraryStore.entry('book'));
  });

  test('a missing file dims the card and cannot be opened', async () => {
    await showLibrary([entry('book')], { missing: ['/books/book.pdf'] });
    const card = root.querySelector('.book-card');
    expect([card.classList.contains('unavailable'), card.querySelector('.cover').disabled]).toEqual([true, true]);
    expect(texts('.card-footer .status.missing')).toEqual(['File not found']);
  });

  test('menu items, their disabled states and the collection items', async () => {
    await showLibrary([entry('book', { isFavorite: true })], { collections, missing: ['/books/book.pdf'] });
    root.querySelector('.card-more').click();
    expect(menu()).toEqual([
      'Open (disabled)',
      'Show in Files (disabled)',
      '-',
      'Remove from Favorites',
      '# Add to Collection',
      'Holds it (disabled)',
      'Does not',
      'New Collection…',
      '-',
      'Remove from Library…',
    ]);
    choose('Does not');
    expect(libraryStore.collections[1].entryIDs).toEqual(['book']);
  });

  test('on a collection shelf the menu (also by right-click) offers Remove from Collection', async () => {
    await showLibrary([entry('book')], { collections, section: 'collection:C1' });
    rightClick(root.querySelector('.book-card .card-footer'));
    expect(menu()).toEqual([
      'Open',
      'Show in Files',
      '-',
      'Add to Favorites',
      '# Add to Collection',
      'Holds it (disabled)',
      'Does not',
      'New Collection…',
      'Remove from Collection',
      '-',
      'Remove from Library…',
    ]);
    choose('Remove from Collection');
    expect(emptyState()).toEqual(['This Collection Is Empty', 'In All, right-click a book and choose Add to Collection.']);
  });

  test('Remove from Library asks first and removes the book', async () => {
    await showLibrary([entry('book'), entry('other')]);
    rightClick(root.querySelector('.book-card'));
    choose('Remove from Library…');
    await vi.waitFor(() => expect(cardNames()).toEqual(['other']));
    expect(shell.callsOf('plugin:dialog|message')[0].payload).toMatchObject({
      message: 'Remove “book” from your library?\n\nIts bookmarks and highlights are removed too. The file itself is not deleted.',
      okLabel: 'Remove',
    });
  });
});

describe('empty sections', () => {
  test.each([
    ['favorites', 'No Favorites', 'Click the star on a book to add it to your favorites.'],
    ['bookmarks', 'No Bookmarks', 'While reading, click the bookmark button or press Ctrl+D to bookmark a page.'],
    ['myWords', 'No Words Yet', 'Open a book, choose a color in the toolbar and select a phrase.\nIt will appear here.'],
    ['collection:C1', 'This Collection Is Empty', 'In All, right-click a book and choose Add to Collection.'],
  ])('%s', async (section, emptyTitle, text) => {
    await showLibrary([entry('a')], { collections: [{ id: 'C1', name: 'C', entryIDs: [] }], section });
    expect(emptyState()).toEqual([emptyTitle, text]);
  });

  test.each([
    [{ code: 'KeyB', mod: true, shift: true }, 'While reading, click the bookmark button or press Ctrl+Shift+B to bookmark a page.'],
    [null, 'While reading, click the bookmark button to bookmark a page.'],
  ])('the bookmark hint follows the shortcut %j', async (shortcut, text) => {
    shortcutStore.custom = { toggleBookmark: shortcut };
    await showLibrary([], { section: 'bookmarks' });
    expect(emptyState()[1]).toBe(text);
  });

  test('My Words with highlights of other colours only', async () => {
    await showLibrary([entry('a', { highlights: [highlight('h', { color: 'pink' })] })], { section: 'myWords' });
    view.colorFilter = 'blue';
    view.render();
    expect(emptyState()).toEqual(['No Words', 'No phrase has this color.']);
  });
});

describe('Bookmarks', () => {
  test('one group per book with its count, cells in page order, thumbnails from the book', async () => {
    await showLibrary([entry('one', { bookmarks: [4] }), entry('two', { bookmarks: [0, 7], coverAspect: 0.5 })], {
      section: 'bookmarks',
    });
    const groups = [...root.querySelectorAll('.groups > .group')];
    expect(groups.map((group) => texts('.group-header h2, .group-header .muted', group))).toEqual([
      ['one', '1 bookmark'],
      ['two', '2 bookmarks'],
    ]);
    expect(texts('.bookmark-cell .muted.small', groups[1])).toEqual(['Page 1', 'Page 8']);
    expect(groups[1].querySelector('.bookmark-page').getAttribute('style')).toBe('aspect-ratio: 0.5');
    await vi.waitFor(() => expect(groups[1].querySelector('img').getAttribute('src')).toBe('blob:thumb'));
    expect(bookmarkThumbnail).toHaveBeenCalledWith('/books/two.pdf', readFile, 7);

    groups[1].querySelectorAll('.bookmark-cell')[1].click();
    expect(app.openEntry).toHaveBeenCalledWith(libraryStore.entry('two'), 7);
    groups[0].querySelector('.open-book').click();
    expect(app.openEntry).toHaveBeenLastCalledWith(libraryStore.entry('one'));
  });

  test('a missing book has no thumbnails, no open button, and its bookmarks can still be removed', async () => {
    await showLibrary([entry('gone', { bookmarks: [1, 2] })], { missing: ['/books/gone.pdf'], section: 'bookmarks' });
    expect(texts('.group-header .missing')).toEqual(['File not found']);
    expect([...root.querySelectorAll('.bookmark-cell')].every((cell) => cell.disabled)).toBe(true);
    expect(bookmarkThumbnail).not.toHaveBeenCalled();
    rightClick(root.querySelector('.bookmark-cell .muted'));
    expect(menu()).toEqual(['Open at Page 2 (disabled)', '-', 'Remove Bookmark']);
    choose('Remove Bookmark');
    expect(libraryStore.entry('gone').bookmarks).toEqual([2]);
  });
});

describe('My Words', () => {
  const books = () => [
    entry('Old', {
      highlights: [
        highlight('o2', { page: 4, start: 0, text: 'later', created: '2024-06-01T00:00:00Z' }),
        highlight('o1', { page: 1, start: 3, text: 'earlier', color: 'green', created: '2024-06-02T00:00:00Z' }),
      ],
    }),
    entry('New', { highlights: [highlight('n1', { page: 2, text: 'only', color: 'nope', created: '2024-06-09T00:00:00Z' })] }),
  ];

  test('groups, counts, note order, colours, tilt and opening', async () => {
    await showLibrary(books(), { section: 'myWords' });
    const groups = [...root.querySelectorAll('.groups.words > .group')];
    expect(groups.map((group) => texts('h2.serif, .group-header .muted', group))).toEqual([
      ['New', '1 phrase'],
      ['Old', '2 phrases'],
    ]);
    expect(texts('.note-text', groups[1])).toEqual(['earlier', 'later']);
    const note = groups[0].querySelector('.note');
    expect([note.style.getPropertyValue('--note'), note.style.getPropertyValue('--tilt')]).toEqual([
      '#FFE066',
      String(noteTilt('n1')),
    ]);
    expect([note.title, note.querySelector('.note-meta b').textContent]).toEqual(['Open at page 3', 'Page 3']);
    note.click();
    expect(app.openEntry).toHaveBeenCalledWith(libraryStore.entry('New'), 2);
  });

  test('the colour menu filters the notes and shows the chosen colour', async () => {
    await showLibrary(books(), { section: 'myWords' });
    const tool = () => root.querySelector('[data-color-menu]');
    expect(tool().textContent).toBe('All Colors');
    tool().click();
    expect(menu()).toEqual(['✓All Colors', '-', 'Yellow', 'Green', 'Blue', 'Pink']);
    choose('Green');
    expect([view.colorFilter, tool().textContent, texts('.note-text')]).toEqual(['green', 'Green', ['earlier']]);
  });

  test('a note menu copies the phrase and removes the highlight', async () => {
    const writeText = vi.spyOn(navigator.clipboard, 'writeText').mockResolvedValue();
    await showLibrary(books(), { section: 'myWords' });
    rightClick(root.querySelector('.note .note-text'));
    expect(menu()).toEqual(['Open at Page 3', 'Copy', '-', 'Remove']);
    choose('Copy');
    await vi.waitFor(() => expect(document.getElementById('app-toast')?.textContent).toBe('Copied'));
    expect(writeText).toHaveBeenCalledWith('only');
    rightClick(root.querySelector('.note'));
    choose('Remove');
    expect(libraryStore.entry('New').highlights).toEqual([]);
    writeText.mockRestore();
  });
});

describe('collections', () => {
  const input = () => root.querySelector('input.collection-name');
  const key = (name) => input().dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true }));

  test('New Collection creates, selects and edits "Untitled Collection"', async () => {
    await showLibrary([]);
    root.querySelector('[data-new-collection]').click();
    const [collection] = libraryStore.collections;
    expect([collection.name, view.selection, view.editingCollectionID]).toEqual([
      'Untitled Collection',
      `collection:${collection.id}`,
      collection.id,
    ]);
    expect([input().value, input().getAttribute('aria-label'), title()]).toEqual([
      'Untitled Collection',
      'Collection Name',
      'Untitled Collection',
    ]);
  });

  test.each([
    ['Enter saves', 'Poems', (finish) => finish.key('Enter'), 'Poems'],
    ['leaving the field saves, trimmed', '  Poems  ', (finish) => finish.blur(), 'Poems'],
    ['Esc keeps the old name', 'Poems', (finish) => finish.key('Escape'), 'Old'],
    ['an empty name keeps the old name', '   ', (finish) => finish.key('Enter'), 'Old'],
  ])('%s', async (_, typed, finish, name) => {
    await showLibrary([], { collections: [{ id: 'C1', name: 'Old', entryIDs: [] }] });
    rightClick(root.querySelector('[data-collection="C1"] .side-title'));
    expect(menu()).toEqual(['Rename', 'Delete Collection…']);
    choose('Rename');
    const field = input();
    field.value = typed;
    finish({ key, blur: () => field.dispatchEvent(new Event('blur')) });
    expect([libraryStore.collections[0].name, view.editingCollectionID, input()]).toEqual([name, null, null]);
    // Finishing happens once: the blur that follows Enter or Esc changes nothing more.
    field.dispatchEvent(new Event('blur'));
    expect(libraryStore.collections[0].name).toBe(name);
  });

  test('keys typed in the name field reach no other handler', async () => {
    await showLibrary([], { collections: [{ id: 'C1', name: 'Old', entryIDs: [] }] });
    const seen = vi.fn();
    document.addEventListener('keydown', seen);
    try {
      view.editingCollectionID = 'C1';
      view.render();
      key('d');
      expect(seen).not.toHaveBeenCalled();
    } finally {
      document.removeEventListener('keydown', seen);
    }
  });

  test('a store change while typing keeps the typed name', async () => {
    await showLibrary([entry('a')], { collections: [{ id: 'C1', name: 'Old', entryIDs: [] }] });
    view.editingCollectionID = 'C1';
    view.render();
    input().value = 'Half typ';
    libraryStore.toggleFavorite(libraryStore.entry('a'));
    expect([input().value, view.editingCollectionID]).toEqual(['Half typ', 'C1']);
  });

  test.each([
    ['the shown collection returns to All', 'collection:C1', 'history'],
    ['another collection keeps the selection', 'collection:C2', 'collection:C2'],
  ])('deleting %s', async (_, section, after) => {
    await showLibrary([], {
      collections: [
        { id: 'C1', name: 'First', entryIDs: [] },
        { id: 'C2', name: 'Second', entryIDs: [] },
      ],
      section,
    });
    rightClick(root.querySelector('[data-collection="C1"]'));
    choose('Delete Collection…');
    await vi.waitFor(() => expect(libraryStore.collections.map((c) => c.id)).toEqual(['C2']));
    expect(view.selection).toBe(after);
    expect(shell.callsOf('plugin:dialog|message')[0].payload).toMatchObject({
      message: 'Delete “First”?\n\nThe books stay in your library.',
      okLabel: 'Delete Collection',
    });
  });

  test('a cancelled delete changes nothing', async () => {
    await showLibrary([], { collections: [{ id: 'C1', name: 'First', entryIDs: [] }], section: 'collection:C1' });
    shell.handlers['plugin:dialog|message'] = () => false;
    rightClick(root.querySelector('[data-collection="C1"]'));
    choose('Delete Collection…');
    await vi.waitFor(() => expect(shell.callsOf('plugin:dialog|message').length).toBe(1));
    await Promise.resolve();
    expect([libraryStore.collections.length, view.selection]).toEqual([1, 'collection:C1']);
  });
});

describe('hostile names show as text', () => {
  const hostile = '<img src=x onerror=alert(1)>';

  test('book, collection, phrase, search text and ids', async () => {
    const id = '"><img src=y>';
    await showLibrary(
      [entry(hostile, { path: '/books/evil.pdf', bookmarks: [1], highlights: [highlight('h"1', { text: hostile })] })],
      { collections: [{ id, name: hostile, entryIDs: [hostile] }] },
    );
    const injected = () => document.querySelectorAll('img[src="x"], img[src="y"]').length;
    expect(cardNames()).toEqual([hostile]);
    expect(texts('.cover-placeholder')).toEqual([hostile]);
    expect(root.querySelector(`[data-collection]`).dataset.collection).toBe(id);
    expect(texts('.side-title')).toContain(hostile);
    root.querySelector('[data-collection]').click();
    expect([title(), cardNames()]).toEqual([hostile, [hostile]]);
    view.select('bookmarks');
    expect(texts('.group-header h2')).toEqual([hostile]);
    view.select('myWords');
    expect([texts('.note-text'), root.querySelector('.note').dataset.highlight]).toEqual([[hostile], 'h"1']);
    view.select('history');
    typeSearch(hostile.slice(0, 8) + '"zz');
    expect(emptyState()[0]).toBe(`No Results for “${hostile.slice(0, 8)}"zz”`);
    view.editingCollectionID = id;
    view.render();
    expect([root.querySelector('input.collection-name').value, root.querySelector('input.collection-name').dataset.id]).toEqual([
      hostile,
      id,
    ]);
    expect(injected()).toBe(0);
  });

  test.each([[Number.NaN], ['1); background: url(x'], [-2]])('an aspect of %j falls back to 0.72', async (aspect) => {
    await showLibrary([entry('a')]);
    libraryStore.entries[0].coverAspect = aspect;
    view.render();
    expect(root.querySelector('.book-card .cover').getAttribute('style')).toBe('aspect-ratio: 0.72');
  });
});
