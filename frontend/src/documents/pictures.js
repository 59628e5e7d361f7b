// Pictures for new books: recognising JPEG and PNG bytes, the page a picture gets, and decoding,
// scaling and re-encoding through the web view's own image decoders (which apply a photo's EXIF
// orientation). This web view decodes JPEG, PNG, GIF, WebP, AVIF and BMP; HEIC, HEIF and TIFF
// fail to decode like any damaged picture.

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

export function pageSizeFor(width, height) {
  const factor = pageLongSide / Math.max(width, height);
  return { width: width * factor, height: height * factor };
}

export function scaledSize(width, height, longSide = redrawLongSide) {
  const scale = Math.min(1, longSide / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// A decoded picture (close it when done), its EXIF orientation applied.
export function decodePicture(bytes) {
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
