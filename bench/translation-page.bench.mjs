// Page translation speed in the real program: the time from Translate to the translated page
// painted on the book page, for one page of about 300 words, with the synthetic copy model served
// from a loopback hub; beside it, in the same run and alternating with it, the model's own time
// for the same calls. Run after a build:
//   scripts/bench.sh translation-page
// The model's own time is the page's translate_texts calls (the same sentence groups as the page
// translation makes) less what an empty call of the same model costs, which is the command
// channel. What remains of the painted time is ours: layout, colour sampling, the calls and the
// book page building, fitting and painting the blocks; layout, sampling and the book page's
// setTranslation are also timed alone.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { binary, inPage, outputDir, sleep, startApp, waitFor } from '../tests/e2e/harness.mjs';
import { noProxy, startTranslationHub, translationBook } from '../tests/e2e/translation_fixtures.mjs';

const RUNS = 15;
const MODEL = 'opus-mt-en-de';
const LINES = { bodyLines: 8, bandLines: 5, perLine: 5 };

// One page translation from the reader's Translate Into to the translated page drawn twice.
const translateScript = `
  const reader = window.velumoraTesting.app.reader;
  reader.showOriginal();
  reader.translation.translations.clear();
  const layer = document.querySelector('.book-frame').contentDocument.querySelector('img[data-page="0"]').parentElement.querySelector('.trans');
  const win = document.querySelector('.book-frame').contentWindow;
  const done = () => {
    const blocks = layer.querySelectorAll('.trans-block');
    return blocks.length > 0 && !layer.querySelector('.trans-pending') && [...blocks].every((block) => block.lang === 'de');
  };
  // Time spent inside the book page's setTranslation (building and fitting the blocks).
  const api = win.book;
  if (!api.__timed) {
    const draw = api.setTranslation;
    api.setTranslation = (...call) => {
      const start = performance.now();
      try {
        return draw(...call);
      } finally {
        window.__drawing += performance.now() - start;
      }
    };
    api.__timed = true;
  }
  window.__drawing = 0;
  let placeholders = null;
  const shown = new Promise((resolve) => {
    const observer = new MutationObserver(() => {
      if (placeholders === null && layer.querySelector('.trans-pending')) placeholders = performance.now();
      if (!done()) return;
      observer.disconnect();
      resolve(performance.now());
    });
    observer.observe(layer, { childList: true, subtree: true });
  });
  const t0 = performance.now();
  reader.translateInto('de');
  const finished = await shown;
  await new Promise((resolve) => win.requestAnimationFrame(() => win.requestAnimationFrame(resolve)));
  const painted = performance.now();
  return { painted: painted - t0, placeholders: placeholders - t0, finished: finished - t0, drawing: window.__drawing };
`;

// The same calls the page makes: its paragraphs' sentences in groups of at least eight.
const groupsScript = `
  const { layoutParagraphs, splitSentences } = window.velumoraTesting.translation.layout;
  const words = await window.velumoraTesting.app.reader.book.words(0);
  const groups = [];
  let group = [];
  for (const block of layoutParagraphs(words)) {
    group.push(...splitSentences(block.text));
    if (group.length >= 8) { groups.push(group); group = []; }
  }
  if (group.length > 0) groups.push(group);
  window.__groups = groups;
  return { words: words.length, paragraphs: layoutParagraphs(words).length, groups: groups.map((g) => g.length) };
`;

const modelScript = `
  const t0 = performance.now();
  for (const texts of window.__groups) await window.velumoraShell.invoke('translate_texts', { model: args[0], texts, prefix: null });
  const calls = performance.now() - t0;
  const t1 = performance.now();
  for (const _ of window.__groups) await window.velumoraShell.invoke('translate_texts', { model: args[0], texts: [], prefix: null });
  return { calls, empty: performance.now() - t1 };
`;

const partsScript = `
  const { layoutParagraphs } = window.velumoraTesting.translation.layout;
  const { sampleColors } = window.velumoraTesting.translation.colors;
  const book = window.velumoraTesting.app.reader.book;
  const words = await book.words(0);
  const url = await book.pageURL(0);
  const t0 = performance.now();
  const blocks = layoutParagraphs(words);
  const t1 = performance.now();
  await sampleColors(url, blocks);
  return { layout: t1 - t0, sampling: performance.now() - t1 };
`;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'velumora-bench-'));
  const hub = await startTranslationHub();
  const app = await startApp({ name: 'bench-translation-page', env: { ...noProxy, VELUMORA_TRANSLATION_MODEL_BASE_URL: hub.base } });
  const report = { binary, runs: RUNS, model: 'synthetic copy decoder (vocabulary 16, 2 layers)' };
  try {
    for (const model of ['opus-mt-en-de', 'opus-mt-de-en']) {
      const answer = await app.invoke('translate_download', { model });
      if (!answer.ok) throw new Error(`${model}: ${answer.error}`);
    }
    const file = join(work, 'Bench Page.pdf');
    writeFileSync(file, await translationBook(1, LINES));
    await inPage(app, 'await window.velumoraTesting.app.openPath(args[0]);', file);
    await waitFor(app, `return document.querySelector('.reader.ready');`, 'the reader', { timeout: 20000 });
    report.page = await inPage(app, groupsScript);

    // The first translation loads the model and makes the page images; not counted.
    await inPage(app, translateScript);
    await sleep(300);
    const painted = [];
    const placeholders = [];
    const finished = [];
    const drawing = [];
    const calls = [];
    const empty = [];
    const layout = [];
    const sampling = [];
    for (let n = 0; n < RUNS; n += 1) {
      const run = await inPage(app, translateScript);
      painted.push(run.painted);
      placeholders.push(run.placeholders);
      finished.push(run.finished);
      drawing.push(run.drawing);
      const model = await inPage(app, modelScript, MODEL);
      calls.push(model.calls);
      empty.push(model.empty);
      const parts = await inPage(app, partsScript);
      layout.push(parts.layout);
      sampling.push(parts.sampling);
    }
    const modelOwn = calls.map((value, i) => value - empty[i]);
    report.medianMs = {
      translateToPainted: median(painted),
      toPlaceholders: median(placeholders),
      toLastBlockShown: median(finished),
      bookPageDrawing: median(drawing),
      calls: median(calls),
      emptyCalls: median(empty),
      model: median(modelOwn),
      overhead: median(painted.map((value, i) => value - modelOwn[i])),
      layout: median(layout),
      sampling: median(sampling),
    };
    report.ratio = report.medianMs.translateToPainted / report.medianMs.model;
    report.samplesMs = { painted, placeholders, finished, drawing, calls, empty };
  } finally {
    await app.quit();
    hub.server.close();
    rmSync(work, { recursive: true, force: true });
  }

  const f = (n) => n.toFixed(1);
  const m = report.medianMs;
  console.log(
    `page translation, one page of ${report.page.words} words in ${report.page.paragraphs} paragraphs, ` +
      `${report.page.groups.length} calls of ${report.page.groups.join(' + ')} sentences, median of ${RUNS} runs`,
  );
  console.log(
    `  Translate to overlay painted: ${f(m.translateToPainted)} ms (placeholders shown at ${f(m.toPlaceholders)} ms, ` +
      `the last block at ${f(m.toLastBlockShown)} ms, then two frames of the book page)`,
  );
  console.log(`  the model's own time: ${f(m.model)} ms (the calls ${f(m.calls)} ms less ${f(m.emptyCalls)} ms for as many empty calls)`);
  console.log(
    `  ours: ${f(m.overhead)} ms (ratio painted / model ${f(report.ratio)}), of which layout ${f(m.layout)} ms, ` +
      `colour sampling ${f(m.sampling)} ms, the book page building and fitting the blocks ${f(m.bookPageDrawing)} ms`,
  );
  const dir = join(outputDir, 'bench');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'translation-page.json'), `${JSON.stringify(report, null, 2)}\n`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
