// Spreadsheets as tables: the sheets of an Excel workbook (read from its XML parts) or of a CSV
// text, cut to the sizes a page can show, and the table content laid out on landscape pages.
import { ContentBudget, costs } from './content-budget.js';
import { CreationError } from './creation-error.js';
import { layoutDocument } from './layout-document.js';
import { tableLayouts } from './pdf-layout.js';
import { attributeByLocalName, byLocalName, childrenByLocalName, firstByLocalName, localNameOf } from './xml.js';

export const maxRows = 3000;
export const maxColumns = 40;

// "A" is 0, "Z" 25, "AA" 26; null for a reference without leading letters.
export function columnIndex(reference) {
  const letters = /^[A-Za-z]+/.exec(reference ?? '');
  if (!letters) return null;
  let index = 0;
  for (const letter of letters[0].toUpperCase()) index = index * 26 + (letter.charCodeAt(0) - 64);
  return index - 1;
}

const textsOf = (element) => byLocalName(element, 't').map((t) => t.textContent).join('');

export function cellText(cell, sharedStrings = []) {
  const valueElement = childrenByLocalName(cell, 'v')[0];
  const value = valueElement ? valueElement.textContent : null;
  switch (cell.getAttribute('t')) {
    case 's':
      // Number('') is 0: a cell without its index is empty, not the first shared string.
      return value === null || value.trim() === '' ? '' : (sharedStrings[Number(value)] ?? '');
    case 'inlineStr':
      return textsOf(cell);
    case 'b':
      return value === '1' ? 'TRUE' : 'FALSE';
    case 'str':
    case 'e':
      return value ?? '';
    default: {
      if (value === null) return '';
      const number = value.trim() === '' ? NaN : Number(value);
      return Number.isFinite(number) ? String(Number(number.toFixed(4))) : value;
    }
  }
}

function* elementChildren(parent, name) {
  for (let node = parent.firstElementChild; node; node = node.nextElementSibling) {
    if (localNameOf(node) === name) yield node;
  }
}

// The first rows of a worksheet part, each cell in the column its reference names; row numbers
// are not used, so missing rows close up.
export function readSheetRows(sheet, sharedStrings = []) {
  const data = firstByLocalName(sheet, 'sheetData');
  if (!data) return [];
  const rows = [];
  for (const row of elementChildren(data, 'row')) {
    if (rows.length === maxRows) break;
    const cells = [];
    for (const cell of elementChildren(row, 'c')) {
      const column = columnIndex(cell.getAttribute('r')) ?? cells.length;
      if (column >= maxColumns) continue;
      while (cells.length < column) cells.push('');
      cells[column] = cellText(cell, sharedStrings);
    }
    rows.push(cells);
  }
  while (rows.length > 0 && rows.at(-1).every((text) => text === '')) rows.pop();
  return rows;
}

// A sheet's table as the layout will get it (its rows at most, every row as wide as the widest)
// spent from the budget, with the new page it starts on.
export function spendOnSheet(budget, rows) {
  const kept = rows.slice(0, maxRows);
  const columns = Math.min(
    kept.reduce((longest, row) => Math.max(longest, row.length), 0),
    maxColumns,
  );
  let characters = 0;
  for (const row of kept) for (let c = 0; c < Math.min(row.length, columns); c++) characters += String(row[c]).length;
  budget.spend(costs.page + kept.length * columns * costs.cell + characters);
}

// The sheets ({name, rows}) of an opened XLSX archive (see archive.js), each spent from the budget
// as it is read: a workbook may name one large part for many sheets.
export async function readWorkbook(archive, budget = new ContentBudget()) {
  const workbook = await archive.xml('xl/workbook.xml');
  if (!workbook) throw new CreationError('This Excel file could not be read.');
  const strings = await archive.xml('xl/sharedStrings.xml');
  const sharedStrings = strings ? byLocalName(strings, 'si').map(textsOf) : [];
  const relations = new Map();
  const rels = await archive.xml('xl/_rels/workbook.xml.rels');
  for (const relation of byLocalName(rels, 'Relationship')) {
    const target = relation.getAttribute('Target') ?? '';
    relations.set(relation.getAttribute('Id'), target.startsWith('/') ? target.slice(1) : `xl/${target}`);
  }
  const sheets = [];
  for (const [i, sheet] of byLocalName(workbook, 'sheet').entries()) {
    const n = i + 1;
    const name = sheet.getAttribute('name') || `Sheet ${n}`;
    const part = relations.get(attributeByLocalName(sheet, 'id')) ?? `xl/worksheets/sheet${n}.xml`;
    const xml = await archive.xml(part);
    if (!xml) continue;
    const rows = readSheetRows(xml, sharedStrings);
    spendOnSheet(budget, rows);
    sheets.push({ name, rows });
  }
  return sheets;
}

const count = (text, character) => text.split(character).length - 1;

// Rows of fields; the delimiter is ";" when the text's start holds more of them than commas.
export function parseCsv(text) {
  const head = text.slice(0, 2000);
  const delimiter = count(head, ';') > count(head, ',') ? ';' : ',';
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  const endField = () => {
    row.push(field);
    field = '';
  };
  const endRow = () => {
    endField();
    rows.push(row);
    row = [];
  };
  for (let i = 0; i < text.length && rows.length < maxRows; i++) {
    const character = text[i];
    if (quoted) {
      if (character !== '"') field += character;
      else if (text[i + 1] === '"') {
        field += '"';
        i++;
      } else quoted = false;
    } else if (character === '"') quoted = true;
    else if (character === delimiter) endField();
    else if (character === '\n' || character === '\r') {
      endRow();
      if (character === '\r' && text[i + 1] === '\n') i++;
    } else field += character;
  }
  if (rows.length < maxRows && (field !== '' || row.length > 0)) endRow();
  return rows;
}

const tableLayout = tableLayouts.sheetGrid;

export function tableFontSize(columns) {
  if (columns > 14) return 6;
  if (columns > 8) return 7.5;
  return 9;
}

// A titled table per sheet, each sheet after the first on a new page; the header row repeats on
// every page of its table.
export function sheetsContent(sheets) {
  const content = [];
  for (const sheet of sheets) {
    const columns = Math.min(
      sheet.rows.reduce((longest, row) => Math.max(longest, row.length), 0),
      maxColumns,
    );
    if (columns === 0) continue;
    const first = content.length === 0;
    const body = sheet.rows.slice(0, maxRows).map((row, r) =>
      Array.from({ length: columns }, (_, c) => ({
        text: row[c] ?? '',
        bold: r === 0,
        fillColor: r === 0 ? '#f2f2f7' : null,
      })),
    );
    content.push(
      {
        text: sheet.name,
        fontSize: 13,
        bold: true,
        margin: [0, first ? 0 : 12, 0, 6],
        ...(first ? {} : { pageBreak: 'before' }),
      },
      {
        table: { headerRows: 1, widths: Array(columns).fill('*'), body },
        layout: tableLayout,
        fontSize: tableFontSize(columns),
      },
    );
  }
  return content;
}

// The content comes mended for the layout (see layout-document.js).
export function sheetsDefinition(content) {
  return layoutDocument({
    pageSize: 'A4',
    pageOrientation: 'landscape',
    pageMargins: 40,
    content,
    defaultStyle: { font: 'Roboto', fontSize: 9, color: '#000000' },
  });
}
