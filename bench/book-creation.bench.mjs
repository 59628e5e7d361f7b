// Book creation speed in the real web view, beside Debian's img2pdf on the same files in the same
// run. img2pdf is not part of the project's set-up; install it first:
//   apt-get install img2pdf
// Then, after a build:
//   scripts/bench.sh book-creation
// Measures: 100 JPEGs of 1600 × 2400 made into a PDF book as pictures (decoded and redrawn) and as
// the pages of a CBZ (embedded as they are), each beside img2pdf, which embeds the same JPEGs as
// they are (goal: pictures at most twice img2pdf's wall time, the CBZ close to it); an EPUB of
// 300 one-page chapters made into a PDF book, with the peak memory of the web process; and an
// EPUB of 30 chapters of Japanese text (some 230 pages), whose characters come from the desktop's
// CJK fonts (scripts/setup.sh --test installs them). Each road runs in a program of its own, so
// that each peak is its own. For scale, the time the page needs only to read the same inputs from
// the back end and write as many bytes back.
//   --roads pictures,cbz,epub,epub-ja   the roads to run (img2pdf is needed only for the first two);
//                                       besides, each road alone with its frame gaps and peak: photo
//                                       (one JPEG of 6,872²), html, docx, txt, csv, xlsx, pdfs (two
//                                       joined), mixed (one of each kind in one book)
//   --files A,B;C                       real files instead: each ,-separated entry one book (its
//                                       ;-separated files joined), frame gaps, peak, pages
//   --against OTHER-BUILD --runs N      the EPUB roads N times each (3 by default) in this build and
//                                       in the other, alternating, with the medians and their ratio:
//                                       a Latin book takes the same time and size as in a build
//                                       before the desktop's fonts (goal ± 5 %), a Japanese one at
//                                       most twice its time
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import { binary, inPage, outputDir, repoRoot, startApp } from '../tests/e2e/harness.mjs';
import { webProcessMemoryKb } from './processes.mjs';
import { median } from './support.mjs';

const { docxOf, epubOf, runningText, xhtml, xlsxOf, zipOf } = await import(join(repoRoot, 'frontend/tests/documents/creation-fixtures.js'));
const { makePdf } = await import('./support.mjs');

const pictureCount = 100;
const chapterCount = 300;
const japaneseChapterCount = 30;

const timeMs = (fn) => {
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
};

function makeJpegs(dir) {
  const base = join(dir, 'base.jpg');
  execFileSync('convert', ['-size', '1600x2400', 'plasma:fractal', '-quality', '90', base]);
  const files = [];
  for (let i = 0; i < pictureCount; i += 1) {
    const file = join(dir, `photo-${String(i + 1).padStart(3, '0')}.jpg`);
    execFileSync('convert', [base, '-roll', `+${i * 16}+${i * 8}`, '-quality', '90', file]);
    files.push(file);
  }
  return files;
}

// About a page of running text per chapter.
function chapterHtml(n) {
  const sentence = `In chapter ${n} the travellers went on along the river, talking of the weather and the road ahead. `;
  const paragraphs = Array.from({ length: 6 }, () => `<p>${sentence.repeat(3)}</p>`).join('');
  return xhtml(`<h2>Chapter ${n}</h2>${paragraphs}`);
}

// About eight pages of Japanese running text per chapter, Latin words and numbers among it, under a
// bold heading.
function japaneseChapterHtml(n) {
  const sentences = [
    `第${n}章では、Debian システムの管理について説明します。`,
    'パッケージは「apt」コマンドで導入し、設定ファイルは /etc に置かれます。',
    'システムを安全に保つため、定期的に更新を確認してください。',
    'ファイルシステムの権限と所有者を正しく設定することが重要です。',
    '詳しい情報はマニュアルページ（man）を参照してください。',
  ].join('');
  const paragraphs = Array.from({ length: 14 }, () => `<p>${sentences.repeat(2)}</p>`).join('');
  return xhtml(`<h2>第${n}章 システム管理</h2>${paragraphs}`).replace('<html ', '<html xml:lang="ja" lang="ja" ');
}

// Makes the book in the page and writes it as the program does; the time in milliseconds and the
// written file. While the book is made, the longest wait between two animation frames (the window
// cannot paint or answer meanwhile) and the longest time the Creating percentage stood still.
const createScript = `
  const { createBookPdf, bookTitle } = window.velumoraTesting.bookCreation;
  const { writeBook } = window.velumoraTesting.bridge;
  let making = true;
  let lastFrame = performance.now();
  let longestFrameGapMs = 0;
  const frame = () => {
    const now = performance.now();
    longestFrameGapMs = Math.max(longestFrameGapMs, now - lastFrame);
    lastFrame = now;
    if (making) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  let shown = 0;
  let shownAt = performance.now();
  let longestStillMs = 0;
  const progress = (value) => {
    const percent = Math.round(value * 100);
    if (percent === shown) return;
    const now = performance.now();
    longestStillMs = Math.max(longestStillMs, now - shownAt);
    shown = percent;
    shownAt = now;
  };
  const t0 = performance.now();
  const info = {};
  const bytes = await createBookPdf(args[0], progress, info);
  const made = performance.now();
  making = false;
  // The frame after the last task of the making counts too.
  await new Promise((resolve) => requestAnimationFrame(() => resolve()));
  longestFrameGapMs = Math.max(longestFrameGapMs, made - lastFrame);
  longestStillMs = Math.max(longestStillMs, made - shownAt);
  const path = await writeBook(bookTitle(args[0], info.title), bytes);
  return { ms: performance.now() - t0, makeMs: made - t0, path, bytes: bytes.length, longestFrameGapMs, longestStillMs };
`;

// Reading the inputs and writing their bytes back as one book, nothing else.
const transferScript = `
  const { readFile, writeBook } = window.velumoraTesting.bridge;
  const t0 = performance.now();
  const parts = [];
  for (const path of args[0]) parts.push(new Uint8Array(await readFile(path)));
  const bytes = new Uint8Array(await new Blob(parts).arrayBuffer());
  await writeBook('transfer', bytes);
  return performance.now() - t0;
`;

// A program for one measurement; its scripts may run for minutes.
async function benchApp(name, program = binary) {
  const app = await startApp({ name: `bench-${name}`, program });
  await app.driver.manage().setTimeouts({ script: 10 * 60 * 1000 });
  return app;
}

// One road in a fresh program: a warm-up (the libraries load), then the measured run, then the
// same inputs only read and written back. The peer, when there is one, runs just before the
// measured run, so that both see the same machine (other work on it changes both alike).
async function road(name, warmUp, paths, peer, program = binary) {
  const app = await benchApp(name, program);
  try {
    if (warmUp) await inPage(app, createScript, warmUp);
    const peerMs = peer ? peer() : null;
    const before = webProcessMemoryKb(app.homeDir);
    const run = await inPage(app, createScript, paths);
    const after = webProcessMemoryKb(app.homeDir);
    const pages = Number(/^Pages:\s+(\d+)/m.exec(execFileSync('pdfinfo', [run.path], { encoding: 'utf8' }))[1]);
    const transferMs = peer ? await inPage(app, transferScript, paths) : null;
    return {
      ...run,
      pages,
      peerMs,
      ratio: peerMs && run.ms / peerMs,
      transferMs,
      webBeforeMiB: before && before.rss / 1024,
      webPeakMiB: after && after.peak / 1024,
    };
  } finally {
    await app.quit();
    rmSync(app.homeDir, { recursive: true, force: true });
  }
}

// An EPUB road in this build and, with --against, in the other, alternating run by run; the
// medians of time, pages and size, and this build's ratio to the other's.
async function comparedRoad(name, paths, programs, runs) {
  const results = programs.map(() => []);
  for (let i = 0; i < runs; i += 1) {
    for (const [p, program] of programs.entries()) results[p].push(await road(name, null, paths, null, program));
  }
  const figures = results.map((list) => ({
    ms: median(list.map((r) => r.ms)),
    runsMs: list.map((r) => Math.round(r.ms)),
    pages: median(list.map((r) => r.pages)),
    bytes: median(list.map((r) => r.bytes)),
    webPeakMiB: median(list.map((r) => r.webPeakMiB ?? 0)),
    longestFrameGapMs: median(list.map((r) => r.longestFrameGapMs)),
  }));
  const [own, other] = figures;
  return { ...own, against: other ?? null, timeRatio: other ? own.ms / other.ms : null, sizeRatio: other ? own.bytes / other.bytes : null };
}

// Inputs of the other roads, made in `dir`: about a hundred pages each.
async function singleRoads(dir) {
  const write = (name, data) => {
    const path = join(dir, name);
    writeFileSync(path, data);
    return path;
  };
  const paragraphs = Array.from({ length: 600 }, (_, i) => `<p>${runningText(500)} (${i})</p>`).join('\n');
  const photo = join(dir, 'photo.jpg');
  const roads = {
    photo: () => {
      execFileSync('convert', ['-size', '1718x1718', 'plasma:fractal', '-resize', '6872x6872', '-quality', '90', photo]);
      return [photo];
    },
    // Its text all inside one element, as generated documentation has it.
    html: () => [write('page.html', `<html lang="en"><body><div class="document"><h1>A Page</h1>\n${paragraphs}</div></body></html>`)],
    docx: async () => [write('text.docx', await docxOf(Array.from({ length: 600 }, () => runningText(500))))],
    txt: () => [write('text.txt', Array.from({ length: 3000 }, () => runningText(100)).join('\n'))],
    csv: () => [write('table.csv', Array.from({ length: 3000 }, (_, i) => `${i},name ${i},${i * 3.5},"a note, with a comma"`).join('\n'))],
    xlsx: async () => {
      const rows = Array.from({ length: 3000 }, (_, r) => `<row>${Array.from({ length: 12 }, (_, c) => `<c t="inlineStr"><is><t>r${r}c${c}</t></is></c>`).join('')}</row>`);
      return [write('sheet.xlsx', await xlsxOf({ sheets: [{ name: 'Data', xml: rows.join('') }] }))];
    },
    pdfs: async () => [write('a.pdf', await makePdf(150, 'First')), write('b.pdf', await makePdf(150, 'Second'))],
  };
  roads.mixed = async () => [
    ...(await roads.pdfs()).slice(0, 1), ...(await roads.html()), ...(await roads.docx()), ...(await roads.txt()),
    ...(await roads.csv()), ...(await roads.xlsx()), ...roads.photo(),
  ];
  return roads;
}

// Each road, or each book of real files, made in a program of its own: its time, pages, peak of
// the web process, longest frame gap and longest time the figure stood still.
async function singleRoad(name, paths) {
  const r = await road(name, null, paths, null);
  console.log(
    `  ${name}: ${r.ms.toFixed(0)} ms, ${r.pages} pages; web process peak ${r.webPeakMiB?.toFixed(0)} MiB; ` +
      `longest frame gap ${r.longestFrameGapMs.toFixed(0)} ms (goal ≤ 200), figure still at most ${r.longestStillMs.toFixed(0)} ms (goal ≤ 500)`,
  );
  return { name, paths, ...r };
}

async function main() {
  const { values: options } = parseArgs({
    options: {
      roads: { type: 'string', default: 'pictures,cbz,epub,epub-ja,photo,html,docx,txt,csv,xlsx,pdfs,mixed' },
      against: { type: 'string' },
      runs: { type: 'string', default: '3' },
      files: { type: 'string' },
    },
  });
  if (options.files) {
    console.log('book creation of real files');
    const books = [];
    for (const entry of options.files.split(',')) books.push(await singleRoad(entry.split('/').pop(), entry.split(';')));
    mkdirSync(join(outputDir, 'bench'), { recursive: true });
    writeFileSync(join(outputDir, 'bench', 'book-creation-files.json'), `${JSON.stringify(books, null, 2)}\n`);
    return;
  }
  const roads = new Set(options.roads.split(','));
  const programs = [binary, ...(options.against ? [options.against] : [])];
  const runs = options.against ? Number(options.runs) : 1;
  const needsPeer = roads.has('pictures') || roads.has('cbz');
  if (needsPeer && spawnSync('img2pdf', ['--version']).status !== 0) {
    console.error('img2pdf is needed as the peer of this benchmark: apt-get install img2pdf');
    process.exitCode = 1;
    return;
  }
  const work = mkdtempSync(join(tmpdir(), 'velumora-bench-'));
  try {
    const jpegs = needsPeer ? makeJpegs(work) : [];
    const inputMiB = jpegs.reduce((sum, file) => sum + statSync(file).size, 0) / 2 ** 20;
    const cbz = join(work, 'photos.cbz');
    const zipped = {};
    for (const file of jpegs) zipped[file.slice(work.length + 1)] = readFileSync(file);
    writeFileSync(cbz, await zipOf(zipped, 'STORE'));
    const epub = join(work, 'long.epub');
    writeFileSync(
      epub,
      await epubOf({
        title: 'A Long Book',
        chapters: Array.from({ length: chapterCount }, (_, i) => ({ id: `c${i}`, href: `Text/c${i}.xhtml`, html: chapterHtml(i + 1) })),
      }),
    );

    const japanese = join(work, 'japanese.epub');
    writeFileSync(
      japanese,
      await epubOf({
        title: '日本語の本',
        metadataExtra: '<dc:language>ja</dc:language>',
        chapters: Array.from({ length: japaneseChapterCount }, (_, i) => ({
          id: `c${i}`,
          href: `Text/c${i}.xhtml`,
          html: japaneseChapterHtml(i + 1),
        })),
      }),
    );

    // img2pdf embeds the same JPEGs as they are; its first run warms the file cache for all.
    const peerOut = join(work, 'img2pdf.pdf');
    const img2pdf = () => timeMs(() => execFileSync('img2pdf', [...jpegs, '-o', peerOut]));
    if (needsPeer) img2pdf();

    const pictures = roads.has('pictures') ? await road('pictures', jpegs.slice(0, 3), jpegs, img2pdf) : null;
    const comic = roads.has('cbz') ? await road('cbz', [jpegs[0], jpegs[1]], [cbz], img2pdf) : null;
    const book = roads.has('epub') ? await comparedRoad('epub', [epub], programs, runs) : null;
    const japaneseBook = roads.has('epub-ja') ? await comparedRoad('epub-ja', [japanese], programs, runs) : null;

    const report = {
      pictureCount,
      inputMiB,
      pictures,
      comic,
      epub: book && { chapters: chapterCount, ...book },
      japaneseEpub: japaneseBook && { chapters: japaneseChapterCount, ...japaneseBook },
      against: options.against ?? null,
    };
    const f = (n) => (typeof n === 'number' ? n.toFixed(1) : String(n));
    const versus = (r) =>
      r.against
        ? `; ${options.against}: ${f(r.against.ms)} ms, ${r.against.pages} pages, ${r.against.bytes} bytes; ` +
          `time ratio ${r.timeRatio.toFixed(3)}, size ratio ${r.sizeRatio.toFixed(3)} (runs ${r.runsMs.join(', ')} / ${r.against.runsMs.join(', ')})`
        : '';
    const line = (label, r, goal) =>
      `  ${label}: ${f(r.ms)} ms (making ${f(r.makeMs)} ms), img2pdf ${f(r.peerMs)} ms, ratio ${f(r.ratio)}${goal}; ` +
      `${r.pages} pages; reading and writing alone ${f(r.transferMs)} ms; web process ${f(r.webBeforeMiB)} MiB before, peak ${f(r.webPeakMiB)} MiB; ` +
      `longest frame gap ${f(r.longestFrameGapMs)} ms, figure still at most ${f(r.longestStillMs)} ms`;
    console.log(`book creation, ${pictureCount} JPEGs of 1600 × 2400 (${f(inputMiB)} MiB)`);
    if (pictures) console.log(line('as pictures (decoded, redrawn, JPEG 0.88)', pictures, ' (goal ≤ 2)'));
    if (comic) console.log(line('as a CBZ (embedded as they are)', comic, ' (goal: close to 1)'));
    const medianOf = runs > 1 ? `, medians of ${runs} runs` : '';
    if (book) {
      console.log(
        `  EPUB of ${chapterCount} chapters${medianOf}: ${f(book.ms)} ms, ${book.pages} pages, ${book.bytes} bytes; ` +
          `web process peak ${f(book.webPeakMiB)} MiB; longest frame gap ${f(book.longestFrameGapMs)} ms (goal ≤ 250)` +
          `${versus(book)}${book.against ? ' (goal: 1 ± 0.05)' : ''}`,
      );
    }
    if (japaneseBook) {
      console.log(
        `  Japanese EPUB of ${japaneseChapterCount} chapters${medianOf}: ${f(japaneseBook.ms)} ms, ${japaneseBook.pages} pages, ` +
          `${japaneseBook.bytes} bytes; web process peak ${f(japaneseBook.webPeakMiB)} MiB; longest frame gap ` +
          `${f(japaneseBook.longestFrameGapMs)} ms${versus(japaneseBook)}${japaneseBook.against ? ' (goal: time ratio ≤ 2)' : ''}`,
      );
    }
    const generated = await singleRoads(work);
    report.roads = [];
    for (const name of Object.keys(generated).filter((road) => roads.has(road))) {
      report.roads.push(await singleRoad(name, await generated[name]()));
    }
    const dir = join(outputDir, 'bench');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'book-creation.json'), `${JSON.stringify(report, null, 2)}\n`);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
