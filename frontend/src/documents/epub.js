// An EPUB book as a PDF laid out like a small paperback: an optional cover page, then every chapter
// of the reading order on new pages, the text justified and the pictures fitted to the text box.
// Loaded only when the first EPUB is converted.
import { openArchive } from './archive.js';
import { ContentBudget, costs, countTree } from './content-budget.js';
import { languageOf, languageTag, layoutDocument, withLanguages, withoutLayoutAttributes } from './layout-document.js';
import { pacer, yieldToPage } from './pdf-layout-client.js';
import { byLocalName, firstByLocalName, hasParserError, localNameOf, refuseEntityDeclarations } from './xml.js';
import { imageSize, pageImageSide } from './geometry.js';
import { convertInSlices } from './html-slices.js';
import { dataUrlBytes, dataUrlOf, documentPicture, isSvg, PixelBudget, sizedSvg, svgType } from './pictures.js';
import { isCostlySvgFile, removeCostlySvgs } from './svg-figures.js';

const page = { width: 420, height: 595 };
// The text box less some height, so that a picture and a line of its caption share a page.
const pictureBox = { width: 336, height: 475 };

const damaged = 'This EPUB file is damaged.';
const nothingToRead = 'There is nothing to read in this EPUB.';

// Besides what runs, links or plays, a formula's annotations (its TeX source, its content form) are
// not part of the text; nor is any element the book hides (the landmarks list of its navigation).
const removedElements = [
  'script', 'style', 'link', 'meta', 'iframe', 'object', 'embed', 'audio', 'video', 'noscript', 'annotation', 'annotation-xml',
];
const xhtmlNamespace = 'http://www.w3.org/1999/xhtml';
const xlinkNamespace = 'http://www.w3.org/1999/xlink';

export function folderOf(path) {
  return path.slice(0, path.lastIndexOf('/') + 1);
}

// An href of the book (relative, percent-encoded, perhaps with a fragment) as a path inside the
// archive, seen from the given folder.
export function resolveHref(folder, href) {
  let target = String(href ?? '');
  const hash = target.indexOf('#');
  if (hash !== -1) target = target.slice(0, hash);
  try {
    target = decodeURIComponent(target);
  } catch {
    // A stray "%" is taken as it stands.
  }
  const segments = target.startsWith('/') ? [] : folder.split('/').filter(Boolean);
  for (const segment of target.split('/')) {
    if (segment === '..') segments.pop();
    else if (segment !== '.' && segment !== '') segments.push(segment);
  }
  return segments.join('/');
}

const isChapter = (item) => item.type.includes('html') || /\.x?html?$/i.test(item.path);

const lastSegment = (path) => path.slice(path.lastIndexOf('/') + 1);

const fitKeys = ['stack', 'columns', 'text', 'ul', 'ol', 'table', 'body'];

// Every picture in the converted content is centred and fitted into the picture box, but never
// made larger than its own size (in pixels, which the layout takes as points): small ornaments
// stay small. sizeOf(url) gives a picture's {width, height}, or null when it is not known.
export function fitImages(node, sizeOf = () => null) {
  if (Array.isArray(node)) {
    for (const item of node) fitImages(item, sizeOf);
    return node;
  }
  if (!node || typeof node !== 'object') return node;
  if (node.image) {
    delete node.width;
    delete node.height;
    const size = sizeOf(node.image);
    node.fit = size
      ? [Math.min(pictureBox.width, size.width), Math.min(pictureBox.height, size.height)]
      : [pictureBox.width, pictureBox.height];
    node.alignment = 'center';
    node.margin = [0, 6, 0, 6];
  }
  for (const key of fitKeys) if (node[key] && typeof node[key] === 'object') fitImages(node[key], sizeOf);
  return node;
}

// The content comes mended for the layout (see layout-document.js). `lang` is the book's languages,
// as its package names them.
export function epubDefinition(content, lang = []) {
  return layoutDocument({
    ...(lang.length > 0 ? { lang } : {}),
    pageSize: { ...page },
    pageMargins: [42, 46, 42, 50],
    defaultStyle: { font: 'Roboto', fontSize: 11, lineHeight: 1.35, color: '#1a1a1a', alignment: 'justify' },
    styles: {
      'html-h1': { fontSize: 19, bold: true, alignment: 'center', margin: [0, 24, 0, 14] },
      'html-h2': { fontSize: 15.5, bold: true, alignment: 'center', margin: [0, 18, 0, 10] },
      'html-h3': { fontSize: 13, bold: true, margin: [0, 12, 0, 6] },
      'html-p': { margin: [0, 0, 0, 7] },
      'html-blockquote': { italics: true, margin: [16, 4, 16, 8] },
    },
    content,
  });
}

async function readPackage(archive) {
  const container = await archive.xml('META-INF/container.xml');
  if (!container) throw new Error(damaged);
  const packagePath = firstByLocalName(container, 'rootfile')?.getAttribute('full-path');
  if (!packagePath) throw new Error(damaged);
  const opf = await archive.xml(packagePath);
  if (!opf) throw new Error(damaged);

  const folder = folderOf(packagePath);
  const manifest = new Map();
  for (const item of byLocalName(opf, 'item')) {
    manifest.set(item.getAttribute('id'), {
      path: resolveHref(folder, item.getAttribute('href')),
      type: item.getAttribute('media-type') ?? '',
      properties: item.getAttribute('properties') ?? '',
    });
  }
  const title = firstByLocalName(opf, 'title')?.textContent.trim() || null;
  const languages = [...new Set(byLocalName(opf, 'language').map((element) => languageTag(element.textContent)).filter(Boolean))];
  const chapters = byLocalName(opf, 'itemref')
    .map((ref) => manifest.get(ref.getAttribute('idref')))
    .filter((item) => item && isChapter(item));
  const coverId = byLocalName(opf, 'meta').find((meta) => meta.getAttribute('name') === 'cover')?.getAttribute('content');
  const cover =
    [...manifest.values()].find((item) => item.properties.split(/\s+/).includes('cover-image')) ??
    (coverId ? manifest.get(coverId) : undefined) ??
    null;
  return { title, chapters, cover, languages };
}

// The page at the book's resolution: pictures are never redrawn larger than they are shown.
const shownBox = imageSize(page, pageImageSide);

// Pictures of one conversion, made once per path or data URL: {url, width, height}, or null when
// the file is missing, cannot be decoded, is a costly drawing (see svg-figures.js) or passes what
// the book may decode. JPEG and PNG keep their own bytes; others (SVG drawn at a size of its own)
// are redrawn as PNG (see documentPicture). What the page cannot decode the layout cannot embed
// either, and one picture it refuses would fail the whole book.
function pictureLoader(archive) {
  const loaded = new Map();
  const sizes = new Map();
  const pixels = new PixelBudget();
  const fromBytes = async (bytes) => {
    if (!bytes) return null;
    let source = bytes;
    let type = '';
    if (isSvg(bytes)) {
      if (isCostlySvgFile(bytes)) return null;
      const svg = sizedSvg(bytes, pictureBox.width);
      if (!svg || !pixels.take(svg)) return null;
      source = svg.bytes;
      type = svgType;
    }
    const picture = await documentPicture(source, { box: shownBox, pixels, type });
    if (!picture) return null;
    const url = await dataUrlOf(picture.bytes, picture.type);
    const image = { url, width: picture.width, height: picture.height };
    sizes.set(url, image);
    return image;
  };
  const once = (key, load) => {
    if (!loaded.has(key)) loaded.set(key, load());
    return loaded.get(key);
  };
  return {
    picture: (path) => once(path, async () => fromBytes(await archive.bytes(path))),
    // A picture the chapter carries in its own markup, as a data URL (written anew: the layout
    // reads only the plainest form of one).
    inline: (url) => once(url, () => fromBytes(dataUrlBytes(url))),
    sizeOf: (url) => sizes.get(url) ?? null,
  };
}

function coverPage(image) {
  const t = Math.min(page.width / image.width, page.height / image.height);
  const width = image.width * t;
  const height = image.height * t;
  return [
    {
      image: image.url,
      width,
      height,
      absolutePosition: { x: (page.width - width) / 2, y: (page.height - height) / 2 },
    },
    { text: ' ', fontSize: 1 },
  ];
}

function parseChapter(text) {
  const xhtml = new DOMParser().parseFromString(refuseEntityDeclarations(text), 'application/xhtml+xml');
  const doc = hasParserError(xhtml) ? new DOMParser().parseFromString(text, 'text/html') : xhtml;
  return doc.body ?? firstByLocalName(doc, 'body');
}

// The language and direction of a chapter's text: its body's, else its root element's.
function chapterLanguage(body) {
  const own = languageOf(body);
  const root = body.ownerDocument?.documentElement ? languageOf(body.ownerDocument.documentElement) : {};
  return { lang: own.lang ?? root.lang ?? null, dir: own.dir ?? root.dir ?? null };
}

// Compared in any case: some parsers report this name in capitals.
function enclosingSvg(element) {
  for (let node = element.parentElement; node; node = node.parentElement) {
    if (localNameOf(node).toLowerCase() === 'svg') return node;
  }
  return null;
}

// The pictures of inline SVG (image elements) become ordinary img elements.
function unwrapSvgImages(body) {
  for (const image of byLocalName(body, 'image')) {
    if (!body.contains(image)) continue;
    const link =
      image.getAttribute('xlink:href') ?? image.getAttribute('href') ?? image.getAttributeNS(xlinkNamespace, 'href');
    if (!link) continue;
    const img = body.ownerDocument.createElementNS(body.namespaceURI || xhtmlNamespace, 'img');
    img.setAttribute('src', link);
    (enclosingSvg(image) ?? image).replaceWith(img);
  }
}

const keptDataUrl = /^data:image\/(png|jp)/i;

async function placePictures(body, folder, pictures) {
  for (const img of byLocalName(body, 'img')) {
    const source = img.getAttribute('src');
    if (source && source.startsWith('data:')) {
      if (!keptDataUrl.test(source)) {
        img.remove();
        continue;
      }
      const image = await pictures.inline(source);
      if (!image) img.remove();
      else if (image.url !== source) img.setAttribute('src', image.url);
      continue;
    }
    const image = source ? await pictures.picture(resolveHref(folder, source)) : null;
    if (!image) {
      img.remove();
      continue;
    }
    img.setAttribute('src', image.url);
    for (const name of ['width', 'height', 'style']) img.removeAttribute(name);
  }
}

function removeTextNodes(root) {
  const walker = root.ownerDocument.createTreeWalker(root, 4);
  const texts = [];
  while (walker.nextNode()) texts.push(walker.currentNode);
  for (const text of texts) text.remove();
}

function bodyMarkup(body) {
  return new XMLSerializer()
    .serializeToString(body)
    .replace(/^<body[^>]*>/i, '')
    .replace(/<\/body>\s*$/i, '');
}

async function convertBody(body, htmlToPdfmake) {
  try {
    return await convertInSlices(htmlToPdfmake, bodyMarkup(body), { window, imagesByReference: false, removeExtraBlanks: true });
  } catch {
    return htmlToPdfmake(body.textContent.replace(/\s+/g, ' '), { window });
  }
}

// One chapter's content, or null when it adds nothing; its markup is counted against the budget
// before it is converted, and the whole of it spent after.
async function chapterContent(text, chapter, pictures, htmlToPdfmake, budget) {
  if (!text) return null;
  const body = parseChapter(text);
  if (!body) return null;
  // Each step goes over the whole chapter: the page paints between them.
  const pause = pacer();
  countTree(body, budget);
  await pause();
  for (const name of removedElements) for (const element of byLocalName(body, name)) element.remove();
  for (const element of [...body.getElementsByTagName('*')]) if (element.hasAttribute('hidden')) element.remove();
  await pause();
  withoutLayoutAttributes(body);
  const language = chapterLanguage(body);
  for (const element of body.children) withLanguages(element);
  await pause();
  unwrapSvgImages(body);
  removeCostlySvgs(body);
  await pause();
  await placePictures(body, folderOf(chapter.path), pictures);
  await pause();
  if (body.textContent.trim() === '') {
    if (byLocalName(body, 'img').length === 0) return null;
    removeTextNodes(body);
  }
  const converted = await convertBody(body, htmlToPdfmake);
  const stack = fitImages(Array.isArray(converted) ? converted : [converted], pictures.sizeOf);
  budget.spend(costs.page);
  budget.spendContent(stack);
  return { stack, language };
}

export async function epubToPDF(bytes, { htmlToPdfmake, renderPdf, progress = () => {} }) {
  const archive = await openArchive(bytes);
  const { title, chapters, cover, languages } = await readPackage(archive);
  const pictures = pictureLoader(archive);
  const budget = new ContentBudget();
  const firstText = chapters.length > 0 ? await archive.text(chapters[0].path) : null;

  const content = [];
  if (cover && cover.type.startsWith('image/') && !(firstText ?? '').includes(lastSegment(cover.path))) {
    const image = await pictures.picture(cover.path);
    if (image) content.push(...coverPage(image));
  }
  for (const [i, chapter] of chapters.entries()) {
    const text = i === 0 ? firstText : await archive.text(chapter.path);
    const chapterMade = await chapterContent(text, chapter, pictures, htmlToPdfmake, budget);
    if (chapterMade) {
      const { stack, language } = chapterMade;
      const block = content.length === 0 ? { stack } : { stack, pageBreak: 'before' };
      if (language.lang) block.lang = language.lang;
      if (language.dir) block.dir = language.dir;
      content.push(block);
    }
    progress((0.6 * (i + 1)) / chapters.length);
    await yieldToPage();
  }
  if (content.length === 0) throw new Error(nothingToRead);

  const pdf = await renderPdf(epubDefinition(content, languages), (fraction) => progress(0.6 + 0.4 * fraction));
  progress(1);
  return { title, pdf };
}
