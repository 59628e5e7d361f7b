import { describe, expect, test } from 'vitest';
import {
  bookWidth,
  markBox,
  mergeWordRects,
  nearestWord,
  preloadOrder,
  roundRect,
  shownPageSide,
  spreadStart,
} from '../../src/reader/book-geometry.js';

describe('spreadStart', () => {
  test.each([
    [0, false, 0],
    [1, false, 1],
    [2, false, 1],
    [3, false, 3],
    [4, false, 3],
    [9, false, 9],
    [0, true, 0],
    [2, true, 2],
    [4, true, 4],
  ])('page %i (one page: %s) starts spread %i', (page, onePage, start) => {
    expect(spreadStart(page, onePage)).toBe(start);
  });
});

describe('bookWidth', () => {
  // A4 pages.
  const W = 595;
  const H = 842;
  test.each([
    ['a wide stage fits two pages by height', 1000, 700, Math.floor((588 * 2 * W) / H)],
    ['a stage limited by width still shows two pages', 700, 700, 572],
    ['below 440 px for two pages: one page by height', 560, 700, Math.floor((588 * W) / H)],
    ['one page limited by width', 400, 900, 272],
    ['never narrower than 120 px', 200, 200, 120],
  ])('%s', (_, width, height, expected) => {
    expect(bookWidth(width, height, W, H)).toBe(expected);
  });

  test('two pages exactly from 440 px', () => {
    // Width-limited stages: 128 px of margins.
    expect(bookWidth(568, 2000, W, H)).toBe(440);
    expect(bookWidth(567, 2000, W, H)).toBe(439);
  });

  test.each([
    ['a portrait page fills the height', 1000, 700, W, H, Math.floor((588 * W) / H)],
    ['a landscape table page, limited by the height too', 1052, 733, 842, 595, Math.floor((621 * 842) / 595)],
    ['a landscape table page on a narrow stage, limited by the width', 700, 733, 842, 595, 572],
  ])('a book of one page is one page as large as the stage allows: %s', (_, width, height, pw, ph, expected) => {
    expect(bookWidth(width, height, pw, ph, { onePage: true })).toBe(expected);
    expect(shownPageSide(expected, pw, ph, 1, { onePage: true })).toBe(Math.ceil(Math.max(expected, (expected * ph) / pw)));
  });
});

describe('shownPageSide', () => {
  test.each([
    ['two A4 pages: the height of one', 816, 595, 842, 1, 578],
    ['one page below 440 px: the height of the whole width', 400, 595, 842, 1, 567],
    ['landscape pages: their width', 1000, 842, 595, 1, 500],
    ['twice the pixels on a double-density screen', 816, 595, 842, 2, 1155],
    ['an unusable ratio counts as 1', 816, 595, 842, 0, 578],
  ])('%s', (_, width, W, H, ratio, side) => {
    expect(shownPageSide(width, W, H, ratio)).toBe(side);
  });
});

describe('preloadOrder', () => {
  test('thirteen pages around the current one, nearest first', () => {
    expect(preloadOrder(10, 100)).toEqual([10, 11, 9, 12, 13, 8, 14, 15, 7, 16, 17, 6, 18]);
  });
  test('pages outside the book are skipped', () => {
    expect(preloadOrder(0, 3)).toEqual([0, 1, 2]);
    expect(preloadOrder(4, 5)).toEqual([4, 3, 2, 1, 0]);
  });
});

describe('mergeWordRects', () => {
  const h = 0.02;
  // Two lines: three words, then two.
  const words = [
    [0.1, 0.1, 0.05, h, 'one'],
    [0.16, 0.1, 0.05, h, 'two'],
    [0.22, 0.101, 0.05, 0.022, 'three'],
    [0.1, 0.13, 0.05, h, 'four'],
    [0.16, 0.13, 0.05, h, 'five'],
  ];
  test('one rectangle per line', () => {
    const rects = mergeWordRects(words, 1, 4).map(roundRect);
    expect(rects).toEqual([
      { x: 0.16, y: 0.1, w: 0.11, h: 0.022 },
      { x: 0.1, y: 0.13, w: 0.11, h: 0.02 },
    ]);
  });
  test('a wide gap on one line starts a new rectangle', () => {
    const gap = [
      [0.1, 0.1, 0.05, h, 'left'],
      [0.5, 0.1, 0.05, h, 'right'],
    ];
    expect(mergeWordRects(gap, 0, 1)).toHaveLength(2);
  });
  test('stops at the end of the list', () => {
    expect(mergeWordRects(words, 3, 99)).toHaveLength(1);
    expect(mergeWordRects([], 0, 3)).toEqual([]);
  });
  test('drawn a little larger than the words', () => {
    const box = markBox({ x: 0.1, y: 0.2, w: 0.3, h: 0.05 });
    expect(box.left).toBeCloseTo(9.8, 10);
    expect(box.top).toBeCloseTo(19.4, 10);
    expect(box.width).toBeCloseTo(30.4, 10);
    expect(box.height).toBeCloseTo(6.2, 10);
  });
});

describe('nearestWord', () => {
  const words = [
    [0.1, 0.1, 0.1, 0.02, 'a'],
    [0.3, 0.1, 0.1, 0.02, 'b'],
    [0.1, 0.2, 0.1, 0.02, 'c'],
  ];
  test.each([
    ['inside a word', 0.15, 0.11, 0],
    ['between two words of a line, nearer the second', 0.27, 0.11, 1],
    ['just below a line', 0.35, 0.125, 1],
    ['too far below any line', 0.15, 0.16, -1],
    ['too far to the right', 0.6, 0.11, -1],
  ])('%s', (_, px, py, expected) => {
    expect(nearestWord(words, px, py, 1)).toBe(expected);
  });
  test('the page aspect scales horizontal distances', () => {
    // 0.05 to the right of "b" is 2.5 word heights on a square page, 5 on a page twice as wide.
    expect(nearestWord(words, 0.45, 0.11, 1)).toBe(1);
    expect(nearestWord(words, 0.45, 0.11, 2)).toBe(-1);
  });
  test('a tie goes to the earlier word', () => {
    const twins = [
      [0.1, 0.1, 0.1, 0.02, 'x'],
      [0.1, 0.1, 0.1, 0.02, 'y'],
    ];
    expect(nearestWord(twins, 0.15, 0.11, 1)).toBe(0);
  });
});
