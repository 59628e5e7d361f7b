// Reading one manga page: its pixels, the text blocks the back end's detector finds in it, and
// the Japanese text of those blocks, in reading order. Text that is not Japanese (credits, notes,
// scanlation marks in Latin letters) is left out, cheaply for long lines: three sample reads
// decide about a whole block.
import { mangaDetect, mangaRead } from '../shell/bridge.js';
import { hasJapanese, isMostlyJapanese, looksLatin } from './manga-text.js';
import { loadPageGray } from './page-raster.js';

export const CONFIDENCE_NEEDED = 0.75;
const SAMPLED_ABOVE_PIECES = 12;
const SAMPLES_NEEDED = 2;
const politeEndings = ['です', 'ます', 'でした', 'ました', 'ません', 'ください'];

const defaultEngine = { mangaDetect, mangaRead };

// A placeholder over the block while it is being translated.
export function toPendingBox(block, page) {
  return {
    pending: true,
    x: block.x / page.width,
    y: block.y / page.height,
    w: block.w / page.width,
    h: block.h / page.height,
    size: block.charSize / page.height,
  };
}

// The back end's reading order: blocks at about the same height go right to left, others top to
// bottom. The rule is not transitive, so the result depends on the procedure: insertion, each
// block moving towards the front past every block it comes before, exactly as the detector
// orders its own list. (A general-purpose sort would give engine-dependent orders.)
export function comesBefore(a, b) {
  if (Math.abs(a.y - b.y) < 2 * Math.max(a.charSize, b.charSize)) return a.x + a.w > b.x + b.w;
  return a.y < b.y;
}

export function sortReadingOrder(blocks) {
  const sorted = [...blocks];
  for (let i = 1; i < sorted.length; i += 1) {
    for (let j = i; j > 0 && comesBefore(sorted[j], sorted[j - 1]); j -= 1) {
      [sorted[j], sorted[j - 1]] = [sorted[j - 1], sorted[j]];
    }
  }
  return sorted;
}

async function recognize(engine, page, frames) {
  if (frames.length === 0) return [];
  const results = await engine.mangaRead(page.gray, page.width, page.height, frames);
  return Array.isArray(results) ? results : [];
}

// A frame without a result reads as nothing, with no confidence.
function resultAt(results, index) {
  const result = results[index];
  return {
    text: typeof result?.text === 'string' ? result.text : '',
    confidence: Number.isFinite(result?.confidence) ? result.confidence : 0,
  };
}

const isConfident = (result) => result.confidence >= CONFIDENCE_NEEDED;
const piecesOf = (block) => (Array.isArray(block.pieces) ? block.pieces : []);
const pieceCount = (block) => piecesOf(block).reduce((sum, line) => sum + (Array.isArray(line) ? line.length : 0), 0);

// Blocks of many pieces are sampled at their first, middle and last line; those whose samples
// are not confidently Japanese are dropped before anything else is read.
async function dropForeignBlocks(engine, page, pieced) {
  const sampled = pieced.filter((block) => pieceCount(block) > SAMPLED_ABOVE_PIECES);
  const frames = [];
  const owners = [];
  for (const block of sampled) {
    const lines = piecesOf(block);
    const n = lines.length;
    for (const line of [0, Math.floor(n / 2), n - 1]) {
      const piece = lines[line]?.[0];
      if (!piece) continue;
      frames.push(piece);
      owners.push(block);
    }
  }
  const results = await recognize(engine, page, frames);
  const passed = new Map(sampled.map((block) => [block, 0]));
  owners.forEach((block, k) => {
    const result = resultAt(results, k);
    if (isConfident(result) && isMostlyJapanese(result.text)) passed.set(block, passed.get(block) + 1);
  });
  return pieced.filter((block) => !passed.has(block) || passed.get(block) >= SAMPLES_NEEDED);
}

function grow(block, [x, y, w, h]) {
  const x1 = Math.max(block.x + block.w, x + w);
  const y1 = Math.max(block.y + block.h, y + h);
  block.x = Math.min(block.x, x);
  block.y = Math.min(block.y, y);
  block.w = x1 - block.x;
  block.h = y1 - block.y;
}

// A cut block is read line by line; Latin lines (an English credit between two balloons' worth
// of Japanese) split it, and each run of Japanese lines becomes a block of its own box.
function walkPiecedBlock(block, results, firstIndex) {
  const made = [];
  let open = null;
  let index = firstIndex;
  piecesOf(block).forEach((pieces, n) => {
    const line = block.lines[n];
    const reads = (Array.isArray(pieces) ? pieces : []).map(() => resultAt(results, index++));
    const text = reads.map((read) => read.text).join('');
    const confidence = reads.length > 0 ? reads.reduce((sum, read) => sum + read.confidence, 0) / reads.length : 0;
    if (looksLatin(text) && (!hasJapanese(text) || confidence < CONFIDENCE_NEEDED)) {
      open = null;
      return;
    }
    if (!line) return;
    if (!open) {
      const [x, y, w, h] = line;
      open = { ...block, x, y, w, h, lines: [], pieces: [], text: '' };
      made.push(open);
    }
    grow(open, line);
    open.lines.push(line);
    if (confidence >= CONFIDENCE_NEEDED) {
      open.text += text;
      if (politeEndings.some((ending) => text.endsWith(ending))) open.text += '。';
    }
  });
  return { made, next: index };
}

// Reads a page already loaded: `page` is a PageRaster.
export async function readMangaRaster(page, { onDetected, engine = defaultEngine } = {}) {
  const detected = await engine.mangaDetect(page.gray, page.width, page.height);
  const blocks = Array.isArray(detected) ? detected : [];
  onDetected?.(blocks.map((block) => toPendingBox(block, page)));
  if (blocks.length === 0) return { page, blocks: [] };

  const kept = new Set([
    ...blocks.filter((block) => pieceCount(block) === 0),
    ...(await dropForeignBlocks(engine, page, blocks.filter((block) => pieceCount(block) > 0))),
  ]);
  const whole = blocks.filter((block) => kept.has(block) && pieceCount(block) === 0);
  const pieced = blocks.filter((block) => kept.has(block) && pieceCount(block) > 0);
  const frames = [
    ...whole.map((block) => [block.x, block.y, block.w, block.h]),
    ...pieced.flatMap((block) => piecesOf(block).flatMap((line) => (Array.isArray(line) ? line : []))),
  ];
  const results = await recognize(engine, page, frames);

  const read = new Map();
  whole.forEach((block, k) => {
    const result = resultAt(results, k);
    if (isConfident(result) && hasJapanese(result.text)) read.set(block, [{ ...block, text: result.text }]);
  });
  let index = whole.length;
  for (const block of pieced) {
    const { made, next } = walkPiecedBlock(block, results, index);
    read.set(block, made);
    index = next;
  }
  const found = blocks.flatMap((block) => read.get(block) ?? []);
  return { page, blocks: sortReadingOrder(found).filter((block) => block.text !== '') };
}

export async function readMangaPage(url, options = {}) {
  return readMangaRaster(await loadPageGray(url), options);
}
