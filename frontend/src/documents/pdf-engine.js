// The PDF engine's life cycle: the one pdf.js worker every open document shares, its boot and
// warm-up before a reader's first page, and its renewal once no document is open on it. A document
// is opened here with the engine's options and holds the worker until it lets it go; what is done
// with the document (a book, its pages and words) is pdf-book.js's.

import { getDocument, GlobalWorkerOptions, PDFWorker } from 'pdfjs-dist';
import workerAsset from 'pdfjs-dist/build/pdf.worker.min.mjs?url';

// The worker, character maps and standard fonts are embedded assets. Absolute addresses: the
// worker resolves relative ones against its own address, not the page's.
const here = globalThis.location?.href ?? 'velumora://localhost/';
GlobalWorkerOptions.workerSrc = new URL(workerAsset, here).href;
const cMapUrl = new URL('/pdfjs/cmaps/', here).href;
const standardFontDataUrl = new URL('/pdfjs/standard_fonts/', here).href;

// Booting a worker costs about a quarter of a second and its memory; every open document (the
// reader's book and the bookmark grid's books) shares this one.
let sharedWorker = null;
function pdfWorker() {
  if (!sharedWorker || sharedWorker.destroyed) sharedWorker = new PDFWorker({ name: 'velumora-pdf' });
  return sharedWorker;
}

// The worker's heap keeps what every book it served left behind (fonts, decoded pictures, its
// caches): after an hour's reading that is hundreds of megabytes that no document uses. Once no
// document has been open on it for a moment, it is swapped for a fresh one, booted at once so the
// next book does not wait for it.
export const ENGINE_RENEWAL_MS = 3000;
let openOnWorker = 0;
let workerServed = false;
let renewal = null;

function documentOpening() {
  openOnWorker++;
  workerServed = true;
  clearTimeout(renewal);
  renewal = null;
}

function documentClosed() {
  openOnWorker--;
  if (openOnWorker > 0 || !workerServed) return;
  clearTimeout(renewal);
  renewal = setTimeout(renewWorker, ENGINE_RENEWAL_MS);
}

function renewWorker() {
  renewal = null;
  if (openOnWorker > 0 || !sharedWorker) return;
  const spent = sharedWorker;
  sharedWorker = null;
  workerServed = false;
  spent.destroy();
  warmUp = null;
  warmUpEngine();
}

// A document is about to be opened on the worker: the worker is kept for it until the answered
// function is called, once, when its book is destroyed or the opening failed.
export function holdEngine() {
  documentOpening();
  return documentClosed;
}

// The engine asks the page for the standard fonts' data once for every document that uses them;
// each file is fetched once for all of them. Each answer is a copy: it goes to the worker.
const standardFonts = new Map();
function fetchBytes(url) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('GET', url, true);
    request.responseType = 'arraybuffer';
    request.onload = () => {
      if ((request.status === 200 || request.status === 0) && request.response) resolve(new Uint8Array(request.response));
      else reject(new Error(`could not load ${url}`));
    };
    request.onerror = () => reject(new Error(`could not load ${url}`));
    request.send();
  });
}
class KeptStandardFontData {
  constructor({ baseUrl }) {
    this.baseUrl = baseUrl;
  }

  async fetch({ filename }) {
    let kept = standardFonts.get(filename);
    if (!kept) {
      kept = fetchBytes(`${this.baseUrl}${filename}`);
      standardFonts.set(filename, kept);
      kept.catch(() => standardFonts.delete(filename));
    }
    return (await kept).slice();
  }
}

const documentOptions = () => ({
  worker: pdfWorker(),
  cMapUrl,
  cMapPacked: true,
  standardFontDataUrl,
  StandardFontDataFactory: KeptStandardFontData,
  isEvalSupported: false,
  // System fonts stand in for the standard fonts with other widths, which would put the word
  // boxes off the printed words; the embedded standard fonts keep the PDF's own metrics.
  useSystemFonts: false,
});

// The pdf.js loading task of a document made of `data` (bytes the engine may take: it transfers
// them to its worker), on the shared worker with the embedded assets.
export function loadEngineDocument(data) {
  return getDocument({ data, ...documentOptions() });
}

// A page with a band of colour and a line in each of the two standard fonts most text uses, as
// PDF bytes.
function warmUpPdf() {
  const content = '0.85 0.9 1 rg 10 60 180 30 re f 0 g BT /F1 12 Tf 12 40 Td (Velumora) Tj ET BT /F2 12 Tf 12 20 Td (Velumora) Tj ET';
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /Font << /F1 4 0 R /F2 5 0 R >> >> /Contents 6 0 R >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let text = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = text.length;
    text += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) text += `${String(at).padStart(10, '0')} 00000 n \n`;
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return new TextEncoder().encode(text);
}

// The engine's start-up, paid before a reader's first page: the worker booted, and a document of
// the engine's own (never a reader's: it makes no book and is destroyed at once) opened and its
// page drawn, which loads the engine's code for parsing, fonts and drawing and the standard fonts.
async function drawWarmUpPage() {
  const task = loadEngineDocument(warmUpPdf());
  const canvas = document.createElement('canvas');
  try {
    const doc = await task.promise;
    const page = await doc.getPage(1);
    canvas.width = 200;
    canvas.height = 100;
    const canvasContext = canvas.getContext('2d', { alpha: false });
    if (canvasContext) await page.render({ canvasContext, viewport: page.getViewport({ scale: 1 }) }).promise;
  } finally {
    canvas.width = 0;
    canvas.height = 0;
    await task.destroy();
  }
}

let warmUp = null;

// The worker alone, booted while the bytes of a book about to be opened are read.
export function bootEngine() {
  pdfWorker();
}

// Called while the library is on screen, so that the first book opened is not the one that waits
// for the engine. Settles once the warm-up page is drawn (or failed: a warm-up is never needed).
export function warmUpEngine() {
  pdfWorker();
  warmUp ??= drawWarmUpPage().catch(() => {});
  return warmUp;
}
