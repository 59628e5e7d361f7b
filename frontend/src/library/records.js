// The library's records as the store keeps them: history entries, their highlights and
// collections, each rebuilt from the fields the library knows; the identifiers and times the store
// makes for new ones.
import { baseName } from '../shell/paths.js';

const DEFAULT_ASPECT = 0.72;

export function newRecordId() {
  return crypto.randomUUID().toUpperCase();
}

export function nowTimestamp() {
  return new Date().toISOString().replace(/\.\d+Z$/, 'Z');
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const numberOr = (value, fallback) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

// A stored identifier or name as text. Only a string or a number has one: any other value (a list,
// an object, however deeply nested) is no identifier, and turning it into text could cost without
// limit.
function textOf(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return null;
}

const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// Every library record is rebuilt from the fields the library knows, each of its own type: what a
// stored document held beside them (or in their place) is left out, so that whatever was loaded
// can always be written back.
export function normalizeRects(rects) {
  if (!Array.isArray(rects)) return undefined;
  return rects
    .filter((rect) => isObject(rect) && finite(rect.x) && finite(rect.y) && finite(rect.w) && finite(rect.h))
    .map(({ x, y, w, h }) => ({ x, y, w, h }));
}

// A highlight's known keys in the order the reader creates them; a key whose stored value has the
// wrong type is left out, as `rects` is until the book page measures it. One without a creation
// time is given `now()`.
export function normalizeHighlight(raw, now = nowTimestamp) {
  const highlight = {};
  const id = textOf(raw.id);
  if (id !== null) highlight.id = id;
  for (const key of ['page', 'start', 'end']) if (finite(raw[key])) highlight[key] = raw[key];
  const rects = normalizeRects(raw.rects);
  if (rects) highlight.rects = rects;
  for (const key of ['text', 'color']) if (typeof raw[key] === 'string') highlight[key] = raw[key];
  highlight.created = typeof raw.created === 'string' && raw.created ? raw.created : now();
  return highlight;
}

// Rebuilds an entry with exactly the stored keys, in the stored order; unknown keys go.
export function normalizeEntry(raw) {
  const path = textOf(raw.path) ?? '';
  // Taken only for a value that is missing: a library of many thousands loads them all at start.
  let time;
  const now = () => (time ??= nowTimestamp());
  return {
    id: textOf(raw.id) ?? '',
    path,
    name: typeof raw.name === 'string' ? raw.name : baseName(path),
    pageCount: numberOr(raw.pageCount, 0),
    lastPage: numberOr(raw.lastPage, 0),
    lastOpened: typeof raw.lastOpened === 'string' ? raw.lastOpened : now(),
    coverAspect: numberOr(raw.coverAspect, 0) || DEFAULT_ASPECT,
    isFavorite: raw.isFavorite === true,
    bookmarks: Array.isArray(raw.bookmarks) ? raw.bookmarks.filter((page) => Number.isFinite(page)) : [],
    highlights: Array.isArray(raw.highlights)
      ? raw.highlights.filter(isObject).map((highlight) => normalizeHighlight(highlight, now))
      : [],
  };
}

// An entry needs an id and a path that are text.
export const isStoredEntry = (raw) => isObject(raw) && Boolean(textOf(raw.id)) && Boolean(textOf(raw.path));

// A collection's id as text; one held as a list or an object has none, and the collection goes.
export const isStoredCollection = (raw) => isObject(raw) && (raw.id === null || typeof raw.id !== 'object');

export function normalizeCollection(raw) {
  return {
    id: String(raw.id),
    name: textOf(raw.name) ?? '',
    entryIDs: Array.isArray(raw.entryIDs) ? raw.entryIDs.map(textOf).filter((id) => id !== null) : [],
  };
}
