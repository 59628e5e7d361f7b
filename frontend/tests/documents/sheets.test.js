import { describe, expect, test } from 'vitest';
import { openArchive } from '../../src/documents/archive.js';
import {
  columnIndex,
  formattedNumber,
  numberFormat,
  parseCsv,
  readSheetRows,
  readWorkbook,
  sheetsContent,
  tableFontSize,
} from '../../src/documents/sheets.js';
import { xlsxOf } from './creation-fixtures.js';

const ns = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const sheet = (rows) => `<worksheet xmlns="${ns}"><sheetData>${rows}</sheetData></worksheet>`;
// The text of one cell, read from a sheet of that cell alone.
const cellIn = (xml, sharedStrings) => readSheetRows(sheet(`<row><c ${xml}</row>`), sharedStrings)[0]?.[0] ?? '';

describe('parseCsv', () => {
  test.each([
    ['commas', 'a,b,c\n1,2,3', [['a', 'b', 'c'], ['1', '2', '3']]],
    ['more semicolons than commas at the start', 'a;b;c,d\n1;2;3', [['a', 'b', 'c,d'], ['1', '2', '3']]],
    ['a quoted line break stays in its field', '"one\ntwo",x\ny,z', [['one\ntwo', 'x'], ['y', 'z']]],
    ['a doubled quote inside quotes is one quote', '"say ""hi""",b', [['say "hi"', 'b']]],
    ['a quote in the middle of a field starts a quoted part', 'ab"c,d"e,f', [['abc,de', 'f']]],
    ['CR LF and lone CR end rows', 'a\r\nb\rc', [['a'], ['b'], ['c']]],
    ['a final line break adds no row', 'a,b\n', [['a', 'b']]],
    ['an empty last field after a delimiter is kept', 'a,', [['a', '']]],
    ['empty text', '', []],
  ])('%s', (_, text, rows) => {
    expect(parseCsv(text)).toEqual(rows);
  });

  test('stops at 3000 rows', () => {
    const rows = parseCsv('x\n'.repeat(3500));
    expect(rows).toHaveLength(3000);
  });
});

describe('columnIndex', () => {
  test.each([
    ['A1', 0],
    ['Z9', 25],
    ['AA3', 26],
    ['ao1', 40],
    ['12', null],
    [null, null],
  ])('%s → %s', (reference, index) => {
    expect(columnIndex(reference)).toBe(index);
  });
});

describe('cellText', () => {
  test.each([
    ['shared string', 't="s"><v>1</v></c>', 'two'],
    ['shared string out of range', 't="s"><v>9</v></c>', ''],
    ['shared string without its index', 't="s"></c>', ''],
    ['shared string with an empty index', 't="s"><v> </v></c>', ''],
    ['inline string runs joined', 't="inlineStr"><is><r><t>ab</t></r><r><t>c</t></r></is></c>', 'abc'],
    ['boolean true', 't="b"><v>1</v></c>', 'TRUE'],
    ['boolean false', 't="b"><v>0</v></c>', 'FALSE'],
    ['formula string', 't="str"><v>x</v></c>', 'x'],
    ['error without value', 't="e"></c>', ''],
    ['number rounded to 4 decimals', '><v>3.14159265</v></c>', '3.1416'],
    ['number in its shortest form', '><v>2.50000</v></c>', '2.5'],
    ['not a number stays as it is', '><v>n/a</v></c>', 'n/a'],
    ['no value', '></c>', ''],
  ])('%s', (_, xml, text) => {
    expect(cellIn(xml, ['one', 'two'])).toBe(text);
  });
});

describe('numbers in their formats', () => {
  test.each([
    ['a built-in date', 'mm-dd-yy', 44941, '2023-01-15'],
    ['a custom date in capitals', 'DD/MM/YYYY', 44941, '2023-01-15'],
    ['month and year only', 'mmm-yy', 44941.75, '2023-01-15'],
    ['a date and time', 'yyyy-mm-dd hh:mm', 44941.5625, '2023-01-15 13:30'],
    ['a date and time with seconds', 'm/d/yy h:mm:ss AM/PM', 44941.5625 + 5 / 86400, '2023-01-15 13:30:05'],
    ['minutes that round up to the next day', 'yyyy-mm-dd hh:mm:ss', 44941.9999999, '2023-01-16 00:00:00'],
    ['a time of day', 'h:mm', 0.5625, '13:30'],
    ['a time of day drops the days', 'h:mm:ss AM/PM', 3.25, '06:00:00'],
    ['minutes and seconds', 'mm:ss', 0.5 / 24, '00:30:00'],
    ['minutes and seconds without a separator', 'mmss.0', 0.5 / 24, '00:30:00'],
    ['elapsed hours go past a day', '[h]:mm:ss', 1.5, '36:00:00'],
    ['elapsed minutes', '[mm]:ss', 1 / 24, '60:00'],
    ['a date in a colour, with a locale and quoted words', '[Red][$-409]"Due "dd mmmm yyyy', 44941, '2023-01-15'],
    ['the first days of 1900', 'yyyy-mm-dd', 1, '1900-01-01'],
    ['the 29 February 1900 the first spreadsheets counted', 'yyyy-mm-dd', 60, '1900-02-29'],
    ['the day after it', 'yyyy-mm-dd', 61, '1900-03-01'],
    ['a negative date is a number', 'yyyy-mm-dd', -1, null],
    ['a percentage', '0%', 0.7, '70%'],
    ['a percentage with decimals', '0.00%', 0.12345, '12.35%'],
    ['a percentage with one decimal and grouping', '#,##0.0%', 12.3, '1230.0%'],
    ['words in quotes are not date letters', '0 "days"', 3, null],
    ['escaped letters are not date letters', '0\\h', 3, null],
    ['scientific notation', '0.00E+00', 3, null],
    ['General', 'General', 44941, null],
    ['text', '@', 44941, null],
  ])('%s: %s', (_, code, number, text) => {
    expect(formattedNumber(number, numberFormat(code))).toBe(text);
  });

  test('a workbook counted from 1904', () => {
    expect(formattedNumber(43479, numberFormat('yyyy-mm-dd'), true)).toBe('2023-01-15');
  });

  test('cells take the number format of their style: built-in ids, the workbook’s own formats, its epoch', async () => {
    const styles =
      '<numFmts count="2"><numFmt numFmtId="164" formatCode="YYYY-MM-DD HH:MM"/><numFmt numFmtId="165" formatCode="0.0%"/></numFmts>' +
      '<cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs>' +
      '<cellXfs count="6"><xf numFmtId="0"/><xf numFmtId="14" applyNumberFormat="1"/><xf numFmtId="164"/><xf numFmtId="9"/>' +
      '<xf numFmtId="165"/><xf numFmtId="21"/></cellXfs>' +
      '<dxfs><dxf><numFmt numFmtId="164" formatCode="0"/></dxf></dxfs>';
    const cells = [
      '<c r="A1"><v>44941</v></c>',
      '<c r="B1" s="1"><v>44941</v></c>',
      '<c r="C1" s="2"><v>44941.5</v></c>',
      '<c r="D1" s="3"><v>0.7</v></c>',
      '<c r="E1" s="4"><v>0.7</v></c>',
      '<c r="F1" s="5"><v>0.75</v></c>',
      '<c r="G1" s="1" t="s"><v>0</v></c>',
      '<c r="H1" s="1" t="str"><v>44941</v></c>',
      '<c r="I1" s="9"><v>44941</v></c>',
    ];
    const read = async (date1904) => {
      const bytes = await xlsxOf({ sheets: [{ name: 'Dates', xml: `<row>${cells.join('')}</row>` }], sharedStrings: ['text'], styles, date1904 });
      return (await readWorkbook(await openArchive(bytes)))[0].rows[0];
    };
    expect(await read(false)).toEqual(['44941', '2023-01-15', '2023-01-15 12:00', '70%', '70.0%', '18:00:00', 'text', '44941', '44941']);
    expect((await read(true)).slice(1, 3)).toEqual(['2027-01-16', '2027-01-16 12:00']);
  });
});

describe('readSheetRows', () => {
  test('cells go to the columns of their references; column AO and beyond are dropped', () => {
    const rows = readSheetRows(
      sheet('<row r="1"><c r="A1"><v>1</v></c><c r="C1"><v>3</v></c><c r="AO1"><v>41</v></c></row>'),
    );
    expect(rows).toEqual([['1', '', '3']]);
  });

  test('a cell without letters goes to the next column; missing rows close up; trailing empty rows go', () => {
    const rows = readSheetRows(
      sheet(
        '<row r="2"><c r="B2"><v>b</v></c><c r="7"><v>c</v></c></row><row r="9"><c><v>x</v></c></row>' +
          '<row r="10"><c r="A10"/></row><row r="11"></row>',
      ),
    );
    expect(rows).toEqual([['', 'b', 'c'], ['x']]);
  });

  test('only the first sheetData is read, and only its row children and their c children', () => {
    const rows = readSheetRows(
      `<worksheet xmlns="${ns}"><x><row><c><v>no</v></c></row></x><sheetData><row><c><v>1</v></c><x><c><v>no</v></c></x>` +
        '<c><v>2</v><v>no</v></c></row><x><row><c><v>no</v></c></row></x></sheetData><sheetData><row><c><v>no</v></c></row></sheetData></worksheet>',
    );
    expect(rows).toEqual([['1', '2']]);
  });

  test('only the first 3000 rows are read', () => {
    const rows = readSheetRows(sheet('<row><c><v>1</v></c></row>'.repeat(3100)));
    expect(rows).toHaveLength(3000);
  });
});

describe('readWorkbook', () => {
  test('sheets by their relationships, shared strings, unnamed and missing sheets', async () => {
    const bytes = await xlsxOf({
      sheets: [
        { name: 'Prices', xml: '<row><c r="A1" t="s"><v>0</v></c><c r="B1"><v>9.5</v></c></row>' },
        { name: '', xml: '<row><c r="A1" t="inlineStr"><is><t>x</t></is></c></row>', target: '/xl/worksheets/other.xml' },
      ],
      sharedStrings: ['Item'],
    });
    expect(await readWorkbook(await openArchive(bytes))).toEqual([
      { name: 'Prices', rows: [['Item', '9.5']] },
      { name: 'Sheet 2', rows: [['x']] },
    ]);
  });

  // A few hundred kilobytes of archive can hold parts of millions of rows or strings: reading
  // stops where the book stops, so what lies beyond is never even inflated (here: past a limit
  // that reading it would pass).
  test.each([
    ['rows past the 3000th', { rows: 200000, strings: 1 }],
    ['shared strings past the last one the kept rows use', { rows: 3000, strings: 200000 }],
  ])('%s are not read', async (_, { rows, strings }) => {
    const used = `<row><c r="A1" t="s"><v>0</v></c><c r="B1"><v>1</v></c></row>`;
    const bytes = await xlsxOf({
      sheets: [{ name: 'Big', xml: used.repeat(rows) }],
      sharedStrings: Array.from({ length: strings }, (_, i) => `string ${i}`),
    });
    const archive = await openArchive(bytes, { entry: 1024 * 1024, total: 2 * 1024 * 1024 });
    const [sheet] = await readWorkbook(archive);
    expect(sheet.rows).toHaveLength(3000);
    expect(sheet.rows[2999]).toEqual(['string 0', '1']);
  });

  test('a workbook without xl/workbook.xml cannot be read', async () => {
    const bytes = await xlsxOf({ sheets: [], withWorkbook: false });
    await expect(readWorkbook(await openArchive(bytes))).rejects.toThrow('This Excel file could not be read.');
  });
});

describe('sheetsContent', () => {
  test.each([
    [20, 6],
    [15, 6],
    [14, 7.5],
    [10, 7.5],
    [9, 7.5],
    [8, 9],
  ])('%s columns are set in %s-point type', (columns, size) => {
    expect(tableFontSize(columns)).toBe(size);
    const [, table] = sheetsContent([{ name: 'S', rows: [Array(columns).fill('h')] }]);
    expect(table.fontSize).toBe(size);
  });

  test('titles, page breaks after the first sheet, padded rows and a header row', () => {
    const content = sheetsContent([
      { name: 'One', rows: [['h1', 'h2'], ['a']] },
      { name: 'Two', rows: [['x']] },
    ]);
    expect(content[0]).toEqual({ text: 'One', fontSize: 13, bold: true, margin: [0, 0, 0, 6] });
    expect(content[2]).toEqual({ text: 'Two', fontSize: 13, bold: true, margin: [0, 12, 0, 6], pageBreak: 'before' });
    const { table, layout } = content[1];
    expect(table.headerRows).toBe(1);
    expect(table.widths).toEqual(['*', '*']);
    expect(table.body).toEqual([
      [
        { text: 'h1', bold: true, fillColor: '#f2f2f7' },
        { text: 'h2', bold: true, fillColor: '#f2f2f7' },
      ],
      [
        { text: 'a', bold: false, fillColor: null },
        { text: '', bold: false, fillColor: null },
      ],
    ]);
    // The layout library takes line widths and paddings only as functions.
    expect([layout.hLineWidth(), layout.vLineWidth(), layout.paddingLeft(), layout.paddingRight()]).toEqual([0.6, 0.6, 4, 4]);
    expect([layout.hLineColor, layout.vLineColor]).toEqual(['#c7c7cc', '#c7c7cc']);
  });

  test('at most 40 columns', () => {
    const [, table] = sheetsContent([{ name: 'Wide', rows: [Array(50).fill('x')] }]);
    expect(table.table.widths).toHaveLength(40);
    expect(table.table.body[0]).toHaveLength(40);
  });
});
