// Manga in the real program: a generated book of manga-like pages is taken for manga (Listen off,
// with its title), and Translate reads a page with the real PP-OCRv4 detector and the synthetic
// recogniser, translates it with the synthetic Japanese model and letters the cleaned page. The
// hub and the book are those of manga_fixtures.mjs.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { inPage, sleep, startApp, waitFor } from './harness.mjs';
import { slowly } from './loopback_server.mjs';
import { BALLOONS, GRID, MANGA_MODEL, detectorFile, mangaBook, mangaHubRoutes, startMangaHub, translatedSentence } from './manga_fixtures.mjs';
import { click, clickText, readerReady, readerShot, toolbarButton } from './views.mjs';

const MANGA_TITLE = 'Reading aloud isn’t available for manga';

// The translation layer of a page: placeholders, the cleaned page image and each lettered line
// (text, colour, font, box in fractions of the page).
const layerState = (app, page) =>
  inPage(
    app,
    `const doc = document.querySelector('.book-frame').contentDocument;
     const layer = doc.querySelector('img[data-page="' + args[0] + '"]')?.parentElement.querySelector('.trans');
     if (!layer) return null;
     const frame = layer.getBoundingClientRect();
     const image = layer.querySelector('.trans-page');
     const box = (r) => ({ left: (r.left - frame.left) / frame.width, top: (r.top - frame.top) / frame.height,
                           right: (r.right - frame.left) / frame.width, bottom: (r.bottom - frame.top) / frame.height });
     return {
       pending: [...layer.querySelectorAll('.trans-pending')].map((el) => box(el.getBoundingClientRect())),
       image: image ? { loaded: image.complete && image.naturalWidth > 0, width: image.naturalWidth } : null,
       lines: [...layer.querySelectorAll('.trans-line')].map((line) => {
         const style = getComputedStyle(line);
         return { text: line.textContent, lang: line.lang, color: style.color, font: style.fontFamily,
                  weight: style.fontWeight, ...box(line.getBoundingClientRect()) };
       }),
       comicFont: doc.fonts.check('700 20px "Comic Neue"'),
     };`,
    page,
  );

// Which drawn balloon (index into BALLOONS) holds the point, in page fractions.
function balloonAt(x, y) {
  return BALLOONS.findIndex((b) => ((x * GRID.width - b.cx) / b.rx) ** 2 + ((y * GRID.height - b.cy) / b.ry) ** 2 <= 1);
}

describe('manga in the reader', () => {
  let app;
  let hub;
  let bookPath;

  before(async () => {
    assert.ok(existsSync(detectorFile), `${detectorFile} is missing: run scripts/setup.sh --test`);
    const started = await startMangaHub();
    hub = started.hub;
    app = await startApp({ name: 'manga-page', env: started.env });
    const books = join(app.homeDir, 'Books');
    mkdirSync(books, { recursive: true });
    bookPath = join(books, 'Manga Sample.pdf');
    writeFileSync(bookPath, await mangaBook(3));
  });
  after(async () => {
    await app?.quit();
    await hub?.close();
  });

  test('a book of picture pages is manga: Listen and the voice are off, with their title', async () => {
    await inPage(app, 'await window.velumoraTesting.app.openPath(args[0]);', bookPath);
    await readerReady(app, 'Manga Sample');
    await waitFor(app, 'return window.velumoraTesting.app.reader.isManga === true;', 'the manga verdict');
    await waitFor(app, `return document.querySelector('.reader-toolbar [data-action="listen"]')?.disabled;`, 'Listen disabled');
    const listen = await toolbarButton(app, 'listen');
    const voice = await toolbarButton(app, 'voice');
    assert.deepEqual(listen, { classes: ['tb-button', 'listen'], title: MANGA_TITLE, disabled: true });
    assert.deepEqual(voice, { classes: ['tb-button'], title: MANGA_TITLE, disabled: true });
    // Nothing is fetched before the user asks for it.
    assert.deepEqual(hub.requests(), []);
  });

  test('Translate letters the page: pending boxes, then the cleaned page with the translation in its balloons', async () => {
    // The translation model comes slowly, so that the page waits with its pending boxes a while.
    const decoder = `/hub/${MANGA_MODEL}/resolve/main/onnx/decoder_model_merged_quantized.onnx`;
    hub.route(decoder, slowly(mangaHubRoutes()[decoder], { piece: 1024, pause: 500 }));
    await click(app, '.reader-toolbar [data-action="translate"]');
    await waitFor(app, `return [...document.querySelectorAll('.menu .menu-item')].some((item) => item.textContent.trim() === 'English');`, 'English in the menu');
    await inPage(
      app,
      `const doc = document.querySelector('.book-frame').contentDocument;
       window.__pendingSeen = 0;
       new MutationObserver(() => {
         window.__pendingSeen = Math.max(window.__pendingSeen, doc.querySelectorAll('.trans-pending').length);
       }).observe(doc.body, { subtree: true, childList: true });`,
    );
    await clickText(app, '.menu .menu-item', 'English');
    await waitFor(app, `return document.getElementById('app-toast')?.textContent === 'Preparing manga translation (first time only)…';`, 'the first-time notice');

    // The boxes of the detected blocks, while the blocks are read and translated.
    let pending = null;
    const deadline = Date.now() + 60000;
    let state;
    for (;;) {
      state = await layerState(app, 0);
      if (!pending && state?.pending.length > 0) {
        pending = state.pending;
        await readerShot(app, 'manga-page-pending');
      }
      if (state?.image?.loaded && state.lines.length > 0) break;
      if (Date.now() > deadline) {
        const reader = await inPage(app, `const r = window.velumoraTesting.app.reader; return { toast: document.getElementById('app-toast')?.textContent, translating: r.translating, keys: [...r.translations.keys()] };`);
        throw new Error(`page 1 not lettered: ${JSON.stringify(state)} ${JSON.stringify(reader)}`);
      }
      await sleep(100);
    }
    assert.ok((await inPage(app, 'return window.__pendingSeen;')) > 0, 'pending boxes were shown');
    // The detector found the lettering of the balloons, and nothing in the hatching or the tone.
    assert.ok(pending?.length >= BALLOONS.length, JSON.stringify(pending));
    for (const box of pending) assert.ok(balloonAt((box.left + box.right) / 2, (box.top + box.bottom) / 2) >= 0, JSON.stringify(box));
    assert.deepEqual(state.pending, []);
    assert.ok(state.comicFont, 'the lettering font is loaded in the book page');

    // Every line is the English of the synthetic model, in upper case, in the comic font, dark on
    // the white balloon, and inside one of the drawn balloons.
    const words = new Set(Object.values(translatedSentence).map((text) => text.toUpperCase()));
    const balloons = new Set();
    for (const line of state.lines) {
      assert.ok(line.text.split(' ').every((word) => words.has(word) || /^[A-Z.!?-]+$/.test(word)), JSON.stringify(line));
      assert.equal(line.lang, 'en');
      assert.match(line.font, /^"?Comic Neue"?,/);
      assert.equal(line.weight, '700');
      assert.ok(line.color.match(/\d+/g).slice(0, 3).every((c) => Number(c) < 80), line.color);
      const inside = balloonAt((line.left + line.right) / 2, (line.top + line.bottom) / 2);
      assert.ok(inside >= 0, `a line outside every balloon: ${JSON.stringify(line)}`);
      assert.equal(balloonAt(line.left + 0.002, (line.top + line.bottom) / 2), inside, `a line running out of its balloon: ${JSON.stringify(line)}`);
      assert.equal(balloonAt(line.right - 0.002, (line.top + line.bottom) / 2), inside, `a line running out of its balloon: ${JSON.stringify(line)}`);
      balloons.add(inside);
    }
    assert.ok(balloons.size >= 3, `lettered balloons: ${[...balloons]}`);
    // Lines of one page never overlap.
    for (const [i, a] of state.lines.entries()) {
      for (const b of state.lines.slice(i + 1)) {
        const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top + 0.001 || b.bottom <= a.top + 0.001;
        assert.ok(apart, `overlapping lines ${JSON.stringify(a)} ${JSON.stringify(b)}`);
      }
    }
    const toolbar = await toolbarButton(app, 'translate');
    assert.deepEqual(toolbar, { classes: ['tb-button', 'translate', 'active'], title: 'Translated into English', disabled: false });
    assert.ok(hub.requests().includes(`/hub/${MANGA_MODEL}/resolve/main/tokenizer.json`));
    await waitFor(app, 'return window.velumoraTesting.app.reader.translation.translating === 0;', 'the translations settled', { timeout: 60000 });
    await readerShot(app, 'manga-page-lettered');
  });
});
