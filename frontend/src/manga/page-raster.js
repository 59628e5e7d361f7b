// A page image as the manga pipeline reads it: decoded at its natural size, its RGBA bytes read
// once, and one grey byte per pixel for the back end's models.

// Integer luma, as the back end's models were fed it.
export function grayOf(rgba, width, height) {
  const gray = new Uint8Array(width * height);
  for (let i = 0, p = 0; i < gray.length; i += 1, p += 4) {
    gray[i] = ((299 * rgba[p] + 587 * rgba[p + 1] + 114 * rgba[p + 2]) / 1000) | 0;
  }
  return gray;
}

async function decodeImage(url) {
  const image = new Image();
  image.decoding = 'async';
  image.src = url;
  try {
    await image.decode();
  } catch {
    throw new Error('The page image could not be decoded.');
  }
  return image;
}

export async function loadPageGray(url) {
  const image = await decodeImage(url);
  const width = image.naturalWidth;
  const height = image.naturalHeight;
  if (!(width > 0 && height > 0)) throw new Error('The page image could not be decoded.');
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(image, 0, 0);
  const rgba = context.getImageData(0, 0, width, height).data;
  return { canvas, context, rgba, gray: grayOf(rgba, width, height), width, height };
}
