// The translated manga page: the drawn lettering painted out of a copy of the page, and one
// lettered "bubble" per block for the book page to lay over it in the comic font.
import { analyseBalloon, cssColor, eraseBlock, isSoundEffect, separateSharedBalloons } from './balloon.js';
import { letterBlock, letteringFont } from './lettering.js';
import { cleanTranslation } from './manga-text.js';

const PAGE_MARGIN = 4;
const JPEG_QUALITY = 0.92;
const FONT_URL = '/fonts/ComicNeue-Bold.ttf';

let comicFont = null;

// Once per page; without the face the later names of the stack letter the text.
export function loadComicFont() {
  comicFont ??= (async () => {
    try {
      const face = new FontFace('Comic Neue', `url("${FONT_URL}")`, { weight: '700' });
      await face.load();
      document.fonts.add(face);
    } catch {
      // the fallback fonts serve
    }
  })();
  return comicFont;
}

// Keeps the lettering on the page: a block near the bottom edge is moved up, one near the top
// down.
function keepOnPage(lettering, pageHeight) {
  const { lines, lineHeight } = lettering;
  if (lines.length === 0) return;
  const top = lines[0].y;
  const end = lines.at(-1).y + lineHeight;
  let shift = 0;
  if (end > pageHeight - PAGE_MARGIN) shift = pageHeight - PAGE_MARGIN - end;
  else if (top < PAGE_MARGIN) shift = PAGE_MARGIN - top;
  for (const line of lines) line.y += shift;
}

function bubbleOf(block, info, text, lang, lettering, page) {
  const { width: W, height: H } = page;
  return {
    kind: 'bubble',
    lang,
    text,
    x: block.x / W,
    y: block.y / H,
    w: block.w / W,
    h: block.h / H,
    size: lettering.size / H,
    lineHeight: lettering.lineHeight / H,
    color: cssColor(info.ink, 1),
    lines: lettering.lines.map((line) => ({
      x: line.x / W,
      y: line.y / H,
      words: line.words.map((word) => ({ text: word.text, i: word.i })),
    })),
  };
}

// Erases on `context` (a copy of the page) and answers the bubbles, in block order. Balloons
// are analysed on the page's pixels as loaded, before any erasing.
export function letterPage(read, translations, lang, { context, measureAt }) {
  const { page, blocks } = read;
  const infos = blocks.map((block) => analyseBalloon(page, block));
  const effects = blocks.map((block, k) => isSoundEffect(infos[k], block.text));
  separateSharedBalloons(infos, effects);
  infos.forEach((info, k) => {
    if (!effects[k]) eraseBlock(context, info);
  });
  const bubbles = [];
  blocks.forEach((block, k) => {
    if (effects[k]) return;
    const text = cleanTranslation(String(translations[k] ?? '').trim());
    if (!text) return;
    const lettering = letterBlock(page, infos[k], text, lang, measureAt);
    keepOnPage(lettering, page.height);
    bubbles.push(bubbleOf(block, infos[k], text, lang, lettering, page));
  });
  return bubbles;
}

function jpegOf(canvas) {
  return new Promise((resolve, reject) => {
    canvas.toBlob(
      (blob) => (blob ? resolve(blob) : reject(new Error('The translated page could not be encoded.'))),
      'image/jpeg',
      JPEG_QUALITY,
    );
  });
}

export async function renderMangaTranslation(read, translations, lang) {
  await loadComicFont();
  const { page } = read;
  const canvas = document.createElement('canvas');
  canvas.width = page.width;
  canvas.height = page.height;
  const context = canvas.getContext('2d');
  try {
    context.drawImage(page.canvas, 0, 0);
    let fontSize = null;
    const measureAt = (size) => (text) => {
      if (fontSize !== size) context.font = letteringFont(size);
      fontSize = size;
      return context.measureText(text).width;
    };
    const bubbles = letterPage(read, translations, lang, { context, measureAt });
    const image = URL.createObjectURL(await jpegOf(canvas));
    return [{ kind: 'page', image }, ...bubbles];
  } finally {
    canvas.width = 0;
    canvas.height = 0;
  }
}
