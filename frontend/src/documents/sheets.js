// Spreadsheets as tables: the sheets of an Excel workbook (read from its XML parts) or of a CSV
// text, cut to the sizes a page can show, and the table content laid out on landscape pages.
import { ContentBudget, ContentTooLarge, costs } from './content-budget.js';
import { CreationError } from './creation-error.js';
import { layoutDocument } from './layout-document.js';
import { tableLayouts } from './pdf-layout.js';
import { readXmlText } from './xml.js';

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

// ---- Cells --------------------------------------------------------------------------------------

// A cell as read from its part: its type (the t attribute), the text of its v child (or null) and
// the texts of its t elements joined.
export const cellOf = ({ t = null, v = null, inline = '' } = {}) => ({ t, v, inline });

// The shared string a cell names: its index, or null when its value names none.
function sharedIndex(value) {
  if (value === null || value.trim() === '') return null;
  const index = Number(value);
  return Number.isInteger(index) && index >= 0 ? index : null;
}

export function cellText(cell, sharedStrings = []) {
  const { v: value } = cell;
  switch (cell.t) {
    case 's': {
      // Number('') is 0: a cell without its index is empty, not the first shared string.
      const index = sharedIndex(value);
      return index === null ? '' : (sharedStrings[index] ?? '');
    }
    case 'inlineStr':
      return cell.inline;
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

// ---- Worksheets ---------------------------------------------------------------------------------

const isEmptyRow = (row) => row.every((cell) => cell === '');

function withoutTrailingEmptyRows(rows) {
  while (rows.length > 0 && isEmptyRow(rows.at(-1))) rows.pop();
  return rows;
}

// The reader of a worksheet part (an XmlStream handler): in its first sheetData element, the first
// 3000 row children, each c child in the column of its reference (a cell without letters in its
// reference in the next free column), columns 40 and beyond skipped; row numbers are not used, so
// missing rows close up. A cell of a shared string keeps the string's index (a number) until the
// strings are read; `limit` bounds the characters kept.
export class SheetRowsReader {
  rows = [];
  #limit;
  #kept = 0;
  #depth = 0;
  #data = -1;
  #row = null;
  #cell = null;
  #column = 0;
  // The depth of the text being kept ('v' or 't'), or -1.
  #textDepth = -1;
  #textKind = null;

  constructor(limit = Infinity) {
    this.#limit = limit;
  }

  open(name, attributes) {
    const depth = ++this.#depth;
    if (this.#data === -1) {
      if (name === 'sheetData') this.#data = depth;
    } else if (this.#row === null) {
      if (name === 'row' && depth === this.#data + 1) {
        if (this.rows.length === maxRows) return true;
        this.#row = [];
      }
    } else if (this.#cell === null) {
      if (name === 'c' && depth === this.#data + 2) {
        this.#column = columnIndex(attributes.get('r')) ?? this.#row.length;
        this.#cell = this.#column < maxColumns ? cellOf({ t: attributes.get('t') }) : false;
      }
    } else if (this.#cell && this.#textDepth === -1) {
      if (name === 'v' && depth === this.#data + 3 && this.#cell.v === null) this.#keepText('v', depth);
      else if (name === 't') this.#keepText('t', depth);
    }
    return false;
  }

  #keepText(kind, depth) {
    this.#textKind = kind;
    this.#textDepth = depth;
    if (kind === 'v') this.#cell.v = '';
  }

  text(text) {
    if (this.#textDepth === -1) return;
    this.#kept += text.length;
    if (this.#kept > this.#limit) throw new ContentTooLarge('the sheet’s texts pass the layout budget');
    if (this.#textKind === 'v') this.#cell.v += text;
    else this.#cell.inline += text;
  }

  close(name) {
    const depth = this.#depth--;
    if (depth === this.#textDepth) this.#textDepth = -1;
    else if (this.#data !== -1 && depth === this.#data + 2 && this.#cell !== null) {
      if (this.#cell) {
        while (this.#row.length < this.#column) this.#row.push('');
        this.#row[this.#column] = this.#cell.t === 's' ? (sharedIndex(this.#cell.v) ?? '') : cellText(this.#cell);
      }
      this.#cell = null;
    } else if (this.#row !== null && depth === this.#data + 1) {
      this.rows.push(this.#row);
      this.#row = null;
    } else if (depth === this.#data && name === 'sheetData') {
      return true;
    }
    return false;
  }

  finished() {
    return withoutTrailingEmptyRows(this.rows);
  }
}

// The rows of a worksheet part's text, their shared strings taken from `sharedStrings`.
export function readSheetRows(text, sharedStrings = []) {
  const reader = new SheetRowsReader();
  readXmlText(text, reader);
  return withoutTrailingEmptyRows(
    reader.finished().map((row) => row.map((cell) => (typeof cell === 'number' ? (sharedStrings[cell] ?? '') : cell))),
  );
}

// A sheet's table as the layout will get it (its rows at most, every row as wide as the widest)
// spent from the budget, with the new page it starts on. Cells still waiting for their shared
// string are spent as empty ones: their texts are spent when they come.
export function spendOnSheet(budget, rows) {
  const kept = rows.slice(0, maxRows);
  const columns = Math.min(
    kept.reduce((longest, row) => Math.max(longest, row.length), 0),
    maxColumns,
  );
  let characters = 0;
  for (const row of kept) {
    for (let c = 0; c < Math.min(row.length, columns); c++) if (typeof row[c] === 'string') characters += row[c].length;
  }
  budget.spend(costs.page + kept.length * columns * costs.cell + characters);
}

// ---- Workbooks ----------------------------------------------------------------------------------

// The sheets ({name, id}) the workbook part names. Each costs at least a line (its title), so a
// list longer than the budget stops as it is read.
async function readWorkbookPart(archive, budget) {
  const sheets = [];
  const found = await archive.readXml('xl/workbook.xml', {
    open(name, attributes) {
      if (name !== 'sheet') return;
      sheets.push({ name: attributes.get('name'), id: attributes.get('id') });
      budget.expect(sheets.length * costs.block);
    },
  });
  return found ? sheets : null;
}

const partOf = (target) => (target.startsWith('/') ? target.slice(1) : `xl/${target}`);

// The parts of the relationships the sheets name.
async function readRelations(archive, ids) {
  const parts = new Map();
  await archive.readXml('xl/_rels/workbook.xml.rels', {
    open(name, attributes) {
      const id = attributes.get('Id');
      if (name === 'Relationship' && id !== null && ids.has(id)) parts.set(id, partOf(attributes.get('Target') ?? ''));
    },
  });
  return parts;
}

// The shared strings at the given indices (for each si element, the texts of all its t elements
// joined), in a sparse list; reading stops after the last index needed.
async function readSharedStrings(archive, needed, limit) {
  const strings = [];
  if (needed.size === 0) return strings;
  let last = 0;
  for (const index of needed) last = Math.max(last, index);
  let index = -1;
  let text = null;
  let inText = 0;
  let kept = 0;
  await archive.readXml('xl/sharedStrings.xml', {
    open(name) {
      if (name === 'si') {
        index += 1;
        if (index > last) return true;
        text = needed.has(index) ? '' : null;
      } else if (name === 't') inText += 1;
      return false;
    },
    text(value) {
      if (text === null || inText === 0) return;
      kept += value.length;
      if (kept > limit) throw new ContentTooLarge('the shared strings pass the layout budget');
      text += value;
    },
    close(name) {
      if (name === 't') inText = Math.max(0, inText - 1);
      else if (name === 'si' && text !== null) {
        strings[index] = text;
        text = null;
      }
    },
  });
  return strings;
}

// The sheets ({name, rows}) of an opened XLSX archive (see archive.js), each spent from the budget
// as it is read: a workbook may name one large part for many sheets. The parts are read as streams
// that stop where the book does: after the 3000th row of a sheet, after the last shared string
// that the rows kept use.
export async function readWorkbook(archive, budget = new ContentBudget()) {
  const named = await readWorkbookPart(archive, budget);
  if (!named) throw new CreationError('This Excel file could not be read.');
  const relations = await readRelations(archive, new Set(named.map((sheet) => sheet.id)));
  const sheets = [];
  for (const [i, sheet] of named.entries()) {
    const n = i + 1;
    const part = relations.get(sheet.id) ?? `xl/worksheets/sheet${n}.xml`;
    const reader = new SheetRowsReader(budget.left);
    if (!(await archive.readXml(part, reader))) continue;
    const rows = reader.finished();
    spendOnSheet(budget, rows);
    sheets.push({ name: sheet.name || `Sheet ${n}`, rows });
  }
  const needed = new Set();
  for (const { rows } of sheets) for (const row of rows) for (const cell of row) if (typeof cell === 'number') needed.add(cell);
  const strings = await readSharedStrings(archive, needed, budget.left);
  for (const { rows } of sheets) {
    let characters = 0;
    for (const row of rows) {
      for (const [c, cell] of row.entries()) {
        if (typeof cell !== 'number') continue;
        row[c] = strings[cell] ?? '';
        characters += row[c].length;
      }
    }
    budget.spend(characters);
    withoutTrailingEmptyRows(rows);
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
