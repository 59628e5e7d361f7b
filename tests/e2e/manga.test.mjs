// The manga commands in the real program, each called through window.velumoraShell.invoke with
// raw grey bytes made in the page. A loopback stand-in for the hub serves the real PP-OCRv4
// detector (scripts/setup.sh --test fetches it) as the first model file, and the synthetic
// recognizer of the tiny-model generator as the other three: its encoder averages the crop and
// its decoder starts with the token nearest 5 + 20 g / 255 for a crop of grey g.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { binary, inPage, repoRoot, startApp } from './harness.mjs';
import { startLoopbackServer } from './loopback_server.mjs';

const tinyModels = process.env.VELUMORA_TINY_MODELS || join(dirname(binary), 'tests/tiny-models');
const detectorFile = join(repoRoot, 'third_party/ocr-models/ch_PP-OCRv4_det_infer.onnx');
const files = {
  '/det/RapidOCR/resolve/main/PP-OCRv4/ch_PP-OCRv4_det_infer.onnx': () => readFileSync(detectorFile),
  '/rec/manga-ocr-base-ONNX/resolve/main/onnx/encoder_model_quantized.onnx': () =>
    readFileSync(join(tinyModels, 'manga_encoder_mean.onnx')),
  '/rec/manga-ocr-base-ONNX/resolve/main/onnx/decoder_model_quantized.onnx': () =>
    readFileSync(join(tinyModels, 'manga_decoder_markov.onnx')),
  '/voc/manga-ocr-base/resolve/main/vocab.txt': () =>
    ['[PAD]', '[UNK]', '[CLS]', '[SEP]', '[MASK]', ...'abcdefghijklmnopqrstu'].join('\n') + '\n',
};
const localNames = ['ch_PP-OCRv4_det_infer.onnx', 'manga-ocr-encoder.onnx', 'manga-ocr-decoder.onnx', 'manga-ocr-vocab.txt'];

// Draws `lines` ([text, x, baseline]) in black on a white page, or fills `rects` ([x, y, w, h,
// grey]), and answers the page's grey bytes with the ink box of each line; then calls `command`.
const drawAndCall = `
  const [command, width, height, lines, rects, extra] = args;
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, width, height);
  for (const [x, y, w, h, grey] of rects) {
    ctx.fillStyle = 'rgb(' + grey + ',' + grey + ',' + grey + ')';
    ctx.fillRect(x, y, w, h);
  }
  ctx.fillStyle = '#000';
  ctx.font = 'bold 40px "DejaVu Sans"';
  for (const [text, x, y] of lines) ctx.fillText(text, x, y);
  const rgba = ctx.getImageData(0, 0, width, height).data;
  const gray = new Uint8Array(width * height);
  for (let i = 0; i < gray.length; i++) gray[i] = Math.round(0.299 * rgba[4 * i] + 0.587 * rgba[4 * i + 1] + 0.114 * rgba[4 * i + 2]);
  const ink = lines.map(([, , baseline]) => {
    let box = null;
    for (let y = Math.max(0, baseline - 60); y < Math.min(height, baseline + 30); y++)
      for (let x = 0; x < width; x++)
        if (gray[y * width + x] < 255) {
          box = box || [x, y, x + 1, y + 1];
          box = [Math.min(box[0], x), Math.min(box[1], y), Math.max(box[2], x + 1), Math.max(box[3], y + 1)];
        }
    return box;
  });
  const headers = Object.assign({ 'x-width': String(width), 'x-height': String(height) }, extra);
  try {
    const value = await window.velumoraShell.invoke(command, gray, headers);
    // The members' order, as the page received it (WebDriver does not keep it).
    const keys = value.map((item) => Object.keys(item));
    return { ok: true, value, keys, ink };
  } catch (error) {
    return { ok: false, error, ink };
  }`;

describe('manga commands in the real program', () => {
  let app;
  let hub;
  before(async () => {
    assert.ok(existsSync(detectorFile), `${detectorFile} is missing: run scripts/setup.sh --test`);
    hub = await startLoopbackServer(Object.fromEntries(Object.entries(files).map(([path, body]) => [path, body()])));
    const noProxies = Object.fromEntries(
      ['HTTP_PROXY', 'http_proxy', 'HTTPS_PROXY', 'https_proxy', 'ALL_PROXY', 'all_proxy'].map((name) => [name, '']),
    );
    app = await startApp({
      name: 'manga',
      env: {
        ...noProxies,
        VELUMORA_MANGA_DETECTOR_BASE_URL: hub.url('/det/'),
        VELUMORA_MANGA_RECOGNIZER_BASE_URL: hub.url('/rec/'),
        VELUMORA_MANGA_VOCAB_BASE_URL: hub.url('/voc/'),
      },
    });
  });
  after(async () => {
    await app?.quit();
    await hub?.close();
  });

  test('manga_installed is false before anything is downloaded', async () => {
    assert.deepEqual(await app.invoke('manga_installed', {}), { ok: true, value: false });
  });

  test('manga_detect finds three lines of text as three horizontal blocks where they were drawn', async () => {
    const lines = [
      ['THE QUICK BROWN FOX', 100, 150],
      ['MANGA TEXT LINE TWO', 140, 300],
      ['AND A THIRD ONE HERE', 100, 450],
    ];
    const answer = await inPage(app, drawAndCall, 'manga_detect', 1200, 800, lines, [], {});
    assert.equal(answer.ok, true, answer.error);
    const blocks = answer.value;
    assert.equal(blocks.length, 3, JSON.stringify(blocks));
    blocks.forEach((block, i) => {
      assert.deepEqual(answer.keys[i], ['x', 'y', 'w', 'h', 'vertical', 'charSize', 'lines', 'pieces']);
      assert.equal(block.vertical, false);
      assert.equal(block.lines.length, 1);
      // The detector's boxes reach up to about 3.5 pixels past the ink (below the baseline most).
      const found = [block.x, block.y, block.x + block.w, block.y + block.h];
      found.forEach((edge, k) =>
        assert.ok(Math.abs(edge - answer.ink[i][k]) <= 4, `block ${i} ${JSON.stringify(found)} vs ink ${JSON.stringify(answer.ink[i])}`),
      );
    });
    assert.deepEqual(
      hub.requests().filter((path) => path in files),
      Object.keys(files),
    );
  });

  test('manga_read answers text and confidence for each frame, in order', async () => {
    // patches of grey 0 (token 5, "a") and 153 (token 17, "m": nothing may follow it)
    const rects = [
      [0, 0, 40, 40, 0],
      [40, 0, 40, 40, 153],
    ];
    const frames = JSON.stringify([
      [45, 5, 30, 30, 0],
      [5, 5, 30, 30, 0],
      [10, 10, 20, 20],
    ]);
    const answer = await inPage(app, drawAndCall, 'manga_read', 80, 40, [], rects, { 'x-frames': frames });
    assert.equal(answer.ok, true, answer.error);
    assert.deepEqual(answer.keys, [['text', 'confidence'], ['text', 'confidence'], ['text', 'confidence']]);
    assert.deepEqual(answer.value, [
      { text: 'm', confidence: null },
      { text: 'a', confidence: 1 },
      { text: 'a', confidence: 1 },
    ]);
    const refused = await inPage(app, drawAndCall, 'manga_read', 80, 40, [], rects, { 'x-frames': '[[1e39, 0, -1e39, 10]]' });
    assert.deepEqual([refused.ok, refused.error], [false, 'invalid frame 0: its numbers must be finite 32-bit floats']);
  });

  test('manga_installed is true once the four files are in the manga folder', async () => {
    assert.deepEqual(await app.invoke('manga_installed', {}), { ok: true, value: true });
    for (const name of localNames) assert.ok(existsSync(join(app.dataDir, 'Models/Manga', name)), name);
  });
});
