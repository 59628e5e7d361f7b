// The library view's menus: All's filter, sort and more, My Words' colours, and the context menus of
// a book card, a collection row, a bookmark cell and a note, with the confirmations they ask.
// Each is opened for a view and reaches it only through its public members: `app`, `selection`,
// `editingCollectionID`, `colorFilter`, `render`, `requestNewCollection` and `openBook`.
import { confirmDialog, revealInFolder } from '../shell/bridge.js';
import { fileManagerName } from '../shell/paths.js';
import { showMenu, showToast } from '../shell/ui.js';
import { libraryFilters, librarySorts, storedFilter, storedSort, storeFilter, storeSort } from './library-model.js';
import { collectionSection } from './sections.js';
import { highlightPalette, libraryStore } from './store.js';

export function showLibraryMenu(view, anchor) {
  const filter = storedFilter();
  const sort = storedSort();
  const choose = (store, id) => () => {
    store(id);
    view.render();
  };
  showMenu(
    [
      { header: 'Show' },
      ...libraryFilters.map((row) => ({ label: row.title, checked: row.id === filter.id, action: choose(storeFilter, row.id) })),
      'separator',
      { header: 'Sort By' },
      ...librarySorts.map((row) => ({ label: row.title, checked: row.id === sort.id, action: choose(storeSort, row.id) })),
      'separator',
      { label: 'Open Book…', action: () => view.app.openPanel() },
      { label: 'New Book from Files…', action: () => view.app.chooseAndCreate() },
      'separator',
      {
        label: 'Clear History…',
        destructive: true,
        disabled: libraryStore.everyEntryKept,
        action: () => confirmClearHistory(),
      },
    ],
    anchor,
  );
}

async function confirmClearHistory() {
  const ok = await confirmDialog('Clear History?', {
    detail: 'Favorites, bookmarked books and books in collections are kept. The files themselves are not deleted.',
    okLabel: 'Clear History',
  });
  if (ok) libraryStore.clearHistory();
}

export function showColorMenu(view, anchor) {
  const choose = (name) => () => {
    view.colorFilter = name;
    view.render();
  };
  showMenu(
    [
      { label: 'All Colors', checked: !view.colorFilter, action: choose(null) },
      'separator',
      ...highlightPalette.map((color) => ({
        label: color.title,
        swatch: color.hex,
        checked: view.colorFilter === color.name,
        action: choose(color.name),
      })),
    ],
    anchor,
  );
}

// `shelfCollection`: the collection whose shelf holds the card, or null.
export function showCardMenu(view, entry, anchor, shelfCollection) {
  if (!entry) return;
  const available = libraryStore.isAvailable(entry);
  showMenu(
    [
      { label: 'Open', disabled: !available, action: () => view.openBook(entry) },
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
      { label: 'New Collection…', indent: true, action: () => view.requestNewCollection(entry.id) },
      shelfCollection && {
        label: 'Remove from Collection',
        action: () => libraryStore.removeFromCollection(entry, shelfCollection),
      },
      'separator',
      { label: 'Remove from Library…', destructive: true, action: () => confirmRemove(entry) },
    ],
    anchor,
  );
}

async function confirmRemove(entry) {
  const ok = await confirmDialog(`Remove “${entry.name}” from your library?`, {
    detail: 'Its bookmarks and highlights are removed too. The file itself is not deleted.',
    okLabel: 'Remove',
  });
  if (ok) libraryStore.remove(entry);
}

export function showCollectionMenu(view, collection, point) {
  showMenu(
    [
      {
        label: 'Rename',
        action: () => {
          view.editingCollectionID = collection.id;
          view.render();
        },
      },
      { label: 'Delete Collection…', destructive: true, action: () => confirmDeleteCollection(view, collection) },
    ],
    point,
  );
}

async function confirmDeleteCollection(view, collection) {
  const ok = await confirmDialog(`Delete “${collection.name}”?`, {
    detail: 'The books stay in your library.',
    okLabel: 'Delete Collection',
  });
  if (!ok) return;
  if (view.selection === collectionSection(collection.id)) view.selection = 'history';
  libraryStore.deleteCollection(collection);
}

export function showBookmarkMenu(view, entry, page, point) {
  if (!entry) return;
  showMenu(
    [
      { label: `Open at Page ${page + 1}`, disabled: !libraryStore.isAvailable(entry), action: () => view.openBook(entry, page) },
      'separator',
      { label: 'Remove Bookmark', destructive: true, action: () => libraryStore.removeBookmark(page, entry) },
    ],
    point,
  );
}

export function showNoteMenu(view, entry, highlight, point) {
  const page = Number(highlight.page);
  showMenu(
    [
      { label: `Open at Page ${page + 1}`, disabled: !libraryStore.isAvailable(entry), action: () => view.openBook(entry, page) },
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
