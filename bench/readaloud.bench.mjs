// Reading aloud in the real web view. Run under X, e.g.:
//   VELUMORA_BINARY=build/velumora xvfb-run -a -s "-screen 0 1600x1000x24" third_party/node/bin/node bench/readaloud.bench.mjs
// Measures, with a synthetic voice of known cost (bench/make_bench_voice.py: no matrix work, 500
// samples per phoneme id, so the back end's synthesis is cheap and what remains is ours) served by
// a loopback stand-in for the hub and loaded before timing:
//   listen_ms     Listen pressed -> the first word marked (its sound starts 20 ms later), for a
//                 voice that is loaded, on a reader whose earlier reading has gone quiet; the
//                 first Listen of the run (phonemizer worker started, espeak-ng fetched and
//                 compiled, output devices watched: no warm-up ran, since no natural voice had
//                 been used) is shown on its own as cold_listen_ms
//   first_listen_after_start_ms  the program started again (the voice installed and used before),
//                 the book opened, Listen pressed 5 s after its page is ready (the warm-up has
//                 loaded the voice and started the phonemizer meanwhile) -> the first word marked;
//                 one start per run, goal below 1500 ms
//   beyond_synthesis_ms  listen minus the first chunk's synthesis (phonemes and piper_speak):
//                 words, chunks, language, engine choice, voice check, samples, audio buffer,
//                 first mark; goal below 150 ms
//   phonemize_ms  the first chunk through the phonemizer worker alone
//   speak_ms      piper_speak of its phonemes alone
//   own_ms        listen - speak: everything but the back end's synthesis, the phonemizer included
//   words_per_s   phonemizer throughput in the worker over the book's chunks, beside the peer:
//                 the same espeak-ng module and steps in Node (V8) in the same run; ratio = ours / peer
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { writeBookPdf } from '../tests/e2e/fixtures.mjs';
import { inPage, makeHome, repoRoot, startApp, waitFor } from '../tests/e2e/harness.mjs';
import { startLoopbackServer } from '../tests/e2e/loopback_server.mjs';
import { keepFigures } from './support.mjs';

const runs = 7;
const starts = 5;
const listenAfterReadyMs = 5000;
const throughputPages = 3;
const voicePath = 'en/en_GB/cori/high/en_GB-cori-high';
const phonemeChars = 'abcdefghijklmnopqrstuvwxyzæçðŋɐɑɒɔəɚɛɜɡɪɹɾʃʊʌʒʔθᵻˈˌː ,.:;!?';

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const round = (value) => Math.round(value * 10) / 10;

function benchVoice(dir) {
  const model = join(dir, 'voice.onnx');
  execFileSync('/usr/bin/python3', [join(repoRoot, 'bench/make_bench_voice.py'), model, '0', '500']);
  const config = {
    phoneme_id_map: { '^': [1], _: [0], $: [2], ...Object.fromEntries([...phonemeChars].map((ch, i) => [ch, [i + 3]])) },
    audio: { sample_rate: 22050 },
    espeak: { voice: 'en-us' },
  };
  return { model: readFileSync(model), config: JSON.stringify(config) };
}

// The peer: the same espeak-ng module and phonemizer steps in Node.
async function peerWordsPerSecond(chunks) {
  const require = createRequire(join(repoRoot, 'frontend/package.json'));
  const { default: ESpeakNG } = await import(require.resolve('espeak-ng'));
  const { espeakRunner, phonemizeText } = await import(join(repoRoot, 'frontend/src/readaloud/phonemizer.js'));
  const compiled = WebAssembly.compile(readFileSync(require.resolve('espeak-ng/dist/espeak-ng.wasm')));
  const speak = espeakRunner(ESpeakNG, () => compiled);
  await phonemizeText(chunks[0].text, 'en-us', speak);
  const start = performance.now();
  let words = 0;
  for (const chunk of chunks) {
    await phonemizeText(chunk.text, 'en-us', speak);
    words += chunk.words;
  }
  return (words * 1000) / (performance.now() - start);
}

const dir = mkdtempSync(join(tmpdir(), 'velumora-readaloud-bench-'));
const voice = benchVoice(dir);
const hub = await startLoopbackServer({
  [`/voices/${voicePath}.onnx`]: voice.model,
  [`/voices/${voicePath}.onnx.json`]: voice.config,
});
const homeDir = makeHome();
mkdirSync(join(homeDir, 'Books'));
const book = await writeBookPdf(join(homeDir, 'Books', 'Bench.pdf'), 10, { title: 'Bench' });
const noProxies = Object.fromEntries(['HTTP_PROXY', 'http_proxy', 'HTTPS_PROXY', 'https_proxy', 'ALL_PROXY', 'all_proxy'].map((n) => [n, '']));
// Page script: \`pressListen(reader)\` presses Listen and resolves the time until the first word is
// marked.
const pressListen = `
  const pressListen = async (reader) => {
    let first = null;
    const onWord = reader.readAloud.narrator.onWord;
    const marked = new Promise((resolve) => {
      reader.readAloud.narrator.onWord = (page, index) => {
        if (first === null && page !== null) { first = performance.now(); resolve(); }
        onWord(page, index);
      };
    });
    const start = performance.now();
    reader.toggleReadAloud();
    await marked;
    reader.readAloud.narrator.onWord = onWord;
    return first - start;
  };`;

const env = { ...noProxies, VELUMORA_PIPER_VOICE_BASE_URL: hub.url('/voices/') };
const app = await startApp({ name: 'readaloud-bench', homeDir, env });

// The program started again on the same home, where the voice is installed and was used: the book
// opened, and Listen pressed a fixed time after its page is ready.
async function firstListenAfterStart() {
  const again = await startApp({ name: 'readaloud-bench-start', homeDir, env });
  try {
    await inPage(
      again,
      `${pressListen}
       window.__first = null;
       (async () => {
         const app = window.velumoraTesting.app;
         await app.openPath(args[0]);
         const reader = app.reader;
         while (!reader.element.classList.contains('ready')) await new Promise((r) => setTimeout(r, 5));
         const ready = performance.now();
         await new Promise((r) => setTimeout(r, args[1]));
         const afterReady = performance.now() - ready;
         const ms = await pressListen(reader);
         reader.stopReadAloud();
         return { ms, afterReady, label: document.querySelector('.reader .page-label')?.textContent };
       })().then((value) => { window.__first = value; }, (error) => { window.__first = { error: String(error) }; });`,
      book,
      listenAfterReadyMs,
    );
    const result = await waitFor(again, `return window.__first;`, 'the first Listen after the start', { timeout: 120000 });
    if (result.error) throw new Error(result.error);
    return result;
  } finally {
    await again.quit();
  }
}

try {
  await inPage(app, `await window.velumoraTesting.app.openPath(args[0]);`, book);
  await waitFor(app, `return Boolean(document.querySelector('.reader.ready'));`, 'the reader', { timeout: 20000 });
  await inPage(app, `window.velumoraTesting.app.reader.goTo(1);`);
  await waitFor(app, `return document.querySelector('.reader .page-label')?.textContent === '2–3 of 10';`, 'spread 2–3');
  // The voice downloaded and loaded before timing, as after the warm-up of a voice used before.
  await inPage(app, `await window.velumoraTesting.readAloud.piperClient.load('en_GB-cori-high');`);

  // One Listen on a quiet reader: the previous reading stopped and its last synthesis finished.
  const listenOnce = `${pressListen}
    const reader = window.velumoraTesting.app.reader;
    const client = window.velumoraTesting.readAloud.piperClient;
    reader.stopReadAloud();
    await new Promise((r) => setTimeout(r, 2500));
    let synthesis = null;
    const synthesize = client.synthesize;
    client.synthesize = function (text, id, speed) {
      const audio = synthesize.call(this, text, id, speed);
      if (!synthesis) {
        const began = performance.now();
        synthesis = { text, ms: null };
        audio.then(() => { synthesis.ms = performance.now() - began; }, () => {});
      }
      return audio;
    };
    const ms = await pressListen(reader);
    delete client.synthesize;
    reader.stopReadAloud();
    return { ms, text: synthesis.text, synthesisMs: synthesis.ms };`;

  let cold;
  try {
    cold = await inPage(app, listenOnce);
  } catch (error) {
    console.error(app.screenshotScreen('readaloud-bench-stuck'));
    const state = await inPage(app, `const r = window.velumoraTesting.app.reader;
      return { listening: r.listening, state: r.narrator.state, toast: document.getElementById('app-toast')?.textContent, installed: await window.velumoraShell.invoke('piper_installed', { paths: [args[0]] }) };`, voicePath);
    console.error(JSON.stringify(state));
    throw error;
  }
  const listens = [];
  const beyond = [];
  for (let i = 0; i < runs; i += 1) {
    const one = await inPage(app, listenOnce);
    listens.push(one.ms);
    beyond.push(one.ms - one.synthesisMs);
  }

  // The first chunk alone: its phonemes in a worker of the page's own, then piper_speak.
  await inPage(
    app,
    `const worker = window.velumoraTesting.readAloud.phonemizeWorker();
     let id = 0;
     window.__phonemize = (text) => new Promise((resolve, reject) => {
       const mine = ++id;
       const listener = (event) => {
         if (event.data.id !== mine) return;
         worker.removeEventListener('message', listener);
         if (event.data.error) reject(new Error(event.data.error)); else resolve(event.data.phonemes);
       };
       worker.addEventListener('message', listener);
       worker.postMessage({ id: mine, text, voice: 'en-us' });
     });
     window.__worker = worker;
     await window.__phonemize(args[0]);`,
    cold.text,
  );
  const phonemizeMs = [];
  const speakMs = [];
  for (let i = 0; i < runs; i += 1) {
    const one = await inPage(
      app,
      `let t = performance.now();
       const phonemes = await window.__phonemize(args[0]);
       const phonemize = performance.now() - t;
       t = performance.now();
       await window.velumoraShell.invoke('piper_speak', { path: args[1], phonemes, speed: 1, speaker: null });
       return { phonemize, speak: performance.now() - t };`,
      cold.text,
      voicePath,
    );
    phonemizeMs.push(one.phonemize);
    speakMs.push(one.speak);
  }
  // Throughput over the chunks of the book's first pages, one page per call.
  const chunks = await inPage(
    app,
    `const book = window.velumoraTesting.app.reader.book;
     const pages = [];
     for (let page = 0; page < args[0]; page += 1) pages.push({ page, words: await book.words(page) });
     return window.velumoraTesting.readAloud.chunks.chunkWords(pages).map((c) => ({ page: c.page, text: c.text, words: c.words.length }));`,
    throughputPages,
  );
  let busy = 0;
  for (let page = 0; page < throughputPages; page += 1) {
    busy += await inPage(
      app,
      `const t = performance.now();
       for (const chunk of args[0]) await window.__phonemize(chunk.text);
       return performance.now() - t;`,
      chunks.filter((chunk) => chunk.page === page),
    );
  }
  await inPage(app, `window.__worker.terminate();`);
  const parts = {
    phonemizeMs,
    speakMs,
    chunks,
    wordsPerSecond: (chunks.reduce((sum, chunk) => sum + chunk.words, 0) * 1000) / busy,
  };
  const peer = await peerWordsPerSecond(parts.chunks);

  await app.quit();
  const afterStart = [];
  for (let i = 0; i < starts; i += 1) afterStart.push(await firstListenAfterStart());

  const listen = median(listens);
  const speak = median(parts.speakMs);
  const result = {
    first_chunk: cold.text,
    cold_listen_ms: round(cold.ms),
    first_listen_after_start_ms: round(median(afterStart.map((one) => one.ms))),
    first_listens_after_start_ms: afterStart.map((one) => round(one.ms)),
    goal_first_listen_after_start_ms: 1500,
    listen_after_ready_ms: round(median(afterStart.map((one) => one.afterReady))),
    listen_ms: round(listen),
    beyond_synthesis_ms: round(median(beyond)),
    goal_beyond_synthesis_ms: 150,
    phonemize_ms: round(median(parts.phonemizeMs)),
    speak_ms: round(speak),
    own_ms: round(listen - speak),
    words_per_s: round(parts.wordsPerSecond),
    peer_words_per_s: round(peer),
    ratio: round(parts.wordsPerSecond / peer),
    chunks: parts.chunks.length,
    runs,
    starts,
  };
  console.log(JSON.stringify(result, null, 2));
  keepFigures('readaloud', result);
} finally {
  await app.quit();
  await hub.close();
  rmSync(dir, { recursive: true, force: true });
  rmSync(homeDir, { recursive: true, force: true });
}
// The peer's espeak-ng keeps a spare instance waiting (and its glue a timer with it).
process.exit(0);
