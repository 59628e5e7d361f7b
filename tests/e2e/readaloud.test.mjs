// Reading aloud in the real program, with a synthetic "echo" voice (its sound is the ids of the
// phonemes it was given) served slowly by a loopback stand-in for the hub: Settings › Read Aloud,
// the Voices sheet downloading and removing a voice with its progress, then Listen in the reader
// marking the spoken words in order and turning the page, a speed change, and Stop.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { writeBookPdf } from './fixtures.mjs';
import { binary, inPage, makeHome, pressIn, sleep, startApp, waitFor, windowsNamed } from './harness.mjs';
import { slowly, startLoopbackServer } from './loopback_server.mjs';
import { click, clickText, readerReady, waitForLabel } from './views.mjs';

const tinyModels = process.env.VELUMORA_TINY_MODELS || join(dirname(binary), 'tests/tiny-models');
// The default English voice, so that the voices sheet and the reader both pick it.
const voicePath = 'en/en_GB/cori/high/en_GB-cori-high';

// Every phoneme the book's text can give sounds for a while (many ids of one value); pauses are
// silent. At 16 kHz a short sentence lasts about two and a half seconds, as long as a real voice
// takes: a word stays marked for a fifth of a second or more. The marks follow the animation
// frames, and a frame of a loaded machine may come late by a tenth of a second or more, which would
// pass over words spoken in less.
const phonemes = 'abcdefghijklmnopqrstuvwxyzæçðŋɐɑɒɔəɚɛɜɡɪɹɾʃʊʌʒʔθᵻˈˌː0123456789';
const voiceConfig = {
  phoneme_id_map: {
    '^': [1],
    _: [0],
    $: [2],
    ...Object.fromEntries([...phonemes].map((ch) => [ch, Array(1000).fill(3)])),
  },
  audio: { sample_rate: 16000 },
  espeak: { voice: 'en-us' },
  inference: { noise_scale: 0.5, length_scale: 1, noise_w: 0.25 },
};

// The model grown to 2 MiB with a document string appended (protobuf merges a field added at the
// end), so that its download reports progress on the way.
function largeModel() {
  const model = readFileSync(join(tinyModels, 'piper_echo.onnx'));
  const text = Buffer.alloc(2 * 1024 * 1024, 'x');
  const length = [];
  for (let n = text.length; ; n >>>= 7) {
    if (n < 0x80) {
      length.push(n);
      break;
    }
    length.push((n & 0x7f) | 0x80);
  }
  return Buffer.concat([model, Buffer.from([(6 << 3) | 2, ...length]), text]);
}

// Does what brings up the program's question box (titled like the library's window) and answers
// OK once it is on screen; a busy machine may take a while to show it.
async function answerQuestion(ask) {
  const before = windowsNamed('Velumora').length;
  await ask();
  const deadline = Date.now() + 20000;
  while (windowsNamed('Velumora').length <= before) {
    if (Date.now() > deadline) throw new Error('no question came');
    await sleep(100);
  }
  await pressIn('Velumora', 'Return');
}

const noProxies = Object.fromEntries(
  ['HTTP_PROXY', 'http_proxy', 'HTTPS_PROXY', 'https_proxy', 'ALL_PROXY', 'all_proxy'].map((name) => [name, '']),
);

const readAloudRows = (app) =>
  inPage(
    app,
    `const section = [...document.querySelectorAll('.form-section')].find((s) => s.querySelector('.form-header').textContent === 'Read Aloud');
     return section && [...section.querySelectorAll('.form-row')].map((row) => row.textContent.trim());`,
  );

const voiceRowState = (app, id) =>
  inPage(
    app,
    `const row = document.querySelector('[data-voice-sample="' + args[0] + '"]')?.closest('.voice-row');
     return row && row.lastElementChild.textContent.trim();`,
    id,
  );

describe('read aloud in the real program', () => {
  let app;
  let hub;
  let book;
  const modelFile = () => join(app.dataDir, 'Models/Piper', `${voicePath}.onnx`);

  before(async () => {
    hub = await startLoopbackServer({
      [`/voices/${voicePath}.onnx`]: slowly(largeModel(), { piece: 64 * 1024, pause: 100 }),
      [`/voices/${voicePath}.onnx.json`]: JSON.stringify(voiceConfig),
    });
    const homeDir = makeHome();
    mkdirSync(join(homeDir, 'Books'));
    book = await writeBookPdf(join(homeDir, 'Books', 'Short Pages.pdf'), 6, { title: 'Short Pages', lines: 1 });
    app = await startApp({
      name: 'readaloud',
      homeDir,
      env: { ...noProxies, VELUMORA_PIPER_VOICE_BASE_URL: hub.url('/voices/') },
    });
  });
  after(async () => {
    await app?.quit();
    await hub?.close();
  });

  test('Settings › Read Aloud: voice type, voices and speed', async () => {
    await inPage(app, `window.velumoraTesting.app.showLibrary('settings');`);
    await waitFor(app, `return document.querySelector('.voices-summary')?.textContent === 'None downloaded';`, 'the voices summary');
    assert.deepEqual(await readAloudRows(app), [
      'Voice typeNatural voiceSystem voice',
      'VoicesNone downloadedManage…',
      'Speed0.75×1×1.25×1.5×2×',
    ]);
    await click(app, '[data-engine="system"]');
    assert.deepEqual(await readAloudRows(app), ['Voice typeNatural voiceSystem voice', 'Speed0.75×1×1.25×1.5×2×']);
    await click(app, '[data-engine="auto"]');
    await waitFor(app, `return document.querySelector('.voices-summary')?.textContent === 'None downloaded';`, 'the Voices row again');
    await inPage(app, `document.querySelector('.voices-summary').closest('.form-section').scrollIntoView();`);
    await app.screenshot('readaloud-settings');
  });

  test('the Voices sheet downloads a voice with its progress, then removes it', async () => {
    await click(app, '[data-voices]');
    await waitFor(app, `return document.querySelectorAll('.voices-sheet .voice-row').length === 129;`, 'the voices list');
    // Progress as the page shows it, recorded on every change of the sheet and the summary.
    await inPage(
      app,
      `window.__seen = [];
       const note = () => {
         const row = document.querySelector('[data-voice-sample="en_GB-cori-high"]')?.closest('.voice-row');
         const text = (row?.lastElementChild.textContent.trim() ?? '') + ' | ' + (document.querySelector('.voices-summary')?.textContent ?? '');
         if (window.__seen.at(-1) !== text) window.__seen.push(text);
       };
       window.__observer = new MutationObserver(note);
       window.__observer.observe(document.body, { subtree: true, childList: true, characterData: true });`,
    );
    await click(app, '[data-voice-download="en_GB-cori-high"]');
    await waitFor(
      app,
      `return document.querySelector('[data-voice-sample="en_GB-cori-high"]').closest('.voice-row').querySelector('.progress-bar')
        && window.__seen.some((s) => /^[2-6][0-9]%/.test(s));`,
      'the download under way',
      { timeout: 20000 },
    );
    await app.screenshot('readaloud-voices-sheet');
    await waitFor(app, `return document.querySelector('.voices-summary')?.textContent === 'Cori (English)';`, 'the downloaded voice', {
      timeout: 30000,
    });
    await waitFor(app, `return window.__seen.at(-1)?.startsWith('In use');`, 'the voice in use');
    const seen = await inPage(app, `window.__observer.disconnect(); return window.__seen;`);
    const percents = seen.map((s) => /^(\d+)%/.exec(s)?.[1]).filter(Boolean).map(Number);
    assert.ok(percents.length >= 3, JSON.stringify(seen));
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b), 'the progress only grows');
    assert.equal(percents[0], 0, 'the download starts at 0%');
    assert.ok(seen.some((s) => /Downloading Cori… [1-9]\d?%$/.test(s)), JSON.stringify(seen));
    assert.ok(existsSync(modelFile()));
    assert.equal(await voiceRowState(app, 'en_GB-cori-high'), 'In use');

    await answerQuestion(() => click(app, '[data-voice-remove="en_GB-cori-high"]'));
    await waitFor(app, `return document.querySelector('.voices-summary')?.textContent === 'None downloaded';`, 'the voice removed');
    assert.equal(await voiceRowState(app, 'en_GB-cori-high'), 'Download (60 MB)');
    assert.equal(existsSync(modelFile()), false);
    await click(app, '.voices-sheet [data-close]');
  });

  test('Listen on spread 2–3: the voice is downloaded, the words are marked in order, the page turns', async () => {
    await inPage(app, `await window.velumoraTesting.app.openPath(args[0]);`, book);
    await readerReady(app, 'Short Pages');
    await inPage(app, `window.velumoraTesting.app.reader.goTo(1);`);
    await waitForLabel(app, '2–3 of 6');
    await inPage(
      app,
      `const reader = window.velumoraTesting.app.reader;
       window.__words = [];
       window.__listen = [];
       const onWord = reader.readAloud.narrator.onWord;
       reader.readAloud.narrator.onWord = (page, index) => { window.__words.push([page, index]); onWord(page, index); };
       const note = () => {
         const b = document.querySelector('.reader-toolbar [data-action="listen"]');
         const text = b ? b.title + ' | ' + b.textContent : '';
         if (window.__listen.at(-1) !== text) window.__listen.push(text);
       };
       window.__toolbar = new MutationObserver(note);
       window.__toolbar.observe(document.querySelector('.reader-toolbar'), { subtree: true, childList: true, characterData: true });
       // What the back end is asked to speak, and the speed its samples say it used.
       const client = window.velumoraTesting.readAloud.piperClient;
       const synthesize = client.synthesize.bind(client);
       window.__spoken = [];
       client.synthesize = (text, id, speed) => {
         const audio = synthesize(text, id, speed);
         audio.then((a) => window.__spoken.push({ text, speed, scale: a.samples.at(-3) }), () => {});
         return audio;
       };`,
    );
    // The voice is not there: the page asks whether to download it.
    await answerQuestion(() => click(app, '.reader-toolbar [data-action="listen"]'));
    await waitFor(app, `return window.__words.length > 0;`, 'the first spoken word', { timeout: 30000 });
    await waitFor(
      app,
      `const d = document.querySelector('.book-frame').contentDocument;
       return window.__words.length > 3 && Boolean(d.querySelector('.page .marks .mark.spoken'));`,
      'a word marked on the page',
    );
    await app.screenshot('readaloud-reader-listening');
    const listen = await inPage(
      app,
      `const b = document.querySelector('.reader-toolbar [data-action="listen"]');
       return { classes: b.className, stop: document.querySelector('.reader-toolbar [data-action="stopListening"]')?.title };`,
    );
    assert.deepEqual(listen, { classes: 'tb-button listen active', stop: 'Stop Reading' });

    await waitForLabel(app, '4–5 of 6', 60000);
    await waitFor(app, `return window.__words.some(([page]) => page === 3);`, 'reading on page 4', { timeout: 30000 });
    const { words, toolbar, expected } = await inPage(
      app,
      `const book = window.velumoraTesting.app.reader.book;
       const count = async (page) => (await book.words(page)).filter((w) => w[4].trim()).length;
       return { words: window.__words, toolbar: window.__listen, expected: [await count(1), await count(2)] };`,
    );
    // The download showed in the Listen button while the voice loaded.
    assert.ok(toolbar.some((t) => t.startsWith('Downloading the natural voice… | ') && /\d+%$/.test(t)), JSON.stringify(toolbar));
    assert.ok(toolbar.some((t) => t.startsWith('Pause Reading')), JSON.stringify(toolbar));
    // Marks in reading order: page 2's words, then page 3's, then page 4's, each page's in order.
    const marks = words.filter(([page]) => page !== null);
    const order = marks.map(([page, index]) => page * 1000 + index);
    assert.deepEqual(order, [...order].sort((a, b) => a - b), JSON.stringify(marks));
    assert.equal(marks[0].join(), '1,0');
    for (const [page, total] of [
      [1, expected[0]],
      [2, expected[1]],
    ]) {
      const seen = new Set(marks.filter(([p]) => p === page).map(([, index]) => index));
      assert.ok(seen.has(total - 1), `the last word of page ${page + 1} was marked`);
      assert.ok(seen.size >= total / 2, `page ${page + 1}: ${seen.size} of ${total} words marked`);
    }
    const spoken = await inPage(app, `return window.__spoken;`);
    assert.equal(spoken[0].text, 'Page 2 Line 1 of page 2:');
    assert.deepEqual([spoken[0].speed, spoken[0].scale], [1, 1]);
  });

  test('a new speed from the voice menu restarts the reading at that speed', async () => {
    await click(app, '.reader-toolbar [data-action="voice"]');
    await waitFor(app, `return document.querySelectorAll('.menu .menu-item').length > 0;`, 'the voice menu');
    await app.screenshot('readaloud-voice-menu');
    const items = await inPage(app, `return [...document.querySelectorAll('.menu > *')].map((n) => n.textContent.trim());`);
    assert.deepEqual(items, ['Voice · English', '✓Cori (Female)', 'More Voices in Settings…', '', 'Speed', '0.75×', '✓1×', '1.25×', '1.5×', '2×']);
    const before = await inPage(app, `return window.__spoken.length;`);
    await clickText(app, '.menu .menu-item', '1.5×');
    await waitFor(app, `return window.__spoken.slice(args[0]).some((s) => s.speed === 1.5);`, 'speech at 1.5×', { args: [before] });
    const faster = await inPage(app, `return window.__spoken.slice(args[0]).find((s) => s.speed === 1.5);`, before);
    // The voice's length scale divided by the speed, as the back end fed it to the model.
    assert.ok(Math.abs(faster.scale - 1 / 1.5) < 1e-6, JSON.stringify(faster));
    assert.equal(await inPage(app, `return localStorage.getItem('ttsSpeed');`), '1.5');
  });

  test('Stop ends reading aloud and clears the mark', async () => {
    await waitFor(app, `return window.velumoraTesting.app.reader.readAloud.narrator.state === 'playing';`, 'the voice playing', { timeout: 20000 });
    await click(app, '.reader-toolbar [data-action="stopListening"]');
    const state = await inPage(
      app,
      `const reader = window.velumoraTesting.app.reader;
       const d = document.querySelector('.book-frame').contentDocument;
       await new Promise((r) => setTimeout(r, 300));
       return { listening: reader.readAloud.listening, narrator: reader.readAloud.narrator.state, stop: Boolean(document.querySelector('[data-action="stopListening"]')),
                marks: d.querySelectorAll('.page .marks .mark.spoken').length, last: window.__words.at(-1) };`,
    );
    assert.deepEqual(state, { listening: false, narrator: 'idle', stop: false, marks: 0, last: [null, null] });
    const after = await inPage(app, `return window.__words.length;`);
    await sleep(1000);
    assert.equal(await inPage(app, `return window.__words.length;`), after, 'no word is marked after Stop');
  });

  // This web view's voices report no word boundaries: each chunk's first word is marked.
  test('with the system voice chosen, the system speaks and the first word of each chunk is marked', async () => {
    await inPage(
      app,
      `window.velumoraTesting.readAloud.ReadAloudPrefs.engine = 'system';
       window.__words = [];`,
    );
    await click(app, '.reader-toolbar [data-action="listen"]');
    await waitFor(app, `return window.__words.some(([page]) => page !== null);`, 'a word marked by the system voice', { timeout: 20000 });
    const voices = await inPage(app, `return speechSynthesis.getVoices().length;`);
    assert.ok(voices > 0);
    assert.equal(await inPage(app, `return window.velumoraTesting.app.reader.readAloud.narrator.state;`), 'playing');
    await click(app, '.reader-toolbar [data-action="stopListening"]');
    assert.equal(await inPage(app, `return window.velumoraTesting.app.reader.readAloud.listening;`), false);
  });
});
