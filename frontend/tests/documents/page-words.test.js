import { describe, expect, test } from 'vitest';
import { containBox } from '../../src/documents/geometry.js';
import { fontStyleOf, multiplyTransform, pageWords } from '../../src/documents/page-words.js';

// A 100 × 200 page at scale 1, as pdf.js gives it: y flipped, origin at the top left.
const viewport = { width: 100, height: 200, scale: 1, transform: [1, 0, 0, -1, 0, 200] };
const wholeBox = { x: 0, y: 0, width: 1, height: 1 };
// Every character 5 units wide, except the zero-width space.
const measure = (text) => [...text].filter((ch) => ch !== '\u200b').length * 5;
const plain = () => ({ bold: false, italic: false, serif: false, sans: false });

const run = (str, transform, width, fontName = 'f1') => ({ str, transform, width, fontName });
const words = (items, options = {}) =>
  pageWords({
    items,
    styles: options.styles ?? { f1: { fontFamily: 'sans-serif' } },
    viewport: options.viewport ?? viewport,
    place: options.place ?? wholeBox,
    measure,
    traitsOf: options.traitsOf ?? plain,
  });
const boxes = (list) => list.map((w) => [w[4], ...w.slice(0, 4)]);

describe('pageWords', () => {
  test('words of a run follow the measured offsets, scaled to the run width in the PDF', () => {
    // "ab  cd" measures 30 but is 60 wide in the PDF: every measure counts twice.
    const list = words([run('ab  cd', [10, 0, 0, 10, 10, 150], 60)]);
    // Font height 10 at baseline y = 50 (from the top): top = 50 - 8.2, height = 10.
    expect(boxes(list)).toEqual([
      ['ab', 0.1, 0.209, 0.2, 0.05],
      ['cd', 0.5, 0.209, 0.2, 0.05],
    ]);
    // Both words share the run's one style record.
    expect(list[0][5]).toBe(list[1][5]);
    expect(list[0][5]).toEqual({ size: 0.05, family: 'sans-serif', bold: false, italic: false, baseline: 0.25 });
  });

  test('a run with no width in the PDF keeps the measured widths', () => {
    expect(boxes(words([run('abcd', [10, 0, 0, 10, 0, 100], 0)]))).toEqual([['abcd', 0, 0.459, 0.2, 0.05]]);
  });

  test('blank runs, empty runs, zero font heights and words without area give nothing', () => {
    const list = words([
      run('   ', [10, 0, 0, 10, 0, 100], 15),
      run('', [10, 0, 0, 10, 0, 100], 0),
      run('gone', [0, 0, 0, 0, 0, 100], 20),
      run('ab \u200b', [10, 0, 0, 10, 0, 100], 15),
    ]);
    expect(list.map((w) => w[4])).toEqual(['ab']);
  });

  test('vertical writing: the words of a column get boxes down the column, one column wide', () => {
    // As pdf.js gives a column of vertical Japanese: the origin at the top, in the middle of the
    // column; the run's length as its height, the font size as its width.
    const column = { ...run('縦書き の文章', [10, 0, 0, 10, 50, 180], 10), height: 70 };
    const styles = { f1: { fontFamily: 'monospace', vertical: true } };
    // "縦書き の文章" measures 35 but is 70 long: every measure counts twice.
    expect(boxes(words([column], { styles }))).toEqual([
      ['縦書き', 0.45, 0.1, 0.1, 0.15],
      ['の文章', 0.45, 0.3, 0.1, 0.15],
    ]);
    // Word indices stay as they are: one word per run of non-space characters, in order.
    expect(words([column], { styles }).map((w) => w[4])).toEqual(['縦書き', 'の文章']);
  });

  test('rotated text gives the upright bounding box of the turned word', () => {
    // Text running upwards (turned a quarter counter-clockwise) from (50, 50) in PDF space.
    const list = words([run('ab', [0, 10, -10, 0, 50, 50], 20)]);
    // Along the run: 20 units up from y = 150 (top-down); across it: 8.2 to the left, 1.8 to the right.
    const [x, y, w, h] = list[0];
    expect(x).toBeCloseTo(0.418, 4);
    expect(y).toBeCloseTo(0.65, 4);
    expect(w).toBeCloseTo(0.1, 4);
    expect(h).toBeCloseTo(0.1, 4);
  });

  test('a landscape page in a portrait book box keeps its words within its placement', () => {
    const landscape = { width: 200, height: 100, scale: 1, transform: [1, 0, 0, -1, 0, 100] };
    const place = containBox(landscape, { width: 100, height: 200 });
    const list = words([run('ab cd', [10, 0, 0, 10, 0, 10], 200)], { viewport: landscape, place });
    for (const [x, y, w, h] of list) {
      expect(x).toBeGreaterThanOrEqual(place.x - 1e-4);
      expect(x + w).toBeLessThanOrEqual(place.x + place.width + 1e-4);
      expect(y).toBeGreaterThanOrEqual(place.y - 1e-4);
      expect(y + h).toBeLessThanOrEqual(place.y + place.height + 1e-4);
    }
    // The last word ends where the run ends: at the page's right edge.
    const last = list.at(-1);
    expect(last[0] + last[2]).toBeCloseTo(1, 3);
    // Sizes are fractions of the book box: font 10 of a page drawn a quarter of the box high.
    expect(list[0][5].size).toBe(0.025);
    expect(list[0][5].baseline).toBe(0.6);
  });

  test.each([
    ['the record says monospace', { fontFamily: 'monospace' }, { sans: true }, 'monospace'],
    ['the font is named sans', { fontFamily: 'serif' }, { sans: true }, 'sans-serif'],
    ['the font is named serif', { fontFamily: 'sans-serif' }, { serif: true }, 'serif'],
    ['the record says serif', { fontFamily: 'serif' }, {}, 'serif'],
    ['nothing is known', {}, {}, 'sans-serif'],
  ])('family when %s', (_, record, traits, family) => {
    const list = words([run('ab', [10, 0, 0, 10, 0, 100], 10)], {
      styles: { f1: record },
      traitsOf: () => ({ ...plain(), ...traits }),
    });
    expect(list[0][5].family).toBe(family);
  });

  test('bold and italic come from the font traits', () => {
    const list = words([run('ab', [10, 0, 0, 10, 0, 100], 10)], {
      traitsOf: () => ({ ...plain(), bold: true, italic: true }),
    });
    expect(list[0][5]).toMatchObject({ bold: true, italic: true });
  });
});

describe('multiplyTransform', () => {
  test('applies the second matrix first', () => {
    // Scale by 2, then shift by (5, 7).
    expect(multiplyTransform([1, 0, 0, 1, 5, 7], [2, 0, 0, 2, 0, 0])).toEqual([2, 0, 0, 2, 5, 7]);
    expect(multiplyTransform([2, 0, 0, 2, 0, 0], [1, 0, 0, 1, 5, 7])).toEqual([2, 0, 0, 2, 10, 14]);
  });
});

describe('fontStyleOf', () => {
  const objs = (fonts) => ({ has: (name) => name in fonts, get: (name) => fonts[name] });
  test.each([
    ['PostScript name with weight and slant', { name: 'ABCDEF+Garamond-BoldItalic' }, { bold: true, italic: true, serif: true, sans: false }],
    ['flags without names', { name: 'F1', bold: false, black: true, italic: true }, { bold: true, italic: true, serif: false, sans: false }],
    ['a sans face is not serif', { name: 'NotoSans-Regular', fallbackName: 'sans-serif' }, { bold: false, italic: false, serif: false, sans: true }],
    ['fallback name counts', { name: 'XYZ', fallbackName: 'serif' }, { bold: false, italic: false, serif: true, sans: false }],
    ['Helvetica', { name: 'Helvetica-Oblique' }, { bold: false, italic: true, serif: false, sans: true }],
    ['semibold', { name: 'Minion-Semibold' }, { bold: true, italic: false, serif: true, sans: false }],
  ])('%s', (_, font, traits) => {
    expect(fontStyleOf(objs({ f: font }), 'f')).toEqual(traits);
  });

  test('an unknown font or a failing lookup has no traits', () => {
    const none = { bold: false, italic: false, serif: false, sans: false };
    expect(fontStyleOf(objs({}), 'f')).toEqual(none);
    const broken = { has: () => true, get: () => { throw new Error('not resolved'); } };
    expect(fontStyleOf(broken, 'f')).toEqual(none);
  });
});
