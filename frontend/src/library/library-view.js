// What the main window shows while no book is open: the sidebar with the library's sections and
// the user's collections, and the content area with the shelf, the bookmarked pages, the
// highlighted phrases or the settings page (drawn by the app, which owns it). Everything is read
// from the shared library store and drawn anew on every change of it.
import { bookmarkThumbnail, closeBookmarkBooks } from '../documents/pdf-book.js';
import { confirmDialog, fileManagerName, readFile, revealInFolder } from '../shell/bridge.js';
import { formatShortcut, shortcutStore } from '../shell/shortcuts.js';
import { escapeHtml, htmlElement, icon, relativeTime, showMenu, showToast } from '../shell/ui.js';
import { filterByName, highlightPalette, isFinished, libraryStore, paletteColor, progressOf } from './store.js';
import { ShelfWindow } from './shelf-window.js';

const FILTER_KEY = 'libraryFilter';
const SORT_KEY = 'librarySort';
const DEFAULT_ASPECT = 0.72;
const COLLECTION = 'collection:';
const NEW_COLLECTION_NAME = 'Untitled Collection';

// ---- Filters and orders of All ------------------------------------------------------------

export const libraryFilters = Object.freeze(
  [
    { id: 'all', title: 'All Books', test: () => true },
    { id: 'notStarted', title: 'Not Started', test: (entry) => entry.lastPage === 0 },
    { id: 'inProgress', title: 'In Progress', test: (entry) => entry.lastPage > 0 && !isFinished(entry) },
    { id: 'finished', title: 'Finished', test: (entry) => isFinished(entry) },
  ].map((row) => Object.freeze(row)),
);

let collator = null;

// Titles in the user's language: "Volume 2" before "Volume 10", and neither case nor accents count.
export function compareTitles(a, b) {
  collator ??= new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  return collator.compare(String(a ?? ''), String(b ?? ''));
}

export const librarySorts = Object.freeze(
  [
    {
      id: 'recent',
      title: 'Recent',
      compare: (a, b) => (a.lastOpened < b.lastOpened ? 1 : a.lastOpened > b.lastOpened ? -1 : 0),
    },
    { id: 'title', title: 'Title', compare: (a, b) => compareTitles(a.name, b.name) },
    { id: 'progress', title: 'Progress', compare: (a, b) => progressOf(b) - progressOf(a) },
  ].map((row) => Object.freeze(row)),
);

// An id that names no row (an older version's, or a damaged value) means the first row.
function storedRow(key, rows) {
  let id = null;
  try {
    id = localStorage.getItem(key);
  } catch {
    // Unreadable storage gives the default.
  }
  return rows.find((row) => row.id === id) ?? rows[0];
}

function storeRow(key, id) {
  try {
    localStorage.setItem(key, id);
  } catch {
    // The choice still applies until the page reloads.
  }
}

export const storedFilter = () => storedRow(FILTER_KEY, libraryFilters);
export const storedSort = () => storedRow(SORT_KEY, librarySorts);

export function sortEntries(entries, sort) {
  return [...entries].sort(sort.compare);
}

// ---- Small pure helpers -------------------------------------------------------------------

// The first of these that holds: a missing file, a finished book, an unopened one, else progress.
export function bookStatus(entry, available) {
  if (!available) return { text: 'File not found', className: 'status missing' };
  if (isFinished(entry)) return { text: 'Finished', className: 'status' };
  if (entry.lastPage === 0) return { text: 'New', className: 'status new' };
  return { text: `${Math.round(progressOf(entry) * 100)}%`, className: 'status' };
}

// Turns a note by a small angle of its own, the same one every time it is drawn.
export function noteTilt(id) {
  const text = String(id ?? '');
  let h = 0;
  for (let i = 0; i < text.length; i += 1) h = (h * 31 + text.charCodeAt(i)) % 1000;
  return ((h % 5) - 2) * 0.6;
}

export function countLabel(count, noun) {
  return count === 1 ? `1 ${noun}` : `${count} ${noun}s`;
}

// Numbers that go into style attributes come from stored data: anything that is not a positive
// finite number would break the rule (or, unescaped, the markup).
export function cssAspect(value) {
  const number = Number(value);
  return Number.isFinite(number) && number > 0 ? number : DEFAULT_ASPECT;
}

function percent(progress) {
  const number = Number(progress);
  return Number.isFinite(number) ? Math.round(Math.min(Math.max(number, 0), 1) * 100) : 0;
}

function timeValue(text) {
  const time = Date.parse(text);
  return Number.isFinite(time) ? time : -Infinity;
}

// My Words: per book, the highlights of the colour (its shown colour: an unknown name shows as
// yellow) that match the search in their text or the book's name, in page and word order; books
// without any are left out, and the books follow their newest shown phrase.
export function wordGroups(entries, { color = null, search = '' } = {}) {
  const needle = String(search ?? '').trim().toLocaleLowerCase();
  const groups = [];
  for (const entry of entries) {
    const nameMatches = needle !== '' && String(entry.name).toLocaleLowerCase().includes(needle);
    const highlights = entry.highlights
      .filter((highlight) => !color || paletteColor(highlight.color).name === color)
      .filter(
        (highlight) =>
          needle === '' || nameMatches || String(highlight.text ?? '').toLocaleLowerCase().includes(needle),
      )
      .sort((a, b) => a.page - b.page || a.start - b.start);
    if (highlights.length === 0) continue;
    const newest = Math.max(...highlights.map((highlight) => timeValue(highlight.created)));
    groups.push({ entry, highlights, newest });
  }
  return groups.sort((a, b) => b.newest - a.newest).map(({ entry, highlights }) => ({ entry, highlights }));
}

export function bookmarkHint() {
  const shortcut = shortcutStore.shortcut('toggleBookmark');
  return shortcut
    ? `While reading, click the bookmark button or press ${formatShortcut(shortcut)} to bookmark a page.`
    : 'While reading, click the bookmark button to bookmark a page.';
}

// ---- Markup -------------------------------------------------------------------------------

function emptyMarkup({ iconName, title, text, action }) {
  return (
    `<div class="empty"><div class="empty-icon">${icon(iconName, { size: 44 })}</div>` +
    `<div class="empty-title">${escapeHtml(title)}</div>` +
    (text ? `<div class="empty-text">${escapeHtml(text)}</div>` : '') +
    (action ? `<button type="button" class="button empty-action" data-empty-action>${escapeHtml(action)}</button>` : '') +
    `</div>`
  );
}

function sideRow({ section, iconName, title, selected, collectionId }) {
  const collection = collectionId === undefined ? '' : ` data-collection="${escapeHtml(collectionId)}"`;
  return (
    `<button type="button" class="side-row${selected ? ' selected' : ''}" data-section="${escapeHtml(section)}"${collection}>` +
    `<span class="side-icon">${icon(iconName, { size: 17 })}</span>` +
    `<span class="side-title">${escapeHtml(title)}</span></button>`
  );
}

function bookCardMarkup(entry, available) {
  const id = escapeHtml(entry.id);
  const name = escapeHtml(entry.name);
  const status = bookStatus(entry, available);
  return (
    `<div class="book-card${available ? '' : ' unavailable'}" title="${name}" data-entry="${id}">` +
    `<button type="button" class="cover" style="aspect-ratio: ${cssAspect(entry.coverAspect)}" data-open="${id}"` +
    `${available ? '' : ' disabled'}>` +
    `<span class="cover-placeholder">${icon('doc', { size: 30 })}<span>${name}</span></span>` +
    `<span class="spine"></span><span class="edge"></span>` +
    (entry.bookmarks.length > 0 ? `<span class="cover-bookmark">${icon('bookmarkFill', { size: 15 })}</span>` : '') +
    `</button>` +
    `<div class="card-footer"><span class="${status.className}">${escapeHtml(status.text)}</span>` +
    (entry.isFavorite ? `<span class="fav">${icon('starFill', { size: 11 })}</span>` : '') +
    `<span class="spacer"></span>` +
    `<button type="button" class="card-more" title="More" data-more="${id}">${icon('ellipsis', { size: 16 })}</button>` +
    `</div></div>`
  );
}

// Books asked for while one is being made wait their turn; the tile says so under itself.
function waitingText(count) {
  if (!count) return null;
  return count === 1 ? '1 more book waits' : `${count} more books wait`;
}

function addTileMarkup(aspect, creating, notice, waiting) {
  const content = creating
    ? `<span class="spinner small"></span><span class="add-label">Creating… ${percent(creating.progress)}%</span>`
    : `${icon('plus', { size: 30 })}<span class="add-label">Add Book</span>`;
  return (
    `<div class="book-card add-tile" title="Choose or drop a PDF, EPUB, Word or Excel file, or images">` +
    `<button type="button" class="cover add" style="aspect-ratio: ${cssAspect(aspect)}" data-add${creating ? ' disabled' : ''}>` +
    `${content}</button>` +
    `<div class="card-footer"><span class="status${notice ? ' missing' : ''}">` +
    `${escapeHtml(notice || (creating && waitingText(waiting)) || 'PDF, EPUB, Word, Excel, images')}</span></div></div>`
  );
}

function openOrMissing(entry, available, missingClass) {
  return available
    ? `<button type="button" class="button open-book" data-open="${escapeHtml(entry.id)}">Open Book</button>`
    : `<span class="${missingClass}">File not found</span>`;
}

function bookmarkGroupMarkup(entry, available) {
  const id = escapeHtml(entry.id);
  const aspect = cssAspect(entry.coverAspect);
  const cells = entry.bookmarks
    .map((page) => {
      const number = Number(page);
      return (
        `<button type="button" class="bookmark-cell" data-open="${id}" data-page="${number}"${available ? '' : ' disabled'}>` +
        `<span class="bookmark-page" style="aspect-ratio: ${aspect}"><img alt="" draggable="false">` +
        `<span class="cover-bookmark">${icon('bookmarkFill', { size: 14 })}</span></span>` +
        `<span class="muted small">Page ${number + 1}</span></button>`
      );
    })
    .join('');
  return (
    `<section class="group" data-entry="${id}"><div class="group-header">` +
    `<h2>${escapeHtml(entry.name)}</h2><span class="muted">${countLabel(entry.bookmarks.length, 'bookmark')}</span>` +
    `<span class="spacer"></span>${openOrMissing(entry, available, 'missing')}</div>` +
    `<div class="bookmark-grid">${cells}</div></section>`
  );
}

function noteMarkup(entry, highlight, available) {
  const page = Number(highlight.page);
  return (
    `<button type="button" class="note" style="--tilt: ${noteTilt(highlight.id)}; --note: ${paletteColor(highlight.color).hex}" ` +
    `title="${available ? `Open at page ${page + 1}` : 'File not found'}" data-open="${escapeHtml(entry.id)}" ` +
    `data-page="${page}" data-highlight="${escapeHtml(highlight.id)}">` +
    `<span class="tape"></span><span class="note-text">${escapeHtml(highlight.text)}</span>` +
    `<span class="note-meta"><b>Page ${page + 1}</b> · ${escapeHtml(relativeTime(highlight.created))}</span>` +
    `<span class="fold"></span></button>`
  );
}

function wordGroupMarkup({ entry, highlights }, available) {
  return (
    `<section class="group" data-entry="${escapeHtml(entry.id)}"><div class="group-header">` +
    `<span class="mini-cover"></span>` +
    `<div><h2 class="serif">${escapeHtml(entry.name)}</h2><span class="muted">${countLabel(highlights.length, 'phrase')}</span></div>` +
    `<span class="spacer"></span>${openOrMissing(entry, available, 'muted')}</div>` +
    `<div class="notes">${highlights.map((highlight) => noteMarkup(entry, highlight, available)).join('')}</div></section>`
  );
}

// ---- The view -----------------------------------------------------------------------------

export class LibraryView {
  selection = 'history';
  search = '';
  editingCollectionID = null;
  colorFilter = null;
  app;
  element;

  #list;
  #footer;
  #content;
  #title;
  #tools;
  #body;
  #searchInput;
  #unsubscribe = [];
  #emptyAction = null;
  #shown = null; // the section drawn last, to notice when Settings is left
  #shelfWindow = null; // the cards of the shelf shown, drawn as it scrolls
  #grid = null; // the bookmark grid drawn last, while it is shown
  #scrollTo = 0; // the body's scroll position once the content is drawn
  #resizeWatch = null;

  constructor(app) {
    this.app = app;
    this.element = htmlElement(
      `<div class="library">` +
        `<aside class="sidebar">` +
        `<div class="search"><span class="search-icon">${icon('search', { size: 15 })}</span>` +
        `<input type="search" placeholder="Search" aria-label="Search" spellcheck="false"></div>` +
        `<nav class="sidebar-scroll"></nav><div class="sidebar-footer"></div></aside>` +
        `<main class="content"><header class="content-header"><h1 class="page-title"></h1>` +
        `<div class="content-tools"></div></header><div class="content-body" data-section=""></div></main>` +
        `</div>`,
    );
    this.#list = this.element.querySelector('.sidebar-scroll');
    this.#footer = this.element.querySelector('.sidebar-footer');
    this.#content = this.element.querySelector('.content');
    this.#title = this.element.querySelector('.page-title');
    this.#tools = this.element.querySelector('.content-tools');
    this.#body = this.element.querySelector('.content-body');
    this.#searchInput = this.element.querySelector('.search input');

    this.#searchInput.addEventListener('input', () => this.#onSearch());
    this.#body.addEventListener('scroll', () => this.#shelfWindow?.update(), { passive: true });
    if (globalThis.ResizeObserver) {
      this.#resizeWatch = new ResizeObserver(() => this.#shelfWindow?.resize());
      this.#resizeWatch.observe(this.#body);
    }
    this.element.addEventListener('click', (event) => this.#onClick(event));
    this.element.addEventListener('contextmenu', (event) => this.#onContextMenu(event));
    this.#unsubscribe.push(libraryStore.subscribe(() => this.render()));
  }

  select(section) {
    this.selection = section;
    this.render();
  }

  // Shown again where it already is, the view stays in place: put back into the page, the body
  // would lose its scroll position.
  mount(container) {
    const inPlace = container.childNodes.length === 1 && container.firstChild === this.element;
    if (!inPlace) container.replaceChildren(this.element);
    this.render();
  }

  destroy() {
    for (const stop of this.#unsubscribe.splice(0)) stop();
    this.#resizeWatch?.disconnect();
    if (this.#shown === 'settings') shortcutStore.cancelRecording();
    this.#shown = null;
    this.#closeGrid();
  }

  // The app shell has put something else (a reader) in the view's place: what only the shown
  // section needed goes. Mounted again, the section is drawn anew.
  leave() {
    this.#closeGrid();
  }

  requestNewCollection(entryId) {
    const collection = libraryStore.createCollection(NEW_COLLECTION_NAME, entryId);
    this.selection = COLLECTION + collection.id;
    this.editingCollectionID = collection.id;
    this.render();
  }

  render() {
    if (!this.element.isConnected) return;
    if (!this.#currentCollection() && !this.#isFixedSection(this.selection)) this.selection = 'history';
    // A recording that outlived its page would turn the next key typed anywhere into a shortcut.
    if (this.#shown === 'settings' && this.selection !== 'settings') shortcutStore.cancelRecording();
    if (this.#shown === 'bookmarks' && this.selection !== 'bookmarks') this.#closeGrid();
    this.#shown = this.selection;
    this.#drawSidebar();
    this.#drawFooter();
    this.#drawContent();
  }

  // ---- Selection ------------------------------------------------------------------------

  #isFixedSection(section) {
    return ['history', 'favorites', 'bookmarks', 'myWords', 'settings'].includes(section);
  }

  #currentCollection() {
    if (!this.selection.startsWith(COLLECTION)) return null;
    const id = this.selection.slice(COLLECTION.length);
    return libraryStore.collections.find((collection) => collection.id === id) ?? null;
  }

  #onSearch() {
    this.search = this.#searchInput.value;
    const searchable = ['history', 'favorites', 'myWords'].includes(this.selection) || this.#currentCollection();
    if (this.search !== '' && !searchable) this.selection = 'history';
    this.render();
  }

  // ---- Sidebar --------------------------------------------------------------------------

  #drawSidebar() {
    // A redraw while a name is being typed (a store change) must keep what was typed so far.
    const editing = this.#list.querySelector('input.collection-name');
    const draft = editing
      ? { id: editing.dataset.id, value: editing.value, focused: document.activeElement === editing, start: editing.selectionStart, end: editing.selectionEnd }
      : null;
    if (editing) editing.dataset.replaced = '';

    const fixed = [
      { section: 'history', iconName: 'books', title: 'All' },
      { section: 'favorites', iconName: 'star', title: 'Favorites' },
      { section: 'bookmarks', iconName: 'bookmark', title: 'Bookmarks' },
      { section: 'myWords', iconName: 'highlighter', title: 'My Words' },
    ];
    const collections = libraryStore.collections
      .map((collection) => {
        if (collection.id === this.editingCollectionID) {
          return (
            `<div class="side-row editing"><span class="side-icon">${icon('list', { size: 17 })}</span>` +
            `<input class="collection-name" data-id="${escapeHtml(collection.id)}" value="${escapeHtml(collection.name)}" ` +
            `aria-label="Collection Name" spellcheck="false"></div>`
          );
        }
        const section = COLLECTION + collection.id;
        return sideRow({
          section,
          iconName: 'list',
          title: collection.name,
          selected: this.selection === section,
          collectionId: collection.id,
        });
      })
      .join('');
    const markup =
      `<div class="side-group"><div class="side-group-title">Library</div>` +
      fixed.map((row) => sideRow({ ...row, selected: this.selection === row.section })).join('') +
      `</div>` +
      `<div class="side-group"><div class="side-group-title">My Collections</div>${collections}` +
      `<button type="button" class="side-row secondary" data-new-collection>` +
      `<span class="side-icon">${icon('plus', { size: 17 })}</span><span class="side-title">New Collection</span></button>` +
      `</div>`;
    this.#list.replaceChildren(...htmlElement(`<div>${markup}</div>`).children);

    const input = this.#list.querySelector('input.collection-name');
    if (input) this.#wireNameInput(input, draft?.id === input.dataset.id ? draft : null);
  }

  #wireNameInput(input, draft) {
    const id = input.dataset.id;
    input.addEventListener('keydown', (event) => {
      // The name field owns its keys: no shortcut or menu handler of the page sees them.
      event.stopPropagation();
      if (event.key === 'Enter') {
        event.preventDefault();
        this.#finishEditing(id, input, true);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        this.#finishEditing(id, input, false);
      }
    });
    input.addEventListener('blur', () => {
      if (!('replaced' in input.dataset)) this.#finishEditing(id, input, true);
    });
    if (draft) {
      input.value = draft.value;
      if (draft.focused) {
        input.focus();
        input.setSelectionRange(draft.start, draft.end);
      }
      return;
    }
    requestAnimationFrame(() => {
      if (!input.isConnected) return;
      input.focus();
      input.select();
    });
  }

  #finishEditing(id, input, save) {
    if (this.editingCollectionID !== id) return;
    this.editingCollectionID = null;
    const collection = libraryStore.collections.find((other) => other.id === id);
    const name = input.value.trim();
    if (save && collection && name !== '' && name !== collection.name) libraryStore.renameCollection(collection, name);
    else this.render();
  }

  #drawFooter() {
    const selected = this.selection === 'settings';
    this.#footer.replaceChildren(
      htmlElement(
        `<button type="button" class="settings-card${selected ? ' selected' : ''}" title="Settings" data-section="settings">` +
          `<span class="settings-badge">${icon('gear', { size: 20 })}</span>` +
          `<span class="settings-text"><span class="settings-title">Settings</span>` +
          `<span class="settings-sub">Preferences</span></span></button>`,
      ),
    );
  }

  // ---- Content --------------------------------------------------------------------------

  #drawContent() {
    const section = this.selection;
    const collection = this.#currentCollection();
    const titles = { history: 'All', favorites: 'Favorites', bookmarks: 'Bookmarks', myWords: 'My Words', settings: 'Settings' };
    this.#title.textContent = collection ? collection.name : titles[section];
    this.#content.classList.toggle('settings', section === 'settings');
    this.#tools.replaceChildren();
    this.#emptyAction = null;

    const body = this.#body;
    const scroll = body.dataset.section === section ? body.scrollTop : 0;
    this.#scrollTo = scroll;
    this.#shelfWindow = null;
    body.dataset.section = section;
    body.className = 'content-body';
    body.replaceChildren();

    if (section === 'settings') this.app.renderSettings(body);
    else if (section === 'favorites') this.#drawFavorites();
    else if (section === 'bookmarks') this.#drawBookmarks();
    else if (section === 'myWords') this.#drawWords();
    else if (collection) this.#drawCollection(collection);
    else this.#drawAll();
    body.scrollTop = scroll;
  }

  #showEmpty(state, action) {
    this.#emptyAction = action ?? null;
    this.#body.replaceChildren(htmlElement(emptyMarkup(state)));
  }

  #showNoResults() {
    this.#showEmpty({
      iconName: 'search',
      title: `No Results for “${this.search.trim()}”`,
      text: 'Check the spelling or try a new search.',
    });
  }

  #searching() {
    return this.search.trim() !== '';
  }

  #drawAll() {
    const filter = storedFilter();
    const sort = storedSort();
    this.#addTool(`<button type="button" class="tb-button" title="Filter, sort and more" data-library-menu>${icon('ellipsis')}</button>`);
    const list = sortEntries(filterByName(libraryStore.entries, this.search).filter(filter.test), sort);
    if (list.length === 0 && this.#searching()) {
      this.#showNoResults();
    } else if (list.length === 0 && filter.id !== 'all') {
      this.#showEmpty(
        {
          iconName: 'books',
          title: `No ${filter.title} Books`,
          text: 'No book in your library matches this filter.',
          action: 'Show All Books',
        },
        () => {
          storeRow(FILTER_KEY, 'all');
          this.render();
        },
      );
    } else {
      this.#drawShelf(list, { withTile: !this.#searching() && filter.id === 'all' });
    }
  }

  #drawFavorites() {
    this.#drawSearchedShelf(libraryStore.favorites, {
      iconName: 'star',
      title: 'No Favorites',
      text: 'Click the star on a book to add it to your favorites.',
    });
  }

  #drawCollection(collection) {
    this.#drawSearchedShelf(libraryStore.entriesIn(collection), {
      iconName: 'folder',
      title: 'This Collection Is Empty',
      text: 'In All, right-click a book and choose Add to Collection.',
    });
  }

  // Favorites and collections: their own empty state, else their books narrowed by the search.
  #drawSearchedShelf(entries, emptyState) {
    if (entries.length === 0) {
      this.#showEmpty(emptyState);
      return;
    }
    const list = filterByName(entries, this.search);
    if (list.length === 0) this.#showNoResults();
    else this.#drawShelf(list);
  }

  // The cards are drawn as the shelf scrolls to them (see ShelfWindow): a library of thousands of
  // books shows as fast as a short one, in the same order and at the same places.
  #drawShelf(entries, { withTile = false } = {}) {
    const shelf = htmlElement('<div class="shelf"></div>');
    const tileAspect = entries[0]?.coverAspect ?? DEFAULT_ASPECT;
    const make = (first, end) => {
      const markup = [];
      for (let i = first; i < end; i += 1) {
        markup.push(
          i < entries.length
            ? bookCardMarkup(entries[i], libraryStore.isAvailable(entries[i]))
            : addTileMarkup(tileAspect, this.app.creating, this.app.notice, this.app.waitingBooks),
        );
      }
      const cards = [...htmlElement(`<div>${markup.join('')}</div>`).children];
      cards.forEach((card, k) => {
        if (first + k < entries.length) this.#loadCardCover(entries[first + k], card);
      });
      return cards;
    };
    this.#body.replaceChildren(shelf);
    this.#shelfWindow = new ShelfWindow(this.#body, shelf, {
      count: entries.length + (withTile ? 1 : 0),
      aspect: (i) => cssAspect(i < entries.length ? entries[i].coverAspect : tileAspect),
      make,
    });
    this.#shelfWindow.show(this.#scrollTo);
  }

  #loadCardCover(entry, card) {
    const placeholder = card.querySelector('.cover-placeholder');
    this.#loadCover(entry, (img) => {
      img.addEventListener('load', () => card.classList.add('has-cover'), { once: true });
      placeholder.after(img);
    });
  }

  // Covers come from the store's cache; a book without one keeps its placeholder.
  #loadCover(entry, insert) {
    libraryStore
      .coverURL(entry)
      .then((url) => {
        if (!url) return;
        const img = document.createElement('img');
        img.alt = '';
        img.draggable = false;
        insert(img);
        img.src = url;
      })
      .catch(() => {});
  }

  #drawBookmarks() {
    const entries = libraryStore.bookmarkedEntries;
    if (entries.length === 0) {
      this.#showEmpty({ iconName: 'bookmark', title: 'No Bookmarks', text: bookmarkHint() });
      return;
    }
    const groups = htmlElement('<div class="groups"></div>');
    const grid = {};
    this.#grid = grid;
    for (const entry of entries) {
      const available = libraryStore.isAvailable(entry);
      const group = htmlElement(bookmarkGroupMarkup(entry, available));
      groups.append(group);
      if (!available) continue;
      for (const cell of group.querySelectorAll('.bookmark-cell')) {
        const img = cell.querySelector('img');
        img.addEventListener('load', () => img.classList.add('loaded'), { once: true });
        Promise.resolve()
          // A grid redrawn or left meanwhile opens no book for this one.
          .then(() => (this.#grid === grid ? bookmarkThumbnail(entry.path, readFile, Number(cell.dataset.page)) : null))
          .then((url) => {
            if (url) img.src = url;
          })
          .catch(() => {}); // The cell stays blank.
      }
    }
    this.#body.replaceChildren(groups);
  }

  // The grid's books hold the PDF engine's worker (and its memory) while they are open.
  #closeGrid() {
    this.#grid = null;
    closeBookmarkBooks();
  }

  #drawWords() {
    const chosen = this.colorFilter ? paletteColor(this.colorFilter) : null;
    this.#addTool(
      `<button type="button" class="tb-button with-text" title="Filter by color" data-color-menu>` +
        (chosen ? `<span class="swatch" style="background: ${chosen.hex}"></span>${escapeHtml(chosen.title)}` : 'All Colors') +
        `</button>`,
    );
    if (libraryStore.highlightCount === 0) {
      this.#showEmpty({
        iconName: 'highlighter',
        title: 'No Words Yet',
        text: 'Open a book, choose a color in the toolbar and select a phrase.\nIt will appear here.',
      });
      return;
    }
    const groups = wordGroups(libraryStore.entries, { color: chosen?.name ?? null, search: this.search });
    if (groups.length === 0) {
      if (this.#searching()) this.#showNoResults();
      else this.#showEmpty({ iconName: 'highlighter', title: 'No Words', text: 'No phrase has this color.' });
      return;
    }
    const list = htmlElement('<div class="groups words"></div>');
    for (const group of groups) {
      const section = htmlElement(wordGroupMarkup(group, libraryStore.isAvailable(group.entry)));
      list.append(section);
      const mini = section.querySelector('.mini-cover');
      this.#loadCover(group.entry, (img) => mini.append(img));
    }
    this.#body.replaceChildren(list);
  }

  #addTool(markup) {
    this.#tools.append(htmlElement(markup));
  }

  // ---- Clicks and menus -----------------------------------------------------------------

  #onClick(event) {
    const button = event.target.closest?.('button');
    if (!button || !this.element.contains(button) || button.disabled) return;
    const data = button.dataset;
    if ('newCollection' in data) this.requestNewCollection();
    else if ('libraryMenu' in data) this.#showLibraryMenu(button);
    else if ('colorMenu' in data) this.#showColorMenu(button);
    else if ('emptyAction' in data) this.#emptyAction?.();
    else if ('add' in data) this.app.chooseAndCreate();
    else if ('more' in data) this.#showCardMenu(libraryStore.entry(data.more), button);
    else if ('open' in data) this.#open(libraryStore.entry(data.open), data.page);
    else if ('section' in data) this.select(data.section);
  }

  #open(entry, page) {
    if (!entry || !libraryStore.isAvailable(entry)) return;
    if (page === undefined) this.app.openEntry(entry);
    else this.app.openEntry(entry, Number(page));
  }

  #onContextMenu(event) {
    const target = event.target;
    if (!target.closest) return;
    const point = { x: event.clientX, y: event.clientY };
    const collectionRow = target.closest('[data-collection]');
    const cell = target.closest('.bookmark-cell');
    const note = target.closest('.note');
    const card = target.closest('.book-card[data-entry]');
    if (collectionRow) {
      const collection = libraryStore.collections.find((other) => other.id === collectionRow.dataset.collection);
      if (collection) this.#showCollectionMenu(collection, point);
    } else if (cell) {
      this.#showBookmarkMenu(libraryStore.entry(cell.dataset.open), Number(cell.dataset.page), point);
    } else if (note) {
      const entry = libraryStore.entry(note.dataset.open);
      const highlight = entry?.highlights.find((other) => other.id === note.dataset.highlight);
      if (highlight) this.#showNoteMenu(entry, highlight, point);
    } else if (card) {
      this.#showCardMenu(libraryStore.entry(card.dataset.entry), point);
    } else {
      return;
    }
    event.preventDefault();
  }

  #showLibraryMenu(anchor) {
    const filter = storedFilter();
    const sort = storedSort();
    const choose = (key, id) => () => {
      storeRow(key, id);
      this.render();
    };
    showMenu(
      [
        { header: 'Show' },
        ...libraryFilters.map((row) => ({ label: row.title, checked: row.id === filter.id, action: choose(FILTER_KEY, row.id) })),
        'separator',
        { header: 'Sort By' },
        ...librarySorts.map((row) => ({ label: row.title, checked: row.id === sort.id, action: choose(SORT_KEY, row.id) })),
        'separator',
        { label: 'Open Book…', action: () => this.app.openPanel() },
        { label: 'New Book from Files…', action: () => this.app.chooseAndCreate() },
        'separator',
        {
          label: 'Clear History…',
          destructive: true,
          disabled: libraryStore.everyEntryKept,
          action: () => this.#confirmClearHistory(),
        },
      ],
      anchor,
    );
  }

  async #confirmClearHistory() {
    const ok = await confirmDialog('Clear History?', {
      detail: 'Favorites, bookmarked books and books in collections are kept. The files themselves are not deleted.',
      okLabel: 'Clear History',
    });
    if (ok) libraryStore.clearHistory();
  }

  #showColorMenu(anchor) {
    const choose = (name) => () => {
      this.colorFilter = name;
      this.render();
    };
    showMenu(
      [
        { label: 'All Colors', checked: !this.colorFilter, action: choose(null) },
        'separator',
        ...highlightPalette.map((color) => ({
          label: color.title,
          swatch: color.hex,
          checked: this.colorFilter === color.name,
          action: choose(color.name),
        })),
      ],
      anchor,
    );
  }

  #showCardMenu(entry, anchor) {
    if (!entry) return;
    const available = libraryStore.isAvailable(entry);
    const shelfCollection = this.#currentCollection();
    showMenu(
      [
        { label: 'Open', disabled: !available, action: () => this.#open(entry) },
        {
          label: `Show in ${fileManagerName}`,
          disabled: !available,
          action: () => revealInFolder(entry.path).catch((error) => console.warn('could not show the file', error)),
        },
        'separator',
        {
          label: entry.isFavorite ? 'Remove from Favorites' : 'Add to Favorites',
          action: () => libraryStore.toggleFavorite(entry),
        },
        { header: 'Add to Collection' },
        ...libraryStore.collections.map((collection) => ({
          label: collection.name,
          indent: true,
          disabled: collection.entryIDs.includes(entry.id),
          action: () => libraryStore.addToCollection(entry, collection),
        })),
        { label: 'New Collection…', indent: true, action: () => this.requestNewCollection(entry.id) },
        shelfCollection && {
          label: 'Remove from Collection',
          action: () => libraryStore.removeFromCollection(entry, shelfCollection),
        },
        'separator',
        { label: 'Remove from Library…', destructive: true, action: () => this.#confirmRemove(entry) },
      ],
      anchor,
    );
  }

  async #confirmRemove(entry) {
    const ok = await confirmDialog(`Remove “${entry.name}” from your library?`, {
      detail: 'Its bookmarks and highlights are removed too. The file itself is not deleted.',
      okLabel: 'Remove',
    });
    if (ok) libraryStore.remove(entry);
  }

  #showCollectionMenu(collection, point) {
    showMenu(
      [
        {
          label: 'Rename',
          action: () => {
            this.editingCollectionID = collection.id;
            this.render();
          },
        },
        { label: 'Delete Collection…', destructive: true, action: () => this.#confirmDeleteCollection(collection) },
      ],
      point,
    );
  }

  async #confirmDeleteCollection(collection) {
    const ok = await confirmDialog(`Delete “${collection.name}”?`, {
      detail: 'The books stay in your library.',
      okLabel: 'Delete Collection',
    });
    if (!ok) return;
    if (this.selection === COLLECTION + collection.id) this.selection = 'history';
    libraryStore.deleteCollection(collection);
  }

  #showBookmarkMenu(entry, page, point) {
    if (!entry) return;
    showMenu(
      [
        { label: `Open at Page ${page + 1}`, disabled: !libraryStore.isAvailable(entry), action: () => this.#open(entry, page) },
        'separator',
        { label: 'Remove Bookmark', destructive: true, action: () => libraryStore.removeBookmark(page, entry) },
      ],
      point,
    );
  }

  #showNoteMenu(entry, highlight, point) {
    const page = Number(highlight.page);
    showMenu(
      [
        { label: `Open at Page ${page + 1}`, disabled: !libraryStore.isAvailable(entry), action: () => this.#open(entry, page) },
        {
          label: 'Copy',
          action: () =>
            Promise.resolve()
              .then(() => navigator.clipboard.writeText(String(highlight.text ?? '')))
              .then(() => showToast('Copied'))
              .catch(() => {}),
        },
        'separator',
        { label: 'Remove', destructive: true, action: () => libraryStore.removeHighlightFromEntry(highlight, entry) },
      ],
      point,
    );
  }
}
