// Spreadsheets as tables: the sheets of an Excel workbook (read from its XML parts) or of a CSV
// text, cut to the sizes a page can show, and the table content laid out on landscape pages.
import { ContentBudget, ContentTooLarge, costs } from './content-budget.js';
import { CreationError } from './creation-error.js';
import { layoutDocument } from './layout-document.js';
import { tableLayouts } from './pdf-layout.js';
import { readXmlText, skipContent, skipRest } from './xml.js';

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

// A cell as read from its part: its type (the t attribute), its style's index (s), the text of its
// v child (or null) and the texts of its t elements joined.
export const cellOf = ({ t = null, s = null, v = null, inline = '' } = {}) => ({ t, s, v, inline });

// The shared string a cell names: its index, or null when its value names none.
function sharedIndex(value) {
  if (value === null || value.trim() === '') return null;
  const index = Number(value);
  return Number.isInteger(index) && index >= 0 ? index : null;
}

export function cellText(cell, sharedStrings = [], styles = plainStyles) {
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
      if (!Number.isFinite(number)) return value;
      return formattedNumber(number, styles.formatOf(cell.s), styles.date1904) ?? String(Number(number.toFixed(4)));
    }
  }
}

// ---- Number formats -----------------------------------------------------------------------------
// A number shows as its cell's format has it in the spreadsheet where that is a date, a time or a
// percentage (dates and times are stored as days since the workbook's epoch, percentages as
// fractions); any other number as it is stored.

// The built-in formats that show dates, times or percentages (those of the locale-dependent ids
// aside), by id.
const builtInFormats = new Map([
  [9, '0%'],
  [10, '0.00%'],
  [14, 'mm-dd-yy'],
  [15, 'd-mmm-yy'],
  [16, 'd-mmm'],
  [17, 'mmm-yy'],
  [18, 'h:mm AM/PM'],
  [19, 'h:mm:ss AM/PM'],
  [20, 'h:mm'],
  [21, 'h:mm:ss'],
  [22, 'm/d/yy h:mm'],
  [45, 'mm:ss'],
  [46, '[h]:mm:ss'],
  [47, 'mmss.0'],
]);

// What a format code shows, from its first section: {date, time, seconds, elapsed} for dates and
// times (elapsed: the unit, "h", "m" or "s", that counts on past a day, or null), {percent:
// decimals}, or null for any other number.
export function numberFormat(code) {
  const section = String(code ?? '').split(/;(?=(?:[^"]*"[^"]*")*[^"]*$)/)[0];
  // Quoted and escaped characters, fills and spaces are shown as they are; bracketed parts are
  // colours, conditions and locales, except the elapsed units.
  let elapsed = null;
  const plain = section
    .replace(/"[^"]*"|\\.|[_*]./g, '')
    .replace(/\[([^\]]*)\]/g, (_, inside) => {
      const unit = /^(h+|m+|s+)$/i.exec(inside)?.[1][0].toLowerCase();
      if (!unit) return '';
      elapsed ??= unit;
      return unit;
    })
    .replace(/AM\/PM|A\/P/gi, '')
    .toLowerCase();
  // Runs of one letter: "yyyy", "mm", "ss" (mmss is minutes, then seconds).
  const runs = plain.match(/([a-z])\1*/g) ?? [];
  const letters = new Set();
  for (const [i, run] of runs.entries()) {
    // "m" stands for minutes right after hours or right before seconds, else for the month.
    if (run[0] === 'm') letters.add(runs[i - 1]?.[0] === 'h' || runs[i + 1]?.[0] === 's' ? 'minute' : 'month');
    else letters.add(run[0]);
  }
  const date = letters.has('y') || letters.has('d') || letters.has('month');
  const time = letters.has('h') || letters.has('s') || letters.has('minute') || elapsed !== null;
  if (date || time) return { date, time, seconds: letters.has('s'), elapsed };
  if (!plain.includes('%')) return null;
  const decimals = /\.([0#?]*)/.exec(plain.slice(0, plain.indexOf('%')))?.[1].length ?? 0;
  return { percent: decimals };
}

const two = (n) => String(n).padStart(2, '0');

// Days before 1900-03-01 are counted from 1900-01-01 as day 1, with a 29 February 1900 that never
// was as day 60 (as the first spreadsheets counted); later days from 1899-12-30, or with the 1904
// epoch from 1904-01-01.
function dayText(days, date1904) {
  if (!date1904 && days === 60) return '1900-02-29';
  const epoch = date1904 ? Date.UTC(1904, 0, 1) : Date.UTC(1899, 11, days < 60 ? 31 : 30);
  const day = new Date(epoch + days * 86400000);
  return `${String(day.getUTCFullYear()).padStart(4, '0')}-${two(day.getUTCMonth() + 1)}-${two(day.getUTCDate())}`;
}

// The number as its format shows it (ISO 8601 dates, times of day or elapsed times, percentages),
// or null when the format does not change it or the number is no date the calendar can show.
export function formattedNumber(number, format, date1904 = false) {
  if (!format) return null;
  if ('percent' in format) return `${(number * 100).toFixed(format.percent)}%`;
  // The last day a date can have: 9999-12-31.
  if (number < 0 || number >= (date1904 ? 2957004 : 2958466)) return null;
  const seconds = Math.round(number * 86400);
  const days = Math.floor(seconds / 86400);
  const inDay = seconds - days * 86400;
  const clock = (hours) => `${two(hours)}:${two(Math.floor(inDay / 60) % 60)}${format.seconds ? `:${two(inDay % 60)}` : ''}`;
  let time = null;
  if (format.elapsed === 'h') time = clock(Math.floor(seconds / 3600));
  else if (format.elapsed === 'm') time = `${two(Math.floor(seconds / 60))}${format.seconds ? `:${two(seconds % 60)}` : ''}`;
  else if (format.elapsed === 's') time = String(seconds);
  else if (format.time) time = clock(Math.floor(inDay / 3600));
  if (!format.date || format.elapsed) return time;
  const date = dayText(days, date1904);
  return time === null ? date : `${date} ${time}`;
}

// A workbook's cell formats: at most as many as a spreadsheet program makes.
export const maxCellFormats = 65536;

export class SheetStyles {
  #formats;

  // formats: the number format (see numberFormat) of each cell format, by its index.
  constructor(formats = [], date1904 = false) {
    this.#formats = formats;
    this.date1904 = date1904;
  }

  formatOf(index) {
    if (index === null || index === undefined || !/^\d+$/.test(index)) return null;
    return this.#formats[Number(index)] ?? null;
  }
}

const plainStyles = new SheetStyles();

// The reader of a styles part: the number format of each cell format (the xf elements of cellXfs,
// whose numFmtId is a built-in format or one of the part's own numFmts).
class StylesReader {
  #codes = new Map();
  #formatIds = [];
  #in = null;

  open(name, attributes) {
    if (name === 'numFmts' || name === 'cellXfs') this.#in = name;
    else if (name === 'numFmt' && this.#in === 'numFmts' && this.#codes.size < maxCellFormats) {
      this.#codes.set(Number(attributes.get('numFmtId')), attributes.get('formatCode'));
    } else if (name === 'xf' && this.#in === 'cellXfs') {
      this.#formatIds.push(Number(attributes.get('numFmtId') ?? 0));
      if (this.#formatIds.length === maxCellFormats) return true;
    }
    return false;
  }

  close(name) {
    if (name === this.#in) this.#in = null;
  }

  styles(date1904) {
    const formats = new Map();
    const formatOf = (id) => {
      if (!formats.has(id)) formats.set(id, numberFormat(this.#codes.get(id) ?? builtInFormats.get(id)));
      return formats.get(id);
    };
    return new SheetStyles(this.#formatIds.map(formatOf), date1904);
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
// missing rows close up. Cells come in the order of their columns, so the rest of a row after its
// first cell past the 40th is passed over unread. A cell of a shared string keeps the string's
// index (a number) until the strings are read; `limit` bounds the characters kept.
export class SheetRowsReader {
  rows = [];
  #styles;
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

  constructor(styles = plainStyles, limit = Infinity) {
    this.#styles = styles;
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
        if (this.#column >= maxColumns) {
          this.#cell = false;
          return skipRest;
        }
        this.#cell = cellOf({ t: attributes.get('t'), s: attributes.get('s') });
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
        this.#row[this.#column] = this.#cell.t === 's' ? (sharedIndex(this.#cell.v) ?? '') : cellText(this.#cell, [], this.#styles);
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
export function readSheetRows(text, sharedStrings = [], styles = plainStyles) {
  const reader = new SheetRowsReader(styles);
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

// The workbook part: its sheets ({name, id}) and whether its days count from 1904. Each sheet
// named costs at least a line (its title), so a list longer than the budget stops as it is read.
async function readWorkbookPart(archive, budget) {
  const sheets = [];
  let date1904 = false;
  const found = await archive.readXml('xl/workbook.xml', {
    open(name, attributes) {
      if (name === 'workbookPr') date1904 = ['1', 'true'].includes(attributes.get('date1904'));
      else if (name === 'sheet') {
        sheets.push({ name: attributes.get('name'), id: attributes.get('id') });
        budget.expect(sheets.length * costs.block);
      }
    },
  });
  return found ? { sheets, date1904 } : null;
}

const partOf = (target) => (target.startsWith('/') ? target.slice(1) : `xl/${target}`);

// The parts of the relationships the sheets name, and the styles part.
async function readRelations(archive, ids) {
  const parts = new Map();
  let styles = null;
  await archive.readXml('xl/_rels/workbook.xml.rels', {
    open(name, attributes) {
      if (name !== 'Relationship') return;
      const target = attributes.get('Target') ?? '';
      const id = attributes.get('Id');
      if (id !== null && ids.has(id)) parts.set(id, partOf(target));
      if (styles === null && /\/styles$/.test(attributes.get('Type') ?? '')) styles = partOf(target);
    },
  });
  return { parts, styles: styles ?? 'xl/styles.xml' };
}

async function readStyles(archive, part, date1904) {
  const reader = new StylesReader();
  await archive.readXml(part, reader);
  return reader.styles(date1904);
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
        if (!needed.has(index)) return skipContent;
        text = '';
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
  const workbook = await readWorkbookPart(archive, budget);
  if (!workbook) throw new CreationError('This Excel file could not be read.');
  const relations = await readRelations(archive, new Set(workbook.sheets.map((sheet) => sheet.id)));
  const styles = await readStyles(archive, relations.styles, workbook.date1904);
  const sheets = [];
  for (const [i, sheet] of workbook.sheets.entries()) {
    const n = i + 1;
    const part = relations.parts.get(sheet.id) ?? `xl/worksheets/sheet${n}.xml`;
    const reader = new SheetRowsReader(styles, budget.left);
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
