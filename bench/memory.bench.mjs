// Memory of every process of the program (the program, its web, network and GPU processes):
// idle on the library, with one book open (a 300-page PDF through the app shell, its first spread
// shown and four pages turned), after opening and closing 20 further books (each shown, then the
// library again), and with the first book open once more, which must come back near the one-book
// figure. Each figure is taken 5 s after the step, resident (as the operating system counts it,
// shared libraries in every process) and proportional (shared pages split between processes).
// Then, in a program of its own, an hour's mix of use: 25 books opened and paged through and 14
// made (EPUB, DOCX, HTML, photos, CBZ, CSV, each opened when made), with the memory of the idle
// library 5 s and 60 s after the last step beside the same program's memory at its fresh start.
// Run after a build:  scripts/bench.sh memory [books]   (the parts alone: memory open [books], memory mix)
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { inPage, repoRoot, sleep, startApp } from '../tests/e2e/harness.mjs';
import { webProcessMemoryKb } from './processes.mjs';
import { keepFigures, libraryHome, libraryShownScript, makePdf, openAndShowScript, programMemory } from './support.mjs';

const { docxOf, epubOf, xhtml, zipOf } = await import(join(repoRoot, 'frontend/tests/documents/creation-fixtures.js'));

const part = ['open', 'mix'].includes(process.argv[2]) ? process.argv[2] : 'both';
const books = Number(process.argv[part === 'both' ? 2 : 3]) || 20;
const settleMs = 5000;

const turnPages = `
  const w = window.velumoraTesting.app.reader.bookWindow;
  for (const direction of ['next', 'next', 'prev', 'prev']) {
    w.book[direction]();
    await new Promise((r) => setTimeout(r, 1000));
  }
`;

async function main() {
  if (part === 'mix') {
    keepFigures('memory-mix', { mix: await hourMix() });
    return;
  }
  const home = await libraryHome();
  const documents = join(home, 'Documents');
  const main = join(documents, 'book.pdf');
  writeFileSync(main, await makePdf(300, 'Page'));
  const others = [];
  for (let i = 0; i < books; i += 1) {
    const path = join(documents, `other ${i + 1}.pdf`);
    writeFileSync(path, await makePdf(40, `Book ${i + 1}`));
    others.push(path);
  }
  const app = await startApp({ name: 'bench-memory', homeDir: home });
  const figures = {};
  const take = async (name) => {
    await sleep(settleMs);
    figures[name] = programMemory(home);
  };
  try {
    await inPage(app, libraryShownScript);
    await take('idle');
    await inPage(app, openAndShowScript, main);
    await inPage(app, turnPages);
    await take('oneBook');
    await inPage(app, 'window.velumoraTesting.app.showLibrary();');
    for (const path of others) {
      await inPage(app, openAndShowScript, path);
      await sleep(500);
      await inPage(app, 'window.velumoraTesting.app.showLibrary();');
      await inPage(app, libraryShownScript);
    }
    await take('afterClosing');
    await inPage(app, openAndShowScript, main);
    await inPage(app, turnPages);
    await take('oneBookAgain');
  } finally {
    await app.quit();
    rmSync(home, { recursive: true, force: true });
  }
  const f = (m) => `${m.rssMiB.toFixed(0)} MiB (${m.pssMiB.toFixed(0)} MiB proportional)`;
  console.log(`memory of the program's processes, ${settleMs / 1000} s after each step`);
  console.log(`  idle, library shown:               ${f(figures.idle)}`);
  console.log(`  one book open, four pages turned:  ${f(figures.oneBook)}`);
  console.log(`  after opening and closing ${books}:     ${f(figures.afterClosing)}`);
  console.log(`  the first book open again:         ${f(figures.oneBookAgain)}`);
  const byProcess = (m) => m.processes.map((p) => `${p.name} ${p.rssMiB.toFixed(0)}`).join(', ');
  for (const [name, m] of Object.entries(figures)) console.log(`    ${name}: ${byProcess(m)}`);
  const mix = part === 'both' ? await hourMix() : undefined;
  keepFigures(part === 'both' ? 'memory' : 'memory-open', { books, figures, mix });
}

// ---- An hour's mix ----------------------------------------------------------------------------

const sentence = (n) => `On day ${n} the travellers went on along the river, talking of the weather and the road ahead. `;
const paragraphs = (n, count) => Array.from({ length: count }, (_, k) => sentence(n * 100 + k).repeat(3));

function epubInput(chapters) {
  return epubOf({
    title: `Mixed Book ${chapters}`,
    chapters: Array.from({ length: chapters }, (_, i) => ({
      id: `c${i}`,
      href: `c${i}.xhtml`,
      html: xhtml(`<h2>Chapter ${i + 1}</h2>${paragraphs(i, 6).map((p) => `<p>${p}</p>`).join('')}`),
    })),
  });
}

function photos(dir, count, tag) {
  const base = join(dir, `base-${tag}.jpg`);
  execFileSync('convert', ['-size', '1600x2400', 'plasma:fractal', '-quality', '88', base]);
  return Array.from({ length: count }, (_, i) => {
    const file = join(dir, `${tag}-${String(i + 1).padStart(2, '0')}.jpg`);
    execFileSync('convert', [base, '-roll', `+${i * 24}+${i * 12}`, '-quality', '88', file]);
    return file;
  });
}

// The inputs of the 14 books made, each a list of paths.
async function mixInputs(dir) {
  mkdirSync(dir, { recursive: true });
  const write = async (name, bytes) => {
    const path = join(dir, name);
    writeFileSync(path, await bytes);
    return [path];
  };
  const csv = (rows) => Array.from({ length: rows }, (_, r) => Array.from({ length: 12 }, (_, c) => `r${r}c${c}`).join(',')).join('\n');
  const html = (n) => `<html><body><h1>Notes ${n}</h1>${paragraphs(n, 400).map((p) => `<p>${p}</p>`).join('')}</body></html>`;
  const comic = async (tag) =>
    zipOf(Object.fromEntries(photos(dir, 20, tag).map((file, i) => [`p${i + 1}.jpg`, readFileSync(file)])), 'STORE');
  return [
    await write('story-a.epub', epubInput(150)),
    photos(dir, 10, 'holiday'),
    await write('report-a.docx', docxOf(paragraphs(1, 1500))),
    await write('table-a.csv', csv(3000)),
    await write('notes-a.html', html(1)),
    await write('comic-a.cbz', comic('comic-a')),
    await write('story-b.epub', epubInput(300)),
    photos(dir, 10, 'garden'),
    await write('report-b.docx', docxOf(paragraphs(2, 1500))),
    await write('table-b.csv', csv(2000)),
    await write('notes-b.html', html(2)),
    await write('comic-b.cbz', comic('comic-b')),
    await write('story-c.epub', epubInput(150)),
    photos(dir, 10, 'city'),
  ];
}

// In the main page: makes a book from the paths through the app shell, which writes it, adds it to
// the library and opens it; resolves once its first spread is shown.
const createAndShowScript = `
  const [paths, timeout = 300000] = args;
  const { app } = window.velumoraTesting;
  const t0 = performance.now();
  await app.createFrom(paths);
  for (;;) {
    const reader = app.reader;
    const doc = reader?.isReady ? reader.frame.contentDocument : null;
    const images = doc ? reader.visiblePages.map((p) => doc.querySelector('#book .page img[data-page="' + p + '"]')) : [null];
    if (images.every((img) => img && img.complete && img.naturalWidth > 0)) break;
    if (app.notice) throw new Error(app.notice);
    if (performance.now() - t0 > timeout) throw new Error('the made book was not shown');
    await new Promise((r) => setTimeout(r, 50));
  }
  return performance.now() - t0;
`;

async function hourMix() {
  const home = await libraryHome();
  const documents = join(home, 'Documents');
  const big = [];
  for (let i = 0; i < 5; i += 1) {
    const path = join(documents, `manual ${i + 1}.pdf`);
    writeFileSync(path, await makePdf(300, `Manual ${i + 1}`));
    big.push(path);
  }
  const small = [];
  for (let i = 0; i < 20; i += 1) {
    const path = join(documents, `paper ${i + 1}.pdf`);
    writeFileSync(path, await makePdf(40, `Paper ${i + 1}`));
    small.push(path);
  }
  const inputs = await mixInputs(join(home, 'inputs'));
  const app = await startApp({ name: 'bench-memory-mix', homeDir: home });
  await app.driver.manage().setTimeouts({ script: 10 * 60 * 1000 });
  const figures = { made: [] };
  let webPeakKb = 0;
  const watch = setInterval(() => {
    webPeakKb = Math.max(webPeakKb, webProcessMemoryKb(home)?.rss ?? 0);
  }, 200);
  try {
    await inPage(app, libraryShownScript);
    await sleep(settleMs);
    figures.fresh = programMemory(home);
    const opens = [...big, ...small];
    for (let step = 0; step < opens.length; step += 1) {
      await inPage(app, openAndShowScript, opens[step]);
      await inPage(app, turnPages);
      await inPage(app, 'window.velumoraTesting.app.showLibrary();');
      await inPage(app, libraryShownScript);
      if (step < inputs.length) {
        const before = webPeakKb;
        webPeakKb = 0;
        const ms = await inPage(app, createAndShowScript, inputs[step]);
        figures.made.push({ input: inputs[step][0].split('/').pop(), count: inputs[step].length, ms, webPeakMiB: webPeakKb / 1024 });
        webPeakKb = Math.max(before, webPeakKb);
        await inPage(app, 'window.velumoraTesting.app.showLibrary();');
        await inPage(app, libraryShownScript);
      }
    }
    await sleep(settleMs);
    figures.after5s = programMemory(home);
    await sleep(60000 - settleMs);
    figures.after60s = programMemory(home);
  } finally {
    clearInterval(watch);
    await app.quit();
    rmSync(home, { recursive: true, force: true });
  }
  const f = (m) => `${m.rssMiB.toFixed(0)} MiB (${m.pssMiB.toFixed(0)} MiB proportional)`;
  console.log(`an hour's mix: 25 books opened, ${inputs.length} made`);
  for (const made of figures.made) {
    console.log(`  made ${made.input}${made.count > 1 ? ` and ${made.count - 1} more` : ''}: ${made.ms.toFixed(0)} ms, web process peak ${made.webPeakMiB.toFixed(0)} MiB`);
  }
  console.log(`  fresh start, library shown:        ${f(figures.fresh)}`);
  console.log(`  idle library 5 s after the mix:    ${f(figures.after5s)}`);
  console.log(`  idle library 60 s after the mix:   ${f(figures.after60s)}`);
  const byProcess = (m) => m.processes.map((p) => `${p.name} ${p.rssMiB.toFixed(0)}`).join(', ');
  for (const name of ['fresh', 'after5s', 'after60s']) console.log(`    ${name}: ${byProcess(figures[name])}`);
  return figures;
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
