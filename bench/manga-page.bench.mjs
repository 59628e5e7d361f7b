// Manga page translation speed in the real program: the time from Translate to the lettered page
// painted on the book page, for one generated manga-like page (four balloons), with the real
// PP-OCRv4 detector, the synthetic recogniser and the synthetic Japanese model served from a
// loopback hub. Run after a build:
//   scripts/bench.sh manga-page
// Each run forgets the page's read and translation, so that the page is detected, recognised,
// translated, erased and lettered again through the reader. Beside it, alternating with it, the
// same pipeline runs step by step on the same page with its commands timed: detection
// (manga_detect), recognition (manga_read) and translation (translate_texts) are the back end's
// share, channel included; the rest of the Translate time is ours: the page's words and the model
// checks, the page decoded and made grey, the frames chosen, the pending boxes, the balloons
// analysed, erased and lettered with the cleaned page encoded as JPEG, and the book page drawing
// it. What carrying the page's grey bytes over the channel costs alone is timed too (manga_read
// with no frames: the same bytes, no recognition).
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { binary, inPage, outputDir, sleep, startApp, waitFor } from '../tests/e2e/harness.mjs';
import { mangaBook, startMangaHub } from '../tests/e2e/manga_fixtures.mjs';

const RUNS = 15;

const revokeScript = `
  const reader = window.velumoraTesting.app.reader;
  for (const promise of reader.translation.translations.values()) {
    const blocks = await promise.catch(() => []);
    for (const block of blocks) if (block.kind === 'page') URL.revokeObjectURL(block.image);
  }`;

// One page from Translate Into to the lettered page with its image decoded, drawn twice.
const translateScript = `
  ${revokeScript}
  reader.showOriginal();
  reader.translation.translations.clear();
  reader.manga.mangaReads.clear();
  const win = document.querySelector('.book-frame').contentWindow;
  const api = win.book;
  if (!api.__timed) {
    const draw = api.setTranslation;
    api.setTranslation = (page, blocks) => {
      if (blocks?.some((block) => block.kind === 'page')) window.__lettered = performance.now();
      return draw(page, blocks);
    };
    api.__timed = true;
  }
  if (!reader.__timedRead) {
    const read = reader.cachedMangaRead;
    reader.cachedMangaRead = (page, detected) => {
      window.__readAsked ??= performance.now();
      return read(page, detected);
    };
    reader.__timedRead = true;
  }
  window.__lettered = null;
  window.__readAsked = null;
  const layer = win.document.querySelector('img[data-page="0"]').parentElement.querySelector('.trans');
  let pending = null;
  const shown = new Promise((resolve) => {
    const observer = new MutationObserver(() => {
      if (pending === null && layer.querySelector('.trans-pending')) pending = performance.now();
      const image = layer.querySelector('.trans-page');
      if (!image || !layer.querySelector('.trans-line')) return;
      observer.disconnect();
      resolve(image);
    });
    observer.observe(layer, { childList: true, subtree: true });
  });
  const t0 = performance.now();
  reader.translateInto('en');
  const image = await shown;
  await image.decode();
  await new Promise((resolve) => win.requestAnimationFrame(() => win.requestAnimationFrame(resolve)));
  const painted = performance.now();
  return { painted: painted - t0, pending: pending - t0, readAsked: window.__readAsked - t0, bookPage: painted - window.__lettered,
           lines: layer.querySelectorAll('.trans-line').length };
`;

// The same pipeline step by step, its commands timed as they go out and come back.
const stepsScript = `
  const { bridge, manga, translation } = window.velumoraTesting;
  const times = { detection: 0, recognition: 0, readCalls: 0 };
  const timed = (key, call) => async (...values) => {
    const start = performance.now();
    try {
      return await call(...values);
    } finally {
      times[key] += performance.now() - start;
      if (key === 'recognition') times.readCalls += 1;
    }
  };
  const engine = { mangaDetect: timed('detection', bridge.mangaDetect), mangaRead: timed('recognition', bridge.mangaRead) };
  const book = window.velumoraTesting.app.reader.book;
  const s0 = performance.now();
  await book.words(0);
  await Promise.all([translation.routing.installedModels(), bridge.mangaInstalled()]);
  const url = await book.pageURL(0);
  const t0 = performance.now();
  const page = await manga.raster.loadPageGray(url);
  const t1 = performance.now();
  const read = await manga.pageRead.readMangaRaster(page, { engine, onDetected: () => {} });
  const t2 = performance.now();
  const sentences = read.blocks.map((block) => manga.text.splitJapaneseSentences(block.text));
  const translated = await translation.routing.translateThrough(translation.routing.translationChain('ja', 'en'), sentences.flat());
  let at = 0;
  const texts = sentences.map((list) => translated.slice(at, (at += list.length)).join(' '));
  const t3 = performance.now();
  const blocks = await manga.render.renderMangaTranslation(read, texts, 'en');
  const t4 = performance.now();
  URL.revokeObjectURL(blocks[0].image);
  return { ...times, wordsAndChecks: t0 - s0, decodeAndGrey: t1 - t0, read: t2 - t1, translation: t3 - t2, erasingAndLettering: t4 - t3,
           width: page.width, height: page.height, blocks: read.blocks.length };
`;

// The channel alone: the page's grey bytes to the back end and an empty answer back.
const channelScript = `
  const { bridge, manga } = window.velumoraTesting;
  const page = await manga.raster.loadPageGray(await window.velumoraTesting.app.reader.book.pageURL(0));
  const t0 = performance.now();
  await bridge.mangaRead(page.gray, page.width, page.height, []);
  return performance.now() - t0;
`;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'velumora-bench-'));
  const { hub, env } = await startMangaHub();
  const app = await startApp({ name: 'bench-manga-page', env });
  const report = {
    binary,
    runs: RUNS,
    models: 'PP-OCRv4 detector (real), synthetic recogniser (mean encoder, Markov decoder), synthetic copy translation model',
  };
  try {
    const file = join(work, 'Bench Manga.pdf');
    writeFileSync(file, await mangaBook(1));
    await inPage(app, 'await window.velumoraTesting.app.openPath(args[0]);', file);
    await waitFor(app, `return window.velumoraTesting.app.reader?.isManga === true;`, 'the manga verdict', { timeout: 20000 });

    // The first translation downloads and loads the models; not counted.
    await inPage(app, translateScript);
    await inPage(app, stepsScript);
    await sleep(300);
    const reader = [];
    const steps = [];
    const channel = [];
    for (let n = 0; n < RUNS; n += 1) {
      reader.push(await inPage(app, translateScript));
      await sleep(100);
      steps.push(await inPage(app, stepsScript));
      channel.push(await inPage(app, channelScript));
      await sleep(100);
    }
    await inPage(app, revokeScript);
    const of = (rows, key) => median(rows.map((row) => row[key]));
    const backEnd = steps.map((row) => row.detection + row.recognition + row.translation);
    const [first] = steps;
    report.page = { width: first.width, height: first.height, blocks: first.blocks, readCalls: first.readCalls, lines: reader[0].lines };
    report.medianMs = {
      translateToLettered: of(reader, 'painted'),
      toPendingBoxes: of(reader, 'pending'),
      toReadAsked: of(reader, 'readAsked'),
      bookPage: of(reader, 'bookPage'),
      wordsAndChecks: of(steps, 'wordsAndChecks'),
      decodeAndGrey: of(steps, 'decodeAndGrey'),
      detection: of(steps, 'detection'),
      recognition: of(steps, 'recognition'),
      readOurs: median(steps.map((row) => row.read - row.detection - row.recognition)),
      translation: of(steps, 'translation'),
      erasingAndLettering: of(steps, 'erasingAndLettering'),
      backEnd: median(backEnd),
      ours: median(reader.map((row, i) => row.painted - backEnd[i])),
      channelOfGreyBytes: median(channel),
    };
    report.samplesMs = { reader, steps, channel };
  } finally {
    await app.quit();
    await hub.close();
    rmSync(work, { recursive: true, force: true });
  }

  const f = (n) => n.toFixed(1);
  const m = report.medianMs;
  const p = report.page;
  console.log(
    `manga page translation, one ${p.width} × ${p.height} page, ${p.blocks} blocks read in ${p.readCalls} recognition call(s), ` +
      `${p.lines} lettered lines, median of ${RUNS} runs`,
  );
  console.log(`  Translate to lettered page painted: ${f(m.translateToLettered)} ms (the page's read asked at ${f(m.toReadAsked)} ms, ` +
      `pending boxes at ${f(m.toPendingBoxes)} ms)`);
  console.log(
    `  back end, channel included: detection ${f(m.detection)} ms, recognition ${f(m.recognition)} ms, ` +
      `translation ${f(m.translation)} ms; together ${f(m.backEnd)} ms`,
  );
  console.log(
    `  ours: ${f(m.ours)} ms (${f((100 * m.ours) / m.translateToLettered)}%), of which the page's words, the model checks and its image ${f(m.wordsAndChecks)} ms, ` +
      `the page decoded and made grey ${f(m.decodeAndGrey)} ms, ` +
      `choosing and ordering the blocks ${f(m.readOurs)} ms, erasing and lettering with the JPEG ${f(m.erasingAndLettering)} ms, ` +
      `the book page drawing it ${f(m.bookPage)} ms`,
  );
  console.log(`  the page's grey bytes carried to the back end and an empty answer back: ${f(m.channelOfGreyBytes)} ms`);
  const dir = join(outputDir, 'bench');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'manga-page.json'), `${JSON.stringify(report, null, 2)}\n`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
