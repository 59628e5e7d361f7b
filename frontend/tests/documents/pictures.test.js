import { describe, expect, test } from 'vitest';
import { checkPictureSize, headerSize, maxPicturePixels, PictureTooLarge } from '../../src/documents/pictures.js';
import { gifOf, jpegHeaderOf, pngHeaderOf, pngOf, withStrayByte } from './creation-fixtures.js';

const bytes = (...parts) => new Uint8Array(parts.flatMap((part) => (typeof part === 'string' ? [...part].map((c) => c.charCodeAt(0)) : part)));
const le16 = (n) => [n & 0xff, n >> 8];
const le24 = (n) => [n & 0xff, (n >> 8) & 0xff, n >> 16];
const le32 = (n) => [n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, (n >>> 24) & 0xff];

// A JPEG whose frame header comes after an EXIF segment and a colour table, as a camera's does.
const cameraJpeg = bytes(
  [0xff, 0xd8, 0xff, 0xe1, 0x00, 0x08], 'Exif\0\0',
  [0xff, 0xc4, 0x00, 0x04, 0x00, 0x00],
  [0xff, 0xff, 0xc2, 0x00, 0x11, 0x08, 0x0b, 0xb8, 0x0f, 0xa0, 0x03],
  Array(12).fill(0),
);

describe('headerSize', () => {
  test.each([
    ['a baseline JPEG', jpegHeaderOf(640, 480), { width: 640, height: 480 }],
    ['a progressive JPEG after other segments', cameraJpeg, { width: 4000, height: 3000 }],
    ['a PNG', pngOf(3, 2), { width: 3, height: 2 }],
    ['a PNG header of a picture bomb', pngHeaderOf(30000, 30000), { width: 30000, height: 30000 }],
    ['a GIF', bytes('GIF89a', le16(320), le16(200), [0, 0, 0]), { width: 320, height: 200 }],
    ['a GIF whose frame is its screen', gifOf(320, 200), { width: 320, height: 200 }],
    ['a GIF whose frame is larger than its screen', gifOf(1, 1, 23000, 23000), { width: 23000, height: 23000 }],
    ['a GIF with an extension and a frame placed off its origin', bytes(
      'GIF89a', le16(100), le16(100), [0, 0, 0],
      [0x21, 0xf9, 0x04, 0, 0, 0, 0, 0], // graphic control
      [0x2c], le16(50), le16(60), le16(400), le16(30), [0], [0x02, 0x02, 0x44, 0x01, 0x00], [0x3b],
    ), { width: 450, height: 100 }],
    ['a JPEG with a stray byte before its frame header', withStrayByte(jpegHeaderOf(23000, 23000)), { width: 23000, height: 23000 }],
    ['a JPEG with fill bytes before a marker', bytes([0xff, 0xd8, 0xff, 0xff, 0xff], [...jpegHeaderOf(640, 480).subarray(3)]), { width: 640, height: 480 }],
    ['a BMP stored bottom up', bytes('BM', Array(16).fill(0), le32(64), le32(-32 >>> 0), [1, 0]), { width: 64, height: 32 }],
    ['a lossy WebP', bytes('RIFF', le32(30), 'WEBPVP8 ', le32(10), [0, 0, 0, 0x9d, 0x01, 0x2a], le16(500), le16(300)), { width: 500, height: 300 }],
    ['a lossless WebP', bytes('RIFF', le32(30), 'WEBPVP8L', le32(10), [0x2f], le32((499) | (299 << 14)), [0, 0, 0, 0, 0]), { width: 500, height: 300 }],
    ['an extended WebP', bytes('RIFF', le32(30), 'WEBPVP8X', le32(10), le32(0), le24(1199), le24(799)), { width: 1200, height: 800 }],
    ['a JPEG cut before its frame header', jpegHeaderOf(10, 10).subarray(0, 6), null],
    ['text', bytes('<svg xmlns="http://www.w3.org/2000/svg"/>'), null],
  ])('%s', (_, data, size) => {
    expect(headerSize(data)).toEqual(size);
  });
});

test('pictures over the pixel limit are refused by their header; the largest camera photos pass', () => {
  expect(() => checkPictureSize(pngHeaderOf(30000, 30000))).toThrow(PictureTooLarge);
  expect(() => checkPictureSize(jpegHeaderOf(16384, 16385))).toThrow(PictureTooLarge);
  expect(() => checkPictureSize(jpegHeaderOf(16320, 12240))).not.toThrow();
  expect(() => checkPictureSize(bytes('not a picture at all'))).not.toThrow();
  // Sizes a decoder finds beyond the first place a header names one.
  expect(() => checkPictureSize(gifOf(1, 1, 23000, 23000))).toThrow(PictureTooLarge);
  expect(() => checkPictureSize(withStrayByte(jpegHeaderOf(23000, 23000)))).toThrow(PictureTooLarge);
  expect(maxPicturePixels).toBe(16384 * 16384);
});
