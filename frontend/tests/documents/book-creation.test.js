import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { PDFArray, PDFDict, PDFDocument, PDFName, PDFRawStream, decodePDFRawStream } from 'pdf-lib';
import JSZip from 'jszip';
import { ContentBudget, ContentTooLarge, contentLimit, maxDepth, pageLimit } from '../../src/documents/content-budget.js';
import { installFakeShell } from '../shell/fake-shell.js';
import {
  docxOf,
  docxWithBody,
  encryptedLookingPdf,
  epubOf,
  filteredSvg,
  jpegHeaderOf,
  nestedListsHtml,
  nestedTablesDocx,
  notContentMarkup,
  notContentTexts,
  pageSizes,
  pdfWithPages,
  pngHeaderOf,
  pngOf,
  useChainSvg,
  xhtml,
  xlsxOf,
  zipOf,
} from './creation-fixtures.js';
import { desktopFaces } from './desktop-fonts.js';
import { dataUrlSize, fakeRedraws } from './fake-redraws.js';

// This test environment has no image decoder or canvas: the redrawing of pictures is stood in for
// (it answers a JPEG header of the size a redraw would have). The real one runs end to end.
const redraws = vi.hoisted(() => []);
vi.mock('../../src/documents/pictures.js', async (importOriginal) => {
  const real = await importOriginal();
  return {
    ...real,
    redrawAsJpeg: async (bytes) => {
      if (real.pictureType(bytes) !== 'png') throw new Error('undecodable');
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      const size = real.scaledSize(view.getUint32(16), view.getUint32(20));
      redraws.push(size);
      return { jpeg: jpegHeaderOf(size.width, size.height), ...size };
    },
  };
});

// The PDF engine, which draws the pages of encrypted PDFs, is stood in for here.
const engine = vi.hoisted(() => ({ opened: [], failure: null }));
vi.mock('../../src/documents/pdf-book.js', () => ({
  openPdfBook: async (bytes) => {
    if (engine.failure) throw engine.failure;
    const book = {
      pageCount: 2,
      destroyed: false,
      pagePicture: async (page) => ({ jpeg: jpegHeaderOf(100 + page, 50), width: 200, height: 100 }),
      destroy() {
        book.destroyed = true;
      },
    };
    engine.opened.push({ bytes, book });
    return book;
  },
}));

// The Word converter, watched: what it was given to convert.
const converted = vi.hoisted(() => []);
vi.mock('mammoth/mammoth.browser.js', async (importOriginal) => {
  const real = (await importOriginal()).default;
  return { default: { ...real, convertToHtml: (input) => (converted.push(input), real.convertToHtml(input)) } };
});

// Pictures inside documents are checked and redrawn by stand-ins too (see fake-redraws.js).
const documentRedraws = fakeRedraws();
(await import('../../src/documents/pictures.js')).useRedraws(documentRedraws);

const creation = await import('../../src/documents/book-creation.js');
const {
  bookTitle,
  createBookPdf,
  CreationError,
  decodeText,
  fileKind,
  htmlDocumentBody,
  htmlToContent,
  renderPdf,
  supportedExtensions,
  textContent,
  unsupportedMessage,
} = creation;

const encode = (text) => new TextEncoder().encode(text);
const A4 = [595, 842];

let files;
let shell;
beforeEach(() => {
  files = new Map();
  redraws.length = 0;
  converted.length = 0;
  engine.opened.length = 0;
  engine.failure = null;
  shell = installFakeShell({
    read_file: ({ path }) => {
      if (!files.has(path)) throw 'No such file or directory (os error 2)';
      const bytes = files.get(path);
      return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    },
  });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function given(entries) {
  for (const [path, bytes] of Object.entries(entries)) files.set(path, bytes);
  return Object.keys(entries);
}

async function create(paths) {
  const progress = [];
  const info = {};
  const bytes = await createBookPdf(paths, (value) => progress.push(value), info);
  return { bytes, progress, info };
}

describe('kinds and names', () => {
  test.each([
    ['/b/a.PDF', 'pdf'],
    ['a.epub', 'ebook'],
    ['a.cbz', 'comic'],
    ['IMG_1.JPG', 'image'],
    ['scan.tiff', 'image'],
    ['photo.heic', 'image'],
    ['t.xlsx', 'spreadsheet'],
    ['t.csv', 'spreadsheet'],
    ['n.md', 'document'],
    ['n.htm', 'document'],
    ['old.xls', null],
    ['README', null],
    ['.pdf', null],
  ])('%s is %s', (path, kind) => {
    expect(fileKind(path)).toBe(kind);
  });

  test('the New Book dialog offers documents before spreadsheets', () => {
    expect(supportedExtensions).toEqual([
      'pdf', 'epub', 'cbz', 'jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'avif', 'heic', 'heif', 'tif', 'tiff',
      'docx', 'txt', 'text', 'md', 'markdown', 'html', 'htm', 'xlsx', 'csv',
    ]);
  });

  test.each([
    [['a.zip'], 'Not supported: a.zip.'],
    [['a.zip', 'B.XLS'], 'Not supported: a.zip, B.XLS. Open old Excel files (.xls) in your spreadsheet app and save them as .xlsx.'],
    [['n.doc', 'm.xls'], 'Not supported: n.doc, m.xls. Open old Excel files (.xls) in your spreadsheet app and save them as .xlsx.'],
    [['n.ODT'], 'Not supported: n.ODT. Save the document as .docx or PDF first.'],
    [['a.rtf', 'b.pages'], 'Not supported: a.rtf, b.pages. Save the document as .docx or PDF first.'],
  ])('%j → %s', (names, message) => {
    expect(unsupportedMessage(names)).toBe(message);
  });

  test.each([
    ['an EPUB title loses the characters file names cannot hold', ['/b/x.epub'], 'A:B*C', 'A B C'],
    ['a long EPUB title is cut to 120 characters', ['/b/x.epub'], 'x'.repeat(300), 'x'.repeat(120)],
    ['a cut never splits a character in two', ['/b/x.epub'], `${'x'.repeat(119)}😀 and more`, 'x'.repeat(119)],
    ['a character that ends at the cut is kept', ['/b/x.epub'], `${'x'.repeat(118)}😀 and more`, `${'x'.repeat(118)}😀`],
    ['a title of replaced characters only is empty', ['/b/x.epub'], ':*?', ''],
    ['an EPUB without a title is named after its file', ['/b/My Book.epub'], null, 'My Book'],
    ['three photos', ['/p/1.jpg', '/p/2.png', '/p/3.HEIC'], null, 'Photos Mar 5, 2026'],
    ['one photo', ['/p/IMG_7.jpg'], null, 'IMG_7'],
    ['a photo and a PDF', ['/p/1.jpg', '/p/a.pdf'], null, '1'],
  ])('%s', (_, paths, epubTitle, title) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 2, 5, 12));
    expect(bookTitle(paths, epubTitle)).toBe(title);
    // The title travels to the back end as a URI component.
    expect(() => encodeURIComponent(bookTitle(paths, epubTitle))).not.toThrow();
  });
});

describe('text helpers', () => {
  test.each([
    ['UTF-8', encode('naïve café'), 'naïve café'],
    // (The euro sign of windows-1252 is checked end to end: this runtime decodes the label as Latin-1.)
    ['windows-1252 when not UTF-8', new Uint8Array([0x63, 0x61, 0x66, 0xe9, 0x20, 0x21]), 'café !'],
  ])('%s', (_, bytes, text) => {
    expect(decodeText(bytes)).toBe(text);
  });

  test('each line is a 12-point paragraph, empty lines a space, Markdown as it is', () => {
    expect(textContent('# Title\r\n\r**bold**\n')).toEqual([
      { text: '# Title', fontSize: 12 },
      { text: ' ', fontSize: 12 },
      { text: '**bold**', fontSize: 12 },
      { text: ' ', fontSize: 12 },
    ]);
  });

  test('HTML keeps only JPEG and PNG data pictures, at most the page’s content width', async () => {
    const png = `data:image/png;base64,${Buffer.from(pngOf(2, 2)).toString('base64')}`;
    const content = await htmlToContent(
      `<p>Hi <a href="https://x.test/">link</a></p><img src="${png}"><img src="https://x.test/a.png"><img src="data:image/gif;base64,R0lG">`,
    );
    const json = JSON.stringify(content);
    expect(json).toContain(png);
    expect(json).not.toContain('x.test/a.png');
    expect(json).not.toContain('image/gif');
    expect(json).toContain('"color":"#1a4fb5"');
  });

  test('HTML pictures the layout would decode are redrawn at the page’s width at the book’s resolution', async () => {
    const url = (bytes) => `data:image/png;base64,${Buffer.from(bytes).toString('base64')}`;
    const rgba = pngOf(4000, 3000);
    rgba[25] = 6;
    const plain = url(pngOf(4000, 3000));
    const content = await htmlToContent(`<p>Pictures</p><img src="${url(rgba)}"><img src="${plain}">`);
    const sources = JSON.stringify(content).match(/data:image\/[^"]+/g);
    // 595 points at 2000 pixels for the page's 842: 1413 pixels.
    expect(sources.map(dataUrlSize)).toEqual(['1413x1060', '4000x3000']);
    expect(sources[1]).toBe(plain);
  });

  test('an HTML document loses its scripts, formula annotations and hidden elements', async () => {
    const body = htmlDocumentBody(`<html><head><style>p{}</style></head><body>${notContentMarkup}<script>alert(1)</script></body></html>`);
    const json = JSON.stringify(await htmlToContent(body));
    expect(json).toContain('Euler');
    expect(json).toContain('Shown');
    for (const hidden of [...notContentTexts, 'alert']) expect(json).not.toContain(hidden);
  });

  test('HTML drawings that draw past the element limit or use filters are left out', async () => {
    const small = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30"/></svg>';
    const content = await htmlToContent(`<p>Drawings</p>${useChainSvg(8, 10)}${filteredSvg(2)}<p>${small}</p>`);
    expect(JSON.stringify(content).match(/"svg":/g)).toHaveLength(1);
  });

  test('HTML that converts to nothing', async () => {
    await expect(htmlToContent('   ')).rejects.toThrow('There is nothing to read.');
  });
});

describe('layout', () => {
  test('a definition the layout refuses ends with an error instead of waiting forever', async () => {
    const refused = { content: [{ table: { body: [['a']] }, layout: { hLineWidth: 0.6 } }] };
    await expect(renderPdf(refused)).rejects.toThrow();
  });
});

describe('createBookPdf', () => {
  test('a PDF and a DOCX: the PDF’s pages first, then the document on A4', async () => {
    const paths = given({
      '/in/a.pdf': await pdfWithPages([[300, 400], [400, 300]]),
      '/in/b.docx': await docxOf(['First paragraph.', 'Second paragraph.']),
    });
    const { bytes, progress } = await create(paths);
    expect(await pageSizes(bytes)).toEqual([[300, 400], [400, 300], A4]);
    expect(progress).toEqual([0.5, 1]);
  });

  test('a comic: natural order, hidden and __MACOSX entries skipped, JPEG and PNG as they are', async () => {
    const paths = given({
      '/in/c.cbz': await zipOf({
        '10.jpg': jpegHeaderOf(300, 300),
        '1.jpg': jpegHeaderOf(100, 200),
        '2.JPG': jpegHeaderOf(200, 100),
        'wide.png': pngOf(4000, 1000),
        '__MACOSX/._1.jpg': jpegHeaderOf(5, 5),
        '.thumbs/1.jpg': jpegHeaderOf(6, 6),
        'ComicInfo.xml': '<ComicInfo/>',
      }),
    });
    const { bytes, progress } = await create(paths);
    expect(await pageSizes(bytes)).toEqual([[421, 842], [842, 421], [842, 842], [842, 210.5]]);
    expect(redraws).toEqual([]);
    expect(progress).toEqual([0.25, 0.5, 0.75, 1]);
  });

  test('an image input is redrawn at most 2400 pixels long, on a page of its proportions', async () => {
    const paths = given({ '/in/wide.png': pngOf(4000, 1000) });
    const { bytes } = await create(paths);
    expect(redraws).toEqual([{ width: 2400, height: 600 }]);
    expect(await pageSizes(bytes)).toEqual([[842, 210.5]]);
    const doc = await PDFDocument.load(bytes);
    expect(doc.getPageCount()).toBe(1);
  });

  test('spreadsheets become landscape A4 pages, one table per sheet', async () => {
    const paths = given({
      '/in/t.csv': encode('name;price\napple;1,20\npear;0,90\n'),
      '/in/w.xlsx': await xlsxOf({
        sheets: [
          { name: 'One', xml: '<row><c r="A1" t="inlineStr"><is><t>a</t></is></c></row>' },
          { name: 'Two', xml: '<row><c r="B1"><v>2</v></c></row>' },
        ],
      }),
    });
    const { bytes } = await create(paths);
    expect(await pageSizes(bytes)).toEqual([[841.9, 595.3], [841.9, 595.3], [841.9, 595.3]]);
  });

  test('text files are laid out on A4', async () => {
    const paths = given({ '/in/n.md': encode('# Notes\n\n- one\n- two\n'), '/in/p.html': encode('<h1>T</h1><p>Body</p>') });
    const { bytes } = await create(paths);
    expect(await pageSizes(bytes)).toEqual([A4, A4]);
  });

  test('a single EPUB is converted alone: its title and its paperback pages', async () => {
    const paths = given({
      '/in/b.epub': await epubOf({
        title: 'Tales: One',
        chapters: [
          { id: 'c1', href: 'c1.xhtml', html: xhtml('<h1>One</h1><p>Text.</p>') },
          { id: 'c2', href: 'c2.xhtml', html: xhtml('<p>More.</p>') },
        ],
      }),
    });
    const { bytes, info, progress } = await create(paths);
    expect(info.title).toBe('Tales: One');
    expect(await pageSizes(bytes)).toEqual([[420, 595], [420, 595]]);
    expect(progress).toEqual([0.3, 0.6, 1]);
  });

  test('an EPUB among other inputs adds its pages, with progress that only grows', async () => {
    const paths = given({
      '/in/a.pdf': await pdfWithPages([[100, 100]]),
      '/in/b.epub': await epubOf({ chapters: [{ id: 'c1', href: 'c1.xhtml', html: xhtml('<p>Text.</p>') }] }),
    });
    const { bytes, info, progress } = await create(paths);
    expect(info.title).toBeUndefined();
    expect(await pageSizes(bytes)).toEqual([[100, 100], [420, 595]]);
    expect(progress).toEqual([0.5, 0.8, 1]);
  });

  const entityDoctype = '<!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>';
  const entityEpub = (part) => () =>
    epubOf({ chapters: [{ id: 'c1', href: 'c1.xhtml', html: xhtml('<p>x</p>') }], files: part });
  const damagedDocx = encode('PK\u0003\u0004 this is not a whole archive');
  test.each([
    ['a text of blank lines', { '/in/n.txt': encode('\n  \n\t\n') }, '“n.txt” is empty.'],
    ['an empty CSV', { '/in/t.csv': encode('') }, '“t.csv” is empty.'],
    ['a workbook without rows', { '/in/w.xlsx': () => xlsxOf({ sheets: [{ name: 'S', xml: '' }] }) }, '“w.xlsx” is empty.'],
    ['a workbook without its workbook part', { '/in/w.xlsx': () => xlsxOf({ sheets: [], withWorkbook: false }) }, 'This Excel file could not be read.'],
    ['a damaged DOCX', { '/in/d.docx': damagedDocx }, '“d.docx” could not be read.'],
    ['a DOCX without text', { '/in/d.docx': () => docxOf([]) }, 'There is nothing to read.'],
    ['HTML of scripts only', { '/in/p.html': encode('<script>alert(1)</script><style>p{}</style>') }, 'There is nothing to read.'],
    ['a comic without pictures', { '/in/c.cbz': () => zipOf({ 'a.txt': 'x' }) }, 'There are no pages in this comic book archive.'],
    ['a damaged EPUB among others', { '/in/a.pdf': () => pdfWithPages([[10, 10]]), '/in/b.epub': () => zipOf({ x: 'y' }) }, 'This EPUB file is damaged.'],
    ['a PDF without pages', { '/in/a.pdf': async () => (await PDFDocument.create()).save({ addDefaultPage: false }) }, '“a.pdf” could not be read.'],
    ['a file that is not a PDF', { '/in/a.pdf': encode('%PDF-1.7 nothing') }, '“a.pdf” could not be read.'],
    ['a picture that cannot be decoded', { '/in/p.heic': encode('ftypheic') }, '“p.heic” could not be read.'],
    ['a good PDF, then a bad one: nothing is made', { '/in/a.pdf': () => pdfWithPages([[10, 10]]), '/in/b.pdf': encode('junk') }, '“b.pdf” could not be read.'],
    ['an EPUB whose container.xml declares entities', {
      '/in/b.epub': entityEpub({ 'META-INF/container.xml': `<?xml version="1.0"?>${entityDoctype}<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>` }),
    }, '“b.epub” could not be read.'],
    ['an EPUB whose package document declares entities', {
      '/in/b.epub': entityEpub({
        'OEBPS/content.opf': `<?xml version="1.0"?>${entityDoctype}<package xmlns="http://www.idpf.org/2007/opf"><metadata><title>&b;</title></metadata>` +
          '<manifest><item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/></manifest><spine><itemref idref="c1"/></spine></package>',
      }),
    }, '“b.epub” could not be read.'],
    ['an EPUB whose chapter declares entities', {
      '/in/b.epub': entityEpub({ 'OEBPS/c1.xhtml': `<?xml version="1.0"?>${entityDoctype}<html xmlns="http://www.w3.org/1999/xhtml"><body><p>&b;</p></body></html>` }),
    }, '“b.epub” could not be read.'],
    ['a workbook whose shared strings declare entities', {
      '/in/w.xlsx': () => xlsxOf({
        sheets: [{ name: 'S', xml: '<row><c r="A1" t="s"><v>0</v></c></row>' }],
        parts: { 'xl/sharedStrings.xml': `<?xml version="1.0"?>${entityDoctype}<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>&b;</t></si></sst>` },
      }),
    }, '“w.xlsx” could not be read.'],
    ['a comic page that declares more pixels than any page needs (JPEG)', {
      '/in/c.cbz': () => zipOf({ '1.jpg': jpegHeaderOf(100, 100), '2.jpg': jpegHeaderOf(30000, 30000) }),
    }, '“c.cbz” could not be read.'],
    ['a comic page that declares more pixels than any page needs (PNG)', {
      '/in/c.cbz': () => zipOf({ '1.png': pngHeaderOf(30000, 30000) }),
    }, '“c.cbz” could not be read.'],
  ])('%s', async (_, entries, message) => {
    const resolved = {};
    for (const [path, value] of Object.entries(entries)) resolved[path] = typeof value === 'function' ? await value() : value;
    const error = await create(given(resolved)).catch((e) => e);
    expect(error).toBeInstanceOf(CreationError);
    expect(error.message).toBe(message);
    // Nothing was decoded on the way to a refusal.
    expect(redraws).toEqual([]);
  });

  test('an encrypted PDF is drawn page by page by the PDF engine, the others copied', async () => {
    const paths = given({ '/in/a.pdf': await pdfWithPages([[300, 400]]), '/in/locked.pdf': await encryptedLookingPdf([[10, 10]]) });
    const { bytes, progress } = await create(paths);
    expect(await pageSizes(bytes)).toEqual([[300, 400], [200, 100], [200, 100]]);
    expect(engine.opened).toHaveLength(1);
    expect(engine.opened[0].book.destroyed).toBe(true);
    expect(progress).toEqual([0.5, 0.75, 1]);
  });

  test('an encrypted PDF that needs its password is refused by name', async () => {
    engine.failure = Object.assign(new Error('This PDF is protected by a password.'), { name: 'PdfPasswordError' });
    const paths = given({ '/in/secret.pdf': await encryptedLookingPdf([[10, 10]]) });
    await expect(create(paths)).rejects.toThrow('“secret.pdf” is protected by a password.');
  });

  test('a file that cannot be read', async () => {
    await expect(create(['/in/gone.pdf'])).rejects.toThrow('“gone.pdf” could not be read.');
    expect(shell.callsOf('read_file')).toEqual([{ command: 'read_file', payload: { path: '/in/gone.pdf' }, headers: undefined }]);
  });
});

// Every address the PDF's link actions lead to.
async function linkTargets(bytes) {
  const doc = await PDFDocument.load(bytes);
  const found = [];
  const visit = (object) => {
    if (object instanceof PDFArray) object.asArray().forEach(visit);
    if (!(object instanceof PDFDict)) return;
    for (const [key, value] of object.entries()) {
      if (key === PDFName.of('URI')) found.push(value.decodeText());
      else visit(value);
    }
  };
  for (const [, object] of doc.context.enumerateIndirectObjects()) visit(object);
  return found.sort();
}

// The pictures drawn on each page, as [width, height, x, y] of their placement (y from the top,
// as the layout writes it: the picture runs from y to y + height).
async function placedPictures(bytes) {
  const doc = await PDFDocument.load(bytes);
  return doc.getPages().map((page) => {
    const contents = page.node.Contents();
    const streams = contents instanceof PDFArray ? contents.asArray().map((ref) => doc.context.lookup(ref)) : [contents];
    const text = streams
      .map((stream) => Buffer.from(stream instanceof PDFRawStream ? decodePDFRawStream(stream).decode() : stream.getContents()).toString('latin1'))
      .join('\n');
    return [...text.matchAll(/([\d.]+) 0 0 -([\d.]+) ([\d.-]+) ([\d.-]+) cm\s*\/\S+ Do/g)].map(([, w, h, x, y]) => [
      Number(w),
      Number(h),
      Number(x),
      Number(y) - Number(h),
    ]);
  });
}

const dataPng = (width, height) => `data:image/png;base64,${Buffer.from(pngOf(width, height)).toString('base64')}`;

describe('documents from other programs', () => {
  test('HTML, DOCX and EPUB that repeat an anchor id or hold tables without cells or short rows are made', async () => {
    const paths = given({
      '/in/p.html': encode(
        '<h1 id="index-0">One</h1><p id="index-0">Two <span id="index-0">three</span></p><table></table>' +
          '<table><tbody></tbody></table><table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>',
      ),
      '/in/d.docx': await docxWithBody(
        '<w:p><w:bookmarkStart w:id="0" w:name="index-0"/><w:r><w:t>A</w:t></w:r><w:bookmarkEnd w:id="0"/></w:p>' +
          '<w:p><w:bookmarkStart w:id="1" w:name="index-0"/><w:r><w:t>B</w:t></w:r></w:p><w:tbl></w:tbl><w:tbl><w:tr></w:tr></w:tbl>' +
          '<w:p><w:hyperlink w:anchor="index-0"><w:r><w:t>top</w:t></w:r></w:hyperlink></w:p>',
      ),
      '/in/b.epub': await epubOf({
        chapters: [
          { id: 'c1', href: 'c1.xhtml', html: xhtml('<h1 id="index-0">One</h1><table/>') },
          { id: 'c2', href: 'c2.xhtml', html: xhtml('<h1 id="index-0">Two</h1><table><tr/></table><p>End.</p>') },
        ],
      }),
    });
    const { bytes } = await create(paths);
    expect(await pageSizes(bytes)).toEqual([A4, A4, [420, 595], [420, 595]]);
  });

  test('links lead only to web and mail addresses; data-pdfmake attributes are ignored', async () => {
    const paths = given({
      '/in/p.html': encode(
        '<p><a href="https://example.test/">web</a> <a href="mailto:a@example.test">mail</a> <a href="javascript:alert(1)">script</a> ' +
          '<a href="file:///etc/passwd">file</a> <a href="other.html">relative</a> <a href="#end">own anchor</a></p>' +
          `<p data-pdfmake="{'link':'https://injected.test/'}">injected</p><p id="end">End.</p>`,
      ),
    });
    const { bytes } = await create(paths);
    expect(await linkTargets(bytes)).toEqual(['https://example.test/', 'mailto:a@example.test']);
  });

  test('pictures fit the page’s text box both ways, in their proportions; a broken one is left out', async () => {
    const paths = given({
      '/in/p.html': encode(
        `<p>Tall</p><img src="${dataPng(400, 6000)}"><p>Wide</p><img src="${dataPng(2000, 300)}">` +
          '<p>Broken</p><img src="data:image/png;base64,AAAA"><img src="data:image/png,%89PNG">',
      ),
    });
    const { bytes } = await create(paths);
    const placed = (await placedPictures(bytes)).flat();
    expect(placed).toHaveLength(2);
    for (const [[width, height, x, y], [own, ownHeight]] of placed.map((p, i) => [p, [[400, 6000], [2000, 300]][i]])) {
      expect(x).toBeGreaterThanOrEqual(48);
      expect(x + width).toBeLessThanOrEqual(595 - 48 + 0.01);
      expect(y).toBeGreaterThanOrEqual(48 - 0.01);
      expect(y + height).toBeLessThanOrEqual(842 - 48 + 0.01);
      expect(width / height).toBeCloseTo(own / ownHeight, 2);
    }
  });

  test('a stored comic (as most are): its small pages are embedded as they are', async () => {
    const paths = given({
      '/in/c.cbz': await zipOf({ 'ComicInfo.xml': '<ComicInfo/>', '1.jpg': jpegHeaderOf(100, 200), '2.png': pngOf(20, 10) }, 'STORE'),
    });
    const { bytes } = await create(paths);
    expect(await pageSizes(bytes)).toEqual([[421, 842], [842, 421]]);
    expect(redraws).toEqual([]);
  });
});

describe('long words and large documents', () => {
  const longWord = 'abcdefghijklmnopqrstuvwxyz0123456789'.repeat(1400).slice(0, 50000);

  // Laid out whole, such a word takes minutes and then the page's memory.
  test.each([
    ['a TXT line', { '/in/w.txt': encode(longWord) }],
    ['an HTML paragraph', { '/in/w.html': encode(`<p>Before <b>${longWord}</b> after</p>`) }],
    ['a DOCX paragraph', { '/in/w.docx': () => docxOf([`Before ${longWord} after`]) }],
    ['an EPUB paragraph', { '/in/w.epub': () => epubOf({ chapters: [{ id: 'c1', href: 'c1.xhtml', html: xhtml(`<p>Before ${longWord} after</p>`) }] }) }],
    ['a CSV cell', { '/in/w.csv': encode(`name,value\n${longWord},1\n`) }],
  ])('a 50,000-character word in %s is made into pages', async (_, entries) => {
    const resolved = {};
    for (const [path, value] of Object.entries(entries)) resolved[path] = typeof value === 'function' ? await value() : value;
    const { bytes } = await create(given(resolved));
    expect((await pageSizes(bytes)).length).toBeGreaterThan(1);
  });
});

describe('the layout budget', () => {
  const tooLarge = async (entries, message) => {
    const resolved = {};
    for (const [path, value] of Object.entries(entries)) resolved[path] = typeof value === 'function' ? await value() : value;
    const error = await create(given(resolved)).catch((e) => e);
    expect(error).toBeInstanceOf(CreationError);
    expect(error.message).toBe(message);
  };

  test('an EPUB whose reading order lists one chapter again and again is refused', async () => {
    const chapter = xhtml(`<p>${'Many words to read. '.repeat(50000)}</p>`);
    const repeats = Math.ceil(contentLimit / 1e6) + 1;
    const bytes = await epubOf({ chapters: [{ id: 'c1', href: 'c1.xhtml', html: chapter }] });
    const archive = await JSZip.loadAsync(bytes);
    const opf = await archive.file('OEBPS/content.opf').async('string');
    archive.file('OEBPS/content.opf', opf.replace('<itemref idref="c1"/>', '<itemref idref="c1"/>'.repeat(repeats)));
    const epub = await archive.generateAsync({ type: 'uint8array', compression: 'DEFLATE' });
    expect(epub.length).toBeLessThan(100000);
    await tooLarge({ '/in/b.epub': epub }, '“b.epub” is too large to make into a book.');
  }, 60000);

  test('a workbook whose sheets, more than the pages can hold, all name one part is refused', async () => {
    const workbook = () =>
      xlsxOf({
        sheets: Array.from({ length: pageLimit + 1 }, (_, i) => ({ name: `S${i}`, xml: '<row><c r="A1"><v>1</v></c></row>', target: 'worksheets/one.xml' })),
      });
    await tooLarge({ '/in/w.xlsx': workbook }, '“w.xlsx” is too large to make into a book.');
  }, 60000);

  test('a DOCX of 810,000 nested table cells is refused before it is converted', async () => {
    await tooLarge({ '/in/cells.docx': () => nestedTablesDocx(30, 30) }, '“cells.docx” is too large to make into a book.');
    expect(converted).toEqual([]);
  });

  test('the parts of a DOCX count together', async () => {
    const cells = (count) => `<w:tbl><w:tr>${'<w:tc><w:p/></w:tc>'.repeat(count)}</w:tr></w:tbl>`;
    // Each part holds 60 % of what the budget allows: a cell costs 51 here (the cell, five levels
    // down, and its paragraph, six).
    const half = Math.ceil((0.6 * contentLimit) / 51);
    const docx = async () => {
      const zip = await JSZip.loadAsync(await docxWithBody(cells(half)));
      zip.file('word/footnotes.xml', `<w:footnotes xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">${cells(half)}</w:footnotes>`);
      return zip.generateAsync({ type: 'uint8array', compression: 'DEFLATE' });
    };
    await tooLarge({ '/in/parts.docx': docx }, '“parts.docx” is too large to make into a book.');
    expect(converted).toEqual([]);
  });

  const nestedLists = (levels) => `${'<ul><li>x'.repeat(levels)}${'</li></ul>'.repeat(levels)}`;
  const nestedTables = (levels) => `${'<w:tbl><w:tr><w:tc>'.repeat(levels)}<w:p/>${'</w:tc></w:tr></w:tbl>'.repeat(levels)}`;
  test.each([
    ['HTML', { '/in/p.html': encode(nestedListsHtml(maxDepth)) }],
    ['an EPUB chapter', { '/in/b.epub': () => epubOf({ chapters: [{ id: 'c1', href: 'c1.xhtml', html: xhtml(nestedLists(maxDepth)) }] }) }],
    ['a DOCX', { '/in/d.docx': () => docxWithBody(nestedTables(100)) }],
  ])('%s nested deeper than any document is refused', async (_, entries) => {
    const [path] = Object.keys(entries);
    await tooLarge(entries, `“${path.slice(4)}” is too large to make into a book.`);
  });

  test('the same markup nested a little less is made', async () => {
    const { bytes } = await create(given({ '/in/p.html': encode(nestedListsHtml(maxDepth / 2 - 8)) }));
    expect((await pageSizes(bytes)).length).toBeGreaterThan(0);
  });

  // The converters walk every element around each element they convert.
  test('paragraphs deep inside nested elements cost more than the same paragraphs at the top', async () => {
    const paragraphs = '<p>x</p>'.repeat(400);
    await expect(htmlToContent(paragraphs, new ContentBudget(100000))).resolves.toHaveLength(400);
    const nested = `${'<div>'.repeat(200)}${paragraphs}${'</div>'.repeat(200)}`;
    await expect(htmlToContent(nested, new ContentBudget(100000))).rejects.toThrow(ContentTooLarge);
  });

  test('a text of more lines than the pages can hold is refused', async () => {
    await tooLarge({ '/in/n.txt': encode('x\n'.repeat(contentLimit / 50)) }, '“n.txt” is too large to make into a book.');
  });
});

describe('text in every script', () => {
  // The back end's font questions answered from the desktop's fonts (see desktop-fonts.js).
  let faces;
  beforeEach(() => {
    faces = desktopFaces({ without: ['NotoSansThai-Regular'] });
    shell.handlers.font_find = ({ text, lang, bold, italic }) => faces.find(text, { lang, bold, italic });
    shell.handlers.font_read = ({ name }) => faces.read(name);
  });
  const asked = () => faces.calls.filter((call) => call.find).map((call) => [call.find, call.lang]);
  const wordStyles = (lang) =>
    '<?xml version="1.0"?><w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">' +
    `<w:docDefaults><w:rPrDefault><w:rPr>${lang}</w:rPr></w:rPrDefault></w:docDefaults></w:styles>`;
  const chapter = (attributes, body) =>
    `<?xml version="1.0" encoding="UTF-8"?><html xmlns="http://www.w3.org/1999/xhtml" ${attributes}><head><title>c</title></head><body>${body}</body></html>`;

  test.each([
    ['HTML: its root element’s language', '/in/a.html', () => encode('<html lang="ja"><body><p>漢字</p></body></html>'), [['漢字', 'ja']]],
    [
      'HTML: an element’s own language before the document’s',
      '/in/a.html',
      () => encode('<html lang="ja"><body><p>漢字 <span lang="zh-TW">國字</span></p></body></html>'),
      [['漢字', 'ja'], ['國字', 'zh-tw']],
    ],
    [
      'DOCX: the language of its East Asian text',
      '/in/a.docx',
      () => docxWithBody('<w:p><w:r><w:t>漢字</w:t></w:r></w:p>', { 'word/styles.xml': wordStyles('<w:lang w:val="en-US" w:eastAsia="zh-CN"/>') }),
      [['漢字', 'zh-cn']],
    ],
    [
      'EPUB: the book’s language, a chapter’s and an element’s',
      '/in/a.epub',
      () =>
        epubOf({
          metadataExtra: '<dc:language>ja</dc:language>',
          chapters: [
            { id: 'c1', href: 'c1.xhtml', html: chapter('', '<p>漢字</p>') },
            { id: 'c2', href: 'c2.xhtml', html: chapter('xml:lang="zh-TW" lang="zh-TW"', '<p>國字</p><p xml:lang="ko">韓國</p>') },
          ],
        }),
      [['漢字', 'ja'], ['國字', 'zh-tw'], ['韓國', 'ko']],
    ],
    ['TXT: the language the text is detected to be in', '/in/a.txt', () => encode('これは日本語の文章です。\n漢字'), [['これは日本語の文章です。漢字', 'ja']]],
    // Its header row is bold: a face of its own.
    ['CSV: the same', '/in/a.csv', () => encode('عمود,قيمة\nواحد,اثنان'), [['عمودقية', 'ar'], ['واحدثن', 'ar']]],
  ])('%s', async (_, path, bytes, expected) => {
    files.set(path, await bytes());
    await createBookPdf([path]);
    expect(asked()).toEqual(expected);
  });

  test('a right-to-left HTML body starts its paragraphs at the right', async () => {
    const content = await htmlToContent('<p dir="rtl">abc</p><p lang="he">שלום</p>');
    expect(content.map(({ text, dir, lang }) => ({ text, dir, lang }))).toEqual([
      { text: 'abc', dir: 'rtl', lang: undefined },
      { text: 'שלום', dir: undefined, lang: 'he' },
    ]);
  });

  test('characters without an installed font are told once, naming the first file and their scripts; the book is made', async () => {
    files.set('/in/thai.txt', encode('ภาษาไทย and ሰላም'));
    files.set('/in/more.txt', encode('ภาษาไทย again'));
    files.set('/in/fine.txt', encode('東京'));
    const info = {};
    const pdf = await createBookPdf(['/in/fine.txt', '/in/thai.txt', '/in/more.txt'], () => {}, info);
    expect(info.notice).toBe('Some characters of “thai.txt” could not be shown: no font for Thai or Ethiopic is installed.');
    expect(await pageSizes(pdf)).toEqual([A4, A4, A4]);

    const single = {};
    files.set('/in/b.epub', await epubOf({ chapters: [{ id: 'c1', href: 'c1.xhtml', html: xhtml('<p>ภาษาไทย</p>') }] }));
    await createBookPdf(['/in/b.epub'], () => {}, single);
    expect(single.notice).toBe('Some characters of “b.epub” could not be shown: no font for Thai is installed.');
  });
});
