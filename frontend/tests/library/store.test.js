import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  LibraryStore,
  filterByName,
  highlightPalette,
  isFinished,
  paletteColor,
  progressOf,
} from '../../src/library/store.js';
import { installFakeBackEnd, unreadable } from '../shell/fake-shell.js';
import { entry as libraryEntry } from './entries.js';

const here = dirname(fileURLToPath(import.meta.url));
const fixture = (name) => readFileSync(resolve(here, 'fixtures', name), 'utf8');

const NOW = '2024-06-15T12:00:00Z';
const JPEG = new Uint8Array([0xff, 0xd8, 0xff]);

let shell;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2024-06-15T12:00:00.789Z'));
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function loaded(backEnd = {}) {
  shell = installFakeBackEnd(backEnd);
  const store = new LibraryStore();
  await store.load();
  return store;
}

const writesOf = (name) => shell.callsOf('store_write').filter((call) => call.payload.name === name);
const stored = (name) => JSON.parse(shell.state.files.get(name));

function book({ pageCount = 10, width = 595, height = 842, cover = async () => JPEG } = {}) {
  return { pageCount, pageSize: { width, height }, cover: vi.fn(cover) };
}

// Opened long before the tests' clock (2024-06-15).
const entry = (id, fields = {}) => libraryEntry(id, { lastOpened: '2024-01-01T00:00:00Z', ...fields });

const historyFile = (...entries) => ({ 'history.json': JSON.stringify(entries) });

describe('stored documents', () => {
  test('golden files: the exact text written back after a load and one change', async () => {
    const store = await loaded({
      files: { 'history.json': fixture('history.stored.json'), 'collections.json': fixture('collections.stored.json') },
      existing: ['/books/Moby Dick.pdf', '/books/notes.tar.gz.pdf'],
    });
    expect(shell.callsOf('store_write')).toEqual([]);
    store.updatePage(3, '/books/Moby Dick.pdf');
    store.renameCollection(store.collections[0], 'Sea');
    await vi.advanceTimersByTimeAsync(400);
    expect(shell.state.files.get('history.json')).toBe(fixture('history.expected.json'));
    expect(shell.state.files.get('collections.json')).toBe(fixture('collections.expected.json'));
  });

  test('first start: an empty library, and nothing is written until the first change', async () => {
    const store = await loaded();
    expect(store.entries).toEqual([]);
    expect(store.collections).toEqual([]);
    await store.flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect(shell.callsOf('store_write')).toEqual([]);
    expect(shell.callsOf('files_exist')).toEqual([]);

    const collection = store.createCollection('Reading');
    expect(collection).toEqual({ id: expect.stringMatching(/^[0-9A-F-]{36}$/), name: 'Reading', entryIDs: [] });
    expect(stored('collections.json')).toEqual([collection]);
    await store.recordOpen('/books/New.pdf', book());
    expect(writesOf('history.json')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(400);
    expect(stored('history.json')).toEqual([
      {
        id: expect.stringMatching(/^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/),
        path: '/books/New.pdf',
        name: 'New',
        pageCount: 10,
        lastPage: 0,
        lastOpened: '2024-06-15T12:00:01Z', // a second after start, milliseconds cut off
        coverAspect: 595 / 842,
        isFavorite: false,
        bookmarks: [],
        highlights: [],
      },
    ]);
  });
});

test.each([
  ['empty', ''],
  ['white space only', ' \n'],
])('an %s history.json counts as no library and is replaced by the first change', async (_, text) => {
  const store = await loaded({ files: { 'history.json': text, 'collections.json': '[]' }, existing: [] });
  expect(store.entries).toEqual([]);
  await store.recordOpen('/books/New.pdf', book());
  await vi.advanceTimersByTimeAsync(400);
  await store.flush();
  expect(stored('history.json')).toHaveLength(1);
});

describe('a damaged document is kept aside and started anew', () => {
  test.each([
    ['history.json', 'not JSON', '{"id": "A", '],
    ['history.json', 'an object', '{"id": "A", "path": "/a.pdf"}'],
    ['history.json', 'a string', '"history"'],
    ['collections.json', 'not JSON', '[{"id": 1,'],
    ['collections.json', 'an object', '{"Sea": ["A"]}'],
    ['history.json', 'bytes that are no UTF-8', unreadable('stream did not contain valid UTF-8')],
    ['collections.json', 'a folder', unreadable('Is a directory (os error 21)')],
    // The system's description follows the user's language; its number does not.
    ['collections.json', 'a folder, told in German', unreadable('Ist ein Verzeichnis (os error 21)')],
    ['history.json', 'a special file', unreadable('not a regular file')],
  ])('%s holding %s', async (name, _, text) => {
    vi.setSystemTime(new Date('2026-12-16T13:15:07.250Z'));
    const files = { ...historyFile(), 'collections.json': '[]', [name]: text };
    const store = await loaded({ files, existing: [] });
    const keptAs = name.replace('.json', '.damaged-20261216T131507Z.json');
    expect(store.keptDamaged).toEqual([{ name, keptAs }]);
    expect(store.unkeptDamaged).toEqual([]);
    expect(shell.state.files.get(keptAs)).toBe(text);
    expect(stored(name)).toEqual([]);
    // Both documents save again.
    await store.recordOpen('/books/New.pdf', book());
    store.createCollection('Mine', store.entries[0].id);
    await vi.advanceTimersByTimeAsync(400);
    await store.flush();
    expect(stored('history.json').map((e) => e.path)).toEqual(['/books/New.pdf']);
    expect(stored('collections.json').map((c) => c.name)).toEqual(['Mine']);
  });

  test('when it cannot be kept aside it is named, never written over, and kept aside with the first save that works', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const text = '{"id": "A", ';
    shell = installFakeBackEnd({ files: { 'history.json': text } });
    const keepAside = shell.handlers.store_keep_aside;
    shell.handlers.store_keep_aside = () => {
      throw 'Read-only file system (os error 30)';
    };
    const store = new LibraryStore();
    const failures = [];
    store.onSaveFailure((message) => failures.push(message));
    await store.load();
    expect(store.keptDamaged).toEqual([]);
    expect(store.unkeptDamaged).toEqual([{ name: 'history.json', error: 'Read-only file system (os error 30)' }]);
    await store.recordOpen('/books/New.pdf', book());
    await vi.advanceTimersByTimeAsync(400);
    await store.flush();
    expect(shell.state.files.get('history.json')).toBe(text);
    expect(shell.callsOf('store_write')).toEqual([]);
    expect(failures).toEqual(['Read-only file system (os error 30)']);

    // The folder takes writes again: the damaged text goes aside, the run's changes are written.
    shell.handlers.store_keep_aside = keepAside;
    store.setFavorite(true, '/books/New.pdf');
    await vi.advanceTimersByTimeAsync(400);
    expect(stored('history.json').map((e) => [e.path, e.isFavorite])).toEqual([['/books/New.pdf', true]]);
    const kept = [...shell.state.files.keys()].filter((key) => key.startsWith('history.damaged-'));
    expect(kept.map((key) => shell.state.files.get(key))).toEqual([text]);
  });

  test('a damaged document is kept aside once, even when starting it afresh fails', async () => {
    shell = installFakeBackEnd({ files: { 'history.json': unreadable() } });
    shell.handlers.store_write = () => {
      throw 'No space left on device (os error 28)';
    };
    for (const start of [1, 2, 3]) {
      vi.setSystemTime(new Date(`2026-12-16T13:15:0${start}Z`));
      const store = new LibraryStore();
      await store.load();
      expect(store.keptDamaged).toHaveLength(start === 1 ? 1 : 0);
    }
    expect([...shell.state.files.keys()]).toEqual(['history.damaged-20261216T131501Z.json']);
  });

  test('a read that fails for another reason makes load fail, moves nothing, and later flushes write nothing', async () => {
    shell = installFakeBackEnd({ files: historyFile(entry('A')) });
    shell.handlers.store_read = ({ name }) => {
      if (name === 'collections.json') throw 'Permission denied (os error 13)';
      return shell.state.files.get(name) ?? null;
    };
    const store = new LibraryStore();
    await expect(store.load()).rejects.toBe('Permission denied (os error 13)');
    store.setFavorite(true, '/books/A.pdf');
    await store.flush();
    expect(shell.callsOf('store_write')).toEqual([]);
    expect(shell.callsOf('store_keep_aside')).toEqual([]);
  });

  test('a flush before load has finished writes nothing', async () => {
    shell = installFakeBackEnd({ files: historyFile(entry('A')) });
    const store = new LibraryStore();
    await store.flush();
    expect(shell.callsOf('store_write')).toEqual([]);
  });

  test('a flush with nothing changed writes nothing', async () => {
    const store = await loaded({ files: historyFile(entry('A')), existing: ['/books/A.pdf'] });
    await store.flush();
    expect(shell.callsOf('store_write')).toEqual([]);
  });
});

describe('history saves', () => {
  test('a burst of changes writes once, 400 ms after the last', async () => {
    const store = await loaded({ files: historyFile(entry('A')), existing: ['/books/A.pdf'] });
    store.updatePage(1, '/books/A.pdf');
    await vi.advanceTimersByTimeAsync(300);
    store.updatePage(2, '/books/A.pdf');
    await vi.advanceTimersByTimeAsync(399);
    expect(writesOf('history.json')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(writesOf('history.json')).toHaveLength(1);
    expect(stored('history.json')[0].lastPage).toBe(2);
  });

  test('flush writes at once and cancels the pending timer', async () => {
    const store = await loaded({ files: historyFile(entry('A')), existing: ['/books/A.pdf'] });
    store.updatePage(5, '/books/A.pdf');
    await store.flush();
    expect(writesOf('history.json')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(writesOf('history.json')).toHaveLength(1);
  });

  test('a failed write is not retried by itself; the next flush writes the whole list', async () => {
    const store = await loaded({ files: historyFile(entry('A')), existing: ['/books/A.pdf'] });
    shell.handlers.store_write = () => {
      throw 'No space left on device (os error 28)';
    };
    store.updatePage(5, '/books/A.pdf');
    await vi.advanceTimersByTimeAsync(5000);
    expect(writesOf('history.json')).toHaveLength(1);
    shell.handlers.store_write = ({ name, contents }) => shell.state.files.set(name, contents) && null;
    await store.flush();
    expect(stored('history.json')[0].lastPage).toBe(5);
  });

  test.each([
    ['the page already stored', (store) => store.updatePage(3, '/books/A.pdf')],
    ['the favourite flag it has', (store) => store.setFavorite(false, '/books/A.pdf')],
    ['the same bookmarks in another order', (store) => store.setBookmarks(new Set([7, 2]), '/books/A.pdf')],
    ['a bookmark it does not have', (store) => store.removeBookmark(4, store.entries[0])],
    ['rects of an unknown highlight', (store) => store.setHighlightRects('nope', [], '/books/A.pdf')],
    ['a change for an unknown path', (store) => store.updatePage(1, '/books/missing.pdf')],
    ['a change for an unknown entry', (store) => store.toggleFavorite({ id: 'ZZ' })],
  ])('no-op edit (%s) neither notifies nor writes', async (_, edit) => {
    const store = await loaded({
      files: historyFile(entry('A', { lastPage: 3, bookmarks: [2, 7] })),
      existing: ['/books/A.pdf'],
    });
    const listener = vi.fn();
    store.subscribe(listener);
    edit(store);
    await vi.advanceTimersByTimeAsync(400);
    expect(listener).not.toHaveBeenCalled();
    expect(shell.callsOf('store_write')).toEqual([]);
  });

  test('entry edits notify at once', async () => {
    const store = await loaded({ files: historyFile(entry('A')), existing: ['/books/A.pdf'] });
    const listener = vi.fn();
    store.subscribe(listener);
    store.toggleFavorite(store.entries[0]);
    store.setBookmarks([9, 3, 3], '/books/A.pdf');
    store.removeBookmark(9, store.entries[0]);
    expect(listener).toHaveBeenCalledTimes(3);
    expect(store.entries[0]).toMatchObject({ isFavorite: true, bookmarks: [3] });
    expect(store.bookmarks('/books/A.pdf')).toEqual(new Set([3]));
    expect(store.isFavorite('/books/A.pdf')).toBe(true);
  });
});

// A value nested this deep parses, but turning it back into text runs out of stack.
const DEEP = '['.repeat(100000) + ']'.repeat(100000);
const storedHighlight = (fields = '') =>
  `{"id": "h1", "page": 1, "start": 0, "end": 2, "rects": [{"x": 0.1, "y": 0.2, "w": 0.3, "h": 0.04}], "text": "a b c", "color": "blue", "created": "${NOW}"${fields}}`;
const storedEntry = (fields = '', highlight = storedHighlight()) =>
  `{"id": "A", "path": "/books/A.pdf", "name": "A", "pageCount": 10, "lastPage": 3, "bookmarks": [2], "highlights": [${highlight}]${fields}}`;

describe('a deeply nested stored value never stops the library from saving', () => {
  test.each([
    ['a member of a highlight', storedEntry('', storedHighlight(`, "note": ${DEEP}`))],
    ['a highlight text', storedEntry('', storedHighlight().replace('"text": "a b c"', `"text": ${DEEP}`))],
    ['a highlight id', storedEntry('', storedHighlight().replace('"id": "h1"', `"id": ${DEEP}`))],
    ['the rects of a highlight', storedEntry('', storedHighlight().replace(/"rects": \[[^\]]*\]/, `"rects": ${DEEP}`))],
    ['one rect of a highlight', storedEntry('', storedHighlight().replace('"h": 0.04}', `"h": 0.04, "z": ${DEEP}}, ${DEEP}`))],
    ['a member of an entry', storedEntry(`, "extra": ${DEEP}`)],
    ['a bookmark', storedEntry().replace('"bookmarks": [2]', `"bookmarks": [2, ${DEEP}]`)],
    ['an entry name', storedEntry().replace('"name": "A"', `"name": ${DEEP}`)],
    ['the highlights of an entry', storedEntry().replace(/"highlights": \[.*\]\}$/, `"highlights": [${DEEP}]}`)],
  ])('in the history: %s', async (_, text) => {
    const store = await loaded({ files: { 'history.json': `[${text}]` }, existing: ['/books/A.pdf'] });
    const failures = vi.fn();
    store.onSaveFailure(failures);
    store.updatePage(4, '/books/A.pdf');
    await vi.advanceTimersByTimeAsync(400);
    store.setFavorite(true, '/books/A.pdf');
    await store.flush();
    expect(failures).not.toHaveBeenCalled();
    const [saved] = stored('history.json');
    expect(saved).toMatchObject({ id: 'A', lastPage: 4, isFavorite: true, bookmarks: [2] });
    expect(Object.keys(saved)).toEqual(['id', 'path', 'name', 'pageCount', 'lastPage', 'lastOpened', 'coverAspect', 'isFavorite', 'bookmarks', 'highlights']);
    expect(shell.state.files.get('history.json').length).toBeLessThan(2000);
  });

  test('a highlight keeps its known fields, each only with its own type', async () => {
    const store = await loaded({
      files: historyFile(
        entry('A', {
          highlights: [
            { note: 'x', created: 'then', color: 'pink', text: 'words', rects: [{ x: 0, y: 0, w: 1, h: 1, more: 1 }, { x: 'a' }], end: 3, start: 1, page: 2, id: 'h1' },
            { id: 7, page: '2', start: null, end: 3, rects: 'wide', text: ['t'], color: 5 },
          ],
        }),
      ),
      existing: ['/books/A.pdf'],
    });
    expect(store.highlights('/books/A.pdf')).toEqual([
      { id: 'h1', page: 2, start: 1, end: 3, rects: [{ x: 0, y: 0, w: 1, h: 1 }], text: 'words', color: 'pink', created: 'then' },
      { id: '7', end: 3, created: NOW },
    ]);
    expect(Object.keys(store.highlights('/books/A.pdf')[0])).toEqual(['id', 'page', 'start', 'end', 'rects', 'text', 'color', 'created']);
  });

  test.each([
    ['an entry id', storedEntry().replace('"id": "A"', `"id": ${DEEP}`), []],
    ['an entry path', storedEntry().replace('"path": "/books/A.pdf"', `"path": ${DEEP}`), []],
    ['an entry id held as an object', storedEntry().replace('"id": "A"', '"id": {"a": 1}'), []],
  ])('an entry without an id or a path that is text is left out: %s', async (_, text, ids) => {
    const store = await loaded({ files: { 'history.json': `[${text}, ${storedEntry().replace('"A"', '"B"')}]` }, existing: ['/books/A.pdf'] });
    expect(store.entries.map((e) => e.id)).toEqual([...ids, 'B']);
    store.updatePage(1, '/books/A.pdf');
    await store.flush();
    expect(stored('history.json').map((e) => e.id)).toEqual([...ids, 'B']);
  });

  test.each([
    ['a member of a collection', `{"id": "C1", "name": "Sea", "entryIDs": ["A"], "extra": ${DEEP}}`, { id: 'C1', name: 'Sea', entryIDs: ['A'] }],
    ['a collection name', `{"id": "C1", "name": ${DEEP}, "entryIDs": ["A"]}`, { id: 'C1', name: '', entryIDs: ['A'] }],
    ['an id in a collection', `{"id": "C1", "name": "Sea", "entryIDs": ["A", ${DEEP}, 7]}`, { id: 'C1', name: 'Sea', entryIDs: ['A', '7'] }],
    ['a collection id', `{"id": ${DEEP}, "name": "Sea", "entryIDs": ["A"]}`, null],
  ])('in the collections: %s', async (_, text, kept) => {
    const store = await loaded({
      files: { 'history.json': `[${storedEntry()}]`, 'collections.json': `[${text}]` },
      existing: ['/books/A.pdf'],
    });
    const failures = vi.fn();
    store.onSaveFailure(failures);
    store.createCollection('More', 'A');
    expect(failures).not.toHaveBeenCalled();
    expect(stored('collections.json')).toEqual([...(kept ? [kept] : []), expect.objectContaining({ name: 'More', entryIDs: ['A'] })]);
  });

  test('a highlight from the book page is kept from its known fields too', async () => {
    const store = await loaded({ files: historyFile(entry('A')), existing: ['/books/A.pdf'] });
    const deep = JSON.parse(DEEP);
    store.addHighlight({ id: 'n', page: 1, start: 0, end: 1, rects: [{ x: 0, y: 0, w: 1, h: 1, deep }], text: 'a b', color: 'green', created: NOW, deep }, '/books/A.pdf');
    store.setHighlightRects('n', [{ x: 0.5, y: 0.5, w: 0.1, h: 0.1 }, deep], '/books/A.pdf');
    await store.flush();
    expect(stored('history.json')[0].highlights).toEqual([
      { id: 'n', page: 1, start: 0, end: 1, rects: [{ x: 0.5, y: 0.5, w: 0.1, h: 0.1 }], text: 'a b', color: 'green', created: NOW },
    ]);
  });
});

describe('a book with many highlights', () => {
  const many = (count) =>
    Array.from({ length: count }, (_, i) => ({ id: `h${i}`, page: i, start: 0, end: 1, rects: [{ x: 0.1, y: 0.2, w: 0.3, h: 0.04 }], text: 'a "b"\nc', color: 'yellow', created: NOW }));

  test('the history text is the same as the whole list written at once, before and after changes', async () => {
    const store = await loaded({
      files: historyFile(entry('A', { highlights: many(3), bookmarks: [1, 2] }), entry('B'), entry('C', { highlights: many(1) })),
      existing: ['/books/A.pdf', '/books/B.pdf', '/books/C.pdf'],
    });
    const expected = () => JSON.stringify(store.entries, null, 1);
    store.updatePage(2, '/books/A.pdf');
    await store.flush();
    expect(shell.state.files.get('history.json')).toBe(expected());
    store.setHighlightRects('h1', [{ x: 0.5, y: 0.5, w: 0.2, h: 0.1 }], '/books/A.pdf');
    store.updatePage(3, '/books/A.pdf');
    await store.flush();
    expect(shell.state.files.get('history.json')).toBe(expected());
    expect(stored('history.json')[0].highlights[1].rects).toEqual([{ x: 0.5, y: 0.5, w: 0.2, h: 0.1 }]);
    store.addHighlight({ id: 'n', page: 1, start: 1, end: 1, text: 'x', color: 'green', created: NOW }, '/books/C.pdf');
    store.removeHighlight('h0', '/books/A.pdf');
    await store.flush();
    expect(shell.state.files.get('history.json')).toBe(expected());
    expect(stored('history.json')[2].highlights.map((h) => h.id)).toEqual(['h0', 'n']);
    expect(stored('history.json')[0].highlights.map((h) => h.id)).toEqual(['h1', 'h2']);
  });

  test('a page turn, and the save after it, never turn the book\'s highlights into text again', async () => {
    const store = await loaded({ files: historyFile(entry('A', { highlights: many(50) })), existing: ['/books/A.pdf'] });
    store.updatePage(1, '/books/A.pdf');
    await store.flush();
    const target = store.entries[0];
    const stringify = vi.spyOn(JSON, 'stringify');
    for (let page = 2; page < 6; page += 1) {
      store.updatePage(page, '/books/A.pdf');
      await vi.advanceTimersByTimeAsync(400);
    }
    expect(stored('history.json')[0].lastPage).toBe(5);
    const seen = stringify.mock.calls.map(([value]) => value);
    expect(seen.some((value) => value === target || value === target.highlights || target.highlights.includes(value))).toBe(false);
  });

  test('adding the same highlight again changes nothing', async () => {
    const store = await loaded({ files: historyFile(entry('A', { highlights: many(2) })), existing: ['/books/A.pdf'] });
    const listener = vi.fn();
    store.subscribe(listener);
    store.addHighlight(many(2)[1], '/books/A.pdf');
    store.setHighlightRects('h0', [{ x: 0.1, y: 0.2, w: 0.3, h: 0.04 }], '/books/A.pdf');
    store.removeHighlight('none', '/books/A.pdf');
    expect(listener).not.toHaveBeenCalled();
    store.addHighlight(many(2)[0], '/books/A.pdf');
    expect(listener).toHaveBeenCalledTimes(1);
    expect(store.highlights('/books/A.pdf').map((h) => h.id)).toEqual(['h1', 'h0']);
  });
});

describe('failed saves', () => {
  const failWith = (text) => {
    shell.handlers.store_write = () => {
      throw text;
    };
  };
  const writeNormally = () => {
    shell.handlers.store_write = ({ name, contents }) => shell.state.files.set(name, contents) && null;
  };

  test('each kind of failure is told once; the changes wait and go with the next write that works', async () => {
    const store = await loaded({ files: { ...historyFile(entry('A')), 'collections.json': '[]' }, existing: ['/books/A.pdf'] });
    const failures = [];
    store.onSaveFailure((message) => failures.push(message));
    failWith('No space left on device (os error 28)');
    store.setFavorite(true, '/books/A.pdf');
    await vi.advanceTimersByTimeAsync(400);
    store.createCollection('Sea', 'A');
    store.updatePage(4, '/books/A.pdf');
    await vi.advanceTimersByTimeAsync(400);
    expect(failures).toEqual(['No space left on device (os error 28)']);
    failWith('Read-only file system (os error 30)');
    store.updatePage(5, '/books/A.pdf');
    await vi.advanceTimersByTimeAsync(400);
    expect(failures).toEqual(['No space left on device (os error 28)', 'Read-only file system (os error 30)']);
    expect(stored('history.json')).toEqual([entry('A')]);
    expect(stored('collections.json')).toEqual([]);

    // Space is back: one history change writes the collection made meanwhile too.
    writeNormally();
    store.updatePage(6, '/books/A.pdf');
    await vi.advanceTimersByTimeAsync(400);
    expect(stored('history.json')[0]).toMatchObject({ isFavorite: true, lastPage: 6 });
    expect(stored('collections.json')).toEqual([{ id: expect.any(String), name: 'Sea', entryIDs: ['A'] }]);
    expect(failures).toHaveLength(2);
  });

  test('the flush on closing writes whatever is still pending, the collections too', async () => {
    const store = await loaded({ files: { ...historyFile(entry('A')), 'collections.json': '[]' }, existing: ['/books/A.pdf'] });
    failWith('No space left on device (os error 28)');
    store.createCollection('Sea', 'A');
    await vi.advanceTimersByTimeAsync(0);
    writeNormally();
    await store.flush();
    expect(stored('collections.json').map((c) => c.name)).toEqual(['Sea']);
    expect(writesOf('history.json')).toHaveLength(0);
  });
});

describe('loading', () => {
  test('an entry whose file is missing merges into one of the same book whose file exists', async () => {
    const gone = entry('OLD', {
      path: '/old/Book.pdf',
      name: 'Book',
      lastPage: 7,
      lastOpened: '2024-05-02T00:00:00Z',
      isFavorite: true,
      bookmarks: [4, 1],
      highlights: [{ id: 'h1', page: 1, start: 0, end: 1, text: 'a b', color: 'pink', created: NOW }, { id: 'h2', page: 2, start: 0, end: 0, text: 'c', color: 'blue', created: NOW }],
    });
    const here = entry('NEW', {
      path: '/new/Book.pdf',
      name: 'Book',
      lastPage: 2,
      lastOpened: '2024-05-01T00:00:00Z',
      bookmarks: [4, 9],
      highlights: [{ id: 'h1', page: 1, start: 0, end: 1, text: 'a b', color: 'pink', created: NOW }],
    });
    const other = entry('X', { lastOpened: '2024-05-03T00:00:00Z' });
    const store = await loaded({
      files: {
        ...historyFile(gone, here, other),
        'collections.json': JSON.stringify([
          { id: 'C1', name: 'One', entryIDs: ['OLD', 'X'] },
          { id: 'C2', name: 'Two', entryIDs: ['NEW', 'OLD'] },
        ]),
      },
      existing: ['/new/Book.pdf', '/books/X.pdf'],
      covers: { OLD: JPEG, NEW: JPEG },
    });
    expect(store.entries.map((e) => e.id)).toEqual(['X', 'NEW']);
    expect(store.entry('NEW')).toMatchObject({
      lastPage: 7,
      lastOpened: '2024-05-02T00:00:00Z',
      isFavorite: true,
      bookmarks: [1, 4, 9],
    });
    expect(store.entry('NEW').highlights.map((h) => h.id)).toEqual(['h1', 'h2']);
    expect(store.collections.map((c) => c.entryIDs)).toEqual([['X', 'NEW'], ['NEW']]);
    expect(shell.state.covers.has('OLD')).toBe(false);
    await vi.advanceTimersByTimeAsync(400);
    expect(stored('history.json').map((e) => e.id)).toEqual(['X', 'NEW']);
    expect(stored('collections.json')[0].entryIDs).toEqual(['X', 'NEW']);
  });

  test('several missing copies of one book merge into it in list order; each collection lists it once', async () => {
    const mark = (id) => ({ id, page: 1, start: 0, end: 0, text: id, color: 'yellow', created: NOW });
    const store = await loaded({
      files: {
        ...historyFile(
          entry('KEEP', { path: '/new/Book.pdf', name: 'Book', lastPage: 1, lastOpened: '2024-05-01T00:00:00Z', bookmarks: [3] }),
          entry('G1', { path: '/a/Book.pdf', name: 'Book', lastPage: 5, lastOpened: '2024-05-04T00:00:00Z', bookmarks: [1], highlights: [mark('x')] }),
          entry('X', { lastOpened: '2024-05-03T00:00:00Z' }),
          entry('G2', { path: '/b/Book.pdf', name: 'Book', lastPage: 8, lastOpened: '2024-05-02T00:00:00Z', isFavorite: true, highlights: [mark('x'), mark('y')] }),
          entry('LOST', { path: '/c/Other.pdf', name: 'Other' }),
        ),
        'collections.json': JSON.stringify([
          { id: 'C1', name: 'One', entryIDs: ['G2', 'X', 'G1', 'G2'] },
          { id: 'C2', name: 'Two', entryIDs: ['KEEP', 'G1'] },
          { id: 'C3', name: 'Three', entryIDs: ['X'] },
        ]),
      },
      existing: ['/new/Book.pdf', '/books/X.pdf'],
      covers: { G1: JPEG, G2: JPEG, LOST: JPEG },
    });
    expect(store.entries.map((e) => e.id)).toEqual(['KEEP', 'X', 'LOST']);
    expect(store.entry('KEEP')).toMatchObject({ lastPage: 5, lastOpened: '2024-05-04T00:00:00Z', isFavorite: true, bookmarks: [1, 3] });
    expect(store.entry('KEEP').highlights.map((h) => h.id)).toEqual(['x', 'y']);
    expect(store.collections.map((c) => c.entryIDs)).toEqual([['X', 'KEEP'], ['KEEP'], ['X']]);
    expect([...shell.state.covers.keys()]).toEqual(['LOST']);
    await vi.advanceTimersByTimeAsync(400);
    expect(stored('history.json').map((e) => e.id)).toEqual(['KEEP', 'X', 'LOST']);
    expect(stored('collections.json').map((c) => c.entryIDs)).toEqual([['X', 'KEEP'], ['KEEP'], ['X']]);
  });

  test('a missing entry of another book (other page count) is not merged', async () => {
    const store = await loaded({
      files: historyFile(entry('OLD', { path: '/old/Book.pdf', name: 'Book', pageCount: 9 }), entry('NEW', { path: '/new/Book.pdf', name: 'Book' })),
      existing: ['/new/Book.pdf'],
    });
    expect(store.entries).toHaveLength(2);
    expect(store.isAvailable(store.entry('OLD'))).toBe(false);
    expect(shell.callsOf('store_write')).toEqual([]);
  });

  test('refreshAvailability notifies only when the set of existing files changed', async () => {
    const store = await loaded({ files: historyFile(entry('A'), entry('B')), existing: ['/books/A.pdf'] });
    const listener = vi.fn();
    store.subscribe(listener);
    await store.refreshAvailability();
    expect(listener).not.toHaveBeenCalled();
    shell.state.existing.add('/books/B.pdf');
    await store.refreshAvailability();
    expect(listener).toHaveBeenCalledTimes(1);
    expect(store.isAvailable(store.entry('B'))).toBe(true);
    shell.handlers.files_exist = () => {
      throw 'gone';
    };
    await expect(store.refreshAvailability()).rejects.toBe('gone');
    expect([...store.existing].sort()).toEqual(['/books/A.pdf', '/books/B.pdf']);
  });
});

describe('opening books', () => {
  test('reopening a book with fewer pages clamps the page and drops bookmarks past the end', async () => {
    const highlight = { id: 'h', page: 8, start: 0, end: 0, text: 'late', color: 'yellow', created: NOW };
    const store = await loaded({
      files: historyFile(entry('A', { lastPage: 9, bookmarks: [1, 4, 5, 9], highlights: [highlight], coverAspect: 595 / 842 })),
      existing: ['/books/A.pdf'],
      covers: { A: JPEG },
    });
    await store.recordOpen('/books/A.pdf', book({ pageCount: 5 }));
    expect(store.entries[0]).toMatchObject({ pageCount: 5, lastPage: 4, bookmarks: [1, 4], highlights: [highlight], lastOpened: NOW });
  });

  test('an empty book keeps lastPage at 0', async () => {
    const store = await loaded({ files: historyFile(entry('A', { lastPage: 3 })), existing: ['/books/A.pdf'] });
    await store.recordOpen('/books/A.pdf', book({ pageCount: 0 }));
    expect(store.entries[0].lastPage).toBe(0);
  });

  test('the opened entry moves to the front and takes the file’s base name', async () => {
    const store = await loaded({
      files: historyFile(entry('A'), entry('B', { name: 'old name' })),
      existing: ['/books/A.pdf', '/books/B.pdf'],
    });
    await store.recordOpen('/books/B.pdf', book());
    expect(store.entries.map((e) => [e.id, e.name])).toEqual([
      ['B', 'B'],
      ['A', 'A'],
    ]);
  });

  test.each([
    ['same aspect, cover present', 0.7, true, false],
    ['aspect changed by exactly 0.01', 0.71, true, false],
    ['aspect changed by less than 0.01', 0.695, true, false],
    ['aspect changed by more than 0.01', 0.7101, true, true],
    ['aspect changed downward by more than 0.01', 0.6899, true, true],
    ['same aspect, no cover file yet', 0.7, false, true],
  ])('cover redraw: %s', async (_, aspect, hasCover, redraws) => {
    const store = await loaded({
      files: historyFile(entry('A', { coverAspect: 0.7 })),
      existing: ['/books/A.pdf'],
      covers: hasCover ? { A: new Uint8Array([1]) } : {},
    });
    const pdf = book({ width: aspect * 1000, height: 1000 });
    await store.recordOpen('/books/A.pdf', pdf);
    expect(pdf.cover).toHaveBeenCalledTimes(redraws ? 1 : 0);
    if (redraws) {
      expect(pdf.cover).toHaveBeenCalledWith(420);
      expect(shell.state.covers.get('A')).toBe(JPEG);
    }
    expect(store.entries[0].coverAspect).toBeCloseTo(aspect, 10);
  });

  test('a new cover drops the cached URL and notifies', async () => {
    const store = await loaded({ files: historyFile(entry('A')), existing: ['/books/A.pdf'] });
    expect(await store.coverURL(store.entries[0])).toBeNull();
    const listener = vi.fn();
    store.subscribe(listener);
    await store.recordOpen('/books/A.pdf', book({ width: 700, height: 1000 }));
    expect(listener).toHaveBeenCalledTimes(2); // the opening, then the new cover
    expect(await store.coverURL(store.entries[0])).toMatch(/^blob:/);
  });

  test('a redrawn cover releases the image of the old one', async () => {
    const store = await loaded({
      files: historyFile(entry('A', { coverAspect: 0.7 })),
      existing: ['/books/A.pdf'],
      covers: { A: JPEG },
    });
    const revoke = vi.spyOn(URL, 'revokeObjectURL');
    const old = await store.coverURL(store.entries[0]);
    expect(old).toMatch(/^blob:/);
    // Another page shape: the cover is drawn again.
    await store.recordOpen('/books/A.pdf', book({ width: 500, height: 1000 }));
    await Promise.resolve();
    expect(revoke).toHaveBeenCalledWith(old);
    const fresh = await store.coverURL(store.entries[0]);
    expect(fresh).toMatch(/^blob:/);
    expect(fresh).not.toBe(old);
  });

  test.each([
    ['the render fails', { cover: async () => Promise.reject(new Error('render')) }, null],
    ['the render gives nothing', { cover: async () => null }, null],
    ['the write fails', {}, 'write'],
  ])('a cover that cannot be made is skipped silently when %s', async (_, options, failing) => {
    const store = await loaded({ files: historyFile(entry('A')), existing: ['/books/A.pdf'] });
    if (failing) {
      shell.handlers.cover_write = () => {
        throw 'invalid name: x';
      };
    }
    await expect(store.recordOpen('/books/A.pdf', book(options))).resolves.toBeUndefined();
    expect(shell.state.covers.size).toBe(0);
    expect(store.entries[0].pageCount).toBe(10);
  });

  test('a moved file takes over the old entry whose file is missing; no second entry', async () => {
    const store = await loaded({
      files: {
        ...historyFile(entry('A', { path: '/old/Book.pdf', name: 'Book', bookmarks: [3] })),
        'collections.json': JSON.stringify([{ id: 'C', name: 'Shelf', entryIDs: ['A'] }]),
      },
      existing: [],
    });
    expect(store.openingPage('/new/Book.pdf', 10)).toBe(0);
    expect(store.entries).toHaveLength(1);
    expect(store.entries[0]).toMatchObject({ id: 'A', path: '/new/Book.pdf', bookmarks: [3] });
    expect(store.isAvailable(store.entries[0])).toBe(true);
    await store.recordOpen('/new/Book.pdf', book());
    expect(store.entries).toHaveLength(1);
    expect(store.entriesIn(store.collections[0]).map((e) => e.id)).toEqual(['A']);
  });

  test.each([
    ['another page count', '/new/Book.pdf', 11],
    ['another name', '/new/Other.pdf', 10],
  ])('no relocation with %s', async (_, path, pageCount) => {
    const store = await loaded({ files: historyFile(entry('A', { path: '/old/Book.pdf', name: 'Book' })), existing: [] });
    store.openingPage(path, pageCount);
    expect(store.entries[0].path).toBe('/old/Book.pdf');
  });

  test('an entry whose file still exists is not taken over', async () => {
    const store = await loaded({ files: historyFile(entry('A', { path: '/old/Book.pdf', name: 'Book' })), existing: ['/old/Book.pdf'] });
    store.openingPage('/copy/Book.pdf', 10);
    expect(store.entries[0].path).toBe('/old/Book.pdf');
  });

  test('a requested page is used by the next opening of that path only', async () => {
    const store = await loaded({
      files: historyFile(entry('A', { lastPage: 6 }), entry('B', { lastPage: 2 })),
      existing: ['/books/A.pdf', '/books/B.pdf'],
    });
    store.requestPage(8, '/books/A.pdf');
    expect(store.openingPage('/books/B.pdf', 10)).toBe(2);
    expect(store.pendingPage).toEqual({ path: '/books/A.pdf', page: 8 });
    expect(store.openingPage('/books/A.pdf', 10)).toBe(8);
    expect(store.openingPage('/books/A.pdf', 10)).toBe(6);
    expect(store.openingPage('/books/unknown.pdf', 10)).toBe(0);
  });
});

describe('history limit', () => {
  test('opening a 201st loose book removes the least recently opened one, with its cover', async () => {
    // In stored order, most recent first; L199 is in a collection, so it neither counts nor goes.
    const looseEntries = Array.from({ length: 201 }, (_, i) => entry(`L${String(i).padStart(3, '0')}`));
    const kept = [
      entry('FAV', { isFavorite: true }),
      entry('BM', { bookmarks: [1] }),
      entry('HL', { highlights: [{ id: 'h', page: 0, start: 0, end: 0, text: 'x', color: 'yellow', created: NOW }] }),
      entry('COL'),
    ];
    const store = await loaded({
      files: {
        ...historyFile(...looseEntries, ...kept),
        'collections.json': JSON.stringify([{ id: 'C', name: 'Kept', entryIDs: ['COL', 'L199'] }]),
      },
      existing: [...looseEntries, ...kept].map((e) => e.path),
      covers: { L200: JPEG, L000: JPEG },
    });
    await store.recordOpen('/books/Fresh.pdf', book());
    const ids = store.entries.map((e) => e.id);
    expect(ids).toHaveLength(205);
    expect(ids[0]).not.toMatch(/^L/);
    expect(ids).not.toContain('L200');
    for (const id of ['FAV', 'BM', 'HL', 'COL', 'L000', 'L198', 'L199']) expect(ids).toContain(id);
    expect(shell.callsOf('cover_delete').map((call) => call.payload.ids)).toEqual([['L200']]);
    expect(shell.state.covers.has('L200')).toBe(false);
    await vi.advanceTimersByTimeAsync(400);
    expect(stored('history.json')).toHaveLength(205);
  });

  test('200 loose books and a new one that is the 200th: nothing goes', async () => {
    const looseEntries = Array.from({ length: 199 }, (_, i) => entry(`L${i}`));
    const store = await loaded({ files: historyFile(...looseEntries), existing: looseEntries.map((e) => e.path) });
    await store.recordOpen('/books/Fresh.pdf', book());
    expect(store.entries).toHaveLength(200);
    expect(shell.callsOf('cover_delete')).toEqual([]);
  });

  test('kept books are never trimmed, however many there are', async () => {
    const kept = Array.from({ length: 230 }, (_, i) => entry(`K${i}`, { isFavorite: true }));
    const store = await loaded({ files: historyFile(...kept), existing: kept.map((e) => e.path) });
    await store.recordOpen('/books/Fresh.pdf', book());
    expect(store.entries).toHaveLength(231);
    expect(shell.callsOf('cover_delete')).toEqual([]);
  });
});

describe('highlights', () => {
  const h = (id, page, start, end) => ({ id, page, start, end, rects: [], text: id, color: 'yellow', created: NOW });

  test.each([
    ['touching at the end', [2, 5], [5, 8], ['new']],
    ['touching at the start', [5, 8], [2, 5], ['new']],
    ['inside the new one', [3, 4], [2, 6], ['new']],
    ['around the new one', [1, 9], [3, 4], ['new']],
    ['just before', [2, 4], [5, 8], ['old', 'new']],
    ['just after', [9, 10], [5, 8], ['old', 'new']],
  ])('an existing highlight %s', async (_, [oldStart, oldEnd], [start, end], expected) => {
    const store = await loaded({ files: historyFile(entry('A', { highlights: [h('old', 1, oldStart, oldEnd)] })), existing: ['/books/A.pdf'] });
    store.addHighlight(h('new', 1, start, end), '/books/A.pdf');
    expect(store.highlights('/books/A.pdf').map((x) => x.id)).toEqual(expected);
  });

  test('an overlapping range on another page stays; every overlapped one goes', async () => {
    const store = await loaded({
      files: historyFile(entry('A', { highlights: [h('p2', 2, 0, 9), h('a', 1, 0, 1), h('b', 1, 3, 4), h('c', 1, 8, 9)] })),
      existing: ['/books/A.pdf'],
    });
    store.addHighlight(h('new', 1, 1, 3), '/books/A.pdf');
    expect(store.highlights('/books/A.pdf').map((x) => x.id)).toEqual(['p2', 'c', 'new']);
    expect(store.highlightCount).toBe(3);
  });

  test('rects arrive later; removal by id, from a path or an entry', async () => {
    const store = await loaded({ files: historyFile(entry('A', { highlights: [h('a', 1, 0, 1), h('b', 2, 0, 1)] })), existing: ['/books/A.pdf'] });
    store.setHighlightRects('a', [{ x: 0.1, y: 0.2, w: 0.3, h: 0.04 }], '/books/A.pdf');
    expect(store.highlights('/books/A.pdf')[0].rects).toEqual([{ x: 0.1, y: 0.2, w: 0.3, h: 0.04 }]);
    store.removeHighlight('a', '/books/A.pdf');
    store.removeHighlightFromEntry({ id: 'b' }, store.entries[0]);
    expect(store.highlights('/books/A.pdf')).toEqual([]);
    expect(store.highlights('/books/none.pdf')).toEqual([]);
  });
});

describe('removing entries and collections', () => {
  test('Clear History when every entry is kept changes and writes nothing', async () => {
    const store = await loaded({
      files: { ...historyFile(entry('A', { isFavorite: true }), entry('B')), 'collections.json': JSON.stringify([{ id: 'C', name: 'x', entryIDs: ['B'] }]) },
      existing: [],
    });
    const listener = vi.fn();
    store.subscribe(listener);
    store.clearHistory();
    await vi.advanceTimersByTimeAsync(400);
    expect(store.entries).toHaveLength(2);
    expect(listener).not.toHaveBeenCalled();
    expect(shell.callsOf('store_write')).toEqual([]);
    expect(shell.callsOf('cover_delete')).toEqual([]);
  });

  test('Clear History removes the loose entries with one cover deletion', async () => {
    const store = await loaded({
      files: historyFile(entry('A'), entry('B', { bookmarks: [1] }), entry('C')),
      existing: [],
    });
    store.clearHistory();
    expect(store.entries.map((e) => e.id)).toEqual(['B']);
    expect(shell.callsOf('cover_delete').map((call) => call.payload.ids)).toEqual([['A', 'C']]);
  });

  test('removing an entry takes it out of every collection and saves both documents', async () => {
    const store = await loaded({
      files: {
        ...historyFile(entry('A'), entry('B')),
        'collections.json': JSON.stringify([{ id: 'C1', name: 'x', entryIDs: ['A', 'B'] }, { id: 'C2', name: 'y', entryIDs: ['A'] }]),
      },
      existing: [],
    });
    store.remove(store.entry('A'));
    expect(stored('collections.json').map((c) => c.entryIDs)).toEqual([['B'], []]);
    await vi.advanceTimersByTimeAsync(400);
    expect(stored('history.json').map((e) => e.id)).toEqual(['B']);
  });

  test('collection edits', async () => {
    const store = await loaded({ files: historyFile(entry('A'), entry('B')), existing: [] });
    const shelf = store.createCollection('Shelf', 'A');
    expect(shelf.entryIDs).toEqual(['A']);
    store.renameCollection(shelf, 'Shelf');
    expect(writesOf('collections.json')).toHaveLength(2);
    store.addToCollection(store.entry('B'), shelf);
    store.addToCollection(store.entry('B'), shelf);
    expect(stored('collections.json')[0].entryIDs).toEqual(['A', 'B']);
    store.removeFromCollection(store.entry('A'), shelf);
    expect(store.entriesIn(shelf).map((e) => e.id)).toEqual(['B']);
    expect(store.isKept(store.entry('B'))).toBe(true);
    store.deleteCollection(shelf);
    expect(stored('collections.json')).toEqual([]);
    expect(store.entries).toHaveLength(2);
    const count = writesOf('collections.json').length;
    store.renameCollection(shelf, 'Gone');
    store.addToCollection(store.entry('A'), shelf);
    store.deleteCollection(shelf);
    expect(writesOf('collections.json')).toHaveLength(count);
  });

  test('ids of removed entries stay listed but are skipped when shown', async () => {
    const store = await loaded({
      files: { ...historyFile(entry('A')), 'collections.json': JSON.stringify([{ id: 'C', name: 'x', entryIDs: ['GONE', 'A'] }]) },
      existing: [],
    });
    expect(store.entriesIn(store.collections[0]).map((e) => e.id)).toEqual(['A']);
    expect(store.collections[0].entryIDs).toEqual(['GONE', 'A']);
  });
});

describe('covers', () => {
  test('one read per entry for the page’s life, also when there is no cover', async () => {
    const store = await loaded({ files: historyFile(entry('A'), entry('B')), existing: [], covers: { A: JPEG } });
    const spy = vi.spyOn(URL, 'createObjectURL');
    const [a1, b1] = await Promise.all([store.coverURL(store.entry('A')), store.coverURL(store.entry('B'))]);
    const [a2, b2] = await Promise.all([store.coverURL(store.entry('A')), store.coverURL(store.entry('B'))]);
    expect(a1).toMatch(/^blob:/);
    expect(a2).toBe(a1);
    expect(b1).toBeNull();
    expect(b2).toBeNull();
    expect(shell.callsOf('cover_read')).toHaveLength(2);
    expect(spy).toHaveBeenCalledTimes(1);
    expect(spy.mock.calls[0][0].type).toBe('image/jpeg');
  });
});

describe('helpers', () => {
  test.each([
    [{ pageCount: 10, lastPage: 0 }, 0, false],
    [{ pageCount: 10, lastPage: 3 }, 1 / 3, false],
    [{ pageCount: 10, lastPage: 9 }, 1, true],
    [{ pageCount: 1, lastPage: 0 }, 1, false],
    [{ pageCount: 0, lastPage: 0 }, 1, false],
  ])('progress of %j', (e, progress, finished) => {
    expect(progressOf(e)).toBeCloseTo(progress);
    expect(isFinished(e)).toBe(finished);
  });

  test('palette and colour lookup', () => {
    expect(highlightPalette.map((c) => [c.name, c.title, c.hex])).toEqual([
      ['yellow', 'Yellow', '#FFE066'],
      ['green', 'Green', '#A6E59A'],
      ['blue', 'Blue', '#9FD0FF'],
      ['pink', 'Pink', '#FFB0D0'],
    ]);
    expect(paletteColor('blue').hex).toBe('#9FD0FF');
    expect(paletteColor('purple').name).toBe('yellow');
    expect(paletteColor(undefined).name).toBe('yellow');
  });

  test('filterByName', () => {
    const list = [{ name: 'Moby Dick' }, { name: 'Émile' }, { name: 'dickens' }];
    expect(filterByName(list, '  ')).toBe(list);
    expect(filterByName(list, ' DICK ').map((e) => e.name)).toEqual(['Moby Dick', 'dickens']);
    expect(filterByName(list, 'émi').map((e) => e.name)).toEqual(['Émile']);
  });
});
