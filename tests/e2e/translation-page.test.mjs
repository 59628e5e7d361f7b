// Translation in the real program: languages installed in Settings › Translation with progress,
// a generated PDF page translated in the reader with the overlay over each source paragraph in
// the page's colours, Show Original, and a second target chosen while the first one is still
// being translated. The model hub and the book are those of translation_fixtures.mjs.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { inPage, sleep, startApp, waitFor } from './harness.mjs';
import {
  BAND,
  BAND_TEXT,
  BODY,
  PAGE,
  SLOW_MODEL,
  mapped,
  modelFiles,
  noProxy,
  pageText,
  startTranslationHub,
  translationBook,
} from './translation_fixtures.mjs';
import { click, clickText, readerReady, readerShot } from './views.mjs';

// ---- The book page's translation layer -------------------------------------------------------

// Per page: placeholders, and each block's language, text, box (fractions of the page) and colours.
const layerState = (app, page) =>
  inPage(
    app,
    `const doc = document.querySelector('.book-frame').contentDocument;
     const layer = doc.querySelector('img[data-page="' + args[0] + '"]')?.parentElement.querySelector('.trans');
     if (!layer) return null;
     const frame = layer.getBoundingClientRect();
     return {
       pending: layer.querySelectorAll('.trans-pending').length,
       blocks: [...layer.querySelectorAll('.trans-block')].map((block) => {
         const r = block.getBoundingClientRect();
         const style = getComputedStyle(block);
         return { lang: block.lang, text: block.textContent, left: (r.left - frame.left) / frame.width,
                  top: (r.top - frame.top) / frame.height, color: style.color, background: style.backgroundColor,
                  backdrop: style.backgroundImage.startsWith('url(') };
       }),
     };`,
    page,
  );

const channels = (css) => css.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);

async function waitForTranslated(app, page, lang, count, timeout = 20000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const state = await layerState(app, page);
    if (state && state.pending === 0 && state.blocks.length === count && state.blocks.every((block) => block.lang === lang)) return state;
    if (Date.now() > deadline) {
      const reader = await inPage(
        app,
        `const reader = window.velumoraTesting.app.reader;
         return { toast: document.getElementById('app-toast')?.textContent ?? null, translateTo: reader?.translateTo,
                  translating: reader?.translation.translating, cached: reader ? [...reader.translation.translations.keys()] : null };`,
      );
      throw new Error(`page ${page} not translated into ${lang}: ${JSON.stringify(state)} ${JSON.stringify(reader)}`);
    }
    await sleep(100);
  }
}

async function chooseFromMenu(app, label) {
  await click(app, '.reader-toolbar [data-action="translate"]');
  await waitFor(app, `return [...document.querySelectorAll('.menu .menu-item')].some((item) => item.textContent.trim() === args[0]);`, `the menu item ${label}`, { args: [label] });
  await clickText(app, '.menu .menu-item', label);
}

const menuTexts = (app) =>
  inPage(
    app,
    `return [...document.querySelectorAll('.menu > *')].map((node) =>
       node.classList.contains('menu-separator') ? '—' : node.classList.contains('menu-header') ? '# ' + node.textContent : node.textContent);`,
  );

describe('translation in the reader', () => {
  let app;
  let hub;
  let bookPath;

  before(async () => {
    // Each model file waits a little, so that each download reports its progress before the next
    // one starts; the decoder of opus-mt-en-de long enough for a picture of the sheet.
    hub = await startTranslationHub({
      delay: (model, file) => (!file.endsWith('.onnx') ? 0 : model === 'opus-mt-en-de' && file.includes('decoder') ? 2500 : 250),
    });
    app = await startApp({
      name: 'translation-page',
      env: { ...noProxy, VELUMORA_TRANSLATION_MODEL_BASE_URL: hub.base },
    });
    const books = join(app.homeDir, 'Books');
    mkdirSync(books, { recursive: true });
    bookPath = join(books, 'Translation Sample.pdf');
    writeFileSync(bookPath, await translationBook(6));
  });
  after(async () => {
    await app?.quit();
    hub?.server.close();
  });

  test('a language is installed from Settings › Translation, with its progress by model', async () => {
    await inPage(app, `window.velumoraTesting.app.showLibrary('settings');`);
    await waitFor(app, `return document.querySelector('.translation-summary')?.textContent === 'English';`, 'the summary');
    await click(app, '[data-translation-languages]');
    await waitFor(app, `return document.querySelectorAll('.sheet .translation-list .form-row').length === 26;`, 'the language rows');
    // Every label the row shows, in order.
    await inPage(
      app,
      `window.__labels = [];
       new MutationObserver(() => {
         const text = document.querySelector('.sheet .progress-label')?.textContent;
         if (text && window.__labels.at(-1) !== text) window.__labels.push(text);
       }).observe(document.body, { subtree: true, childList: true, characterData: true });`,
    );
    await click(app, '.sheet [data-pack-download="de"]');
    await waitFor(app, `return window.__labels.includes('2/2 · 75%');`, 'the second model under way');
    await app.screenshot('translation-languages-downloading');
    await waitFor(
      app,
      `const row = [...document.querySelectorAll('.sheet .form-row')].find((r) => r.firstElementChild.textContent === 'Deutsch');
       return row.querySelector('.value.ok')?.textContent.trim() === 'Downloaded';`,
      'Deutsch downloaded',
      { timeout: 15000 },
    );
    const labels = await inPage(app, 'return window.__labels;');
    // The last render of a download may be overtaken by the one after it.
    assert.deepEqual(labels.slice(0, 4), ['1/2 · 0%', '1/2 · 25%', '1/2 · 50%', '2/2 · 75%']);
    assert.ok(labels.length === 4 || (labels.length === 5 && labels[4] === '2/2 · 100%'), JSON.stringify(labels));
    assert.deepEqual(
      hub.requests.filter((path) => path.includes('/opus-mt-')),
      ['opus-mt-de-en', 'opus-mt-en-de'].flatMap((model) => Object.keys(modelFiles).map((file) => `/hub/${model}/resolve/main/${file}`)),
    );

    await click(app, '.sheet [data-pack-download="fr"]');
    await waitFor(
      app,
      `const row = [...document.querySelectorAll('.sheet .form-row')].find((r) => r.firstElementChild.textContent === 'Français');
       return row.querySelector('.value.ok') && !document.querySelector('.sheet .progress');`,
      'Français downloaded',
    );
    await app.screenshot('translation-languages-sheet');
    await inPage(app, `document.querySelector('.sheet [data-close]').click();`);
    await waitFor(
      app,
      `return document.querySelector('.translation-summary')?.textContent === 'English, Français, Deutsch';`,
      'the summary of three languages',
    );
    await app.screenshot('translation-settings-row');
  });

  test('the Translate menu offers the installed languages reachable from the book', async () => {
    await inPage(app, 'await window.velumoraTesting.app.openPath(args[0]);', bookPath);
    await readerReady(app, 'Translation Sample');
    const button = await inPage(app, `const b = document.querySelector('.reader-toolbar [data-action="translate"]'); return { title: b.title, badge: b.querySelector('.tb-progress')?.textContent ?? null };`);
    assert.deepEqual(button, { title: 'Translate this book', badge: null });
    await click(app, '.reader-toolbar [data-action="translate"]');
    await waitFor(app, `return document.querySelector('.menu .menu-item');`, 'the Translate menu');
    assert.deepEqual(await menuTexts(app), ['# Translate Into', 'Français', 'Deutsch', '—', 'More Languages…']);
    await readerShot(app, 'translation-menu');
    await inPage(app, `window.velumoraTesting.ui.closeMenu();`);
  });

  test('a page translated: each overlay shows the mapped text over its paragraph, in the page colours', async () => {
    // The synthetic model as the page sees it.
    const direct = await app.invoke('translate_texts', { model: 'opus-mt-en-de', texts: ['the b c x.', 'the x b c'] });
    assert.deepEqual(direct, { ok: true, value: ['_ y B C X y', '_ y X B C'] });

    await chooseFromMenu(app, 'Deutsch');
    const state = await waitForTranslated(app, 0, 'de', 3);
    const text = pageText(0);
    assert.deepEqual(
      state.blocks.map((block) => block.text),
      ['_ y X B C', mapped(text.body), mapped(text.band)],
    );
    const [title, body, band] = state.blocks;
    // Each block sits on its source paragraph (its box starts a little left of and above it).
    const near = (value, expected, what) => assert.ok(Math.abs(value - expected) < 0.006, `${what}: ${value} vs ${expected}`);
    const ascent = (size) => 0.82 * size;
    near(body.left, BODY.x / PAGE.width - 0.006, 'body left');
    near(body.top, (PAGE.height - BODY.top - ascent(BODY.size)) / PAGE.height - 0.18 * (BODY.size / PAGE.height), 'body top');
    near(band.left, BAND_TEXT.x / PAGE.width - 0.006, 'band left');
    near(band.top, (PAGE.height - BAND_TEXT.top - ascent(BAND_TEXT.size)) / PAGE.height - 0.18 * (BAND_TEXT.size / PAGE.height), 'band top');
    assert.ok(title.top < body.top && body.top < band.top);
    // Dark ink on white paper, white ink on the blue band, over the page drawn without its text.
    assert.ok(channels(body.background).every((c) => c > 245), body.background);
    assert.ok(channels(body.color).every((c) => c < 80), body.color);
    const bandColour = BAND.colour.map((c) => c * 255);
    channels(band.background).forEach((c, i) => assert.ok(Math.abs(c - bandColour[i]) < 14, band.background));
    assert.ok(channels(band.color).every((c) => c > 200), band.color);
    assert.ok(state.blocks.every((block) => block.backdrop));

    const toolbar = await inPage(app, `const b = document.querySelector('.reader-toolbar [data-action="translate"]'); return { title: b.title, classes: b.className, badge: b.querySelector('.tb-progress')?.textContent };`);
    assert.deepEqual(toolbar, { title: 'Translated into Deutsch', classes: 'tb-button translate active', badge: 'DE' });
    // The page after the cover is translated ahead.
    await waitFor(app, `return window.velumoraTesting.app.reader.translation.translations.has('1|de');`, 'page 2 translated ahead');
    await readerShot(app, 'translation-page-overlay');
  });

  test('Show Original removes the overlay', async () => {
    await chooseFromMenu(app, 'Show Original');
    await waitFor(
      app,
      `const doc = document.querySelector('.book-frame').contentDocument;
       return [...doc.querySelectorAll('.trans')].every((layer) => layer.childElementCount === 0);`,
      'no translation shown',
    );
    const state = await layerState(app, 0);
    assert.deepEqual(state, { pending: 0, blocks: [] });
    const title = await inPage(app, `return document.querySelector('.reader-toolbar [data-action="translate"]').title;`);
    assert.equal(title, 'Translate this book');
  });

  test('a target chosen while another is being translated: only the new one is shown', async () => {
    // Pages not yet translated for either target.
    await inPage(app, 'window.velumoraTesting.app.reader.goTo(3);');
    await waitFor(app, `return document.querySelector('.reader .page-label').textContent === '4–5 of 6';`, 'spread 4–5');

    // Hold the back end's one translation job with a model that never ends its sentences, long
    // enough to choose twice: one batch of eight long texts is timed first.
    const long = Array.from({ length: 8 }, () => Array.from({ length: 190 }, () => 'b').join(' '));
    const timed = await inPage(
      app,
      `await window.velumoraShell.invoke('translate_texts', { model: args[0], texts: ['b'], prefix: null });
       const t0 = performance.now();
       await window.velumoraShell.invoke('translate_texts', { model: args[0], texts: args[1], prefix: null });
       return performance.now() - t0;`,
      SLOW_MODEL,
      long,
    );
    // Long enough to open the menu twice on a busy machine.
    const batches = Math.max(2, Math.ceil(12000 / timed));
    await inPage(
      app,
      `window.__held = 'running';
       window.velumoraShell.invoke('translate_texts', { model: args[0], texts: Array.from({ length: args[2] * 8 }, () => args[1][0]), prefix: null })
         .then(() => (window.__held = 'done'), (e) => (window.__held = String(e)));
       const doc = document.querySelector('.book-frame').contentDocument;
       window.__added = [];
       new MutationObserver((changes) => {
         for (const change of changes) for (const node of change.addedNodes) {
           if (node.classList?.contains('trans-block')) window.__added.push(node.lang);
         }
       }).observe(doc.body, { subtree: true, childList: true });`,
      SLOW_MODEL,
      long,
      batches,
    );

    await chooseFromMenu(app, 'Deutsch');
    await waitFor(app, `return document.querySelector('.book-frame').contentDocument.querySelectorAll('.trans-pending').length > 0;`, 'placeholders of the German page');
    assert.equal(await inPage(app, 'return window.__held;'), 'running');
    await chooseFromMenu(app, 'Français');
    await inPage(app, 'window.__added.length = 0;');
    assert.equal(await inPage(app, 'return window.__held;'), 'running', 'the first target was still under way when the second was chosen');

    await waitFor(app, `return window.__held === 'done';`, 'the held job', { timeout: 60000 });
    await waitForTranslated(app, 3, 'fr', 3);
    await waitForTranslated(app, 4, 'fr', 3);
    // The German page finished after the change too, and was kept for later, never shown.
    await waitFor(
      app,
      `const cached = window.velumoraTesting.app.reader.translation.translations.get('3|de');
       return cached && cached.then(() => true, () => true);`,
      'the German page settled',
    );
    await sleep(300);
    const added = await inPage(app, 'return window.__added;');
    assert.ok(added.length > 0 && added.every((lang) => lang === 'fr'), JSON.stringify(added));
    const page = await layerState(app, 3);
    assert.deepEqual(page.blocks.map((block) => block.lang), ['fr', 'fr', 'fr']);
    assert.equal(page.blocks[1].text, mapped(pageText(3).body));
  });
});
