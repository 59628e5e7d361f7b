// The translation drawn over a page: placeholders while a box is being translated, whole-page
// images (cleaned manga pages), lettered balloon lines and paragraph blocks. All text goes in as
// text nodes. Every translated word is a span numbered across the page, which is how read aloud
// marks the word it is speaking.

import { pct } from './book-geometry.js';

export const fontStacks = Object.freeze({
  serif: 'Georgia, "Times New Roman", Times, serif',
  'sans-serif': '-apple-system, "Segoe UI", "Helvetica Neue", Arial, sans-serif',
  monospace: 'ui-monospace, Menlo, Consolas, monospace',
});

const countWords = (text) => (typeof text === 'string' ? text.match(/\S+/g)?.length ?? 0 : 0);

// The block each element was made from, for refitting when the page changes size.
const blockOf = new WeakMap();

function wordSpan(doc, number, text) {
  const span = doc.createElement('span');
  span.className = 'tw';
  span.dataset.i = String(number);
  span.textContent = text;
  return span;
}

function pendingBox(doc, b) {
  const el = doc.createElement('div');
  el.className = 'trans-pending';
  el.style.left = pct(b.x - 0.004);
  el.style.top = pct(b.y - 0.15 * b.size);
  el.style.width = pct(b.w + 0.008);
  el.style.height = pct(b.h + 0.3 * b.size);
  return el;
}

function pageImage(doc, b) {
  const img = doc.createElement('img');
  img.className = 'trans-page';
  img.alt = '';
  img.draggable = false;
  if (typeof b.image === 'string') img.src = b.image;
  return img;
}

function bubbleLines(doc, b, first) {
  const lines = [];
  for (const line of Array.isArray(b.lines) ? b.lines : []) {
    const el = doc.createElement('div');
    el.className = 'trans-line';
    el.style.left = pct(line.x);
    el.style.top = pct(line.y);
    if (b.color) el.style.color = b.color;
    if (b.lang) el.lang = b.lang;
    const words = Array.isArray(line.words) ? line.words : [];
    words.forEach((word, n) => {
      if (n > 0) el.append(' ');
      el.append(wordSpan(doc, first + word.i, String(word.text ?? '')));
    });
    blockOf.set(el, b);
    lines.push(el);
  }
  return lines;
}

function paragraphBlock(doc, b, counter) {
  const el = doc.createElement('div');
  el.className = 'trans-block';
  el.style.left = pct(b.x - 0.006);
  el.style.width = pct(b.w + 0.012);
  el.style.top = pct(b.y - 0.18 * b.size);
  el.style.backgroundColor = b.background || '#fff';
  if (b.backdrop) el.style.backgroundImage = `url("${encodeURI(String(b.backdrop))}")`;
  el.style.color = b.color || '#161616';
  el.style.fontFamily = fontStacks[b.family] ?? fontStacks.serif;
  el.style.fontWeight = b.bold ? '700' : '400';
  if (b.italic) el.style.fontStyle = 'italic';
  el.style.textAlign = b.align || 'left';
  if (b.lang) el.lang = b.lang;
  let next = counter;
  for (const run of String(b.text ?? '').match(/\s+|\S+/g) ?? []) {
    if (/^\s/.test(run)) el.append(run);
    else el.append(wordSpan(doc, next++, run));
  }
  blockOf.set(el, b);
  return { el, next };
}

// Replaces the layer's content with the blocks; answers nothing. Numbers run from 0 over the
// page, block by block.
export function buildTranslation(layer, blocks) {
  const doc = layer.ownerDocument;
  const parts = [];
  let counter = 0;
  for (const b of Array.isArray(blocks) ? blocks : []) {
    if (!b) continue;
    if (b.pending) parts.push(pendingBox(doc, b));
    else if (b.kind === 'page') parts.push(pageImage(doc, b));
    else if (b.kind === 'bubble') {
      const first = counter;
      parts.push(...bubbleLines(doc, b, first));
      counter = first + countWords(b.text);
    } else {
      const { el, next } = paragraphBlock(doc, b, counter);
      parts.push(el);
      counter = next;
    }
  }
  layer.replaceChildren(...parts);
}

const overflows = (el) => el.scrollHeight > el.clientHeight + 1;

function fitParagraph(el, b, Wp, Hp) {
  const pad = 0.18 * b.size;
  const f0 = b.size * Hp;
  let f = f0;
  let l = b.lineHeight * Hp;
  const h0 = (b.h + 2 * pad) * Hp;
  const hmax = Math.max(h0, ((b.maxH ?? b.h) + 0.5 * pad) * Hp);
  const centred = b.align === 'center';

  // A refit starts from the block's own box again.
  el.style.left = pct(b.x - 0.006);
  el.style.width = pct(b.w + 0.012);
  el.style.textIndent = b.indent ? `${b.indent * Wp}px` : '';
  el.style.fontSize = `${f}px`;
  el.style.lineHeight = `${l}px`;
  el.style.height = `${h0}px`;

  // A one-line source whose translation is longer may take more of the line before it wraps.
  if (b.h < 1.7 * b.size && overflows(el)) {
    const m = Math.min(b.x, 1 - b.x - b.w, 0.08);
    const margin = Math.max(m, 0.04);
    const widest = centred ? 1 - 2 * margin : 1 - b.x - margin;
    const { whiteSpace, width } = el.style;
    el.style.whiteSpace = 'nowrap';
    el.style.width = 'max-content';
    const natural = el.scrollWidth / Wp;
    el.style.whiteSpace = whiteSpace;
    el.style.width = width;
    const wide = Math.min(Math.max(natural + 0.01, b.w + 0.012), widest);
    el.style.width = pct(wide);
    if (centred) el.style.left = pct(b.x + b.w / 2 - wide / 2);
  }
  if (overflows(el)) el.style.height = `${Math.min(el.scrollHeight, hmax)}px`;
  if (b.backdrop) {
    // The page image without its text, lined up with the page under the block.
    el.style.backgroundSize = `${Wp}px ${Hp}px`;
    el.style.backgroundPosition = `${-el.offsetLeft}px ${-el.offsetTop}px`;
  }
  while (overflows(el) && f > 0.6 * f0) {
    f *= 0.94;
    l *= 0.94;
    el.style.fontSize = `${f}px`;
    el.style.lineHeight = `${l}px`;
  }
}

// Sizes the text of the layer's blocks to the page as it is shown now.
export function fitTranslation(layer) {
  const Hp = layer.clientHeight;
  const Wp = layer.clientWidth;
  if (!Hp) return;
  for (const el of layer.children) {
    const b = blockOf.get(el);
    if (!b) continue;
    if (el.classList.contains('trans-line')) {
      el.style.fontSize = `${b.size * Hp}px`;
      el.style.lineHeight = `${b.lineHeight * Hp}px`;
    } else if (el.classList.contains('trans-block')) {
      fitParagraph(el, b, Wp, Hp);
    }
  }
}
