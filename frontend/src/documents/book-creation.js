// Turning a set of files into one new PDF book: which files qualify, the notice for the others,
// the new book's title, and the assembly of the pages in the order given. The libraries that do
// the converting are loaded when the first file that needs them arrives.
import { baseName, extension, fileName, readFile } from '../shell/bridge.js';
import { ArchiveTooLarge, openArchive } from './archive.js';
import { ContentBudget, ContentTooLarge, countTree, MarkupCount } from './content-budget.js';
import { CreationError } from './creation-error.js';
import { languageOf, languageTag, layoutDocument, withLanguages, withoutLayoutAttributes } from './layout-document.js';
import { openPdfBook } from './pdf-book.js';
import { pacer, renderPdf, yieldToPage } from './pdf-layout-client.js';
import { imageSize, pageImageSide } from './geometry.js';
import { convertInSlices } from './html-slices.js';
import { checkPictureSize, dataUrlBytes, dataUrlOf, documentPicture, pageSizeFor, PixelBudget, pictureType, redrawAsJpeg } from './pictures.js';
import { parseCsv, readWorkbook, sheetsContent, sheetsDefinition, spendOnSheet } from './sheets.js';
import { removeCostlySvgs } from './svg-figures.js';
import { attributeByLocalName, byLocalName, firstByLocalName } from './xml.js';

export { CreationError } from './creation-error.js';
export { layoutStallMs } from './pdf-layout.js';
export { renderPdf } from './pdf-layout-client.js';

// Test order matters: the first kind that lists an extension wins.
const kinds = [
  ['pdf', ['pdf']],
  ['ebook', ['epub']],
  ['comic', ['cbz']],
  ['image', ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'avif', 'heic', 'heif', 'tif', 'tiff']],
  ['spreadsheet', ['xlsx', 'csv']],
  ['document', ['docx', 'txt', 'text', 'md', 'markdown', 'html', 'htm']],
];
const kindExtensions = new Map(kinds);
const imageExtensions = kindExtensions.get('image');

export function fileKind(path) {
  const ext = extension(path);
  if (!ext) return null;
  for (const [kind, extensions] of kinds) if (extensions.includes(ext)) return kind;
  return null;
}

// The New Book dialog's filter: documents come before spreadsheets there.
export const supportedExtensions = Object.freeze(
  ['pdf', 'ebook', 'comic', 'image', 'document', 'spreadsheet'].flatMap((kind) => kindExtensions.get(kind)),
);

const endsWithAny = (names, suffixes) =>
  names.some((name) => suffixes.some((suffix) => String(name).toLowerCase().endsWith(suffix)));

export function unsupportedMessage(names) {
  const list = names.join(', ');
  if (endsWithAny(names, ['.xls'])) {
    return `Not supported: ${list}. Open old Excel files (.xls) in your spreadsheet app and save them as .xlsx.`;
  }
  if (endsWithAny(names, ['.doc', '.rtf', '.odt', '.pages'])) {
    return `Not supported: ${list}. Save the document as .docx or PDF first.`;
  }
  return `Not supported: ${list}.`;
}

const unreadable = (path) => new CreationError(`“${fileName(path)}” could not be read.`);
const empty = (path) => new CreationError(`“${fileName(path)}” is empty.`);
const nothingToRead = () => new CreationError('There is nothing to read.');

const listedAsOne = (names) => {
  try {
    return new Intl.ListFormat('en', { type: 'disjunction' }).format(names);
  } catch {
    return names.join(', ');
  }
};

// Told once per book when a character had no installed font (the book is made all the same).
export const missingFontsNotice = (path, scripts) =>
  `Some characters of “${fileName(path)}” could not be shown: no font for ${listedAsOne(scripts)} is installed.`;

// The message the user sees for a failure while converting one input.
function creationErrorFor(error, path, { epub = false } = {}) {
  if (error instanceof CreationError) return error;
  if (error instanceof ArchiveTooLarge) return new CreationError(`“${fileName(path)}” is too large to unpack.`);
  if (error instanceof ContentTooLarge) return new CreationError(`“${fileName(path)}” is too large to make into a book.`);
  if (error?.name === 'PdfPasswordError') return new CreationError(`“${fileName(path)}” is protected by a password.`);
  if (epub && String(error?.message ?? '').includes('EPUB')) return new CreationError(error.message);
  return unreadable(path);
}

const shortDate = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', year: 'numeric' });

// The first `length` UTF-16 units of the text, one fewer when the cut would split a character in
// two: half a character cannot be written as a file name.
function cutAt(text, length) {
  const cut = text.slice(0, length);
  return /[\uD800-\uDBFF]$/.test(cut) ? cut.slice(0, -1) : cut;
}

export function bookTitle(paths, epubTitle) {
  if (epubTitle) return cutAt(String(epubTitle).replace(/[\\/:*?"<>|]+/g, ' ').trim(), 120);
  if (paths.length >= 2 && paths.every((path) => fileKind(path) === 'image')) {
    return `Photos ${shortDate.format(new Date())}`;
  }
  return baseName(paths[0] ?? '');
}

// ---- Libraries, each loaded once on first need and kept for the page's life -----------------

let pdfLib = null;
const loadPdfLib = () => (pdfLib ??= import('pdf-lib'));

let htmlConverter = null;
const loadHtmlToPdfmake = () =>
  (htmlConverter ??= import('html-to-pdfmake').then((module) => module.default ?? module));

let mammoth = null;
const loadMammoth = () => (mammoth ??= import('mammoth/mammoth.browser.js').then((module) => module.default ?? module));

let epubModule = null;
const loadEpub = () => (epubModule ??= import('./epub.js'));

const asBytes = (data) => (data instanceof Uint8Array ? data : new Uint8Array(data));

// ---- Documents -------------------------------------------------------------------------------

// Content width and height of a document page: 595 × 842 less margins of 48.
const contentWidth = 499;
const contentHeight = 746;
const embeddableImage = /^data:image\/(jpeg|jpg|png);/i;

// A document page at the book's resolution: pictures are never redrawn larger than they are shown.
const shownBox = imageSize({ width: 595, height: 842 }, pageImageSide);

// The picture's data URL in the one form the layout embeds, or null when its bytes are not a JPEG
// or PNG of a usable size: the layout would refuse it, and with it the whole document. A picture
// the layout would decode larger than the page shows it is redrawn (see documentPicture).
async function embeddableSource(source, pixels) {
  if (!embeddableImage.test(source)) return null;
  const bytes = dataUrlBytes(source);
  const picture = await documentPicture(bytes, { box: shownBox, pixels, others: false });
  if (!picture || picture.width === 0 || picture.height === 0) return null;
  if (picture.bytes !== bytes) return dataUrlOf(picture.bytes, picture.type);
  return `data:${picture.type};base64,${source.slice(source.indexOf(',') + 1)}`;
}

// The content comes mended for the layout (see layout-document.js). `lang` is the document's
// language (a tag, or a list of them in order of precedence), when the document says it.
export function documentDefinition(content, lang = null) {
  return layoutDocument({
    ...(lang ? { lang } : {}),
    pageSize: { width: 595, height: 842 },
    pageMargins: 48,
    content,
    defaultStyle: { font: 'Roboto', fontSize: 11, lineHeight: 1.25, color: '#000000' },
    styles: {
      'html-h1': { fontSize: 22, bold: true, marginBottom: 8 },
      'html-h2': { fontSize: 17, bold: true, marginBottom: 6 },
      'html-h3': { fontSize: 14, bold: true, marginBottom: 4 },
      'html-p': { marginBottom: 6 },
    },
  });
}

const parseHtml = (html) => new DOMParser().parseFromString(html, 'text/html');

// Pictures are fitted into the page's text box, in the converter's pixels like the rest of the
// page's markup; their proportions are kept; costly drawings are left out (see svg-figures.js).
// The markup is counted against the budget before it is converted, and the content spent once it
// is made.
// Each step goes over the whole document: the page paints between them.
export async function htmlToContent(html, budget = new ContentBudget()) {
  const pause = pacer();
  const doc = parseHtml(html);
  await pause();
  countTree(doc.body, budget);
  await pause();
  withLanguages(withoutLayoutAttributes(doc.body));
  await pause();
  removeCostlySvgs(doc.body);
  await pause();
  const pixels = new PixelBudget();
  for (const img of [...doc.querySelectorAll('img')]) {
    const source = await embeddableSource(img.getAttribute('src') ?? '', pixels);
    if (!source) {
      img.remove();
      continue;
    }
    img.setAttribute('src', source);
    img.setAttribute('style', `max-width: ${contentWidth}px; max-height: ${contentHeight}px`);
  }
  const htmlToPdfmake = await loadHtmlToPdfmake();
  const content = await convertInSlices(htmlToPdfmake, doc.body.innerHTML, {
    window,
    imagesByReference: false,
    defaultStyles: { a: { color: '#1a4fb5', decoration: 'underline' } },
  });
  if (!content || (Array.isArray(content) && content.length === 0)) throw nothingToRead();
  budget.spendContent(content);
  return content;
}

export function decodeText(bytes) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return new TextDecoder('windows-1252').decode(bytes);
  }
}

// Every line one paragraph; Markdown marks stay as they are. Each is spent from the budget as it
// is made.
export function textContent(text, budget = new ContentBudget()) {
  budget.expect(text.length);
  return text
    .replace(/\r\n?/g, '\n')
    .split('\n')
    .map((line) => {
      const paragraph = { text: line === '' ? ' ' : line, fontSize: 12 };
      budget.spendContent(paragraph);
      return paragraph;
    });
}

// Besides what runs or links, a formula's annotations (its TeX source, its content form) and
// whatever the document hides (pandoc's landmarks list) are not part of the text.
const removedFromHtml = 'script, style, noscript, iframe, object, embed, link, meta, annotation, annotation-xml, [hidden]';

// An HTML document without what is not content; its body counted against the budget before
// anything else walks it.
function htmlDocument(text, budget) {
  const doc = parseHtml(text);
  if (doc.body) countTree(doc.body, budget);
  for (const element of [...doc.querySelectorAll(removedFromHtml)]) element.remove();
  return doc;
}

export const htmlDocumentBody = (text, budget = new ContentBudget()) => htmlDocument(text, budget).body?.innerHTML ?? '';

// The languages a Word document is written in: those of its default text style (the language of
// its text, of its East Asian text and of its right-to-left text), then its properties' language.
export async function docxLanguages(archive) {
  const tags = [];
  const styles = await archive.xml('word/styles.xml');
  const defaults = firstByLocalName(styles, 'docDefaults');
  const lang = defaults ? firstByLocalName(defaults, 'lang') : null;
  for (const name of ['val', 'eastAsia', 'bidi']) tags.push(languageTag(lang ? attributeByLocalName(lang, name) : null));
  const core = await archive.xml('docProps/core.xml');
  tags.push(languageTag(byLocalName(core, 'language')[0]?.textContent));
  return [...new Set(tags.filter(Boolean))];
}

// The document's content and the languages it says it is in.
async function documentContent(bytes, path) {
  const ext = extension(path);
  const budget = new ContentBudget();
  if (ext === 'docx') {
    // The converter unpacks the archive itself and keeps every element of its parts several times
    // over: the archive is first checked against the limits here, and the markup of all its parts
    // together against the budget, so that a few hundred kilobytes of nested tables never reach it.
    const count = new MarkupCount(budget);
    const archive = await openArchive(bytes);
    await archive.check((part) => (/\.(xml|rels)$/i.test(part) ? count.another() : null));
    const converter = await loadMammoth();
    const { value } = await converter.convertToHtml({ arrayBuffer: bytes.slice().buffer });
    await yieldToPage();
    return { content: await htmlToContent(value, budget), lang: await docxLanguages(archive) };
  }
  if (ext === 'html' || ext === 'htm') {
    const doc = htmlDocument(decodeText(bytes), budget);
    const body = doc.body ? languageOf(doc.body) : {};
    const lang = body.lang ?? languageOf(doc.documentElement).lang;
    await yieldToPage();
    const content = await htmlToContent(doc.body?.innerHTML ?? '', budget);
    return { content: body.dir ? { stack: [content].flat(), dir: body.dir } : content, lang };
  }
  const text = decodeText(bytes);
  if (text.trim() === '') throw empty(path);
  // The layout detects the language of a plain text where it needs it.
  return { content: textContent(text, budget), lang: null };
}

export async function documentToPdf(bytes, path, progress, report = {}) {
  const { content, lang } = await documentContent(bytes, path);
  return renderPdf(documentDefinition(content, lang), progress, report);
}

// ---- Spreadsheets ----------------------------------------------------------------------------

export async function spreadsheetToPdf(bytes, path, progress, report = {}) {
  const budget = new ContentBudget();
  let sheets;
  if (extension(path) === 'csv') {
    sheets = [{ name: baseName(path), rows: parseCsv(decodeText(bytes)) }];
    spendOnSheet(budget, sheets[0].rows);
  } else {
    sheets = await readWorkbook(await openArchive(bytes), budget);
  }
  const filled = sheets.filter((sheet) => sheet.rows.length > 0);
  if (filled.length === 0) throw empty(path);
  return renderPdf(sheetsDefinition(sheetsContent(filled)), progress, report);
}

// ---- Pictures --------------------------------------------------------------------------------

function addPicturePage(book, image, width, height) {
  const size = pageSizeFor(width, height);
  const page = book.addPage([size.width, size.height]);
  page.drawImage(image, { x: 0, y: 0, width: size.width, height: size.height });
}

// One picture redrawn (scaled down, on white, as JPEG) on a page of its own proportions.
export async function addImagePage(book, bytes) {
  const { jpeg, width, height } = await redrawAsJpeg(bytes);
  addPicturePage(book, await book.embedJpg(jpeg), width, height);
}

// The page images of a comic archive: picture files outside hidden and __MACOSX folders, in the
// natural order of their paths (page2 before page10).
export function comicPages(paths) {
  const order = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  return paths
    .filter((path) => imageExtensions.includes(extension(path)))
    .filter((path) => !path.split('/').some((segment) => segment.startsWith('__MACOSX') || segment.startsWith('.')))
    .sort(order.compare);
}

// JPEG and PNG pages go in as they are; anything else, or what the PDF library cannot embed, is
// redrawn. The PDF library decodes a PNG whole, and a JPEG put in as it is would be decoded whole
// by any reader of the book: a page's size is checked first.
async function addComicPage(book, bytes) {
  checkPictureSize(bytes);
  const type = pictureType(bytes);
  if (type) {
    let image = null;
    try {
      image = type === 'jpeg' ? await book.embedJpg(bytes) : await book.embedPng(bytes);
    } catch {
      image = null;
    }
    if (image) {
      addPicturePage(book, image, image.width, image.height);
      return;
    }
  }
  await addImagePage(book, bytes);
}

export async function addComicPages(book, bytes, progress = () => {}) {
  const archive = await openArchive(bytes);
  const pages = comicPages(archive.paths());
  if (pages.length === 0) throw new CreationError('There are no pages in this comic book archive.');
  for (const [k, path] of pages.entries()) {
    await addComicPage(book, await archive.bytes(path));
    progress((k + 1) / pages.length);
    if ((k + 1) % 8 === 0) await yieldToPage();
  }
}

// ---- PDFs ------------------------------------------------------------------------------------

// An encrypted PDF's pages cannot be copied: the PDF library does not decrypt them, and their
// contents would come out blank or garbled. They are drawn by the PDF engine instead, each as a
// picture on a page of the original size.
async function addDrawnPages(book, bytes, progress) {
  const source = await openPdfBook(bytes);
  try {
    for (let index = 0; index < source.pageCount; index++) {
      const { jpeg, width, height } = await source.pagePicture(index);
      const image = await book.embedJpg(jpeg);
      book.addPage([width, height]).drawImage(image, { x: 0, y: 0, width, height });
      progress((index + 1) / source.pageCount);
    }
  } finally {
    source.destroy();
  }
}

// The PDF library's refusal of an encrypted document. Its error classes lose their identity in
// its compiled form (they come out as plain errors), so the refusal is known by its text.
const isEncryptedRefusal = (error) => /`PDFDocument\.load` is encrypted/.test(String(error?.message));

async function copyPages(book, bytes, path, progress) {
  const { PDFDocument } = await loadPdfLib();
  let source;
  try {
    source = await PDFDocument.load(bytes, { updateMetadata: false });
  } catch (error) {
    if (isEncryptedRefusal(error)) return addDrawnPages(book, bytes, progress);
    throw error;
  }
  const indices = source.getPageIndices();
  if (indices.length === 0) throw unreadable(path);
  for (const page of await book.copyPages(source, indices)) book.addPage(page);
}

// ---- EPUB ------------------------------------------------------------------------------------

export async function convertEpub(path, progress = () => {}, bytes, report = {}) {
  try {
    const data = bytes ?? asBytes(await readFile(path));
    const [{ epubToPDF }, htmlToPdfmake] = await Promise.all([loadEpub(), loadHtmlToPdfmake()]);
    const render = (definition, layoutProgress) => renderPdf(definition, layoutProgress, report);
    return await epubToPDF(data, { htmlToPdfmake, renderPdf: render, progress });
  } catch (error) {
    console.error(error);
    throw creationErrorFor(error, path, { epub: true });
  }
}

// ---- Assembly --------------------------------------------------------------------------------

// The creation's progress never goes back, whatever its parts report.
function growing(progress) {
  let shown = 0;
  return (value) => {
    if (!(value > shown)) return;
    shown = Math.min(1, value);
    progress(shown);
  };
}

async function addInput(book, kind, bytes, path, progress, report) {
  switch (kind) {
    case 'image':
      return addImagePage(book, bytes);
    case 'comic':
      return addComicPages(book, bytes, progress);
    case 'ebook': {
      const { pdf } = await convertEpub(path, progress, bytes, report);
      return copyPages(book, pdf, path, progress);
    }
    case 'pdf':
      return copyPages(book, bytes, path, progress);
    case 'document':
      return copyPages(book, await documentToPdf(bytes, path, progress, report), path, progress);
    case 'spreadsheet':
      return copyPages(book, await spreadsheetToPdf(bytes, path, progress, report), path, progress);
    default:
      throw unreadable(path);
  }
}

// `info.notice`, when set, is the one notice about characters that no installed font could show
// (for the first input that had any).
export async function createBookPdf(paths, progress = () => {}, info = {}) {
  const report = growing(progress);
  const noticeFor = (path, layout) => {
    if (!info.notice && layout.missingScripts?.length > 0) info.notice = missingFontsNotice(path, layout.missingScripts);
  };
  if (paths.length === 1 && fileKind(paths[0]) === 'ebook') {
    const layout = {};
    const { title, pdf } = await convertEpub(paths[0], report, undefined, layout);
    info.title = title;
    noticeFor(paths[0], layout);
    return pdf;
  }
  const { PDFDocument } = await loadPdfLib();
  const book = await PDFDocument.create();
  const n = paths.length;
  for (const [i, path] of paths.entries()) {
    try {
      let bytes;
      try {
        bytes = asBytes(await readFile(path));
      } catch (error) {
        console.error(error);
        throw unreadable(path);
      }
      const layout = {};
      await addInput(book, fileKind(path), bytes, path, (fraction) => report((i + fraction) / n), layout);
      noticeFor(path, layout);
    } catch (error) {
      if (!(error instanceof CreationError)) console.error(error);
      throw creationErrorFor(error, path);
    }
    report((i + 1) / n);
    await yieldToPage();
  }
  if (book.getPageCount() === 0) throw nothingToRead();
  return book.save();
}
