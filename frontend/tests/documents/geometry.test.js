import { describe, expect, test } from 'vitest';
import { bookPageSize, containBox, round4 } from '../../src/documents/geometry.js';

const a4 = { width: 595, height: 842 };
const a4Landscape = { width: 842, height: 595 };

// A stand-in pdf.js document: pages of the given sizes, recording which ones were read.
function fakeDoc(sizes) {
  const read = [];
  return {
    read,
    numPages: sizes.length,
    async getPage(number) {
      read.push(number);
      const size = sizes[number - 1];
      return { getViewport: ({ scale }) => ({ width: size.width * scale, height: size.height * scale }) };
    },
  };
}

describe('containBox', () => {
  test.each([
    ['same shape fills the box', { width: 100, height: 200 }, { width: 50, height: 100 }, { x: 0, y: 0, width: 1, height: 1 }],
    ['landscape page in a portrait box gets bands above and below', a4Landscape, a4, { x: 0, y: 0.2503, width: 1, height: 0.4994 }],
    ['narrow page in a wide box is centred left to right', { width: 50, height: 100 }, { width: 200, height: 100 }, { x: 0.375, y: 0, width: 0.25, height: 1 }],
    ['a smaller page is scaled up, not left small', { width: 10, height: 10 }, { width: 100, height: 100 }, { x: 0, y: 0, width: 1, height: 1 }],
  ])('%s', (_, page, box, expected) => {
    const place = containBox(page, box);
    for (const key of ['x', 'y', 'width', 'height']) expect(round4(place[key])).toBeCloseTo(expected[key], 4);
    // Centred: the bands on both sides are equal.
    expect(place.x * 2 + place.width).toBeCloseTo(1, 10);
    expect(place.y * 2 + place.height).toBeCloseTo(1, 10);
  });
});

describe('bookPageSize', () => {
  test('the most common size among the first 24 pages wins and later pages are not read', async () => {
    const sizes = [...Array(20).fill(a4), ...Array(4).fill(a4Landscape), ...Array(40).fill(a4Landscape)];
    const doc = fakeDoc(sizes);
    expect(await bookPageSize(doc)).toEqual(a4);
    expect(doc.read).toEqual(Array.from({ length: 24 }, (_, i) => i + 1));
  });

  test('equal counts: the size met first wins', async () => {
    expect(await bookPageSize(fakeDoc([a4Landscape, a4, a4, a4Landscape]))).toEqual(a4Landscape);
    expect(await bookPageSize(fakeDoc([a4, a4Landscape]))).toEqual(a4);
  });

  test('ratios closer than 0.02 form one group with the size of its first page', async () => {
    // 0.7067, 0.72 and 0.695 are each within 0.02 of the first page's ratio; 0.75 is not.
    const first = { width: 595, height: 842 };
    const close = [{ width: 612, height: 850 }, { width: 590, height: 849 }];
    const other = { width: 600, height: 800 };
    const doc = fakeDoc([other, other, first, ...close]);
    expect(await bookPageSize(doc)).toEqual(first);
  });

  test('a short book reads only its pages', async () => {
    const doc = fakeDoc([a4Landscape]);
    expect(await bookPageSize(doc)).toEqual(a4Landscape);
    expect(doc.read).toEqual([1]);
  });
});
