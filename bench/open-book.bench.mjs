// Opening a 300-page and a 2,415-page PDF through the real program, to their first spread painted:
// the app shell's openPath reads the file, opens it, mounts the reader, whose frame loads the book
// page, which shows the two page images of the spread the history leaves it at. Beside it, in the
// same run, pdftoppm (a new process each time, reading the same file) renders the same two pages at
// the size the program drew them, as JPEG at the same quality. Every run starts the program afresh
// for each book, opens it 3 s after the library is shown, then closes it and opens it a second
// time. Both books hold the same pages, so what differs between them is what grows with the count.
// Run after a build:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" third_party/node/bin/node bench/open-book.bench.mjs [runs]
import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { inPage, sleep, startApp } from '../tests/e2e/harness.mjs';
import { historyEntry, keepFigures, libraryHome, libraryShownScript, makePdf, median, spread, timeMs } from './support.mjs';

const runs = Number(process.argv[2]) || 7;
const pageCounts = [300, 2415];
// The history leaves each book at pages 150–151, a two-page spread in the middle of the short one.
const lastPage = 149;
const spreadPages = [149, 150];

// In the main page: opens `path` through the app shell and resolves once the frame shows the
// spread's images decoded, two frames later. Records on the way when the reader was made (the
// file read and opened), when the book page said "ready", every page image, thumbnail, cover and
// word list asked and made, and every JPEG encoding, all in milliseconds from the call.
const openScript = `
  const [path, pages] = args;
  const { app, pdfBook } = window.velumoraTesting;
  const t0 = performance.now();
  const at = () => performance.now() - t0;
  const log = { images: [], encodes: [] };
  const proto = pdfBook.PdfBook.prototype;
  const wrapped = {};
  log.jobs = [];
  for (const name of ['pageURL', 'shownPageURL', 'thumbnailURL', 'words', 'cover']) {
    if (!proto[name]) continue;
    wrapped[name] = proto[name];
    const list = name.endsWith('ageURL') ? log.images : log.jobs;
    proto[name] = function (page, ...rest) {
      const entry = { kind: name, page, asked: at() };
      list.push(entry);
      const request = wrapped[name].call(this, page, ...rest);
      request.then(() => { entry.made = at(); }, () => {});
      return request;
    };
  }
  const toBlob = HTMLCanvasElement.prototype.toBlob;
  HTMLCanvasElement.prototype.toBlob = function (callback, ...rest) {
    const started = at();
    const size = [this.width, this.height];
    return toBlob.call(this, (blob) => { log.encodes.push({ size, ms: at() - started }); callback(blob); }, ...rest);
  };
  let host = window.flipHost;
  Object.defineProperty(window, 'flipHost', {
    configurable: true,
    get: () => host,
    set: (value) => {
      host = value;
      if (!value) return;
      log.reader = at();
      const post = value.post;
      value.post = (message) => {
        if (message?.type === 'ready') log.ready = at();
        return post(message);
      };
    },
  });
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  try {
    const opening = app.openPath(path).then(() => { log.opened = at(); });
    let images = null;
    for (;;) {
      const doc = document.querySelector('.book-frame')?.contentDocument;
      images = pages.map((p) => doc?.querySelector('#book .page img[data-page="' + p + '"]'));
      if (images.every((img) => img && img.complete && img.naturalWidth > 0)) break;
      if (at() > 60000) throw new Error('the spread was not shown');
      await frame();
    }
    log.loaded = at();
    await Promise.all(images.map((img) => img.decode().catch(() => {})));
    log.decoded = at();
    await frame();
    await frame();
    log.shown = at();
    await opening;
    log.size = [images[0].naturalWidth, images[0].naturalHeight];
    log.box = [images[0].clientWidth, images[0].clientHeight];
    return log;
  } finally {
    Object.assign(proto, wrapped);
    HTMLCanvasElement.prototype.toBlob = toBlob;
    delete window.flipHost;
    window.flipHost = host;
  }
`;

// What the pieces cost on their own, in the same program after the opens: the file read over the
// command channel, pdf.js opening the bytes, drawing one page of the spread at the size shown and
// its JPEG encoding.
const partsScript = `
  const [path, page, width, height] = args;
  const { bridge, pdfBook } = window.velumoraTesting;
  const time = async (fn) => { const t0 = performance.now(); const value = await fn(); return [performance.now() - t0, value]; };
  const [read, bytes] = await time(() => bridge.readFile(path));
  const [open, book] = await time(() => pdfBook.openPdfBook(bytes));
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const [render] = await time(async () => {
    const p = await book.doc.getPage(page + 1);
    const viewport = p.getViewport({ scale: width / p.getViewport({ scale: 1 }).width });
    await p.render({ canvasContext: canvas.getContext('2d', { alpha: false }), viewport }).promise;
  });
  const [encode, blob] = await time(() => new Promise((r) => canvas.toBlob(r, 'image/jpeg', 0.85)));
  const img = new Image();
  img.src = URL.createObjectURL(blob);
  const [decode] = await time(() => img.decode());
  URL.revokeObjectURL(img.src);
  book.destroy();
  return { bytes: bytes.byteLength, read, open, render, encode, decode, jpegBytes: blob.size };
`;

// One fresh start of the program for `book`: two opens, and on request the pieces alone; then the
// peer.
async function openRun(home, book, withParts) {
  // The same history every run: the book at pages 150–151.
  writeFileSync(join(home, '.local/share/app.velumora.desktop/history.json'), JSON.stringify([book.entry]));
  const app = await startApp({ name: 'bench-open-book', homeDir: home });
  let a;
  let b;
  let parts = null;
  try {
    await inPage(app, libraryShownScript);
    // A reader takes a moment to choose a book.
    await sleep(3000);
    a = await inPage(app, openScript, book.file, spreadPages);
    await sleep(1500);
    await inPage(app, 'window.velumoraTesting.app.showLibrary();');
    await sleep(1000);
    b = await inPage(app, openScript, book.file, spreadPages);
    if (withParts) {
      await inPage(app, 'window.velumoraTesting.app.showLibrary();');
      parts = await inPage(app, partsScript, book.file, spreadPages[0], ...a.size);
    }
  } finally {
    await app.quit();
  }
  const [width, height] = a.size;
  const ppm = timeMs(() =>
    execFileSync('pdftoppm', [
      '-jpeg', '-jpegopt', 'quality=85', '-scale-to-x', String(width), '-scale-to-y', String(height),
      '-f', String(spreadPages[0] + 1), '-l', String(spreadPages[1] + 1), book.file, join(home, 'ppm'),
    ]),
  );
  return { a, b, ppm, parts };
}

function report({ pageCount, first, second, peer, parts }) {
  const f = (n) => n.toFixed(0);
  const ratios = first.map((a, i) => a.shown / peer[i]);
  const phase = (list, pick) => f(median(list.map(pick)));
  const spreadImage = (log, k) => log.images.find((e) => e.page === spreadPages[k]);
  console.log(`open a ${pageCount}-page PDF through the app to pages ${spreadPages[0] + 1}–${spreadPages[1] + 1} painted, ${runs} runs`);
  console.log(`  page images ${first[0].size.join(' × ')} px, shown in ${first[0].box.join(' × ')} px boxes`);
  console.log(`  first open after start: ${f(median(first.map((a) => a.shown)))} ms (${spread(first.map((a) => a.shown))})`);
  console.log(`  pdftoppm, same pages and size (peer): ${f(median(peer))} ms (${spread(peer)})`);
  console.log(`  ratio pair by pair: median ${median(ratios).toFixed(2)} (${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)})`);
  console.log(`  a later open (second of the run): ${f(median(second.map((b) => b.shown)))} ms (${spread(second.map((b) => b.shown))})`);
  for (const [label, list] of [['first', first], ['later', second]]) {
    console.log(
      `  ${label} open, medians from the call: reader made ${phase(list, (l) => l.reader)} ms, book page ready ` +
        `${phase(list, (l) => l.ready)} ms, spread asked ${phase(list, (l) => spreadImage(l, 0).asked)} ms, ` +
        `made ${phase(list, (l) => Math.max(spreadImage(l, 0).made, spreadImage(l, 1).made))} ms, ` +
        `loaded in the frame ${phase(list, (l) => l.loaded)} ms, decoded ${phase(list, (l) => l.decoded)} ms, ` +
        `painted ${phase(list, (l) => l.shown)} ms`,
    );
    const spreadMade = (l) => Math.max(spreadImage(l, 0).made, spreadImage(l, 1).made);
    const jobsFirst = (l) => (l.jobs ?? []).filter((e) => e.made <= spreadMade(l)).map((e) => `${e.kind} ${e.page}`);
    console.log(
      `    other work done before the spread (last run): ${jobsFirst(list.at(-1)).join(', ') || 'none'}; ` +
        `JPEG encodings during the open: ${median(list.map((l) => l.encodes.length))}, ` +
        `${list.at(-1).encodes.map((e) => `${e.size.join('×')} ${e.ms.toFixed(0)} ms`).join(', ')} (last run)`,
    );
  }
  if (parts) {
    console.log(
      `  the pieces alone: read_file ${(parts.bytes / 1e6).toFixed(2)} MB ${f(parts.read)} ms, pdf.js open ${f(parts.open)} ms, ` +
        `one page drawn ${f(parts.render)} ms, JPEG encoding ${f(parts.encode)} ms (${(parts.jpegBytes / 1024).toFixed(0)} KiB), decoding ${f(parts.decode)} ms`,
    );
  }
}

async function main() {
  const home = await libraryHome();
  const books = [];
  try {
    for (const pageCount of pageCounts) {
      const file = join(home, 'Documents', `book-${pageCount}.pdf`);
      writeFileSync(file, await makePdf(pageCount, 'Page'));
      books.push({ pageCount, file, entry: historyEntry(file, pageCount, lastPage), first: [], second: [], peer: [], parts: null });
    }
    // The books take turns, so that a change in the machine's load falls on both.
    for (let i = 0; i <= runs; i += 1) {
      for (const book of books) {
        const { a, b, ppm, parts } = await openRun(home, book, i === runs);
        if (parts) book.parts = parts;
        if (i === 0) continue; // warm-up
        book.first.push(a);
        book.second.push(b);
        book.peer.push(ppm);
      }
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
  for (const book of books) report(book);
  const [short, long] = books;
  const firstShown = (book) => median(book.first.map((a) => a.shown));
  console.log(
    `${long.pageCount} pages beside ${short.pageCount}, first open after start: ` +
      `${(firstShown(long) / firstShown(short)).toFixed(2)}×; later open: ` +
      `${(median(long.second.map((b) => b.shown)) / median(short.second.map((b) => b.shown))).toFixed(2)}×`,
  );
  keepFigures('open-book', books.map(({ pageCount, first, second, peer, parts }) => ({ pageCount, first, second, peer, parts })));
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
