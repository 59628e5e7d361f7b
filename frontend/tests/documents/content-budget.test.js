import { describe, expect, test } from 'vitest';
import { openArchive } from '../../src/documents/archive.js';
import {
  ContentBudget,
  ContentTooLarge,
  MarkupCount,
  contentCost,
  contentLimit,
  costs,
  countTree,
  maxDepth,
  pageLimit,
} from '../../src/documents/content-budget.js';
import { readXmlText } from '../../src/documents/xml.js';
import { maxColumns, maxRows, readWorkbook, spendOnSheet } from '../../src/documents/sheets.js';
import { textContent } from '../../src/documents/book-creation.js';
import { xlsxOf } from './creation-fixtures.js';

const ns = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';

describe('contentCost', () => {
  test.each([
    ['a paragraph: its characters and a line', { text: 'abcd' }, 4 + costs.block],
    ['a plain string is a paragraph too', 'abcd', 4 + costs.block],
    ['inline texts add only their characters', { text: ['ab', { text: 'cd', bold: true }] }, 4 + costs.block],
    ['a forced page break costs a page', { text: 'a', pageBreak: 'before' }, 1 + costs.block + costs.page],
    ['a picture', { image: 'data:image/png;base64,', fit: [1, 1] }, costs.picture],
    ['lists and stacks add up their items', { stack: ['a', { ul: ['b', 'c'] }] }, 3 * (1 + costs.block)],
    ['a table: each cell and its text', { table: { body: [['a', { text: 'bc' }], ['', { stack: ['d'] }]] } }, 4 * costs.cell + 4 + costs.block],
  ])('%s', (_, content, cost) => {
    expect(contentCost(content)).toBe(cost);
  });
});

describe('markup counted before it is converted', () => {
  // Two elements at depth 1, one at 2, two cells at 3, and 6 characters.
  const markup = '<table><tr><td>ab</td><td>cd</td></tr></table><p>ef</p>';
  const cost = 2 * (costs.element + 1) + (costs.element + 2) + 2 * (costs.element + 3 + costs.cell) + 6;
  const counted = (count) => {
    const budget = new ContentBudget(cost);
    count(budget);
    expect(() => count(new ContentBudget(cost - 1))).toThrow(ContentTooLarge);
    return budget.left;
  };

  test('a parsed tree and its XML stream cost the same: elements by their depth, cells, text; nothing is spent', () => {
    expect(counted((budget) => countTree(new DOMParser().parseFromString(`<r>${markup}</r>`, 'application/xml').documentElement, budget))).toBe(cost);
    expect(counted((budget) => readXmlText(markup, new MarkupCount(budget)))).toBe(cost);
  });

  test('markup nested deeper than the limit is refused however small', () => {
    const nested = (levels) => `${'<a>'.repeat(levels)}${'</a>'.repeat(levels)}`;
    expect(() => readXmlText(nested(maxDepth), new MarkupCount(new ContentBudget()))).not.toThrow();
    expect(() => readXmlText(nested(maxDepth + 1), new MarkupCount(new ContentBudget()))).toThrow(ContentTooLarge);
  });
});

describe('ContentBudget', () => {
  test('spending past the limit stops; what was known in advance is refused before it is spent', () => {
    const budget = new ContentBudget(100);
    expect(() => budget.expect(101)).toThrow(ContentTooLarge);
    expect(budget.left).toBe(100);
    budget.spendContent({ text: 'x'.repeat(100 - costs.block) });
    expect(budget.left).toBe(0);
    expect(() => budget.spend(1)).toThrow(ContentTooLarge);
  });

  test('a text is spent line by line, and a text longer than what is left is refused at once', () => {
    expect(() => textContent('a\n'.repeat(10), new ContentBudget(9 * (1 + costs.block)))).toThrow(ContentTooLarge);
    expect(textContent('a\n'.repeat(10), new ContentBudget(11 * (1 + costs.block)))).toHaveLength(11);
    expect(() => textContent('a'.repeat(1001), new ContentBudget(1000))).toThrow(ContentTooLarge);
  });

  test('a workbook whose sheets all name one part stops once the budget is spent', async () => {
    const row = `<row>${Array.from({ length: 10 }, (_, c) => `<c r="${String.fromCharCode(65 + c)}1"><v>${c}</v></c>`).join('')}</row>`;
    const bytes = await xlsxOf({
      sheets: Array.from({ length: 400 }, (_, i) => ({ name: `S${i}`, xml: '', target: 'worksheets/one.xml' })),
      parts: {
        'xl/worksheets/one.xml': `<?xml version="1.0"?><worksheet xmlns="${ns}"><sheetData>${row.repeat(20)}</sheetData></worksheet>`,
      },
    });
    const archive = await openArchive(bytes);
    let parts = 0;
    const counted = { readXml: (path, handler) => (path.includes('worksheets/') && parts++, archive.readXml(path, handler)) };
    const sheetCost = costs.page + 20 * 10 * (costs.cell + 1);
    await expect(readWorkbook(counted, new ContentBudget(10 * sheetCost))).rejects.toThrow(ContentTooLarge);
    expect(parts).toBe(11);
  });

  test('the largest real documents stay well inside: a full sheet, a long novel', () => {
    const budget = new ContentBudget();
    spendOnSheet(budget, Array.from({ length: maxRows }, () => Array(maxColumns).fill('12.5')));
    expect(budget.left).toBeGreaterThan(contentLimit * 0.7);
    // About 3 million characters in 20,000 paragraphs, some 1,500 pages of a paperback.
    const novel = new ContentBudget();
    novel.spendContent(Array.from({ length: 20000 }, () => ({ text: 'x'.repeat(150) })));
    expect(novel.left).toBeGreaterThan(contentLimit / 2);
    expect(contentLimit / pageLimit).toBeGreaterThan(1500);
    // A manual of some 1,500 pages as one HTML page: 100,000 paragraphs, 12 levels down.
    const manual = `${'<div>'.repeat(12)}${`<p>${'word '.repeat(6)}</p>`.repeat(100000)}${'</div>'.repeat(12)}`;
    expect(() => readXmlText(manual, new MarkupCount(new ContentBudget(contentLimit * 0.7)))).not.toThrow();
  });
});
