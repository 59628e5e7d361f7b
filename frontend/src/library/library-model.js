// What the library view shows of the store, before any markup: the filters and orders of All and
// the chosen ones kept in local storage, a book's status, and the groups of My Words.
import { readStored, writeStored } from '../shell/local-store.js';
import { isFinished, paletteColor, progressOf } from './store.js';

export const FILTER_KEY = 'libraryFilter';
export const SORT_KEY = 'librarySort';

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

// An id that names no row (an older version's, or a damaged value) means the first row; so does
// unreadable storage. A choice that cannot be stored still applies until the page reloads.
function storedRow(key, rows) {
  const id = readStored(key);
  return rows.find((row) => row.id === id) ?? rows[0];
}

export const storedFilter = () => storedRow(FILTER_KEY, libraryFilters);
export const storedSort = () => storedRow(SORT_KEY, librarySorts);
export const storeFilter = (id) => writeStored(FILTER_KEY, id);
export const storeSort = (id) => writeStored(SORT_KEY, id);

export function sortEntries(entries, sort) {
  return [...entries].sort(sort.compare);
}

// ---- A book and its phrases ---------------------------------------------------------------

// The first of these that holds: a missing file, a finished book, an unopened one, else progress.
export function bookStatus(entry, available) {
  if (!available) return { text: 'File not found', className: 'status missing' };
  if (isFinished(entry)) return { text: 'Finished', className: 'status' };
  if (entry.lastPage === 0) return { text: 'New', className: 'status new' };
  return { text: `${Math.round(progressOf(entry) * 100)}%`, className: 'status' };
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
