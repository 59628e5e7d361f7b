// The book page in the real web view: a stand-in reader on the main page publishes `flipHost`
// over a PdfBook and hosts /reader.html in a frame, as the reader view does. PDFs are made here
// with pdf-lib.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { bookPdf, pageHeight, pageWidth } from './fixtures.mjs';
import { By, frontendRequire, inPage, sleep, startApp, waitFor } from './harness.mjs';

const { PDFDocument, StandardFonts, rgb } = frontendRequire('pdf-lib');

async function base64(pdf) {
  return Buffer.from(await pdf.save()).toString('base64');
}

// The stand-in reader: opens the bytes, publishes flipHost, records every message, and mounts the
// frame at the given size.
const mountBook = `
  const [data, width, height, initialPage] = args;
  const t = window.__bookTest ??= {};
  if (t.frame) { t.frame.src = 'about:blank'; t.frame.remove(); }
  t.book?.destroy();
  const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
  const book = await window.velumoraTesting.pdfBook.openPdfBook(bytes);
  t.book = book;
  t.messages = [];
  window.flipHost = {
    info: () => ({ pageCount: book.pageCount, width: book.pageSize.width, height: book.pageSize.height, initialPage }),
    pageURL: (page, side) => (side === undefined ? book.pageURL(page) : book.shownPageURL(page, side)),
    words: (page, urgent) => book.words(page, urgent),
    imageWords: async () => [],
    post: (message) => t.messages.push(JSON.parse(JSON.stringify(message))),
    keydown: () => false,
    theme: () => 'light',
  };
  const frame = document.createElement('iframe');
  frame.title = 'Book';
  frame.style.cssText = 'position:fixed;left:0;top:0;border:0;z-index:100000;width:' + width + ';height:' + height;
  t.frame = frame;
  document.body.append(frame);
  frame.src = '/reader.html';
  const deadline = Date.now() + 15000;
  while (!t.messages.some((m) => m.type === 'ready')) {
    if (Date.now() > deadline) throw new Error('no ready message: ' + JSON.stringify(t.messages));
    await new Promise((r) => setTimeout(r, 20));
  }
  return t.messages.slice();
`;

const messages = (app) => inPage(app, 'return window.__bookTest.messages.slice();');
const clearMessages = (app) => inPage(app, 'window.__bookTest.messages.length = 0;');
const callBook = (app, code) => inPage(app, `const book = window.__bookTest.frame.contentWindow.book; ${code}`);
describe('book page', () => {
  let app;
  let book;
  before(async () => {
    app = await startApp({ name: 'book-page' });
    book = Buffer.from(await bookPdf()).toString('base64');
  });
  after(async () => {
    await app?.quit();
  });

  test('first messages, and two pages or one by the frame size', async () => {
    const first = await inPage(app, mountBook, book, '1000px', '700px', 0);
    assert.deepEqual(first.slice(0, 2), [{ type: 'page', index: 0, spread: true }, { type: 'ready' }]);
    const wide = await callBook(
      app,
      `const d = window.__bookTest.frame.contentDocument;
       return { wrap: d.getElementById('wrap').style.width, landscape: !!d.querySelector('.stf__wrapper.--landscape'),
                pages: d.querySelectorAll('#book .page').length, hard: [...d.querySelectorAll('#book .page')].map((p) => p.dataset.density || '') };`,
    );
    // Stage 1000 × 700 less the margins: 872 × 588; two 600 × 800 pages fit 872 px wide. Only the
    // pages within eight of the one shown are in the document: the first nine of the ten.
    assert.deepEqual(wide, { wrap: '872px', landscape: true, pages: 9, hard: ['hard', '', '', '', '', '', '', '', ''] });
    await callBook(app, 'book.goTo(9);');
    await waitFor(app, `return window.__bookTest.messages.some((m) => m.type === 'page' && m.index === 9);`, 'the last page');
    // The last page comes in, and the first, still within twice that reach, stays.
    const near = await waitFor(
      app,
      `const pages = [...window.__bookTest.frame.contentDocument.querySelectorAll('#book .page')];
       return pages.length === 10 && pages.map((p) => p.dataset.density || '');`,
      'the pages near the last one',
    );
    assert.deepEqual(near, ['hard', '', '', '', '', '', '', '', '', 'hard']);

    // Narrowed until two pages would be below 440 px: one page, reported as such.
    await clearMessages(app);
    await inPage(app, `window.__bookTest.frame.style.width = '560px';`);
    await waitFor(app, `return window.__bookTest.messages.some((m) => m.type === 'page' && m.spread === false);`, 'a one-page report');
    const narrow = await callBook(
      app,
      `const d = window.__bookTest.frame.contentDocument;
       return { wrap: d.getElementById('wrap').style.width, portrait: !!d.querySelector('.stf__wrapper.--portrait') };`,
    );
    assert.deepEqual(narrow, { wrap: '432px', portrait: true });

    const opened = await inPage(app, mountBook, book, '560px', '700px', 0);
    assert.deepEqual(opened.slice(0, 2), [{ type: 'page', index: 0, spread: false }, { type: 'ready' }]);
  });

  test('goTo during a turn keeps only the last target', async () => {
    await inPage(app, mountBook, book, '1000px', '700px', 0);
    await sleep(500);
    await clearMessages(app);
    await callBook(app, 'book.next(); book.goTo(5); book.goTo(7);');
    await waitFor(app, `return window.__bookTest.messages.some((m) => m.index === 7);`, 'the page 7 report');
    await sleep(300);
    const pages = (await messages(app)).filter((m) => m.type === 'page').map((m) => m.index);
    assert.equal(pages[0], 1, JSON.stringify(pages));
    assert.equal(pages.at(-1), 7, JSON.stringify(pages));
    assert.ok(!pages.includes(5), JSON.stringify(pages));
  });

  test('a highlighter drag from word 7 back to word 3 posts the range in order', async () => {
    await inPage(app, mountBook, book, '1000px', '700px', 0);
    await callBook(app, `book.setTool({ mode: 'highlight', color: '#FFE066', name: 'yellow' });`);
    await waitFor(
      app,
      `return window.__bookTest.frame.contentDocument.querySelectorAll('.words[data-page="0"] .word').length > 10;`,
      'the words of page 1',
    );
    await clearMessages(app);
    const frame = await app.driver.findElement(By.css('iframe[title="Book"]'));
    await app.driver.switchTo().frame(frame);
    try {
      const word = (i) => app.driver.findElement(By.css(`.words[data-page="0"] .word[data-i="${i}"]`));
      const seven = await word(7);
      const three = await word(3);
      await app.driver.actions().move({ origin: seven }).press().move({ origin: three }).release().perform();
    } finally {
      await app.driver.switchTo().defaultContent();
    }
    const posted = (await messages(app)).filter((m) => m.type === 'highlight');
    assert.equal(posted.length, 1, JSON.stringify(await messages(app)));
    const [highlight] = posted;
    assert.equal(highlight.page, 0);
    assert.equal(highlight.start, 3);
    assert.equal(highlight.end, 7);
    assert.equal(highlight.text, 'four five six seven eight');
    assert.equal(highlight.color, 'yellow');
    assert.match(highlight.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(highlight.rects.length, 1);
    // The mark is drawn and the page did not turn.
    const state = await callBook(
      app,
      `const d = window.__bookTest.frame.contentDocument;
       return { marks: d.querySelectorAll('.marks .mark').length, toast: d.getElementById('toast').textContent };`,
    );
    assert.deepEqual(state, { marks: 1, toast: 'Added to My Words' });
    assert.ok(!(await messages(app)).some((m) => m.type === 'page' && m.index !== 0));
  });

  test('Helvetica "Hello world" gives the word boxes of its font metrics', async () => {
    const pdf = await PDFDocument.create();
    const helvetica = await pdf.embedFont(StandardFonts.Helvetica);
    const page = pdf.addPage([pageWidth, pageHeight]);
    page.drawText('Hello world', { x: 60, y: 700, size: 20, font: helvetica });
    page.drawText('Hello', { x: 120, y: 400, size: 30, font: helvetica });
    page.drawRectangle({ x: 300, y: 100, width: 100, height: 100, color: rgb(1, 0, 0) });
    const words = await inPage(
      app,
      `const bytes = Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0));
       const book = await window.velumoraTesting.pdfBook.openPdfBook(bytes);
       try { return await book.words(0); } finally { book.destroy(); }`,
      await base64(pdf),
    );
    assert.deepEqual(words.map((w) => w[4]), ['Hello', 'world', 'Hello']);
    // Helvetica advance widths (per 1000): H 722, e 556, l 222, o 556, space 278, w 722, r 333,
    // d 556. "Hello world" = 4945, "Hello" = 2278. Box top = baseline - 0.82 size, height = size.
    const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) <= 0.001, `${what}: ${actual} vs ${expected}`);
    const [hello, world, big] = words;
    near(hello[0], 60 / pageWidth, 'Hello x');
    near(hello[1], (100 - 0.82 * 20) / pageHeight, 'Hello y');
    near(hello[3], 20 / pageHeight, 'Hello h');
    near(world[0] + world[2], (60 + (4945 * 20) / 1000) / pageWidth, 'world right edge');
    near(world[1], hello[1], 'world y');
    near(world[3], hello[3], 'world h');
    assert.ok(hello[0] + hello[2] < world[0], 'the space separates the words');
    near(big[0], 120 / pageWidth, 'single-word run x');
    near(big[2], (2278 * 30) / 1000 / pageWidth, 'single-word run width');
    near(big[1], (400 - 0.82 * 30) / pageHeight, 'single-word run y');
    near(big[3], 30 / pageHeight, 'single-word run h');
    assert.deepEqual(hello[5], { size: 0.025, family: 'sans-serif', bold: false, italic: false, baseline: 0.125 });
  });

  test('text-free page images keep the drawing and lose the text', async () => {
    const pdf = await PDFDocument.create();
    const helvetica = await pdf.embedFont(StandardFonts.Helvetica);
    const page = pdf.addPage([pageWidth, pageHeight]);
    page.drawText('Hello world', { x: 60, y: 700, size: 20, font: helvetica });
    page.drawRectangle({ x: 300, y: 100, width: 100, height: 100, color: rgb(1, 0, 0) });
    const result = await inPage(
      app,
      `const bytes = Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0));
       const book = await window.velumoraTesting.pdfBook.openPdfBook(bytes);
       const probe = async (url) => {
         const img = new Image();
         img.src = url;
         await img.decode();
         const c = document.createElement('canvas');
         c.width = img.naturalWidth; c.height = img.naturalHeight;
         const g = c.getContext('2d');
         g.drawImage(img, 0, 0);
         // The text's box at 2.5 px per point: x 150-400, y 205-260.
         const d = g.getImageData(150, 205, 250, 55).data;
         let dark = 0;
         for (let i = 0; i < d.length; i += 4) if (d[i] < 100 && d[i + 1] < 100 && d[i + 2] < 100) dark += 1;
         const red = g.getImageData(875, 1625, 1, 1).data;
         return { size: [img.naturalWidth, img.naturalHeight], dark, red: [red[0], red[1], red[2]] };
       };
       try { return { full: await probe(await book.pageURL(0)), textless: await probe(await book.textlessURL(0)) }; }
       finally { book.destroy(); }`,
      await base64(pdf),
    );
    assert.deepEqual(result.full.size, [1500, 2000]);
    assert.ok(result.full.dark > 200, JSON.stringify(result));
    assert.equal(result.textless.dark, 0, JSON.stringify(result));
    for (const shot of [result.full, result.textless]) {
      assert.ok(shot.red[0] > 200 && shot.red[1] < 60 && shot.red[2] < 60, JSON.stringify(shot));
    }
  });

  test('a two-page spread mid-curl', async () => {
    await inPage(app, mountBook, book, '100vw', '100vh', 3);
    await sleep(800);
    const frame = await app.driver.findElement(By.css('iframe[title="Book"]'));
    await app.driver.switchTo().frame(frame);
    let shot;
    try {
      const bookElement = await app.driver.findElement(By.id('book'));
      const { width, height } = await bookElement.getRect();
      // Take the right page by its lower corner and hold it halfway across.
      await app.driver
        .actions()
        .move({ origin: bookElement, x: Math.round(width / 2 - 8), y: Math.round(height / 2 - 8) })
        .press()
        .move({ origin: bookElement, x: Math.round(width / 4), y: Math.round(height / 2 - 60), duration: 300 })
        .move({ origin: bookElement, x: Math.round(width / 12), y: Math.round(height / 2 - 90), duration: 300 })
        .perform();
      // Under the curl the next spread's pages show while the book still rests on pages 4-5; a busy
      // machine may draw the fold a few frames late.
      const shownPages = () =>
        app.driver.executeScript(
          'return [...document.querySelectorAll("#book .page")].map((p) => getComputedStyle(p).display !== "none")',
        );
      let shown = await shownPages();
      for (let look = 0; look < 20 && !(shown[5] && shown[6]); look++) {
        await sleep(100);
        shown = await shownPages();
      }
      assert.deepEqual([3, 4, 5, 6].map((i) => shown[i]), [true, true, true, true], JSON.stringify(shown));
      // The curled pages are clipped to a polygon in their inline style (as StPageFlip 2.0.7
      // writes it) and drop their shadow, clipped away anyway; the pages at rest keep theirs.
      const pages = await app.driver.executeScript(
        `return [...document.querySelectorAll("#book .page")].slice(3, 7).map((p) => ({
           clipped: p.getAttribute('style').includes('clip-path: polygon('),
           shadow: getComputedStyle(p).boxShadow !== 'none' }))`,
      );
      assert.ok(pages.some((p) => p.clipped) && pages.some((p) => !p.clipped), JSON.stringify(pages));
      for (const page of pages) assert.equal(page.shadow, !page.clipped, JSON.stringify(pages));
      await app.driver.switchTo().defaultContent();
      shot = await app.screenshot('book-page-mid-curl');
      await app.driver.switchTo().frame(frame);
      await app.driver.actions().release().perform();
    } finally {
      await app.driver.switchTo().defaultContent();
    }
    assert.match(shot, /book-page-mid-curl\.png$/);
    const reported = (await messages(app)).filter((m) => m.type === 'page');
    assert.equal(reported[0].index, 3);
    assert.equal(reported[0].spread, true);
  });
});
