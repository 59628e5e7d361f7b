// Small input files for book creation, made at test time: PDFs, ZIP archives (CBZ, EPUB, DOCX,
// XLSX built from their XML), PNG and JPEG headers.
import { deflateRawSync, deflateSync } from 'node:zlib';
import JSZip from 'jszip';
import { PDFDocument } from 'pdf-lib';

export async function pdfWithPages(sizes) {
  const doc = await PDFDocument.create();
  for (const [width, height] of sizes) doc.addPage([width, height]);
  return doc.save();
}

// A PDF whose trailer names an encryption dictionary, as an encrypted PDF's does (its contents
// are not actually encrypted: the PDF library only looks at the trailer to refuse it).
export async function encryptedLookingPdf(sizes) {
  const doc = await PDFDocument.create();
  for (const [width, height] of sizes) doc.addPage([width, height]);
  doc.context.trailerInfo.Encrypt = doc.context.obj({ Filter: 'Standard', V: 5, R: 6 });
  return doc.save({ useObjectStreams: false });
}

// compression: 'DEFLATE', or 'STORE' (as picture archives mostly are).
export async function zipOf(entries, compression = 'DEFLATE') {
  const zip = new JSZip();
  for (const [path, data] of Object.entries(entries)) {
    if (path.endsWith('/')) zip.folder(path);
    else zip.file(path, data);
  }
  return zip.generateAsync({ type: 'uint8array', compression });
}

// A ZIP archive written by hand, whose entries declare the sizes given rather than their real
// ones, as a zip bomb may: entries [{name, data (uncompressed), declaredSize}], all deflated.
export function lyingZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const { name, data, declaredSize = data.length } of entries) {
    const packed = deflateRawSync(data, { level: 9 });
    const nameBytes = Buffer.from(name, 'utf8');
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(8, 8);
    local.writeUInt32LE(0, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(declaredSize, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(8, 10);
    central.writeUInt32LE(0, 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(declaredSize, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, packed);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + packed.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return new Uint8Array(Buffer.concat([...locals, directory, end]));
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const chunk = Buffer.alloc(12 + data.length);
  chunk.writeUInt32BE(data.length, 0);
  chunk.write(type, 4, 'latin1');
  data.copy(chunk, 8);
  chunk.writeUInt32BE(crc32(chunk.subarray(4, 8 + data.length)), 8 + data.length);
  return chunk;
}

// The signature and header chunk of an 8-bit RGB PNG of the given size.
function pngStart(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk('IHDR', header)]);
}

// A real grey PNG (8-bit RGB) of the given size.
export function pngOf(width, height) {
  const row = Buffer.alloc(1 + width * 3, 0x80);
  row[0] = 0;
  const pixels = Buffer.concat(Array.from({ length: height }, () => row));
  return new Uint8Array(
    Buffer.concat([pngStart(width, height), pngChunk('IDAT', deflateSync(pixels)), pngChunk('IEND', Buffer.alloc(0))]),
  );
}

// A PNG's start without any pixels: all a picture bomb needs to declare its size.
export function pngHeaderOf(width, height) {
  return new Uint8Array(pngStart(width, height));
}

// The start of a baseline JPEG (start of image and frame header) with the given size: enough for
// the PDF library to embed it, not for a decoder to draw it.
export function jpegHeaderOf(width, height) {
  return new Uint8Array([
    0xff, 0xd8, 0xff, 0xc0, 0x00, 0x11, 0x08, height >> 8, height & 0xff, width >> 8, width & 0xff, 0x03,
    0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xff, 0xd9,
  ]);
}

// A GIF of one frame placed on a logical screen of its own size, each given apart: a small screen
// does not keep a decoder from making room for a large frame. Its picture data is only a clear
// code and the end code (a decoder fills the rest with the background).
export function gifOf(screenWidth, screenHeight, frameWidth = screenWidth, frameHeight = screenHeight) {
  const le16 = (n) => [n & 0xff, n >> 8];
  return new Uint8Array([
    ...[...'GIF89a'].map((c) => c.charCodeAt(0)),
    ...le16(screenWidth), ...le16(screenHeight), 0x80, 0, 0, // a global table of two colours
    0, 0, 0, 0xff, 0xff, 0xff,
    0x2c, 0, 0, 0, 0, ...le16(frameWidth), ...le16(frameHeight), 0,
    0x02, 0x02, 0x44, 0x01, 0x00, // code size 2: clear, end
    0x3b,
  ]);
}

// The JPEG with one stray byte after its start, before the marker that follows: decoders skip it.
export const withStrayByte = (jpeg) => new Uint8Array([...jpeg.subarray(0, 2), 0x00, ...jpeg.subarray(2)]);

const contentTypes = (overrides) =>
  `<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">` +
  `<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>` +
  `<Default Extension="xml" ContentType="application/xml"/>${overrides}</Types>`;

// A Word document whose body holds the given paragraphs.
export function docxOf(paragraphs) {
  return docxWithBody(paragraphs.map((text) => `<w:p><w:r><w:t xml:space="preserve">${text}</w:t></w:r></w:p>`).join(''));
}

// A Word document whose body is the given WordprocessingML (prefix w); `parts`: further parts
// (styles, properties) by their path.
export function docxWithBody(body, parts = {}) {
  return zipOf({
    ...parts,
    '[Content_Types].xml': contentTypes(
      '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>',
    ),
    '_rels/.rels':
      '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
    'word/document.xml':
      '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">' +
      `<w:body>${body}</w:body></w:document>`,
  });
}

const sheetNs = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const relNs = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';

// An Excel workbook: sheets of {name, xml (the sheetData's inner XML), target (optional)}; styles:
// the styles part's inner XML (numFmts, cellXfs), or null for none; date1904: whether its days
// count from 1904; parts: entries that replace the ones made here, by path.
export function xlsxOf({ sheets, sharedStrings = null, styles = null, date1904 = false, withWorkbook = true, parts = {} }) {
  const entries = {};
  const rels = [];
  const sheetElements = sheets.map((sheet, i) => {
    const target = sheet.target ?? `worksheets/sheet${i + 1}.xml`;
    rels.push(`<Relationship Id="rId${i + 1}" Target="${target}" Type="${relNs}/worksheet"/>`);
    entries[target.startsWith('/') ? target.slice(1) : `xl/${target}`] =
      `<?xml version="1.0"?><worksheet xmlns="${sheetNs}"><sheetData>${sheet.xml}</sheetData></worksheet>`;
    return `<sheet name="${sheet.name}" sheetId="${i + 1}" r:id="rId${i + 1}"/>`;
  });
  if (withWorkbook) {
    entries['xl/workbook.xml'] =
      `<?xml version="1.0"?><workbook xmlns="${sheetNs}" xmlns:r="${relNs}">${date1904 ? '<workbookPr date1904="1"/>' : ''}` +
      `<sheets>${sheetElements.join('')}</sheets></workbook>`;
  }
  if (styles !== null) entries['xl/styles.xml'] = `<?xml version="1.0"?><styleSheet xmlns="${sheetNs}">${styles}</styleSheet>`;
  entries['xl/_rels/workbook.xml.rels'] =
    `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${rels.join('')}</Relationships>`;
  if (sharedStrings) {
    entries['xl/sharedStrings.xml'] =
      `<?xml version="1.0"?><sst xmlns="${sheetNs}">${sharedStrings.map((s) => `<si><t>${s}</t></si>`).join('')}</sst>`;
  }
  return zipOf({ ...entries, ...parts });
}

// An EPUB whose package document lies at OEBPS/content.opf. chapters: [{id, href, html}];
// files: further entries (pictures, or parts that replace the ones made here) by their path in the
// archive.
export function epubOf({ title = 'A Book', chapters, manifestExtra = '', metadataExtra = '', files = {}, container = true }) {
  const items = chapters
    .map((c) => `<item id="${c.id}" href="${c.href}" media-type="${c.type ?? 'application/xhtml+xml'}"/>`)
    .join('');
  const spine = chapters.map((c) => `<itemref idref="${c.id}"/>`).join('');
  const entries = {
    mimetype: 'application/epub+zip',
    'OEBPS/content.opf':
      `<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0">` +
      `<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">${title === null ? '' : `<dc:title>${title}</dc:title>`}${metadataExtra}</metadata>` +
      `<manifest>${items}${manifestExtra}</manifest><spine>${spine}</spine></package>`,
    ...files,
  };
  if (container) {
    entries['META-INF/container.xml'] =
      '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">' +
      '<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>';
  }
  for (const c of chapters) entries[`OEBPS/${c.href}`] = c.html;
  return zipOf({ ...entries, ...files });
}

export const xhtml = (body) =>
  `<?xml version="1.0" encoding="UTF-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>c</title></head><body>${body}</body></html>`;

// The page sizes of a PDF, rounded to a tenth of a point.
export async function pageSizes(bytes) {
  const doc = await PDFDocument.load(bytes);
  return doc.getPages().map((page) => {
    const { width, height } = page.getSize();
    return [Math.round(width * 10) / 10, Math.round(height * 10) / 10];
  });
}

// Markup that holds what is not content: a landmarks list hidden as pandoc writes it, a hidden
// paragraph, and a formula with its TeX source and its content form as annotations. Its text
// is "Euler: eiπ+1=0." and "Shown".
export const notContentMarkup =
  '<nav xmlns:epub="http://www.idpf.org/2007/ops" epub:type="landmarks" hidden="hidden"><h2>Landmarks</h2>' +
  '<ol><li><a href="#start">Start of content</a></li></ol></nav>' +
  '<p>Euler: <math xmlns="http://www.w3.org/1998/Math/MathML"><semantics><mrow><msup><mi>e</mi><mrow><mi>i</mi><mi>π</mi></mrow></msup>' +
  '<mo>+</mo><mn>1</mn><mo>=</mo><mn>0</mn></mrow><annotation encoding="application/x-tex">e^{i\\pi} + 1 = 0</annotation>' +
  '<annotation-xml encoding="MathML-Content"><apply><eq/><ci>zeta</ci></apply></annotation-xml></semantics></math>.</p>' +
  '<p hidden="">Hidden paragraph</p><p id="start">Shown</p>';
export const notContentTexts = ['Landmarks', 'Start of content', 'e^{i', 'zeta', 'Hidden paragraph'];

// ---- Inputs whose work grows faster than their size ------------------------------------------

// A Word document of a table of `outer` × `outer` cells, each holding a table of `inner` × `inner`
// empty cells (30 and 30: 810,000 cells in about 330 KB).
export function nestedTablesDocx(outer, inner) {
  const table = (size, cell) => `<w:tbl>${`<w:tr>${`<w:tc>${cell}</w:tc>`.repeat(size)}</w:tr>`.repeat(size)}</w:tbl>`;
  return docxWithBody(table(outer, `${table(inner, '<w:p/>')}<w:p/>`));
}

// A workbook whose one cell shows the last of `count` shared strings.
export function sharedStringsXlsx(count) {
  return xlsxOf({
    sheets: [{ name: 'Strings', xml: `<row><c r="A1" t="s"><v>${count - 1}</v></c></row>` }],
    parts: {
      'xl/sharedStrings.xml':
        `<?xml version="1.0"?><sst xmlns="${sheetNs}" count="${count}">${'<si><t>s</t></si>'.repeat(count - 1)}<si><t>last</t></si></sst>`,
    },
  });
}

// A workbook of one sheet: a cell with a number, then `rows` rows of `columns` empty styled cells.
export function styledCellsXlsx(rows, columns) {
  const row = `<row>${'<c s="1"/>'.repeat(columns)}</row>`;
  return xlsxOf({
    sheets: [{ name: 'Styled', xml: `<row><c r="A1"><v>1</v></c></row>${row.repeat(rows)}` }],
    styles: '<cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="0"/></cellXfs>',
  });
}

// An SVG drawing whose `use` elements nest `levels` deep, each level using the one below `fanout`
// times: fanout ** levels squares drawn from a few hundred bytes.
export function useChainSvg(levels, fanout) {
  let defs = '<rect id="l0" width="1" height="1"/>';
  for (let level = 1; level <= levels; level++) {
    defs += `<g id="l${level}">${`<use xlink:href="#l${level - 1}"/>`.repeat(fanout)}</g>`;
  }
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="400" height="300" viewBox="0 0 400 300">' +
    `<defs>${defs}</defs><use xlink:href="#l${levels}"/></svg>`
  );
}

// An SVG drawing of `count` squares that each go through filters costly at any size.
export function filteredSvg(count) {
  const filter =
    '<filter id="f" x="-50%" y="-50%" width="200%" height="200%"><feTurbulence baseFrequency="0.9" numOctaves="50"/>' +
    '<feGaussianBlur stdDeviation="100"/><feMorphology operator="dilate" radius="200"/></filter>';
  const squares = Array.from({ length: count }, (_, i) => `<rect x="${i % 40}" y="${i % 30}" width="400" height="300" filter="url(#f)"/>`);
  return `<svg xmlns="http://www.w3.org/2000/svg" width="2400" height="1800" viewBox="0 0 400 300"><defs>${filter}</defs>${squares.join('')}</svg>`;
}

// An EPUB of one chapter that shows the given SVG drawing as a picture file, and holds it inline too.
export function svgFigureEpub(svg) {
  return epubOf({
    chapters: [{ id: 'c1', href: 'c1.xhtml', html: xhtml(`<p>Before the figure.</p><p><img src="figure.svg"/></p><div>${svg}</div><p>After the figure.</p>`) }],
    files: { 'OEBPS/figure.svg': svg },
  });
}

// Running text of about `length` characters in sentences of ordinary words.
export function runningText(length) {
  const sentence = 'The travellers went on along the river, talking of the weather and the road ahead. ';
  return sentence.repeat(Math.ceil(length / sentence.length)).slice(0, length);
}

// An HTML document of `levels` lists, each inside an item of the one before.
export const nestedListsHtml = (levels) => `<html><body>${'<ul><li>x'.repeat(levels)}${'</li></ul>'.repeat(levels)}</body></html>`;
