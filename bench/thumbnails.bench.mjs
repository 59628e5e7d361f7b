// The thumbnail column of a long book through the real program. For generated PDFs of 300 and
// 2,415 pages, each opened on its first page 3 s after a fresh start, how long after the first
// page is painted every thumbnail in sight of the column has its image loaded. Then, in the
// 2,415-page book, the column is dragged three times (40 frames each, as a hand dragging the
// scroll bar through hundreds of pages) and, once it comes to rest, how long until every
// thumbnail in sight is filled.
// Run after a build:  scripts/bench.sh thumbnails [runs]
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { inPage, sleep, startApp } from '../tests/e2e/harness.mjs';
import { historyEntry, keepFigures, libraryHome, libraryShownScript, makePdf, median, spread } from './support.mjs';

const runs = Number(process.argv[2]) || 5;
const books = [300, 2415];
// Where the drags take the column of the long book, as page indexes centred in it.
const dragTargets = [1200, 600, 2000];
const dragFrames = 40;

// Shared by the scripts below: whether every thumbnail in sight of the column shows its image.
// The thumbnails in sight are found by halving, so that the check costs the same in any book.
const filledInSight = `
  const filledInSight = (reader) => {
    const column = reader.element.querySelector('.thumbs');
    const thumbs = reader.thumbsList.children;
    const view = column.getBoundingClientRect();
    if (!thumbs.length || view.height <= 0) return false;
    let low = 0;
    let high = thumbs.length - 1;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (thumbs[mid].getBoundingClientRect().bottom <= view.top) low = mid + 1;
      else high = mid;
    }
    let seen = 0;
    for (let i = low; i < thumbs.length; i += 1) {
      const box = thumbs[i].getBoundingClientRect();
      if (box.top >= view.bottom) break;
      seen += 1;
      if (!thumbs[i].querySelector('img')?.classList.contains('loaded')) return false;
    }
    return seen > 0;
  };
`;

// In the main page: opens `path` and answers, in milliseconds from the call, when the first page
// was painted in the frame and when every thumbnail in sight was filled, with the book's work
// asked and made on the way (what the thumbnails waited behind).
const openScript = `
  const [path, timeout] = args;
  const { app, pdfBook } = window.velumoraTesting;
  ${filledInSight}
  const t0 = performance.now();
  const at = () => performance.now() - t0;
  const jobs = [];
  const proto = pdfBook.PdfBook.prototype;
  const wrapped = {};
  for (const name of ['pageURL', 'shownPageURL', 'thumbnailURL', 'words']) {
    wrapped[name] = proto[name];
    proto[name] = function (page, ...rest) {
      const entry = { kind: name, page, asked: at() };
      jobs.push(entry);
      const request = wrapped[name].call(this, page, ...rest);
      request.then(() => { entry.made = at(); }, () => { entry.failed = at(); });
      return request;
    };
  }
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const opening = app.openPath(path);
  let page = null;
  try {
    for (;;) {
      const reader = app.reader;
      if (page === null && reader) {
        const img = reader.frame.contentDocument?.querySelector('#book .page img[data-page="0"]');
        if (img && img.complete && img.naturalWidth > 0) page = at();
      }
      if (page !== null && filledInSight(reader)) break;
      if (at() > timeout) throw new Error('the thumbnails in sight were not filled (page ' + page + ')');
      await frame();
    }
  } finally {
    Object.assign(proto, wrapped);
  }
  const filled = at();
  await opening;
  return { page, filled, jobs };
`;

// In the main page: drags the column over `frames` frames to centre the thumbnail of `target`,
// then answers how long after it came to rest every thumbnail in sight was filled.
const dragScript = `
  const [target, frames, timeout] = args;
  const reader = window.velumoraTesting.app.reader;
  ${filledInSight}
  const column = reader.element.querySelector('.thumbs');
  // The column makes only the thumbnails near its view: the target's place is worked out from two
  // made ones, as the column places them by their number.
  const [first, second] = reader.thumbsList.children;
  const box = first.getBoundingClientRect();
  const pitch = second.getBoundingClientRect().top - box.top;
  const top = box.top + (target - Number(first.dataset.index)) * pitch;
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const start = column.scrollTop;
  const end = start + top - column.getBoundingClientRect().top - (column.clientHeight - box.height) / 2;
  for (let i = 1; i <= frames; i += 1) {
    column.scrollTop = start + ((end - start) * i) / frames;
    await frame();
  }
  const t0 = performance.now();
  while (!filledInSight(reader)) {
    if (performance.now() - t0 > timeout) throw new Error('the thumbnails in sight were not filled after the drag');
    await frame();
  }
  return performance.now() - t0;
`;

async function openOnce(home, file, pages, withDrags) {
  const dataHistory = join(home, '.local/share/app.velumora.desktop/history.json');
  writeFileSync(dataHistory, JSON.stringify([historyEntry(file, pages, 0)]));
  const app = await startApp({ name: 'bench-thumbnails', homeDir: home });
  // A busy machine can take longer than the driver's default to fill the column.
  await app.driver.manage().setTimeouts({ script: 120000 });
  try {
    await inPage(app, libraryShownScript);
    // A reader takes a moment to choose a book.
    await sleep(3000);
    const open = await inPage(app, openScript, file, 60000);
    const drags = [];
    if (withDrags) {
      await sleep(1000);
      for (const target of dragTargets) {
        drags.push(await inPage(app, dragScript, target, dragFrames, 60000));
        await sleep(500);
      }
    }
    return { ...open, drags };
  } finally {
    await app.quit();
  }
}

async function main() {
  const home = await libraryHome();
  const files = {};
  for (const pages of books) {
    files[pages] = join(home, 'Documents', `book-${pages}.pdf`);
    writeFileSync(files[pages], await makePdf(pages, 'Page'));
  }
  const results = Object.fromEntries(books.map((pages) => [pages, []]));
  try {
    for (let i = 0; i <= runs; i += 1) {
      for (const pages of books) {
        const result = await openOnce(home, files[pages], pages, pages === books.at(-1));
        if (i > 0) results[pages].push(result); // the first round warms up
      }
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }

  const f = (n) => n.toFixed(0);
  console.log(`thumbnails of generated PDFs, opened on page 1 after a fresh start, ${runs} runs`);
  for (const pages of books) {
    const list = results[pages];
    const after = list.map((r) => r.filled - r.page);
    console.log(
      `  ${pages} pages: thumbnails in sight filled ${f(median(after))} ms after the first page (${spread(after)}); ` +
        `first page ${f(median(list.map((r) => r.page)))} ms from the call`,
    );
  }
  for (const pages of books) {
    const last = results[pages].at(-1);
    const between = last.jobs.filter((j) => j.made > last.page && j.made <= last.filled);
    console.log(
      `    ${pages} pages, last run, made between the first page and the filled column: ` +
        between.map((j) => `${j.kind.replace('URL', '')} ${j.page} at ${f(j.made)}`).join(', '),
    );
  }
  const long = results[books.at(-1)];
  const rests = long.flatMap((r) => r.drags);
  console.log(
    `  ${books.at(-1)} pages, after a ${dragFrames}-frame drag of the column (to pages ${dragTargets.map((p) => p + 1).join(', ')}): ` +
      `filled ${f(median(rests))} ms after it came to rest (${spread(rests)}); per target ` +
      dragTargets.map((_, k) => f(median(long.map((r) => r.drags[k])))).join(' / ') +
      ' ms',
  );
  keepFigures('thumbnails', results);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
