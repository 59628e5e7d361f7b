import { describe, expect, test } from 'vitest';
import { countLabel, cssAspect, noteTilt } from '../../src/library/library-markup.js';

describe('small helpers', () => {
  test.each([
    ['', -1.2],
    ['a', 0],
    ['b', 0.6],
    ['c', 1.2],
    ['d', -1.2],
    ['e', -0.6],
  ])('noteTilt(%j) is %s', (id, tilt) => {
    expect(noteTilt(id)).toBe(tilt);
  });

  test('noteTilt of a long id is stable and one of the five angles', () => {
    const id = '3f0c1e2a-9b8d-4c7e-a6f5-0123456789ab';
    expect([-1.2, -0.6, 0, 0.6, 1.2]).toContain(noteTilt(id));
    expect(noteTilt(id)).toBe(noteTilt(id));
  });

  test.each([
    [0.5, 0.5],
    ['1.5', 1.5],
    [0, 0.72],
    [-1, 0.72],
    [Number.NaN, 0.72],
    [Infinity, 0.72],
    [undefined, 0.72],
    ['1;background:url(x)', 0.72],
  ])('cssAspect(%j) is %s', (value, aspect) => {
    expect(cssAspect(value)).toBe(aspect);
  });

  test.each([
    [1, 'bookmark', '1 bookmark'],
    [2, 'bookmark', '2 bookmarks'],
    [1, 'phrase', '1 phrase'],
    [5, 'phrase', '5 phrases'],
  ])('countLabel(%i, %s)', (count, noun, text) => {
    expect(countLabel(count, noun)).toBe(text);
  });
});
