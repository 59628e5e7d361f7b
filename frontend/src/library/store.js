// The page's one model of the library: history entries with their reading state, collections,
// which files still exist, and cover images. Loaded once, then written back whole. The records are
// rebuilt from their known fields by records.js; the stored documents' text is
// stored-documents.js's.
import { coverDelete, coverRead, coverWrite, filesExist, storeKeepAside, storeWrite } from '../shell/bridge.js';
import { messageOf } from '../shell/errors.js';
import { Listeners } from '../shell/listeners.js';
import { baseName, samePath } from '../shell/paths.js';
import {
  isStoredCollection,
  isStoredEntry,
  newRecordId,
  normalizeCollection,
  normalizeEntry,
  normalizeHighlight,
  normalizeRects,
  nowTimestamp,
} from './records.js';
import {
  COLLECTIONS_FILE,
  damagedName,
  documentText,
  HISTORY_FILE,
  historyText,
  readDocument,
} from './stored-documents.js';

export { nowTimestamp } from './records.js';
export { historyText } from './stored-documents.js';

const HISTORY_SAVE_DELAY_MS = 400;
const HISTORY_LIMIT = 200;
const COVER_WIDTH = 420;
// A change of exactly 0.01 (0.70 to 0.71) is no change; the tiny slack absorbs the binary error
// of the subtraction, which would otherwise make it 0.010000000000000009.
const ASPECT_TOLERANCE = 0.01 + 1e-9;

export const highlightPalette = Object.freeze(
  [
    { name: 'yellow', title: 'Yellow', hex: '#FFE066' },
    { name: 'green', title: 'Green', hex: '#A6E59A' },
    { name: 'blue', title: 'Blue', hex: '#9FD0FF' },
    { name: 'pink', title: 'Pink', hex: '#FFB0D0' },
  ].map((color) => Object.freeze(color)),
);

export function paletteColor(name) {
  return highlightPalette.find((color) => color.name === name) ?? highlightPalette[0];
}

export function progressOf(entry) {
  return entry.pageCount > 1 ? entry.lastPage / (entry.pageCount - 1) : 1;
}

export function isFinished(entry) {
  return entry.pageCount > 1 && entry.lastPage > 0 && progressOf(entry) >= 1;
}

export function filterByName(entries, query) {
  const needle = String(query ?? '').trim().toLocaleLowerCase();
  if (!needle) return entries;
  return entries.filter((entry) => String(entry.name).toLocaleLowerCase().includes(needle));
}

// Small values only: the text of a field before and after a change.
const sameText = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function setField(entry, key, value) {
  if (sameText(entry[key], value)) return false;
  entry[key] = value;
  return true;
}

// Bookmarks are kept ascending and without repeats.
function sortedPages(pages) {
  return [...new Set(pages)].sort((a, b) => a - b);
}

// A collection's ids after the merges, taken in their order: each merged entry's id leaves the
// list (every time it is listed) and the id of the entry it went into joins the end unless the
// list holds it already. Kept as slots, so each step costs the same however long the list is.
function mergedIds(ids, merges) {
  const slots = [...ids];
  const where = new Map();
  slots.forEach((id, slot) => {
    if (!where.has(id)) where.set(id, []);
    where.get(id).push(slot);
  });
  let changed = false;
  for (const { gone, kept } of merges) {
    const listed = where.get(gone.id);
    if (!listed) continue;
    for (const slot of listed) slots[slot] = null;
    where.delete(gone.id);
    changed = true;
    if (!where.has(kept.id)) {
      where.set(kept.id, [slots.length]);
      slots.push(kept.id);
    }
  }
  return changed ? slots.filter((id) => id !== null) : ids;
}

function rangesOverlap(a, b) {
  return a.start <= b.end && b.start <= a.end;
}

export class LibraryStore {
  entries = [];
  collections = [];
  existing = new Set();
  pendingPage = null;
  // Documents found damaged by the last load, for the page to tell: { name, keptAs } for each one
  // kept aside, { name, error } for each one that could not be.
  keptDamaged = [];
  unkeptDamaged = [];

  #listeners = new Listeners();
  #saveFailureListeners = new Set();
  #covers = new Map();
  #historyTimer = 0;
  // Nothing is written before a successful load.
  #loaded = false;
  // Damaged documents that could not be kept aside: never written over; each write of one tries
  // to keep it aside first.
  #unkept = new Set();
  // Documents with a change that is not on disk yet (also after a failed write).
  #dirty = new Set();
  // Failure texts already told: each kind of failure is told once.
  #toldFailures = new Set();

  subscribe(listener) {
    return this.#listeners.subscribe(listener);
  }

  // The listener receives the error text of a failed library write, once for each kind of
  // failure; the change stays pending and is written with the next write that works.
  onSaveFailure(listener) {
    this.#saveFailureListeners.add(listener);
    return () => this.#saveFailureListeners.delete(listener);
  }

  // ---- Loading and availability -----------------------------------------------------------

  async load() {
    const history = await readDocument(HISTORY_FILE);
    const collections = await readDocument(COLLECTIONS_FILE);
    this.keptDamaged = [];
    this.unkeptDamaged = [];
    this.#unkept.clear();
    if (history.damaged) await this.#keepDamaged(HISTORY_FILE);
    if (collections.damaged) await this.#keepDamaged(COLLECTIONS_FILE);
    this.entries = history.list.filter(isStoredEntry).map(normalizeEntry);
    this.collections = collections.list.filter(isStoredCollection).map(normalizeCollection);
    this.#loaded = true;
    await this.refreshAvailability();
    this.mergeDuplicates();
  }

  // Moves the damaged document aside (the back end moves it whole: the page may not even be able
  // to read it) and starts it afresh. Moved, it cannot be found damaged again at the next start,
  // even when the fresh document cannot be written now. When it cannot be moved it is left as it
  // is, and is not written over.
  async #keepDamaged(name) {
    const keptAs = damagedName(name);
    try {
      await storeKeepAside(name, keptAs);
    } catch (error) {
      console.warn(`${name} could not be read and could not be kept aside; it is left as it is`, error);
      this.unkeptDamaged.push({ name, error: messageOf(error) });
      this.#unkept.add(name);
      return;
    }
    this.keptDamaged.push({ name, keptAs });
    try {
      await storeWrite(name, documentText([]));
    } catch {
      // The name is free: the first change writes the document.
    }
  }

  async refreshAvailability() {
    const paths = this.entries.map((entry) => entry.path);
    const answers = await filesExist(paths);
    const before = this.existing;
    this.existing = new Set(paths.filter((_, i) => answers[i] === true));
    // Two sets hold the same paths exactly when their sorted lists are equal.
    if (before.size !== this.existing.size || [...this.existing].some((path) => !before.has(path))) {
      this.#listeners.notify();
    }
  }

  isAvailable(entry) {
    return this.existing.has(entry.path);
  }

  // ---- Lookups ------------------------------------------------------------------------------

  entryForPath(path) {
    return this.entries.find((entry) => samePath(entry.path, path));
  }

  entry(id) {
    return this.entries.find((entry) => entry.id === id);
  }

  get favorites() {
    return this.entries.filter((entry) => entry.isFavorite);
  }

  get bookmarkedEntries() {
    return this.entries.filter((entry) => entry.bookmarks.length > 0);
  }

  get highlightCount() {
    return this.entries.reduce((sum, entry) => sum + entry.highlights.length, 0);
  }

  highlights(path) {
    return this.entryForPath(path)?.highlights ?? [];
  }

  bookmarks(path) {
    return new Set(this.entryForPath(path)?.bookmarks ?? []);
  }

  isFavorite(path) {
    return Boolean(this.entryForPath(path)?.isFavorite);
  }

  // Looked up through one index, not a search of the library per listed id.
  entriesIn(collection) {
    const byId = new Map();
    for (const entry of this.entries) if (!byId.has(entry.id)) byId.set(entry.id, entry);
    return collection.entryIDs.map((id) => byId.get(id)).filter(Boolean);
  }

  isKept(entry) {
    return this.#keptTest()(entry);
  }

  // Clear History would remove nothing.
  get everyEntryKept() {
    const kept = this.#keptTest();
    return this.entries.every(kept);
  }

  // The test for many entries at once: the collections' ids are gathered once, not searched again
  // for every entry.
  #keptTest() {
    const collected = new Set(this.collections.flatMap((collection) => collection.entryIDs));
    return (entry) =>
      entry.isFavorite || entry.bookmarks.length > 0 || entry.highlights.length > 0 || collected.has(entry.id);
  }

  // ---- Opening books ------------------------------------------------------------------------

  // A book moved or renamed on disk (same base name and page count, old file gone) keeps its
  // entry, with its bookmarks, highlights, collections and cover.
  #relocateEntry(path, pageCount) {
    if (this.entryForPath(path)) return;
    const name = baseName(path);
    const moved = this.entries.find(
      (entry) => entry.name === name && entry.pageCount === pageCount && !this.existing.has(entry.path),
    );
    if (!moved) return;
    moved.path = path;
    this.existing.add(path);
    this.#scheduleHistorySave();
  }

  openingPage(path, pageCount) {
    this.#relocateEntry(path, pageCount);
    if (this.pendingPage && samePath(this.pendingPage.path, path)) {
      const { page } = this.pendingPage;
      this.pendingPage = null;
      return page;
    }
    return this.entryForPath(path)?.lastPage ?? 0;
  }

  requestPage(page, path) {
    this.pendingPage = { path, page };
  }

  async recordOpen(path, book) {
    const aspect = book.pageSize.width / book.pageSize.height;
    const name = baseName(path);
    let entry = this.entryForPath(path);
    if (!entry) {
      entry = normalizeEntry({ id: newRecordId(), path, name, pageCount: 0, lastPage: 0, coverAspect: aspect });
    }
    entry.path = path;
    entry.name = name;
    entry.pageCount = book.pageCount;
    entry.lastPage = Math.min(entry.lastPage, Math.max(entry.pageCount - 1, 0));
    entry.bookmarks = entry.bookmarks.filter((page) => page < entry.pageCount);
    entry.lastOpened = nowTimestamp();
    const redraw = Math.abs(entry.coverAspect - aspect) > ASPECT_TOLERANCE;
    entry.coverAspect = aspect;

    this.entries = [entry, ...this.entries.filter((other) => other !== entry)];
    this.existing.add(path);
    this.#trimHistory();
    this.#scheduleHistorySave();

    if (!redraw && (await coverRead(entry.id))) return;
    let bytes = null;
    try {
      bytes = await book.cover(COVER_WIDTH);
    } catch {
      bytes = null;
    }
    if (!bytes) return;
    try {
      await coverWrite(entry.id, bytes);
    } catch {
      return; // Tried again at the next opening, since no cover file exists yet.
    }
    this.#dropCover(entry.id);
    this.#listeners.notify();
  }

  // ---- Covers -------------------------------------------------------------------------------

  async coverURL(entry) {
    const id = entry.id;
    if (this.#covers.has(id)) return this.#covers.get(id);
    const pending = coverRead(id).then((bytes) =>
      bytes ? URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' })) : null,
    );
    this.#covers.set(id, pending);
    return pending;
  }

  // A dropped cover's image is released: shown images keep what they drew, and the next drawing
  // asks for the cover again.
  #dropCover(id) {
    const pending = this.#covers.get(id);
    this.#covers.delete(id);
    pending?.then((url) => url && URL.revokeObjectURL(url), () => {});
  }

  // All in one call to the back end.
  #deleteCovers(ids) {
    coverDelete(ids).catch(() => {});
    for (const id of ids) this.#dropCover(id);
  }

  // ---- Entry changes ------------------------------------------------------------------------

  // Page turns call this constantly. Each change says whether it changed the entry's stored text,
  // comparing only what it touched: the text of a whole entry grows with its highlights, and a
  // turn must not cost in proportion to them. An unchanged entry neither notifies nor writes.
  #updateEntry(entry, change) {
    if (!entry) return;
    if (change(entry)) this.#scheduleHistorySave();
  }

  updatePage(page, path) {
    this.#updateEntry(this.entryForPath(path), (entry) => setField(entry, 'lastPage', page));
  }

  toggleFavorite(entry) {
    const target = this.entry(entry?.id);
    this.#markFavorite(target, !target?.isFavorite);
  }

  setFavorite(flag, path) {
    this.#markFavorite(this.entryForPath(path), Boolean(flag));
  }

  #markFavorite(entry, flag) {
    this.#updateEntry(entry, (target) => setField(target, 'isFavorite', flag));
  }

  setBookmarks(pages, path) {
    this.#updateEntry(this.entryForPath(path), (entry) => setField(entry, 'bookmarks', sortedPages(pages)));
  }

  removeBookmark(page, entry) {
    this.#updateEntry(this.entry(entry?.id), (target) =>
      setField(target, 'bookmarks', target.bookmarks.filter((other) => other !== page)),
    );
  }

  // A new highlight replaces every one it overlaps on its page; touching ranges overlap too. The
  // entry is unchanged only when the one it replaces was the last and reads the same.
  addHighlight(highlight, path) {
    this.#updateEntry(this.entryForPath(path), (entry) => {
      const added = normalizeHighlight(highlight);
      const kept = entry.highlights.filter((other) => other.page !== added.page || !rangesOverlap(other, added));
      const replaced = entry.highlights.length - kept.length;
      const last = entry.highlights.at(-1);
      if (replaced === 1 && last.page === added.page && rangesOverlap(last, added) && sameText(last, added)) return false;
      kept.push(added);
      entry.highlights = kept;
      return true;
    });
  }

  setHighlightRects(id, rects, path) {
    this.#updateEntry(this.entryForPath(path), (entry) => {
      const at = entry.highlights.findIndex((other) => other.id === id);
      if (at === -1) return false;
      const next = normalizeRects(rects);
      const highlight = entry.highlights[at];
      if (sameText(highlight.rects, next)) return false;
      // Rebuilt in its order of keys, `rects` after `end`, also when it had none.
      const { rects: _old, ...rest } = highlight;
      const updated = normalizeHighlight({ ...rest, rects: next });
      entry.highlights = entry.highlights.with(at, updated);
      return true;
    });
  }

  removeHighlight(id, path) {
    this.#dropHighlight(this.entryForPath(path), id);
  }

  removeHighlightFromEntry(highlight, entry) {
    this.#dropHighlight(this.entry(entry?.id), highlight?.id);
  }

  #dropHighlight(entry, id) {
    this.#updateEntry(entry, (target) => {
      const kept = target.highlights.filter((other) => other.id !== id);
      if (kept.length === target.highlights.length) return false;
      target.highlights = kept;
      return true;
    });
  }

  // ---- Removing entries ---------------------------------------------------------------------

  #removeEntries(ids) {
    if (ids.size === 0) return;
    this.#deleteCovers([...ids]);
    this.entries = this.entries.filter((entry) => !ids.has(entry.id));
    for (const collection of this.collections) {
      collection.entryIDs = collection.entryIDs.filter((id) => !ids.has(id));
    }
    this.#scheduleHistorySave();
    this.#saveCollections();
  }

  remove(entry) {
    this.#removeEntries(new Set([entry.id]));
  }

  clearHistory() {
    const kept = this.#keptTest();
    this.#removeEntries(new Set(this.entries.filter((entry) => !kept(entry)).map((entry) => entry.id)));
  }

  // Kept entries never count towards the limit, however many there are.
  #trimHistory() {
    const kept = this.#keptTest();
    const loose = this.entries.filter((entry) => !kept(entry));
    if (loose.length <= HISTORY_LIMIT) return;
    this.#removeEntries(new Set(loose.slice(HISTORY_LIMIT).map((entry) => entry.id)));
  }

  // ---- Merging duplicates -------------------------------------------------------------------

  // An entry whose file is gone merges into an entry of the same book (same name and page count)
  // whose file exists: the copy the user now reads keeps everything the old one had. Entries whose
  // file exists are never merged away, so the first of them for a book stays the one that others
  // merge into for the whole pass: one index of them serves every gone entry, and the gone ones
  // leave the list, their covers and the collections once, after the pass.
  mergeDuplicates() {
    const sameBook = (entry) => `${entry.pageCount}\n${entry.name}`;
    const present = new Map();
    for (const entry of this.entries) {
      if (this.existing.has(entry.path) && !present.has(sameBook(entry))) present.set(sameBook(entry), entry);
    }
    const merges = [];
    const knownHighlights = new Map();
    for (const gone of this.entries) {
      if (this.existing.has(gone.path)) continue;
      const kept = present.get(sameBook(gone));
      if (!kept) continue;
      if (gone.lastOpened > kept.lastOpened) {
        kept.lastPage = gone.lastPage;
        kept.lastOpened = gone.lastOpened;
      }
      kept.isFavorite = kept.isFavorite || gone.isFavorite;
      kept.bookmarks = sortedPages([...kept.bookmarks, ...gone.bookmarks]);
      if (!knownHighlights.has(kept)) knownHighlights.set(kept, new Set(kept.highlights.map((highlight) => highlight.id)));
      const known = knownHighlights.get(kept);
      const added = gone.highlights.filter((highlight) => !known.has(highlight.id) && known.add(highlight.id));
      if (added.length > 0) kept.highlights = [...kept.highlights, ...added];
      merges.push({ gone, kept });
    }
    if (merges.length === 0) return;
    for (const collection of this.collections) collection.entryIDs = mergedIds(collection.entryIDs, merges);
    this.#deleteCovers(merges.map(({ gone }) => gone.id));
    const merged = new Set(merges.map(({ gone }) => gone));
    this.entries = this.entries.filter((entry) => !merged.has(entry));
    this.entries.sort((a, b) => (a.lastOpened < b.lastOpened ? 1 : a.lastOpened > b.lastOpened ? -1 : 0));
    this.#scheduleHistorySave();
    this.#saveCollections();
  }

  // ---- Collections --------------------------------------------------------------------------

  #collection(collection) {
    return this.collections.find((other) => other.id === collection?.id);
  }

  // Collection edits are saved even when nothing changed (renaming to the same name writes).
  #updateCollection(collection, change) {
    const target = this.#collection(collection);
    if (!target) return;
    change(target);
    this.#saveCollections();
  }

  createCollection(name, entryId) {
    const collection = { id: newRecordId(), name, entryIDs: entryId ? [String(entryId)] : [] };
    this.collections.push(collection);
    this.#saveCollections();
    return collection;
  }

  renameCollection(collection, name) {
    this.#updateCollection(collection, (target) => {
      target.name = name;
    });
  }

  deleteCollection(collection) {
    this.#updateCollection(collection, (target) => {
      this.collections = this.collections.filter((other) => other !== target);
    });
  }

  addToCollection(entry, collection) {
    this.#updateCollection(collection, (target) => {
      if (!target.entryIDs.includes(entry.id)) target.entryIDs.push(entry.id);
    });
  }

  removeFromCollection(entry, collection) {
    this.#updateCollection(collection, (target) => {
      target.entryIDs = target.entryIDs.filter((id) => id !== entry.id);
    });
  }

  // ---- Saving -------------------------------------------------------------------------------

  #scheduleHistorySave() {
    this.#listeners.notify();
    this.#dirty.add(HISTORY_FILE);
    clearTimeout(this.#historyTimer);
    this.#historyTimer = setTimeout(() => this.flush(), HISTORY_SAVE_DELAY_MS);
  }

  // Writes the pending history change now, and a collection change an earlier failure left
  // pending. Without one (nothing changed, or the library could not be loaded) it writes
  // nothing, so the unload, close and reader-close flushes are safe to call.
  async flush() {
    clearTimeout(this.#historyTimer);
    this.#historyTimer = 0;
    await this.#save(HISTORY_FILE);
    await this.#save(COLLECTIONS_FILE);
  }

  #saveCollections() {
    this.#listeners.notify();
    this.#dirty.add(COLLECTIONS_FILE);
    return this.#save(COLLECTIONS_FILE);
  }

  // Writes the document when it has a pending change. A failure keeps the change pending and is
  // told (once for its kind); a write that works also writes the other document's pending change,
  // so that everything is saved again as soon as the disk takes it.
  async #save(name) {
    if (!this.#loaded || !this.#dirty.has(name)) return;
    // Cleared before the write: a change made while it runs makes the document pending again.
    this.#dirty.delete(name);
    try {
      if (this.#unkept.has(name)) {
        await storeKeepAside(name, damagedName(name));
        this.#unkept.delete(name);
      }
      await storeWrite(name, name === HISTORY_FILE ? historyText(this.entries) : documentText(this.collections));
    } catch (error) {
      this.#dirty.add(name);
      this.#tellSaveFailure(messageOf(error));
      return;
    }
    const other = name === HISTORY_FILE ? COLLECTIONS_FILE : HISTORY_FILE;
    if (this.#dirty.has(other) && !(other === HISTORY_FILE && this.#historyTimer)) await this.#save(other);
  }

  #tellSaveFailure(message) {
    if (this.#toldFailures.has(message)) return;
    this.#toldFailures.add(message);
    for (const listener of [...this.#saveFailureListeners]) listener(message);
  }
}

export const libraryStore = new LibraryStore();
