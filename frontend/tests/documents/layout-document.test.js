import { describe, expect, test } from 'vitest';
import {
  layoutDocument,
  longWord,
  paragraphCuts,
  paragraphLength,
  withoutLayoutAttributes,
  wordPieces,
} from '../../src/documents/layout-document.js';
import { runningText } from './creation-fixtures.js';

const mended = (content) => layoutDocument({ pageSize: 'A4', content }).content;

describe('layoutDocument', () => {
  test('the first element with an id keeps it; later ones lose the id, not themselves', () => {
    const content = mended([
      { text: [{ text: 'a', id: 'index-0' }, { text: 'b', id: 'other' }] },
      { stack: [{ text: 'c', id: 'index-0', bold: true }] },
      { table: { body: [[{ text: 'd', id: 'other' }, { ul: [{ text: 'e', id: 'index-0' }] }]] } },
    ]);
    expect(content).toEqual([
      { text: [{ text: 'a', id: 'index-0' }, { text: 'b', id: 'other' }] },
      { stack: [{ text: 'c', bold: true }] },
      { table: { body: [[{ text: 'd' }, { ul: [{ text: 'e' }] }]] } },
    ]);
  });

  test('tables without cells are left out; in a cell, an empty table leaves an empty cell', () => {
    const content = mended([
      { text: 'before' },
      { table: { body: [] }, marginBottom: 5 },
      { table: { body: [[], []] } },
      { stack: [{ table: {} }, { text: 'inside' }] },
      { table: { body: [[{ table: { body: [] } }, 'x']] } },
      { text: 'after' },
    ]);
    expect(content).toEqual([
      { text: 'before' },
      { stack: [{ text: 'inside' }] },
      { table: { body: [[{ text: '' }, 'x']] } },
      { text: 'after' },
    ]);
  });

  test('rows shorter than the longest are filled with empty cells', () => {
    const [table] = mended([{ table: { widths: ['*'], body: [['a'], ['b', 'c', 'd'], []] } }]);
    expect(table.table.body).toEqual([
      ['a', { text: '' }, { text: '' }],
      ['b', 'c', 'd'],
      [{ text: '' }, { text: '' }, { text: '' }],
    ]);
  });

  test('content that is itself an empty table becomes no content', () => {
    expect(mended({ table: { body: [] } })).toEqual([]);
  });

  test.each([
    ['https://example.test/a?b#c', 'https://example.test/a?b#c'],
    ['HTTP://example.test/', 'HTTP://example.test/'],
    ['  mailto:someone@example.test ', 'mailto:someone@example.test'],
    ['javascript:alert(1)', undefined],
    [' JavaScript:alert(1)', undefined],
    ['file:///etc/passwd', undefined],
    ['data:text/html,<b>x</b>', undefined],
    ['chapter2.xhtml#part', undefined],
    ['//example.test/', undefined],
    ['', undefined],
  ])('a link to %j is kept as %j', (link, kept) => {
    const [node] = mended([{ text: 'x', link, decoration: 'underline' }]);
    expect(node.link).toBe(kept);
    expect(node.decoration).toBe('underline');
  });

  test('links to the document’s own anchors stay', () => {
    expect(mended([{ text: 'x', linkToDestination: 'part-2' }])).toEqual([{ text: 'x', linkToDestination: 'part-2' }]);
  });

  test('the rest of the definition is left as it is', () => {
    const definition = { pageSize: { width: 595, height: 842 }, styles: { 'html-p': { margin: [0, 0, 0, 7] } }, content: [{ text: 'x' }] };
    expect(layoutDocument(structuredClone(definition))).toEqual(definition);
  });
});

test('the converter’s own data-pdfmake attributes are removed from documents', () => {
  const doc = new DOMParser().parseFromString(
    `<body data-pdfmake="{}"><p data-pdfmake="{'link':'https://injected.test/'}" data-other="kept">x</p>` +
      '<div data-pdfmake-type="columns"><table data-pdfmake=\'{"layout":"noBorders"}\'></table></div></body>',
    'text/html',
  );
  withoutLayoutAttributes(doc.body);
  expect(doc.body.outerHTML).toBe('<body><p data-other="kept">x</p><div><table></table></div></body>');
});

describe('long words', () => {
  const word = (length) => Array.from({ length }, (_, i) => 'abcdefghijklmnopqrstuvwxyz'[i % 26]).join('');
  const long = word(1000);
  const texts = (pieces) => pieces.map((piece) => (typeof piece === 'string' ? piece : piece.text));

  test.each([
    ['words of ordinary length', 'A sentence of ordinary words, nothing longer than a line.'],
    ['a word at the limit', word(longWord)],
    ['an address under the limit', 'See https://example.test/a/rather/long/path/to/a/page?with=query'],
    ['many short words', 'word '.repeat(300)],
  ])('%s are left as they are', (_, text) => {
    expect(wordPieces(text)).toBeNull();
    expect(mended([{ text }, text, { text: [text, { text, bold: true }] }])).toEqual([{ text }, text, { text: [text, { text, bold: true }] }]);
  });

  test('a long word is cut into pieces no longer than the limit; its text stays whole', () => {
    const text = `Before ${long} after`;
    const pieces = wordPieces(text);
    expect(pieces.join('')).toBe(text);
    expect(pieces.length).toBeGreaterThanOrEqual(1000 / longWord);
    for (const piece of pieces) expect(piece.replace(/^Before | after$/g, '').length).toBeLessThanOrEqual(longWord);
  });

  test.each([
    ['surrogate pairs', '😀'],
    ['combining marks', 'e\u0301'],
    ['emoji joined with a joiner and skin tones', '👩🏽\u200D🚀'],
    ['variation selectors', '✌\uFE0F'],
  ])('%s are never split', (_, character) => {
    for (const offset of [0, 1, 2, 3]) {
      const text = 'x'.repeat(offset) + character.repeat(200);
      const pieces = wordPieces(text);
      expect(pieces.join('')).toBe(text);
      for (const piece of pieces.slice(1)) expect(piece.startsWith(character)).toBe(true);
    }
  });

  test('every route into the layout gets the pieces: paragraphs, inline texts, list items and cells', () => {
    const [paragraph, item, inline, table, list] = mended([
      { text: long, fontSize: 12 },
      long,
      { text: ['Before ', { text: long, bold: true, id: 'w', link: 'https://example.test/' }, ' after'] },
      { table: { body: [[long, { text: long }]] } },
      { ul: [long] },
    ]);
    expect(paragraph).toEqual({ text: wordPieces(long), fontSize: 12 });
    expect(item).toEqual({ text: wordPieces(long) });
    expect(inline.text.slice(1, -1)).toEqual(
      wordPieces(long).map((text, i) => ({ text, bold: true, link: 'https://example.test/', ...(i === 0 ? { id: 'w' } : {}) })),
    );
    expect(inline.text.map((part) => part.text ?? part).join('')).toBe(`Before ${long} after`);
    expect(table.table.body).toEqual([[{ text: wordPieces(long) }, { text: wordPieces(long) }]]);
    expect(list.ul).toEqual([{ text: wordPieces(long) }]);
  });

  // The layout spreads a justified line's room over the gaps between its pieces of text.
  test('in justified text the pieces are not spread apart; other alignments stay as they are', () => {
    const definition = layoutDocument({
      defaultStyle: { alignment: 'justify' },
      styles: { centred: { alignment: 'center' } },
      content: [{ text: long }, { text: long, style: ['centred'] }, { stack: [{ text: long }], alignment: 'right' }],
    });
    const [justified, centred, right] = definition.content;
    expect(justified.text).toEqual(wordPieces(long).map((text) => ({ text, alignment: 'left' })));
    expect(centred.text).toEqual(wordPieces(long));
    expect(right.stack[0].text).toEqual(wordPieces(long));
    expect(texts(justified.text).join('')).toBe(long);
  });
});

describe('long paragraphs', () => {
  // The texts of a node's pieces, each as one string.
  const pieceTexts = (node) => node.stack.map((piece) => [piece.text].flat().map((leaf) => leaf.text ?? leaf).join(''));
  const long = runningText(10000);

  test.each([
    ['after the last line break in the second half of a piece', `${'x '.repeat(1000)}\nline ${'y '.repeat(1000)}`, 'line', '\n'],
    ['else after the end of a sentence', `${runningText(2400)}Last words. Next ${'y '.repeat(1000)}`, 'Next', 'words. '],
    ['else after a space', `${'z'.repeat(2000)} ${'w'.repeat(2000)}`, 'w', 'z '],
    ['else where the piece is full, between two characters', '😀'.repeat(2000), '😀', '😀'],
  ])('a cut falls %s', (_, text, starts, ends) => {
    const [cut] = paragraphCuts(text);
    expect(cut).toBeGreaterThan(paragraphLength / 2);
    expect(cut).toBeLessThanOrEqual(paragraphLength);
    expect(text.slice(cut).startsWith(starts)).toBe(true);
    expect(text.slice(0, cut).endsWith(ends)).toBe(true);
  });

  test('a paragraph no longer than a piece is left whole', () => {
    const text = runningText(paragraphLength);
    expect(paragraphCuts(text)).toEqual([]);
    expect(mended([{ text, style: ['html-p'] }])).toEqual([{ text, style: ['html-p'] }]);
  });

  test('a long paragraph becomes a stack of its pieces: the text whole, the node’s properties for all of it', () => {
    const [node] = mended([{ text: long, id: 'p1', style: ['html-p'], margin: [0, 5, 0, 10], fontSize: 12, leadingIndent: 20, alignment: 'justify' }]);
    expect(node).toEqual({ stack: expect.any(Array), style: ['html-p'], margin: [0, 5, 0, 10], fontSize: 12, leadingIndent: 20, alignment: 'justify' });
    expect(pieceTexts(node).join('')).toBe(long);
    for (const text of pieceTexts(node)) expect(text.length).toBeLessThanOrEqual(paragraphLength);
    for (const text of pieceTexts(node).slice(0, -1)) expect(text).toMatch(/ahead\. $/);
    // Only the first piece is the paragraph's destination and indents its first line.
    expect(node.stack.map(({ text, ...rest }) => rest)).toEqual([{ id: 'p1' }, ...Array(node.stack.length - 1).fill({ leadingIndent: 0 })]);
  });

  test('inline texts keep their own properties across the cuts; nested ones are flattened as the layout does', () => {
    const parts = Array.from({ length: 200 }, (_, i) => ({ text: runningText(100), bold: i % 2 === 0, id: `w${i}` }));
    const [node] = mended([{ text: [{ text: parts.slice(0, 100) }, ...parts.slice(100)] }]);
    const leaves = node.stack.flatMap((piece) => piece.text);
    expect(leaves.map((leaf) => leaf.text).join('')).toBe(parts.map((part) => part.text).join(''));
    // Every character as bold (B) or not (n), before and after.
    const boldness = (list) => list.map((leaf) => (leaf.bold ? 'B' : 'n').repeat(leaf.text.length)).join('');
    expect(boldness(leaves)).toBe(boldness(parts));
    expect(node.stack.length).toBeGreaterThan(5);
    // A leaf cut in two keeps its id on its first part only.
    expect(new Set(leaves.filter((leaf) => leaf.id).map((leaf) => leaf.id)).size).toBe(leaves.filter((leaf) => leaf.id).length);
  });

  test('every route into the layout: the content itself, list items, cells and paragraphs of inline texts', () => {
    const definition = layoutDocument({ content: long });
    expect(pieceTexts(definition.content).join('')).toBe(long);
    const [list, table] = mended([{ ul: [long, 'short'] }, { table: { body: [[long, { text: long, fillColor: '#eee' }]] } }]);
    // Each stays one item of its list, one cell of its row.
    expect(list.ul).toHaveLength(2);
    expect(pieceTexts(list.ul[0]).join('')).toBe(long);
    expect(list.ul[1]).toBe('short');
    expect(table.table.body[0]).toHaveLength(2);
    expect(table.table.body[0][1].fillColor).toBe('#eee');
    expect(pieceTexts(table.table.body[0][1]).join('')).toBe(long);
  });
});
