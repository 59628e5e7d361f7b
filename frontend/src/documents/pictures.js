// Pictures for new books: recognising JPEG and PNG bytes, the page a picture gets, and decoding,
// scaling and re-encoding through the web view's own image decoders (which apply a photo's EXIF
// orientation). This web view decodes JPEG, PNG, GIF, WebP, AVIF and BMP; HEIC, HEIF and TIFF
// fail to decode like any damaged picture.
import { declaresEntities } from './xml.js';

// The longer side of a picture page, in points.
export const pageLongSide = 842;
// Pictures are redrawn with at most this many pixels on their longer side.
export const redrawLongSide = 2400;
// 'jpeg' for bytes that begin FF D8, 'png' for 89 50, else null.
export function pictureType(bytes) {
  if (bytes?.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xd8) return 'jpeg';
  if (bytes?.length >= 2 && bytes[0] === 0x89 && bytes[1] === 0x50) return 'png';
  return null;
}

// A picture of more pixels than this is refused before anything decodes it: decoders give every
// pixel four bytes or more whatever the file's size, and a few hundred kilobytes of PNG can declare
// a picture of gigabytes (the web view itself decodes 20000 × 20000, taking 1.6 GB and half a
// minute). The largest camera photos (200 million pixels) still pass.
export const maxPicturePixels = 16384 * 16384;

const u16be = (bytes, at) => (bytes[at] << 8) | bytes[at + 1];
const u16le = (bytes, at) => bytes[at] | (bytes[at + 1] << 8);
const u32be = (bytes, at) => ((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]) >>> 0;
const u32le = (bytes, at) => ((bytes[at + 3] << 24) | (bytes[at + 2] << 16) | (bytes[at + 1] << 8) | bytes[at]) >>> 0;
const ascii = (bytes, at, length) => String.fromCharCode(...bytes.subarray(at, at + length));

// The size a JPEG declares in its first frame header, found as the decoder finds it: bytes that
// are not a marker are skipped until the next one (a stray byte is not the end of the header), as
// are fill bytes and stuffed zeros before a marker's code.
function jpegSize(bytes) {
  let at = 2;
  while (at + 1 < bytes.length) {
    if (bytes[at] !== 0xff) {
      at++;
      continue;
    }
    const marker = bytes[at + 1];
    if (marker === 0xff || marker === 0x00) {
      at++;
      continue;
    }
    // Markers without a length: the start of the image, restarts and the like.
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    if (marker === 0xd9 || marker === 0xda) return null;
    if (at + 9 >= bytes.length) return null;
    // Frame headers: every SOFn but the colour tables (C4), C8 (reserved) and CC (arithmetic).
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { width: u16be(bytes, at + 7), height: u16be(bytes, at + 5) };
    }
    at += 2 + u16be(bytes, at + 2);
  }
  return null;
}

// The data sub-blocks of a GIF, from `at`: the place after their terminator.
function afterSubBlocks(bytes, at) {
  while (at < bytes.length && bytes[at] !== 0) at += 1 + bytes[at];
  return at + 1;
}

// The size a GIF is decoded at: its logical screen, grown to hold every frame, since decoders make
// room for a frame larger than the screen it is placed on. Every image descriptor is read (the
// blocks between them are skipped by their lengths); a file cut short gives what was found.
function gifSize(bytes) {
  let width = u16le(bytes, 6);
  let height = u16le(bytes, 8);
  const tableSize = (flags) => (flags & 0x80 ? 3 * 2 ** ((flags & 0x07) + 1) : 0);
  let at = 13 + tableSize(bytes[10]);
  while (at < bytes.length) {
    const block = bytes[at];
    if (block === 0x21) at = afterSubBlocks(bytes, at + 2);
    else if (block === 0x2c) {
      if (at + 10 > bytes.length) break;
      width = Math.max(width, u16le(bytes, at + 1) + u16le(bytes, at + 5));
      height = Math.max(height, u16le(bytes, at + 3) + u16le(bytes, at + 7));
      // The local colour table, the code size, then the picture's data.
      at = afterSubBlocks(bytes, at + 10 + tableSize(bytes[at + 9]) + 1);
    } else break;
  }
  return { width, height };
}

function webpSize(bytes) {
  if (bytes.length < 30 || ascii(bytes, 0, 4) !== 'RIFF' || ascii(bytes, 8, 4) !== 'WEBP') return null;
  switch (ascii(bytes, 12, 4)) {
    case 'VP8 ':
      return { width: u16le(bytes, 26) & 0x3fff, height: u16le(bytes, 28) & 0x3fff };
    case 'VP8L': {
      const bits = u32le(bytes, 21);
      return { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
    }
    case 'VP8X':
      return {
        width: 1 + (bytes[24] | (bytes[25] << 8) | (bytes[26] << 16)),
        height: 1 + (bytes[27] | (bytes[28] << 8) | (bytes[29] << 16)),
      };
    default:
      return null;
  }
}

// The pixel size a picture's header declares, read without decoding anything: {width, height} for
// JPEG, PNG, GIF, WebP and BMP, else null.
export function headerSize(bytes) {
  if (!bytes || bytes.length < 10) return null;
  const type = pictureType(bytes);
  if (type === 'jpeg') return jpegSize(bytes);
  if (type === 'png') return bytes.length >= 24 && ascii(bytes, 12, 4) === 'IHDR' ? { width: u32be(bytes, 16), height: u32be(bytes, 20) } : null;
  if (ascii(bytes, 0, 4) === 'GIF8') return gifSize(bytes);
  if (ascii(bytes, 0, 2) === 'BM' && bytes.length >= 26) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    return { width: Math.abs(view.getInt32(18, true)), height: Math.abs(view.getInt32(22, true)) };
  }
  return webpSize(bytes);
}

export class PictureTooLarge extends Error {
  name = 'PictureTooLarge';
}

// Refuses, before it is decoded, a picture whose header declares more pixels than a page can use.
export function checkPictureSize(bytes) {
  const size = headerSize(bytes);
  if (size && size.width * size.height > maxPicturePixels) {
    throw new PictureTooLarge(`the picture declares ${size.width} × ${size.height} pixels`);
  }
}

export function pageSizeFor(width, height) {
  const factor = pageLongSide / Math.max(width, height);
  return { width: width * factor, height: height * factor };
}

export function scaledSize(width, height, longSide = redrawLongSide) {
  const scale = Math.min(1, longSide / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// ---- SVG ---------------------------------------------------------------------------------------

const svgNamespace = 'http://www.w3.org/2000/svg';
export const svgType = 'image/svg+xml';

// Whether the bytes are an SVG document: text whose start names an svg element.
export function isSvg(bytes) {
  if (!bytes || pictureType(bytes) || bytes.length < 5) return false;
  const head = new TextDecoder().decode(bytes.subarray(0, 4096));
  return /^\uFEFF?\s*</.test(head) && /<svg[\s>/]/.test(head);
}

// CSS pixels per unit of the absolute lengths an SVG may give its size in.
const svgUnits = { '': 1, px: 1, pt: 4 / 3, pc: 16, in: 96, cm: 96 / 2.54, mm: 96 / 25.4 };

// A length that gives the picture a size of its own: a positive number of an absolute unit. A
// percentage, an em, or nothing at all leaves the size to the viewer.
function absoluteLength(value) {
  const match = /^\s*(\d*\.?\d+(?:e[+-]?\d+)?)\s*(px|pt|pc|in|cm|mm)?\s*$/i.exec(value ?? '');
  if (!match) return null;
  const length = Number(match[1]) * svgUnits[(match[2] ?? '').toLowerCase()];
  return Number.isFinite(length) && length > 0 ? length : null;
}

function viewBoxSize(value) {
  const numbers = String(value ?? '').trim().split(/[\s,]+/).map(Number);
  if (numbers.length !== 4 || !numbers.every(Number.isFinite) || numbers[2] <= 0 || numbers[3] <= 0) return null;
  return { width: numbers[2], height: numbers[3] };
}

// An SVG file made drawable: {bytes, width, height}, its root given a definite size in pixels, or
// null when it is not a sound SVG. Decoders draw nothing of an SVG without a size of its own (the
// usual kind in books, which give only a viewBox); such a picture is drawn at its viewBox's size,
// or, without one either, `fallbackWidth` wide in the proportions of a default picture (2 : 1).
// The size is kept within the redraw size; the viewBox (added when there is none) scales the
// drawing to it.
export function sizedSvg(bytes, fallbackWidth) {
  const text = new TextDecoder().decode(bytes);
  if (declaresEntities(text)) return null;
  const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
  const root = doc.documentElement;
  if (!root || root.localName !== 'svg' || root.namespaceURI !== svgNamespace) return null;
  if (doc.getElementsByTagName('parsererror').length > 0) return null;
  const given = { width: absoluteLength(root.getAttribute('width')), height: absoluteLength(root.getAttribute('height')) };
  const box = viewBoxSize(root.getAttribute('viewBox'));
  let width = given.width;
  let height = given.height;
  if (box) {
    if (width === null && height === null) ({ width, height } = box);
    else if (width === null) width = (height * box.width) / box.height;
    else if (height === null) height = (width * box.height) / box.width;
  } else {
    width ??= fallbackWidth;
    height ??= width / 2;
    root.setAttribute('viewBox', `0 0 ${width} ${height}`);
  }
  const size = scaledSize(width, height);
  root.setAttribute('width', String(size.width));
  root.setAttribute('height', String(size.height));
  return { bytes: new TextEncoder().encode(new XMLSerializer().serializeToString(doc)), ...size };
}

// ---- Redrawing --------------------------------------------------------------------------------
// Decoding, scaling and encoding a picture of tens of megapixels holds a thread for seconds: they
// run in a worker of their own (picture-worker.js) where the web view offers workers, so that the
// window keeps painting. The picture is decoded at the size it is drawn at (the decoder is asked
// for that size), and nothing of it stays in the page.

// The orientation an EXIF block gives a JPEG (1, upright, when it has none): 5 to 8 turn it a
// quarter, so that its width and height change places.
export function jpegOrientation(bytes) {
  let at = 2;
  while (at + 4 < bytes.length && bytes[at] === 0xff) {
    const marker = bytes[at + 1];
    const length = u16be(bytes, at + 2);
    if (marker === 0xda || marker === 0xd9) break;
    if (marker === 0xe1 && ascii(bytes, at + 4, 6) === 'Exif\0\0') {
      const tiff = at + 10;
      const little = ascii(bytes, tiff, 2) === 'II';
      const u16 = (where) => (little ? u16le(bytes, where) : u16be(bytes, where));
      const u32 = (where) => (little ? u32le(bytes, where) : u32be(bytes, where));
      const directory = tiff + u32(tiff + 4);
      const end = Math.min(bytes.length, at + 2 + length);
      for (let k = 0, count = directory + 2 <= end ? u16(directory) : 0; k < count; k++) {
        const entry = directory + 2 + 12 * k;
        if (entry + 12 > end) break;
        if (u16(entry) === 0x0112) return u16(entry + 8);
      }
      return 1;
    }
    at += 2 + length;
  }
  return 1;
}

// The size the decoder gives the picture, its orientation applied, read from its header; null
// when the header does not tell.
export function orientedSize(bytes) {
  const size = headerSize(bytes);
  if (!size) return null;
  const turned = pictureType(bytes) === 'jpeg' && jpegOrientation(bytes) >= 5;
  return turned ? { width: size.height, height: size.width } : size;
}

// A size fitted inside `box`, its proportions kept, never enlarged.
export function fittedSize(size, box) {
  const scale = Math.min(1, box.width / size.width, box.height / size.height);
  return { width: Math.max(1, Math.round(size.width * scale)), height: Math.max(1, Math.round(size.height * scale)) };
}

const squareOf = (side) => ({ width: side, height: side });

// The web view draws SVG only as the source of an image element (its bitmap decoder refuses it, and
// workers have no image elements); a picture shown so loads nothing from outside and runs no
// script. It is drawn on the page at the size its root gives it (see sizedSvg).
async function decodeSvg(bytes) {
  const url = URL.createObjectURL(new Blob([bytes], { type: svgType }));
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    return await createImageBitmap(img);
  } finally {
    URL.revokeObjectURL(url);
  }
}

function canvasOf(width, height) {
  if (typeof OffscreenCanvas !== 'undefined') return new OffscreenCanvas(width, height);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

function blobOf(canvas, type, quality) {
  if (canvas.convertToBlob) return canvas.convertToBlob({ type, quality });
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error(`the picture could not be encoded as ${type}`))), type, quality);
  });
}

const release = (canvas) => {
  canvas.width = 0;
  canvas.height = 0;
};

// One redraw, where it runs (the worker, or the page without one): the picture of `bytes` (or the
// decoded `bitmap`, which it closes) fitted inside `box`, drawn on `background` when one is given
// (a JPEG has no transparency: it would turn black) and encoded as `type`. The answer is the new
// picture's bytes and size, and `own`, the size the picture has itself.
export async function redrawHere({ bytes = null, bitmap = null, box, type, quality, background = null }) {
  let source = bitmap;
  let own = null;
  if (!source) {
    checkPictureSize(bytes);
    own = orientedSize(bytes);
    const target = own && fittedSize(own, box);
    const resize =
      target && (target.width !== own.width || target.height !== own.height)
        ? { resizeWidth: target.width, resizeHeight: target.height, resizeQuality: 'high' }
        : {};
    source = await createImageBitmap(new Blob([bytes]), { imageOrientation: 'from-image', ...resize });
  }
  try {
    own ??= { width: source.width, height: source.height };
    const size = fittedSize(own, box);
    const canvas = canvasOf(size.width, size.height);
    try {
      const ctx = canvas.getContext('2d', { alpha: !background });
      if (background) {
        ctx.fillStyle = background;
        ctx.fillRect(0, 0, size.width, size.height);
      }
      ctx.drawImage(source, 0, 0, size.width, size.height);
      const blob = await blobOf(canvas, type, quality);
      return { bytes: new Uint8Array(await blob.arrayBuffer()), ...size, own };
    } finally {
      release(canvas);
    }
  } finally {
    source.close?.();
  }
}

// ---- The picture worker ----------------------------------------------------------------------

// A worker that has had nothing to do for this long is ended, with whatever memory it held.
export const pictureWorkerIdleMs = 3000;

let worker = null;
let workerFailed = false;
let idleTimer = null;
let jobs = 0;
const waiting = new Map();

export function pictureWorker() {
  return new Worker(new URL('./picture-worker.js', import.meta.url), { type: 'module' });
}

function endWorker() {
  clearTimeout(idleTimer);
  idleTimer = null;
  worker?.terminate();
  worker = null;
}

function failAll(message) {
  for (const { reject } of waiting.values()) reject(new Error(message));
  waiting.clear();
}

function startWorker() {
  if (worker || workerFailed) return worker;
  if (typeof Worker === 'undefined') return null;
  try {
    worker = pictureWorker();
  } catch {
    workerFailed = true;
    return null;
  }
  worker.onmessage = ({ data }) => {
    const job = waiting.get(data?.id);
    if (!job) return;
    waiting.delete(data.id);
    if (typeof data.error === 'string') job.reject(new Error(data.error));
    else job.resolve(data.result);
    if (waiting.size === 0) idleTimer = setTimeout(endWorker, pictureWorkerIdleMs);
  };
  worker.onerror = (event) => {
    event?.preventDefault?.();
    endWorker();
    workerFailed = true;
    failAll(`the picture worker failed: ${event?.message || 'it did not start'}`);
  };
  return worker;
}

// Redraws in the picture worker, on the page where there is none. The bytes are copied to the
// worker (the caller may still need them); an SVG is drawn on the page first, and its bitmap
// handed over.
const workerRedraws = {
  async redraw({ svg = null, ...job }) {
    if (svg) job.bitmap = await decodeSvg(svg);
    const target = startWorker();
    if (!target) return redrawHere(job);
    clearTimeout(idleTimer);
    const id = ++jobs;
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      target.postMessage({ id, job }, job.bitmap ? [job.bitmap] : []);
    });
  },
};

let redraws = workerRedraws;

// For tests, where nothing decodes: `fake.redraw(job)` answers redraws instead (null: the worker).
export function useRedraws(fake) {
  redraws = fake ?? workerRedraws;
}

// A redraw (see redrawHere; an SVG given as `svg`, see sizedSvg).
export const redraw = (job) => redraws.redraw(job);

const jpegQuality = 0.88;

// The picture scaled down to the redraw size, on white, as JPEG bytes with the size they have.
export async function redrawAsJpeg(bytes) {
  const { bytes: jpeg, width, height } = await redraw({
    bytes,
    box: squareOf(redrawLongSide),
    type: 'image/jpeg',
    quality: jpegQuality,
    background: '#ffffff',
  });
  return { jpeg, width, height };
}

// A picture (its bytes, or an SVG given its type and a size of its own, see sizedSvg) redrawn as
// PNG, fitted inside `box`: {bytes, width, height, own}.
export function redrawAsPng(bytes, box, type = '') {
  return redraw(type === svgType ? { svg: bytes, box, type: 'image/png' } : { bytes, box, type: 'image/png' });
}

// ---- Pictures inside documents ----------------------------------------------------------------

// The layout embeds a JPEG as it is, reading its size with a walk of its own from one marker to the
// next by their lengths (a stray byte between them throws it off): the size that walk finds, when
// it finds a frame header of one, three or four channels, else null.
export function layoutJpegSize(bytes) {
  if (pictureType(bytes) !== 'jpeg') return null;
  let at = 2;
  while (at + 9 < bytes.length) {
    const marker = u16be(bytes, at);
    if (marker >= 0xffc0 && marker <= 0xffcf && marker !== 0xffc4) {
      const channels = bytes[at + 9];
      return [1, 3, 4].includes(channels) ? { width: u16be(bytes, at + 7), height: u16be(bytes, at + 5) } : null;
    }
    at += 2 + u16be(bytes, at + 2);
  }
  return null;
}

// Whether the layout decodes the PNG whole to embed it: with an alpha channel or a transparent
// colour (it keeps the transparency as a picture of its own), or interlaced. Other PNGs go in with
// their own compressed data.
export function layoutDecodesPng(bytes) {
  if (pictureType(bytes) !== 'png' || bytes.length < 33) return true;
  if (bytes[25] === 4 || bytes[25] === 6 || bytes[28] === 1) return true;
  for (let at = 8; at + 8 <= bytes.length; ) {
    const type = ascii(bytes, at + 4, 4);
    if (type === 'tRNS') return true;
    if (type === 'IDAT' || type === 'IEND') return false;
    at += 12 + u32be(bytes, at);
  }
  return false;
}

// All the pictures decoded for one book together may not pass this many pixels: one picture is
// held to `maxPicturePixels`, a book of many to about four of those. What is beyond is left out,
// as a picture that cannot be decoded is.
export const bookPixelLimit = 4 * maxPicturePixels;

export class PixelBudget {
  #left;

  constructor(limit = bookPixelLimit) {
    this.#left = limit;
  }

  // Whether a decode of this size may go ahead; it is then counted.
  take(size) {
    const pixels = size ? size.width * size.height : 0;
    if (pixels > this.#left) return false;
    this.#left -= pixels;
    return true;
  }
}

// A picture inside a document, made ready for the layout: {bytes, type, width, height}, the
// picture's own size (its orientation applied), or null when it is left out. JPEGs go in as they
// are, read only for their size; PNGs as they are when the layout embeds them without decoding
// them or when they are not larger than `box` (decoded once, in the worker, to know that they can
// be); anything else (with `others`: GIF, WebP and the like, or SVG given its type and a size of
// its own) is redrawn as PNG fitted inside `box`, the size the page shows it at; so is a PNG that
// the layout would decode at a size larger than that. Every decode is counted against `pixels`.
export async function documentPicture(bytes, { box, pixels, others = true, type = '' }) {
  if (!bytes) return null;
  try {
    if (type === svgType) {
      const drawn = await redrawAsPng(bytes, box, svgType);
      return { bytes: drawn.bytes, type: 'image/png', ...drawn.own };
    }
    checkPictureSize(bytes);
    const kind = pictureType(bytes);
    const own = orientedSize(bytes);
    if (kind === 'jpeg' && layoutJpegSize(bytes)) return { bytes, type: 'image/jpeg', ...own };
    if (!others && kind !== 'png') return null;
    if (!pixels.take(own)) return null;
    if (kind === 'png' && own && (!layoutDecodesPng(bytes) || fittedSize(own, box).width === own.width)) {
      await redraw({ bytes, box: squareOf(1), type: 'image/png' });
      return { bytes, type: 'image/png', ...own };
    }
    const drawn = await redrawAsPng(bytes, box);
    return { bytes: drawn.bytes, type: 'image/png', ...drawn.own };
  } catch {
    return null;
  }
}

export function dataUrlOf(bytes, type) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(new Blob([bytes], { type }));
  });
}

// The bytes of a base64 data URL (data:<type>;base64,<data>), or null.
export function dataUrlBytes(url) {
  const match = /^data:[^,]*;base64,/i.exec(url);
  if (!match) return null;
  try {
    return Uint8Array.from(atob(url.slice(match[0].length)), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}
