// The translation fixtures of the end-to-end run and the benchmark: a loopback model hub serving
// the synthetic Opus-MT-shaped models of the test build, and PDF books whose text those models
// know. Their "copy" decoder answers each known word in capitals ("b c" gives "B C"); what their
// tiny vocabulary lacks comes back as "y" (the full stop) or "_ y" (a word such as "the": a word
// boundary and an unknown piece).
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

import { frontendRequire, repoRoot } from './harness.mjs';

const { PDFDocument, StandardFonts, rgb } = frontendRequire('pdf-lib');

const modelsDir = process.env.VELUMORA_TINY_MODELS || join(repoRoot, 'build/tests/tiny-models');
const fixturesDir = join(repoRoot, 'tests/fixtures/translation');
export const modelFiles = {
  'onnx/encoder_model_quantized.onnx': 'translation_encoder.onnx',
  'onnx/decoder_model_merged_quantized.onnx': 'translation_decoder_copy.onnx',
  'tokenizer.json': join(fixturesDir, 'tokenizer.json'),
  'config.json': join(fixturesDir, 'config.json'),
};
// A model that never ends a sentence: its long runs hold the back end's one translation job.
export const SLOW_MODEL = 'opus-mt-slow';

// Serves /hub/<model>/resolve/main/<file> for any model id; `delay(model, file)` gives the
// milliseconds to wait before answering. Resolves { server, requests, base }.
export function startTranslationHub({ delay = () => 0 } = {}) {
  const requests = [];
  const server = createServer((request, response) => {
    requests.push(request.url);
    const match = /^\/hub\/([^/]+)\/resolve\/main\/(.+)$/.exec(request.url);
    const name = match && modelFiles[match[2]];
    if (!name) {
      response.writeHead(404, { 'Content-Length': 0 }).end();
      return;
    }
    const [, model, file] = match;
    const source = name.includes('/') ? name : join(modelsDir, model === SLOW_MODEL && file.includes('decoder') ? 'translation_decoder_never_eos.onnx' : name);
    const body = readFileSync(source);
    const wait = delay(model, file);
    setTimeout(() => response.writeHead(200, { 'Content-Length': body.length }).end(body), wait);
  });
  return new Promise((ok) => {
    server.listen(0, '127.0.0.1', () => ok({ server, requests, base: `http://127.0.0.1:${server.address().port}/hub/` }));
  });
}

// ---- The book -------------------------------------------------------------------------------

export const PAGE = { width: 600, height: 800 };
export const BODY = { x: 60, top: 680, size: 14, pitch: 20 };
export const BAND = { x: 40, y: 330, width: 520, height: 140, colour: [0.1, 0.2, 0.45] };
export const BAND_TEXT = { x: 60, top: 440, size: 14, pitch: 20 };

// Lines of short sentences of the words the tiny vocabulary knows, different on every line. Each
// begins with "the": a page needs words of two letters or more to count as text, and the English
// stop word names the page's language.
function linesOf(count, seed, perLine) {
  const words = ['b', 'c', 'x'];
  const lines = [];
  let n = seed;
  for (let line = 0; line < count; line += 1) {
    const sentences = [];
    for (let s = 0; s < perLine; s += 1) {
      const length = 2 + ((n * 7 + s) % 4);
      const sentence = Array.from({ length }, (_, i) => words[(n + i * (s + 1)) % 3]);
      sentences.push(`the ${sentence.join(' ')}.`);
      n += 1;
    }
    lines.push(sentences.join(' '));
  }
  return lines;
}

// A centred title, a paragraph of `bodyLines` lines and one of `bandLines` lines (at most 6) in
// white on a dark band, each line of `perLine` sentences; every page has lines of its own.
export function pageText(page, { bodyLines = 6, bandLines = 4, perLine = 4 } = {}) {
  return {
    title: 'the x b c',
    body: linesOf(bodyLines, page * 11, perLine),
    band: linesOf(bandLines, page * 11 + 50, perLine),
  };
}

/** Resolves the bytes of a PDF of `pages` pages of `pageText`. */
export async function translationBook(pages, lines = {}) {
  const pdf = await PDFDocument.create();
  const font = await pdf.embedFont(StandardFonts.Helvetica);
  for (let i = 0; i < pages; i += 1) {
    const page = pdf.addPage([PAGE.width, PAGE.height]);
    const text = pageText(i, lines);
    const titleWidth = font.widthOfTextAtSize(text.title, 26);
    page.drawText(text.title, { x: (PAGE.width - titleWidth) / 2, y: 740, size: 26, font });
    text.body.forEach((line, n) => page.drawText(line, { x: BODY.x, y: BODY.top - n * BODY.pitch, size: BODY.size, font }));
    const [r, g, b] = BAND.colour;
    page.drawRectangle({ x: BAND.x, y: BAND.y, width: BAND.width, height: BAND.height, color: rgb(r, g, b) });
    text.band.forEach((line, n) =>
      page.drawText(line, { x: BAND_TEXT.x, y: BAND_TEXT.top - n * BAND_TEXT.pitch, size: BAND_TEXT.size, font, color: rgb(1, 1, 1) }),
    );
  }
  return pdf.save();
}

// What the copy model makes of a paragraph, sentence by sentence.
export const mapped = (lines) =>
  lines
    .join(' ')
    .split(' ')
    .map((word) => (word === 'the' ? '_ y' : word.endsWith('.') ? `${word[0].toUpperCase()} y` : word.toUpperCase()))
    .join(' ');

// The proxy variables cleared, so that the program reaches the loopback hub directly.
export const noProxy = {
  ...Object.fromEntries(['http_proxy', 'https_proxy', 'all_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY'].map((name) => [name, ''])),
  NO_PROXY: '127.0.0.1',
};
