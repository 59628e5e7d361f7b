// What the main window shows while no book is open: the sidebar with the library's sections and
// the user's collections, and the content area with the shelf, the bookmarked pages, the
// highlighted phrases or the settings page (drawn by the app, which owns it). Everything is read
// from the shared library store and drawn anew on every change of it. The sections are named in
// sections.js, what is shown of the store is worked out in library-model.js, the markup is
// library-markup.js's and the menus are library-menus.js's; this file is the view: its state,
// drawing and clicks.
import { bookmarkThumbnail, closeBookmarkBooks } from '../documents/pdf-book.js';
import { readFile } from '../shell/bridge.js';
import { shortcutStore } from '../shell/shortcuts.js';
import { htmlElement } from '../shell/ui.js';
import {
  addTileMarkup,
  bookCardMarkup,
  bookmarkGroupMarkup,
  bookmarkHint,
  colorToolMarkup,
  cssAspect,
  DEFAULT_ASPECT,
  emptyMarkup,
  frameMarkup,
  libraryToolMarkup,
  settingsCardMarkup,
  sidebarMarkup,
  wordGroupMarkup,
} from './library-markup.js';
import {
  showBookmarkMenu,
  showCardMenu,
  showCollectionMenu,
  showColorMenu,
  showLibraryMenu,
  showNoteMenu,
} from './library-menus.js';
import { sortEntries, storedFilter, storedSort, storeFilter, wordGroups } from './library-model.js';
import { collectionOf, collectionSection, fixedSection } from './sections.js';
import { ShelfWindow } from './shelf-window.js';
import { filterByName, libraryStore, paletteColor } from './store.js';

const NEW_COLLECTION_NAME = 'Untitled Collection';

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
  #shown = null; // the section drawn last, to notice when Settings or Bookmarks is left
  #shelfWindow = null; // the cards of the shelf shown, drawn as it scrolls
  #grid = null; // the bookmark grid drawn last, while it is shown
  #scrollTo = 0; // the body's scroll position once the content is drawn
  #resizeWatch = null;

  constructor(app) {
    this.app = app;
    this.element = htmlElement(frameMarkup());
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
    this.selection = collectionSection(collection.id);
    this.editingCollectionID = collection.id;
    this.render();
  }

  render() {
    if (!this.element.isConnected) return;
    if (!this.#currentCollection() && !fixedSection(this.selection)) this.selection = 'history';
    // A recording that outlived its page would turn the next key typed anywhere into a shortcut.
    if (this.#shown === 'settings' && this.selection !== 'settings') shortcutStore.cancelRecording();
    if (this.#shown === 'bookmarks' && this.selection !== 'bookmarks') this.#closeGrid();
    this.#shown = this.selection;
    this.#drawSidebar();
    this.#drawFooter();
    this.#drawContent();
  }

  // Books whose file is missing are not opened from the library.
  openBook(entry, page) {
    if (!entry || !libraryStore.isAvailable(entry)) return;
    if (page === undefined) this.app.openEntry(entry);
    else this.app.openEntry(entry, Number(page));
  }

  // ---- Selection ------------------------------------------------------------------------

  #currentCollection() {
    const id = collectionOf(this.selection);
    if (id === null) return null;
    return libraryStore.collections.find((collection) => collection.id === id) ?? null;
  }

  #onSearch() {
    this.search = this.#searchInput.value;
    const searchable = fixedSection(this.selection)?.searchable || this.#currentCollection();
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

    const markup = sidebarMarkup({
      selection: this.selection,
      collections: libraryStore.collections,
      editingCollectionID: this.editingCollectionID,
    });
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
    this.#footer.replaceChildren(htmlElement(settingsCardMarkup(this.selection === 'settings')));
  }

  // ---- Content --------------------------------------------------------------------------

  #drawContent() {
    const section = this.selection;
    const collection = this.#currentCollection();
    this.#title.textContent = collection ? collection.name : fixedSection(section).title;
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
    this.#addTool(libraryToolMarkup());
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
          storeFilter('all');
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
    this.#addTool(colorToolMarkup(chosen));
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

  // ---- Clicks and context menus -----------------------------------------------------------------

  #onClick(event) {
    const button = event.target.closest?.('button');
    if (!button || !this.element.contains(button) || button.disabled) return;
    const data = button.dataset;
    if ('newCollection' in data) this.requestNewCollection();
    else if ('libraryMenu' in data) showLibraryMenu(this, button);
    else if ('colorMenu' in data) showColorMenu(this, button);
    else if ('emptyAction' in data) this.#emptyAction?.();
    else if ('add' in data) this.app.chooseAndCreate();
    else if ('more' in data) showCardMenu(this, libraryStore.entry(data.more), button, this.#currentCollection());
    else if ('open' in data) this.openBook(libraryStore.entry(data.open), data.page);
    else if ('section' in data) this.select(data.section);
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
      if (collection) showCollectionMenu(this, collection, point);
    } else if (cell) {
      showBookmarkMenu(this, libraryStore.entry(cell.dataset.open), Number(cell.dataset.page), point);
    } else if (note) {
      const entry = libraryStore.entry(note.dataset.open);
      const highlight = entry?.highlights.find((other) => other.id === note.dataset.highlight);
      if (highlight) showNoteMenu(this, entry, highlight, point);
    } else if (card) {
      showCardMenu(this, libraryStore.entry(card.dataset.entry), point, this.#currentCollection());
    } else {
      return;
    }
    event.preventDefault();
  }
}
