import { beforeEach, describe, expect, test } from 'vitest';
import {
  bookStatus,
  compareTitles,
  libraryFilters,
  librarySorts,
  sortEntries,
  storedFilter,
  storedSort,
  wordGroups,
} from '../../src/library/library-model.js';
import { entry, highlight } from './entries.js';

beforeEach(() => {
  localStorage.clear();
});

describe('status of a book', () => {
  test.each([
    ['missing file wins over everything', { lastPage: 9 }, false, 'File not found', 'status missing'],
    ['last page of a longer book', { lastPage: 9 }, true, 'Finished', 'status'],
    ['never turned', { lastPage: 0 }, true, 'New', 'status new'],
    ['a one-page book is new, never finished', { pageCount: 1, lastPage: 0 }, true, 'New', 'status new'],
    ['in progress, rounded', { lastPage: 3 }, true, '33%', 'status'],
    ['two thirds, rounded up', { pageCount: 4, lastPage: 2 }, true, '67%', 'status'],
  ])('%s', (_, fields, available, text, className) => {
    expect(bookStatus(entry('a', fields), available)).toEqual({ text, className });
  });
});

describe('filters and orders', () => {
  const books = [
    entry('new', { lastPage: 0, lastOpened: '2024-06-01T10:00:00Z' }),
    entry('reading', { lastPage: 4, lastOpened: '2024-06-03T10:00:00Z' }),
    entry('done', { lastPage: 9, lastOpened: '2024-06-02T10:00:00Z' }),
    entry('single', { pageCount: 1, lastPage: 0, lastOpened: '2024-05-01T10:00:00Z' }),
  ];

  test.each([
    ['all', ['new', 'reading', 'done', 'single']],
    ['notStarted', ['new', 'single']],
    ['inProgress', ['reading']],
    ['finished', ['done']],
  ])('filter %s', (id, names) => {
    const filter = libraryFilters.find((row) => row.id === id);
    expect(books.filter(filter.test).map((book) => book.name)).toEqual(names);
  });

  test.each([
    ['recent', ['reading', 'done', 'new', 'single']],
    ['title', ['done', 'new', 'reading', 'single']],
    // A one-page book counts as fully read when sorting.
    ['progress', ['done', 'single', 'reading', 'new']],
  ])('order %s', (id, names) => {
    const sort = librarySorts.find((row) => row.id === id);
    expect(sortEntries(books, sort).map((book) => book.name)).toEqual(names);
  });

  test('titles compare digits as numbers and ignore case and accents', () => {
    const names = ['Volume 10', 'volume 2', 'ete 1', 'Été', 'Apple'];
    expect([...names].sort(compareTitles)).toEqual(['Apple', 'Été', 'ete 1', 'volume 2', 'Volume 10']);
    expect([compareTitles('ÉTÉ', 'ete'), compareTitles('Book', 'book')]).toEqual([0, 0]);
  });

  test.each([
    [null, null, 'all', 'recent'],
    ['finished', 'title', 'finished', 'title'],
    ['bogus', 'sideways', 'all', 'recent'],
  ])('stored filter %j and sort %j read as %s and %s', (filter, sort, filterId, sortId) => {
    if (filter) localStorage.setItem('libraryFilter', filter);
    if (sort) localStorage.setItem('librarySort', sort);
    expect([storedFilter().id, storedSort().id]).toEqual([filterId, sortId]);
  });
});

describe('My Words groups', () => {
  const books = [
    entry('Old Book', {
      highlights: [
        highlight('o2', { page: 3, start: 5, text: 'second', created: '2024-06-01T00:00:00Z' }),
        highlight('o1', { page: 1, start: 9, text: 'first', color: 'green', created: '2024-06-05T00:00:00Z' }),
        highlight('o0', { page: 3, start: 1, text: 'between', color: 'purple', created: '2024-06-01T00:00:00Z' }),
      ],
    }),
    entry('Nothing'),
    entry('New Book', { highlights: [highlight('n1', { text: 'Fresh Words', created: '2024-06-09T00:00:00Z' })] }),
  ];
  const shape = (groups) => groups.map((group) => [group.entry.name, group.highlights.map((item) => item.id)]);

  test.each([
    ['everything, newest group first, notes by page and word', {}, [['New Book', ['n1']], ['Old Book', ['o1', 'o0', 'o2']]]],
    // An unknown colour shows as yellow, so it is filtered as yellow too.
    ['yellow', { color: 'yellow' }, [['New Book', ['n1']], ['Old Book', ['o0', 'o2']]]],
    ['green', { color: 'green' }, [['Old Book', ['o1']]]],
    ['blue', { color: 'blue' }, []],
    ['phrase text, any case', { search: ' fresh ' }, [['New Book', ['n1']]]],
    ['book name', { search: 'old' }, [['Old Book', ['o1', 'o0', 'o2']]]],
    ['colour and search together', { color: 'green', search: 'old' }, [['Old Book', ['o1']]]],
  ])('%s', (_, options, expected) => {
    expect(shape(wordGroups(books, options))).toEqual(expected);
  });

  test('groups follow their newest shown phrase', () => {
    // Without the filter Old Book's newest is green (06-05); with yellow only it is 06-01.
    const both = [
      entry('A', { highlights: [highlight('a', { created: '2024-06-03T00:00:00Z' })] }),
      entry('B', {
        highlights: [
          highlight('b1', { created: '2024-06-01T00:00:00Z' }),
          highlight('b2', { color: 'green', created: '2024-06-05T00:00:00Z' }),
        ],
      }),
    ];
    expect(shape(wordGroups(both, {})).map(([name]) => name)).toEqual(['B', 'A']);
    expect(shape(wordGroups(both, { color: 'yellow' })).map(([name]) => name)).toEqual(['A', 'B']);
  });
});
