import { describe, expect, test } from 'vitest';
import { layoutDocument, withoutLayoutAttributes } from '../../src/documents/layout-document.js';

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
