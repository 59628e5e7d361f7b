// The manga fixtures of the end-to-end run and the benchmark: a loopback model hub with the real
// PP-OCRv4 detector, the synthetic recogniser and a synthetic Japanese-to-English model, and a
// PDF book of manga-like pages drawn as vector art (panels, hatching, screentone, outlined
// balloons with columns and rows of pseudo-kanji), which the detector finds as text.
//
// The recogniser's encoder averages the crop and its decoder starts with the token nearest
// 5 + 20 g / 255 for a crop of mean grey g (tests/fixtures/manga_models.py): a balloon reads as the
// vocabulary entries below its ink density gives. Each entry is a Japanese sentence that the
// translation model's own vocabulary knows: its copy decoder maps source token x to x + 6, so
// はい becomes "Yes", いいえ "No", ありがとう "Thanks" and ねこ "cat", and the unknown 。 or ！ a
// full stop.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { binary, frontendRequire, repoRoot } from './harness.mjs';
import { startLoopbackServer } from './loopback_server.mjs';

const { LineCapStyle, PDFDocument, rgb } = frontendRequire('pdf-lib');

const tinyModels = process.env.VELUMORA_TINY_MODELS || join(dirname(binary), 'tests/tiny-models');
export const detectorFile = join(repoRoot, 'third_party/ocr-models/ch_PP-OCRv4_det_infer.onnx');
const translationFixtures = join(repoRoot, 'tests/fixtures/translation');

// Token ids 5 to 31 of the recogniser. The decoder's table chains 20 → 22 → 24 and 22 → 24 (each
// step with probability 1/2); the others end at once.
const readings = { 20: 'ねこ？', 21: 'ありがとう。', 22: 'いいえ！', 23: 'はい。', 24: 'ありがとう！' };
export const recognizerVocab = ['[PAD]', '[UNK]', '[CLS]', '[SEP]', '[MASK]'];
for (let id = 5; id < 32; id += 1) recognizerVocab.push(readings[id] ?? 'はい？');

// The translation fixture's tokenizer with a vocabulary of its own: source pieces 2 to 7, their
// translations 8 to 13 (the copy decoder answers x + 6 for source token x).
function japaneseTokenizer() {
  const tokenizer = JSON.parse(readFileSync(join(translationFixtures, 'tokenizer.json'), 'utf8'));
  tokenizer.model.vocab = [
    ['</s>', 0], ['<unk>', 0],
    ['▁はい', -1], ['▁いいえ', -1], ['▁ありがとう', -1], ['▁ねこ', -1], ['▁', -2], ['.', -1],
    ['▁Yes', -1], ['▁No', -1], ['▁Thanks', -1], ['▁cat', -1], ['▁Huh', -1], ['!', -1],
    ['>>up<<', 0], ['<pad>', 0],
  ];
  return JSON.stringify(tokenizer);
}

// What the translation model answers for the sentences of the vocabulary above.
export const translatedSentence = {
  'はい。': 'Yes.',
  'いいえ！': 'No.',
  'ありがとう。': 'Thanks.',
  'ありがとう！': 'Thanks.',
  'ねこ？': 'cat.',
  'はい？': 'Yes.',
};

export const MANGA_MODEL = 'opus-mt-ja-en';

/** Routes of the hub: the manga files under /det/, /rec/ and /voc/, the translation model under /hub/. */
export function mangaHubRoutes() {
  const model = `/hub/${MANGA_MODEL}/resolve/main`;
  return {
    '/det/RapidOCR/resolve/main/PP-OCRv4/ch_PP-OCRv4_det_infer.onnx': readFileSync(detectorFile),
    '/rec/manga-ocr-base-ONNX/resolve/main/onnx/encoder_model_quantized.onnx': readFileSync(join(tinyModels, 'manga_encoder_mean.onnx')),
    '/rec/manga-ocr-base-ONNX/resolve/main/onnx/decoder_model_quantized.onnx': readFileSync(join(tinyModels, 'manga_decoder_markov.onnx')),
    '/voc/manga-ocr-base/resolve/main/vocab.txt': `${recognizerVocab.join('\n')}\n`,
    [`${model}/onnx/encoder_model_quantized.onnx`]: readFileSync(join(tinyModels, 'translation_encoder.onnx')),
    [`${model}/onnx/decoder_model_merged_quantized.onnx`]: readFileSync(join(tinyModels, 'translation_decoder_copy.onnx')),
    [`${model}/tokenizer.json`]: japaneseTokenizer(),
    [`${model}/config.json`]: readFileSync(join(translationFixtures, 'config.json')),
  };
}

const noProxy = {
  ...Object.fromEntries(['http_proxy', 'https_proxy', 'all_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY'].map((name) => [name, ''])),
  NO_PROXY: '127.0.0.1',
};

/** Starts the hub; resolves { hub, env } with the program's environment pointing at it. */
export async function startMangaHub() {
  const hub = await startLoopbackServer(mangaHubRoutes());
  const env = {
    ...noProxy,
    VELUMORA_MANGA_DETECTOR_BASE_URL: hub.url('/det/'),
    VELUMORA_MANGA_RECOGNIZER_BASE_URL: hub.url('/rec/'),
    VELUMORA_MANGA_VOCAB_BASE_URL: hub.url('/voc/'),
    VELUMORA_TRANSLATION_MODEL_BASE_URL: hub.url('/hub/'),
  };
  return { hub, env };
}

// ---- The book -------------------------------------------------------------------------------

// Drawn on a 900 × 1300 grid (top-left origin), on a PDF page of 600 points wide.
export const GRID = { width: 900, height: 1300 };
const SCALE = 600 / GRID.width;
export const PAGE = { width: 600, height: GRID.height * SCALE };

// The balloons of every page: centre, radii, and the lettering in them (columns of vertical
// pseudo-kanji [x, y, count] or rows of horizontal ones [x, y, count]), stroke weight and size.
export const BALLOONS = [
  { cx: 680, cy: 200, rx: 120, ry: 150, columns: [[690, 80, 7], [645, 80, 5]], size: 30, weight: 2.2 },
  { cx: 250, cy: 180, rx: 110, ry: 120, columns: [[240, 90, 6]], size: 28, weight: 0.6 },
  { cx: 240, cy: 820, rx: 120, ry: 140, columns: [[250, 700, 8], [210, 700, 5]], size: 28, weight: 1.6 },
  { cx: 660, cy: 1000, rx: 150, ry: 90, rows: [[550, 950, 8], [550, 990, 8]], size: 26, weight: 1 },
];
const PANELS = [
  [40, 40, 820, 560],
  [40, 630, 400, 630],
  [470, 630, 390, 630],
];

function random(seed) {
  let state = seed;
  return () => {
    state = (state * 16807) % 2147483647;
    return state / 2147483647;
  };
}

// Three to six straight strokes in a cell of `s`, as SVG path commands.
function glyphPath(x, y, s, rand) {
  const m = s * 0.12;
  const a = x + m;
  const b = y + m;
  const e = s - 2 * m;
  let path = '';
  const strokes = 3 + Math.floor(rand() * 4);
  for (let k = 0; k < strokes; k += 1) {
    if (rand() < 0.5) {
      const yy = b + e * (0.1 + 0.8 * rand());
      const x0 = a + e * 0.3 * rand();
      path += `M ${x0} ${yy} L ${x0 + e * (0.5 + 0.5 * rand())} ${yy} `;
    } else {
      const xx = a + e * (0.1 + 0.8 * rand());
      const y0 = b + e * 0.3 * rand();
      path += `M ${xx} ${y0} L ${xx} ${y0 + e * (0.5 + 0.5 * rand())} `;
    }
  }
  return path;
}

// The parts of the 45° lines x − y = k inside the box, every `step`.
function hatching([x, y, w, h], step) {
  let path = '';
  for (let k = x - (y + h); k < x + w - y; k += step) {
    const x0 = Math.max(x, y + k);
    const x1 = Math.min(x + w, y + h + k);
    if (x1 > x0) path += `M ${x0} ${x0 - k} L ${x1} ${x1 - k} `;
  }
  return path;
}

function drawPage(page, seed) {
  const rand = random(seed);
  // Everything in grid units from the top left: drawSvgPath's y runs downwards from its origin.
  const svg = (path, options) => page.drawSvgPath(path, { x: 0, y: PAGE.height, scale: SCALE, ...options });
  const [, second] = PANELS;
  svg(hatching(second, 9), { borderColor: rgb(0.33, 0.33, 0.33), borderWidth: 1.5 });
  let dots = '';
  for (let y = 400; y < 600; y += 6) for (let x = 42; x < 858; x += 6) dots += `M ${x - 1.5} ${y - 1.5} h 3 v 3 h -3 Z `;
  svg(dots, { color: rgb(0.73, 0.73, 0.73) });
  for (const [x, y, w, h] of PANELS) svg(`M ${x} ${y} h ${w} v ${h} h ${-w} Z`, { borderColor: rgb(0, 0, 0), borderWidth: 5 });
  for (const balloon of BALLOONS) {
    page.drawEllipse({
      x: balloon.cx * SCALE,
      y: PAGE.height - balloon.cy * SCALE,
      xScale: balloon.rx * SCALE,
      yScale: balloon.ry * SCALE,
      color: rgb(1, 1, 1),
      borderColor: rgb(0, 0, 0),
      borderWidth: 3 * SCALE,
    });
    const s = balloon.size;
    let path = '';
    for (const [x, y, n] of balloon.columns ?? []) for (let k = 0; k < n; k += 1) path += glyphPath(x, y + k * s * 1.05, s, rand);
    for (const [x, y, n] of balloon.rows ?? []) for (let k = 0; k < n; k += 1) path += glyphPath(x + k * (s + 2), y, s, rand);
    svg(path, { borderColor: rgb(0.07, 0.07, 0.07), borderWidth: Math.max(2, s * 0.11) * balloon.weight, borderLineCap: LineCapStyle.Projecting });
  }
}

/** Resolves the bytes of a PDF of `pages` manga-like pages (no text in them: every page is image only). */
export async function mangaBook(pages = 3) {
  const pdf = await PDFDocument.create();
  for (let i = 0; i < pages; i += 1) drawPage(pdf.addPage([PAGE.width, PAGE.height]), 7 + i);
  return pdf.save();
}
