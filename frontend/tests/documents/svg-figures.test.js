import { describe, expect, test } from 'vitest';
import { drawnElements, isCostlySvg, maxSvgElements } from '../../src/documents/svg-figures.js';
import { filteredSvg, useChainSvg } from './creation-fixtures.js';

const svg = (inner) => `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">${inner}</svg>`;
const root = (text) => new DOMParser().parseFromString(text, 'image/svg+xml').documentElement;

describe('drawnElements', () => {
  test.each([
    ['a plain drawing: its elements', svg('<g><rect/><rect/></g><circle/>'), 5],
    ['a use counts what it names', svg('<g id="a"><rect/><rect/></g><use href="#a"/><use xlink:href="#a"/>'), 1 + 3 + 2 * 4],
    ['a use of a missing or outside element is itself', svg('<use href="#nowhere"/><use href="other.svg#a"/>'), 3],
    // The root and its defs; the levels: a square, then groups of ten uses of the level below
    // (1 + 10 × 2, 1 + 10 × 22, 1 + 10 × 222); the last use of the top level.
    ['chains multiply', useChainSvg(3, 10), 2 + 1 + 21 + 221 + 2221 + 2222],
    ['a use inside what it names never ends', svg('<g id="a"><rect/><use href="#a"/></g>'), Infinity],
    ['nor does a ring of uses', svg('<g id="a"><use href="#b"/></g><g id="b"><use href="#a"/></g>'), Infinity],
  ])('%s', (_, text, count) => {
    expect(drawnElements(root(text))).toBe(count);
  });

  test('a chain of 10⁸ squares is counted at once, however deep', () => {
    expect(drawnElements(root(useChainSvg(8, 10)))).toBeGreaterThan(1e8);
    expect(drawnElements(root(useChainSvg(3000, 1)))).toBeGreaterThan(3000);
  });
});

describe('isCostlySvg', () => {
  test.each([
    ['a plain drawing', svg('<rect width="10" height="10"/>'), false],
    ['one at the element limit', svg('<rect/>'.repeat(maxSvgElements - 1)), false],
    ['one past it', svg('<rect/>'.repeat(maxSvgElements)), true],
    ['a use chain past it', useChainSvg(5, 10), true],
    ['filters', filteredSvg(1), true],
    ['a filter in a style', svg('<rect style="fill: red; filter: blur(50px)"/>'), true],
    ['a filter in a style sheet', svg('<style>rect { filter: url(#f) }</style><rect/>'), true],
  ])('%s: %s', (_, text, costly) => {
    expect(isCostlySvg(root(text))).toBe(costly);
  });
});
