// Book page speed in the real web view, beside pdftoppm rendering the same pages at the same
// size in the same run. Run under X, e.g.:
//   VELUMORA_BINARY=build/velumora xvfb-run -a -s "-screen 0 1600x1000x24" third_party/node/bin/node bench/book-page.bench.mjs
// Measures: time from openPdfBook to the first spreads' images of a 300-page PDF (and through the
// book page until its first image is shown), frames per second during page turns at the window's
// size, and the memory of the program with five books open on the one PDF worker.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { binary, inPage, sleep, startApp } from '../tests/e2e/harness.mjs';
import { programMemoryKb } from './processes.mjs';
import { keepFigures, makePdf, timeMs } from './support.mjs';

const pageCount = 300;
const longSide = 2000;

const openBookScript = `
  const bytes = Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0));
  const t0 = performance.now();
  const book = await window.velumoraTesting.pdfBook.openPdfBook(bytes);
  const opened = performance.now();
  await book.pageURL(0);
  const cover = performance.now();
  await Promise.all([book.pageURL(1), book.pageURL(2)]);
  const spread = performance.now();
  const pages = [];
  for (let p = 3; p < 23; p += 1) {
    const s = performance.now();
    await book.pageURL(p);
    pages.push(performance.now() - s);
  }
  (window.__bench ??= []).push(book);
  return { open: opened - t0, cover: cover - t0, firstSpread: spread - t0, perPage: pages.reduce((a, b) => a + b) / pages.length };
`;

const mountScript = `
  const [data] = args;
  const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
  const t0 = performance.now();
  const book = await window.velumoraTesting.pdfBook.openPdfBook(bytes);
  (window.__bench ??= []).push(book);
  window.flipHost = {
    info: () => ({ pageCount: book.pageCount, width: book.pageSize.width, height: book.pageSize.height, initialPage: 0 }),
    pageURL: (p, side) => (side === undefined ? book.pageURL(p) : book.shownPageURL(p, side)), words: (p, u) => book.words(p, u), imageWords: async () => [],
    post: () => {}, keydown: () => false, theme: () => 'light',
  };
  const frame = document.createElement('iframe');
  frame.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;border:0;z-index:100000';
  document.body.append(frame);
  frame.src = '/reader.html';
  window.__benchFrame = frame;
  for (;;) {
    const img = frame.contentDocument?.querySelector('#book .page img[data-page="0"]');
    if (img && img.complete && img.naturalWidth > 0) break;
    await new Promise((r) => setTimeout(r, 5));
  }
  return { shown: performance.now() - t0, viewport: [innerWidth, innerHeight] };
`;

// Frame times of one animated turn, from requestAnimationFrame in the book page.
const turnScript = `
  const w = window.__benchFrame.contentWindow;
  const deltas = [];
  let last = null;
  let running = true;
  const tick = (t) => { if (last !== null) deltas.push(t - last); last = t; if (running) w.requestAnimationFrame(tick); };
  w.requestAnimationFrame(tick);
  w.book[args[0]]();
  await new Promise((r) => setTimeout(r, 760));
  running = false;
  return deltas;
`;

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'velumora-bench-'));
  const report = { binary, pageCount };
  const big = await makePdf(pageCount, 'Page');
  const file = join(work, 'book.pdf');
  writeFileSync(file, big);
  const app = await startApp({ name: 'bench-book-page' });
  try {
    const base64 = big.toString('base64');
    const idle = programMemoryKb(app.homeDir);
    report.engine = await inPage(app, openBookScript, base64);
    await sleep(500);
    const oneBook = programMemoryKb(app.homeDir);
    // Same pages, same size (2000 px on the longer side), JPEG at quality 85.
    const out = join(work, 'ppm');
    report.pdftoppm = {
      firstSpread: timeMs(() =>
        execFileSync('pdftoppm', ['-jpeg', '-jpegopt', 'quality=85', '-scale-to', String(longSide), '-f', '1', '-l', '3', file, out]),
      ),
      perPage:
        timeMs(() =>
          execFileSync('pdftoppm', ['-jpeg', '-jpegopt', 'quality=85', '-scale-to', String(longSide), '-f', '4', '-l', '23', file, out]),
        ) / 20,
    };
    report.ratio = {
      firstSpread: report.engine.firstSpread / report.pdftoppm.firstSpread,
      perPage: report.engine.perPage / report.pdftoppm.perPage,
    };

    report.bookPage = await inPage(app, mountScript, base64);
    await sleep(1500);
    const turns = [];
    for (const direction of ['next', 'next', 'next', 'prev', 'prev']) {
      turns.push(...(await inPage(app, turnScript, direction)));
      await sleep(400);
    }
    const withFrame = programMemoryKb(app.homeDir);
    turns.sort((a, b) => a - b);
    const mean = turns.reduce((a, b) => a + b, 0) / turns.length;
    report.turn = {
      frames: turns.length,
      fps: 1000 / mean,
      p95FrameMs: turns[Math.floor(turns.length * 0.95)],
      worstFrameMs: turns.at(-1),
    };

    // Five books open (one is the frame's), each with its first spread drawn.
    for (let i = 0; i < 3; i += 1) await inPage(app, openBookScript, (await makePdf(40, `Book ${i}`)).toString('base64'));
    await sleep(1000);
    const five = programMemoryKb(app.homeDir);
    const mib = (kb) => kb && kb / 1024;
    report.memory = {
      idleMiB: mib(idle),
      oneBookMiB: mib(oneBook),
      withBookPageMiB: mib(withFrame),
      fiveBooksMiB: mib(five),
      books: await inPage(app, 'return window.__bench.length;'),
    };
  } finally {
    await app.quit();
    rmSync(work, { recursive: true, force: true });
  }

  const f = (n) => (typeof n === 'number' ? n.toFixed(1) : String(n));
  console.log(`book page, ${pageCount}-page PDF, page images ${longSide} px JPEG 0.85`);
  console.log(`  open ${f(report.engine.open)} ms, cover ${f(report.engine.cover)} ms, first two spreads ${f(report.engine.firstSpread)} ms`);
  console.log(`  pdftoppm first three pages ${f(report.pdftoppm.firstSpread)} ms (ratio ${f(report.ratio.firstSpread)})`);
  console.log(`  per page: pdf.js ${f(report.engine.perPage)} ms, pdftoppm ${f(report.pdftoppm.perPage)} ms (ratio ${f(report.ratio.perPage)})`);
  console.log(`  through the book page until the cover shows: ${f(report.bookPage.shown)} ms (viewport ${report.bookPage.viewport.join(' × ')})`);
  console.log(`  page turns: ${f(report.turn.fps)} fps, p95 frame ${f(report.turn.p95FrameMs)} ms, worst ${f(report.turn.worstFrameMs)} ms`);
  const m = report.memory;
  console.log(
    `  memory (program and web processes): ${f(m.idleMiB)} MiB idle, ${f(m.oneBookMiB)} MiB with one book, ` +
      `${f(m.withBookPageMiB)} MiB with the book page shown and turned, ${f(m.fiveBooksMiB)} MiB with ${m.books} books`,
  );
  keepFigures('book-page', report);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
