// Pictures for new books: recognising JPEG and PNG bytes, the page a picture gets, and decoding,
// scaling and re-encoding through the web view's own image decoders (which apply a photo's EXIF
// orientation). This web view decodes JPEG, PNG, GIF, WebP, AVIF and BMP; HEIC, HEIF and TIFF
// fail to decode like any damaged picture.
import { declaresEntities } from './xml.js';

// The longer side of a picture page, in points.
export const pageLongSide = 842;
// Pictures are redrawn with at most this many pixels on their longer side.
export const redrawLongSide = 2400;
const jpegQuality = 0.88;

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

// ---- Decoding --------------------------------------------------------------------------------

// The web view draws SVG only as the source of an image element (its bitmap decoder refuses it);
// a picture shown so loads nothing from outside and runs no script.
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

// A decoded picture (close it when done), its EXIF orientation applied. An SVG needs its type
// given and a size of its own (see sizedSvg).
export async function decodePicture(bytes, type = '') {
  if (type === svgType) return decodeSvg(bytes);
  checkPictureSize(bytes);
  return createImageBitmap(new Blob([bytes]), { imageOrientation: 'from-image' });
}

function canvasWith(picture, width, height, background) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d', { alpha: !background });
  if (background) {
    ctx.fillStyle = background;
    ctx.fillRect(0, 0, width, height);
  }
  ctx.drawImage(picture, 0, 0, width, height);
  return canvas;
}

function blobOf(canvas, type, quality) {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error(`the picture could not be encoded as ${type}`))), type, quality);
  });
}

const release = (canvas) => {
  canvas.width = 0;
  canvas.height = 0;
};

// The picture scaled down to the redraw size, on white (transparency would turn black in a
// JPEG), as JPEG bytes with the size they have.
export async function redrawAsJpeg(bytes) {
  const picture = await decodePicture(bytes);
  try {
    const size = scaledSize(picture.width, picture.height);
    const canvas = canvasWith(picture, size.width, size.height, '#ffffff');
    try {
      const blob = await blobOf(canvas, 'image/jpeg', jpegQuality);
      return { jpeg: new Uint8Array(await blob.arrayBuffer()), ...size };
    } finally {
      release(canvas);
    }
  } finally {
    picture.close?.();
  }
}

// A decoded picture drawn once at its own size, as a PNG data URL.
export function pngDataUrl(picture) {
  const canvas = canvasWith(picture, picture.width, picture.height, null);
  try {
    return canvas.toDataURL('image/png');
  } finally {
    release(canvas);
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
