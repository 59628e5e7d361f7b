import { describe, expect, test } from 'vitest';
import { fitLines, letterBlock, letteringCase, sizeLadder, smallestSize, toLetteringWords } from '../../src/manga/lettering.js';
import { letterPage } from '../../src/manga/render.js';
import { blankPage, measureAt, pageContext, textBlock } from './pages.js';

describe('font sizes', () => {
  test.each([
    // charSize, first, count, last
    [20, 21, 13, 21 * 0.93 ** 12],
    [10, 10.5, 6, 10.5 * 0.93 ** 5],
    [30, 31.5, 13, 31.5 * 0.93 ** 12],
    [6.7, 7.035, 1, 7.035],
    [6.6, undefined, 0, undefined],
    [6, undefined, 0, undefined],
  ])('charSize %d: from %d, %d sizes down to %d', (cs, first, count, last) => {
    const sizes = sizeLadder(cs);
    expect(sizes).toHaveLength(count);
    if (count === 0) return;
    expect(sizes[0]).toBeCloseTo(first, 9);
    expect(sizes.at(-1)).toBeCloseTo(last, 9);
    expect(sizes.at(-1)).toBeGreaterThanOrEqual(Math.max(7, 0.42 * cs));
    expect(sizes.at(-1) * 0.93).toBeLessThan(Math.max(7, 0.42 * cs));
  });

  test.each([
    [20, 21 * 0.93 ** 12],
    [6.7, 7.035],
    [6, 7],
    [6.6, 7],
  ])('the last resort of charSize %d letters at %d px', (cs, size) => {
    expect(smallestSize(cs)).toBeCloseTo(size, 9);
  });

  test('very small type still gets lettered at the smallest size', () => {
    const page = blankPage(400, 300);
    const info = { frame: { x0: 100, y0: 100, x1: 130, y1: 106 }, cs: 6, ink: [0, 0, 0], paper: [255, 255, 255], plain: true };
    const lettering = letterBlock(page, info, 'Hi there', 'en', measureAt);
    expect(lettering.size).toBe(7);
    expect(lettering.lines.flatMap((line) => line.words.map((word) => word.text)).join(' ')).toBe('HI THERE');
  });
});

describe('case of the lettering', () => {
  test.each([
    ['en', 'Hello there', 'HELLO THERE'],
    ['de', 'Die Straße', 'DIE STRASSE'],
    ['tr', 'istanbul', 'İSTANBUL'],
    ['el', 'καλημέρα', 'ΚΑΛΗΜΕΡΑ'],
    ['ja', 'Hello', 'Hello'],
    ['zh', 'iPhone', 'iPhone'],
    ['ko', 'Hello', 'Hello'],
    ['ar', 'Hello', 'Hello'],
  ])('%s: %j is lettered %j', (lang, text, lettered) => {
    expect(letteringCase(text, lang)).toBe(lettered);
  });

  test('words are numbered by their place in the text', () => {
    expect(toLetteringWords(' two  words\nthree ')).toEqual([
      { text: 'two', i: 0 },
      { text: 'words', i: 1 },
      { text: 'three', i: 2 },
    ]);
  });
});

// A measure of 10 px per character at every size, on an area of `height` whose slots are
// `width` wide.
const measure = (text) => Array.from(text).length * 10;
const words = (text) => toLetteringWords(text).map((word) => ({ ...word, width: measure(word.text) }));
const area = (width, height, centerY = 100) => ({ height, centerY, slot: () => ({ width, center: 50 }) });
const texts = (fit) => (fit ? fit.lines.map((line) => line.words.map((word) => word.text).join(' ')) : null);

describe('fitLines', () => {
  test.each([
    // text, lang, slot width, area height, split allowed, lines
    ['ab cd ef', 'en', 80, 20, true, ['ab cd ef']],
    ['ab cd ef', 'en', 79, 20, true, null],
    ['ab cd ef', 'en', 79, 40, true, ['ab cd', 'ef']],
    ['ab cd ef', 'zh', 60, 20, true, ['ab cd ef']],
    ['abcdefgh', 'en', 50, 60, false, null],
    ['abcdefgh', 'en', 50, 60, true, ['abcd-', 'efgh']],
    ['abcdefgh', 'zh', 50, 60, true, ['abcde', 'fgh']],
    ['abcdefgh', 'en', 29, 200, true, null],
    ['a bcdefgh', 'en', 40, 60, true, ['a', 'bcd-', 'efgh']],
  ])('%j in %s, %d px wide and %d high, split %s: %j', (text, lang, width, height, split, lines) => {
    expect(texts(fitLines(measure, words(text), area(width, height), 17.857142857142858, lang, split))).toEqual(lines);
  });

  test('lines are stacked on the centre of the area; a split word keeps its number', () => {
    const fit = fitLines(measure, words('go abcdefgh'), area(50, 100, 200), 10, 'en');
    expect(fit.lineHeight).toBeCloseTo(11.2, 9);
    expect(fit.lines.map((line) => [Number(line.y.toFixed(9)), line.x, line.width, line.words])).toEqual([
      [200 - 3 * 5.6, 50, 20, [{ text: 'go', i: 0, width: 20 }]],
      [200 - 5.6, 50, 50, [{ text: 'abcd-', i: 1, width: 50 }]],
      [200 + 5.6, 50, 40, [{ text: 'efgh', i: 1, width: 40 }]],
    ]);
  });

  test('a line without room fails its line count', () => {
    const gapped = { height: 100, centerY: 100, slot: (y0) => (y0 < 95 ? { width: 100, center: 50 } : null) };
    // one line (from 94.4) has room; of two lines (from 88.8 and 100) the second has none, and
    // of three the third, even when two would hold the words
    expect(texts(fitLines(measure, words('abc def'), gapped, 10, 'en'))).toEqual(['abc def']);
    expect(fitLines(measure, words('abc def ghi jkl'), gapped, 10, 'en')).toBeNull();
  });
});

describe('letterBlock', () => {
  const page = blankPage(800, 600);
  const box = (w, h, cs = 20) => ({
    frame: { x0: 300, y0: 200, x1: 300 + w, y1: 200 + h },
    cs,
    ink: [0, 0, 0],
    paper: [255, 255, 255],
    plain: true,
  });

  test('takes the largest size at which the words fit whole', () => {
    // the box is 45 + 8 wide: 1.05·20 = 21 px type gives 12.6 px per character
    const lettering = letterBlock(page, box(20, 60), 'no yes', 'en', measureAt);
    expect(lettering.size).toBe(21);
    expect(texts(lettering)).toEqual(['NO', 'YES']);
  });

  test('splits a word only when no size fits it whole', () => {
    const lettering = letterBlock(page, box(20, 60), 'extraordinary', 'en', measureAt);
    expect(lettering.lines.length).toBeGreaterThan(1);
    expect(lettering.lines[0].words[0].text).toMatch(/^EXT.*-$/);
    expect(lettering.lines.flatMap((line) => line.words.map((word) => word.i))).toEqual(lettering.lines.map(() => 0));
  });

  test('the last resort is bounded: a word that fits nowhere gives a bubble without lines', () => {
    let calls = 0;
    const huge = () => () => {
      calls += 1;
      return 1e9;
    };
    const lettering = letterBlock(page, box(20, 100), 'unfittable words everywhere', 'en', huge);
    expect(lettering).toEqual({ size: smallestSize(20), lineHeight: 1.12 * smallestSize(20), lines: [] });
    expect(calls).toBeLessThan(5000);
  });

  test('at the last resort the lines may run past the area', () => {
    // a 2 × 2 px block: no size fits a word in its 6 px, and no line count its 13 px of height
    const lettering = letterBlock(page, box(2, 2, 10), 'one two three four', 'en', measureAt);
    expect(lettering.size).toBeCloseTo(smallestSize(10), 9);
    expect(texts(lettering).join(' ')).toBe('ONE TWO THREE FOUR');
  });
});

describe('bubbles', () => {
  const read = (block, text = 'こんにちは') => ({ page: blankPage(800, 600), blocks: [{ ...block, text }] });
  const letter = (shown, translations, lang = 'en') => letterPage(shown, translations, lang, { context: pageContext(shown.page), measureAt });

  test('carry the block, the size, the ink and the lines in page fractions', () => {
    const block = textBlock({ x: 200, y: 120, w: 40, h: 120, charSize: 24 });
    const [bubble] = letter(read(block), ['  Hello there  ']);
    expect(bubble).toMatchObject({ kind: 'bubble', lang: 'en', text: 'Hello there', x: 0.25, y: 0.2, w: 0.05, h: 0.2 });
    expect(bubble.color).toBe('rgba(20, 20, 20, 1)');
    expect(bubble.size * 600).toBeGreaterThan(7);
    expect(bubble.lineHeight).toBeCloseTo(1.12 * bubble.size, 12);
    expect(bubble.lines.map((line) => line.words)).toEqual([[{ text: 'HELLO', i: 0 }], [{ text: 'THERE', i: 1 }]]);
    expect(bubble.lines.every((line) => line.x === 220 / 800)).toBe(true);
  });

  test('a translation empty after clean-up leaves the block erased and unlettered', () => {
    const block = textBlock({ x: 200, y: 120, w: 40, h: 120, charSize: 24 });
    const shown = read(block);
    const context = pageContext(shown.page);
    expect(letterPage(shown, ['   '], 'en', { context, measureAt })).toEqual([]);
    expect(letterPage(shown, [], 'en', { context, measureAt })).toEqual([]);
    expect(context.calls.filter((call) => call[0] === 'fillRect')).toHaveLength(2);
  });

  test.each([
    ['the bottom', 560, (bubble) => bubble.lines.at(-1).y * 600 + bubble.lineHeight * 600, 596],
    ['the top', 0, (bubble) => bubble.lines[0].y * 600, 4],
  ])('a lettering that would run past %s of the page is moved 4 px inside it', (_, y, edge, at) => {
    const block = textBlock({ x: 200, y, w: 30, h: 40, charSize: 30 });
    const [bubble] = letter(read(block), ['one two three four five six seven']);
    expect(edge(bubble)).toBeCloseTo(at, 9);
  });

  test('for zh the case is kept and words are split without a hyphen', () => {
    const block = textBlock({ x: 200, y: 120, w: 20, h: 60, charSize: 20 });
    const [bubble] = letter(read(block), ['你好世界朋友们今天天气很好'], 'zh');
    expect(bubble.lines.length).toBeGreaterThan(1);
    expect(bubble.lines.map((line) => line.words[0].text).join('')).toBe('你好世界朋友们今天天气很好');
  });
});
