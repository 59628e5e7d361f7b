import { describe, expect, test } from 'vitest';
import { Window } from 'happy-dom';
import { buildTranslation, fitTranslation, fontStacks } from '../../src/reader/translation-layer.js';

const newLayer = () => {
  const doc = new Window().document;
  const layer = doc.createElement('div');
  doc.body.append(layer);
  return layer;
};
const numbered = (el) => [...el.querySelectorAll('.tw')].map((w) => [w.dataset.i, w.textContent]);

const paragraph = (text, extra = {}) => ({
  x: 0.1, y: 0.2, w: 0.5, h: 0.04, text, size: 0.02, lineHeight: 0.025, family: 'sans-serif',
  bold: false, italic: false, align: 'left', indent: 0, maxH: 0.06, backdrop: null, lang: 'de', ...extra,
});

describe('buildTranslation', () => {
  test('numbers the words of the page block by block; pending boxes and page images take none', () => {
    const layer = newLayer();
    buildTranslation(layer, [
      { pending: true, x: 0.1, y: 0.1, w: 0.2, h: 0.05, size: 0.02, text: 'ignored words' },
      paragraph('Guten  Tag,\nWelt'),
      { kind: 'page', image: 'blob:clean' },
      {
        kind: 'bubble',
        text: 'ein sehr langes Wort',
        lang: 'de',
        color: '#111',
        size: 0.03,
        lineHeight: 0.035,
        lines: [
          { x: 0.5, y: 0.1, words: [{ text: 'ein', i: 0 }, { text: 'sehr', i: 1 }] },
          { x: 0.5, y: 0.14, words: [{ text: 'lan-', i: 2 }] },
          { x: 0.5, y: 0.18, words: [{ text: 'ges', i: 2 }, { text: 'Wort', i: 3 }] },
        ],
      },
      paragraph('Ende'),
    ]);
    expect(numbered(layer)).toEqual([
      ['0', 'Guten'], ['1', 'Tag,'], ['2', 'Welt'],
      ['3', 'ein'], ['4', 'sehr'], ['5', 'lan-'], ['5', 'ges'], ['6', 'Wort'],
      ['7', 'Ende'],
    ]);
    const [pending, block, image, line] = layer.children;
    expect(pending.className).toBe('trans-pending');
    expect(image.className).toBe('trans-page');
    expect(image.getAttribute('src')).toBe('blob:clean');
    // White space between words stays as it was, as text.
    expect(block.textContent).toBe('Guten  Tag,\nWelt');
    expect(line.className).toBe('trans-line');
    expect(line.textContent).toBe('ein sehr');
    expect(line.lang).toBe('de');
  });

  test('the next block after a bubble starts after the words of its text, not of its lines', () => {
    const layer = newLayer();
    buildTranslation(layer, [
      { kind: 'bubble', text: 'one two three', lines: [{ x: 0.5, y: 0.1, words: [{ text: 'one', i: 0 }] }], size: 0.03, lineHeight: 0.03 },
      paragraph('four'),
    ]);
    expect(numbered(layer)).toEqual([['0', 'one'], ['3', 'four']]);
  });

  test('text from a translation is never read as markup', () => {
    const layer = newLayer();
    buildTranslation(layer, [paragraph('<img src=x onerror=alert(1)> &amp;')]);
    expect(layer.querySelector('img')).toBe(null);
    expect(layer.textContent).toBe('<img src=x onerror=alert(1)> &amp;');
  });

  test('a paragraph block takes its style from the block, with defaults', () => {
    const layer = newLayer();
    buildTranslation(layer, [
      paragraph('a', { family: 'fraktur', bold: true, italic: true, align: undefined, color: undefined, background: undefined }),
      paragraph('b', { family: 'monospace', color: '#222', background: '#eee', align: 'justify', backdrop: 'blob:textless' }),
    ]);
    const [a, b] = layer.children;
    expect(a.style.fontFamily).toBe(fontStacks.serif);
    expect([a.style.fontWeight, a.style.fontStyle, a.style.textAlign]).toEqual(['700', 'italic', 'left']);
    expect(a.style.color).toMatch(/#161616|rgb\(22, 22, 22\)/);
    expect(a.style.backgroundColor).toMatch(/#fff|rgb\(255, 255, 255\)/);
    expect(b.style.fontFamily).toBe(fontStacks.monospace);
    expect(b.style.textAlign).toBe('justify');
    expect(b.style.backgroundImage).toContain('blob:textless');
    expect(a.style.left).toBe(`${(0.1 - 0.006) * 100}%`);
    expect(a.style.width).toBe(`${(0.5 + 0.012) * 100}%`);
    expect(a.style.top).toBe(`${(0.2 - 0.18 * 0.02) * 100}%`);
  });

  test('an empty list clears the layer', () => {
    const layer = newLayer();
    buildTranslation(layer, [paragraph('x')]);
    buildTranslation(layer, []);
    expect(layer.children).toHaveLength(0);
  });
});

describe('fitTranslation', () => {
  test('sizes text in pixels of the page as shown, and waits while the page has no height', () => {
    const layer = newLayer();
    buildTranslation(layer, [
      paragraph('Hallo', { indent: 0.05 }),
      { kind: 'bubble', text: 'x', size: 0.03, lineHeight: 0.04, lines: [{ x: 0.5, y: 0.1, words: [{ text: 'x', i: 0 }] }] },
    ]);
    const [block, line] = layer.children;
    fitTranslation(layer);
    expect(block.style.fontSize).toBe('');
    Object.defineProperty(layer, 'clientHeight', { value: 1000 });
    Object.defineProperty(layer, 'clientWidth', { value: 800 });
    fitTranslation(layer);
    expect(block.style.fontSize).toBe('20px');
    expect(block.style.lineHeight).toBe('25px');
    expect(block.style.textIndent).toBe('40px');
    // (h + 2 × 0.18 size) of the page height.
    expect(parseFloat(block.style.height)).toBeCloseTo((0.04 + 0.36 * 0.02) * 1000, 6);
    expect(line.style.fontSize).toBe('30px');
    expect(line.style.lineHeight).toBe('40px');
  });
});
