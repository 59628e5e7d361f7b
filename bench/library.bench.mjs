// A large library through the real program: from the moment the program is started to the shelf
// painted, for libraries of 300, 5,000 and 10,000 entries (and 100,000 when asked), each kept by
// favourites and collections so that none is trimmed. A quarter of the books' files are gone; half
// of those are older entries of a book that is still there (same name and page count), which the
// start merges into it. Every entry has a cover. "Painted": the library holds its entries, merged,
// and every card in view has its cover drawn, two frames later (libraryPaintedScript).
//
// After each start the text the store writes back for both documents is summed up (a digest of
// the merged history and collections): every build must write the same bytes.
//
// With --against PROGRAM the runs alternate between the build under test and that other build (an
// older one, say), one start of each in turn, so that both see the same machine.
// Run after a build:
//   scripts/bench.sh library [--runs 5] [--sizes 300,5000,10000] [--timeout 120] [--against /path/to/other/velumora]
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

import { binary, inPage, makeHome, sleep, startApp } from '../tests/e2e/harness.mjs';
import { programProcesses } from './processes.mjs';
import { dataDirOf, keepFigures, libraryPaintedScript, makePdf, median, programMemory, spread, stampingLauncher } from './support.mjs';

const distinctCovers = 24;
const pad = (i) => String(i + 1).padStart(6, '0');
const stamp = (hoursAgo) => new Date(Date.UTC(2026, 0, 1) - hoursAgo * 3600e3).toISOString().replace(/\.\d+Z$/, 'Z');

// The library's files: PDFs and covers are hard links to a few files, so that 100,000 of them
// cost little more than their names.
export async function buildLibrary(count) {
  const homeDir = makeHome('velumora-bench-library-');
  const dataDir = dataDirOf(homeDir);
  const documents = join(homeDir, 'Documents');
  const coversDir = join(dataDir, 'Covers');
  const sources = join(homeDir, 'sources');
  mkdirSync(coversDir, { recursive: true });
  mkdirSync(sources, { recursive: true });
  writeFileSync(join(sources, 'covers.pdf'), await makePdf(distinctCovers, 'Cover'));
  execFileSync('pdftoppm', ['-jpeg', '-jpegopt', 'quality=85', '-scale-to-x', '420', '-scale-to-y', '-1', join(sources, 'covers.pdf'), join(sources, 'cover')]);
  const covers = readdirSync(sources).filter((f) => /^cover-\d+\.jpg$/.test(f)).sort().map((f) => join(sources, f));
  // A file takes only so many links: a copy of the book for every 50,000 of them.
  const book = await makePdf(1, 'Book');
  const bookCopy = (i) => {
    const copy = join(sources, `book-${Math.floor(i / 50000)}.pdf`);
    if (!existsSync(copy)) writeFileSync(copy, book);
    return copy;
  };

  const history = [];
  const coverOf = new Map();
  let duplicates = 0;
  const ids = [];
  for (let i = 0; i < count; i += 1) {
    const id = crypto.randomUUID().toUpperCase();
    ids.push(id);
    // Every fourth book's file is gone; every other one of those is an older entry of the book
    // three places before it, which still exists.
    const gone = i % 4 === 3;
    const duplicate = gone && i % 8 === 7;
    const of = duplicate ? i - 3 : i;
    if (duplicate) duplicates += 1;
    const name = `Book ${pad(of)}`;
    const path = gone ? join(homeDir, 'Gone', `${name}.pdf`) : join(documents, `${name}.pdf`);
    if (!gone) linkSync(bookCopy(i), path);
    coverOf.set(id, covers[i % covers.length]);
    history.push({
      id,
      path,
      name,
      pageCount: 20 + (of % 9) * 40,
      lastPage: of % 3 === 0 ? 0 : (of % 9) * 10,
      // Some of the gone copies were read more recently than the copy that is still there.
      lastOpened: duplicate && i % 16 === 15 ? stamp(i - 3.5) : stamp(i + 1),
      coverAspect: i % 10 === 0 ? 420 / 300 : 595 / 842,
      isFavorite: i % 2 === 0,
      bookmarks: i % 5 === 0 ? [0, i % 17] : [],
      highlights:
        i % 13 === 0
          ? [{ id: crypto.randomUUID(), page: 0, start: 0, end: 2, text: `words of ${name}`, color: 'green', created: stamp(i) }]
          : [],
    });
  }
  const collections = [
    { id: crypto.randomUUID().toUpperCase(), name: 'Everything', entryIDs: ids },
    { id: crypto.randomUUID().toUpperCase(), name: 'Odd Ones', entryIDs: ids.filter((_, i) => i % 2 === 1) },
    { id: crypto.randomUUID().toUpperCase(), name: 'Reading', entryIDs: ids.filter((_, i) => i % 7 === 0).reverse() },
  ];
  writeFileSync(join(sources, 'history.json'), JSON.stringify(history, null, 1));
  writeFileSync(join(sources, 'collections.json'), JSON.stringify(collections, null, 1));
  // The merge at start leaves one entry of each book whose file still exists.
  return { homeDir, dataDir, sources, coverOf, count, entries: history.length - duplicates };
}

// Before every start: the stored documents as generated, and every cover (a merge deletes some).
export function resetLibrary(library) {
  for (const name of ['history.json', 'collections.json']) copyFileSync(join(library.sources, name), join(library.dataDir, name));
  const coversDir = join(library.dataDir, 'Covers');
  const present = new Set(readdirSync(coversDir));
  for (const [id, source] of library.coverOf) if (!present.has(`${id}.jpg`)) linkSync(source, join(coversDir, `${id}.jpg`));
}

// In the main page: a digest (FNV-1a, 32 bits) of the stored documents' text as the store writes
// it, which the program must write back the same in every build.
const writtenScript = `
  const { libraryStore } = window.velumoraTesting.library;
  const digest = (value) => {
    const text = JSON.stringify(value, null, 1);
    let h = 0x811c9dc5;
    for (let i = 0; i < text.length; i += 1) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193);
    return (h >>> 0).toString(16).padStart(8, '0');
  };
  return { entries: libraryStore.entries.length, history: digest(libraryStore.entries), collections: digest(libraryStore.collections) };
`;

async function start(library, program, timeoutMs) {
  resetLibrary(library);
  const stamps = mkdtempSync(join(tmpdir(), 'velumora-stamp-'));
  const launcher = stampingLauncher(stamps, program.path);
  const app = await startApp({ name: 'bench-library', homeDir: library.homeDir, program: launcher.program });
  try {
    await app.driver.manage().setTimeouts({ script: timeoutMs + 30000 });
    // The page's own deadline needs its thread: a page that never lets go of it is ended from here.
    const stuck = Symbol('stuck');
    const watch = inPage(app, libraryPaintedScript, library.entries, timeoutMs).catch((error) => {
      if (/not shown in time/.test(error.message)) return null;
      throw error;
    });
    const times = await Promise.race([watch, sleep(timeoutMs + 10000).then(() => stuck)]);
    if (times === stuck) {
      for (const { pid } of programProcesses(library.homeDir)) process.kill(pid, 'SIGKILL');
      watch.catch(() => {});
    }
    if (times === null || times === stuck) return { ms: null };
    return {
      ms: times.painted - launcher.startedAtMs(),
      late: times.late,
      rssMiB: programMemory(library.homeDir)?.rssMiB ?? null,
      written: await inPage(app, writtenScript),
    };
  } finally {
    await app.quit();
    rmSync(stamps, { recursive: true, force: true });
  }
}

async function main() {
  const { values: options } = parseArgs({
    options: {
      runs: { type: 'string', default: '5' },
      sizes: { type: 'string', default: '300,5000,10000' },
      timeout: { type: 'string', default: '120' },
      against: { type: 'string' },
    },
  });
  const runs = Number(options.runs);
  const sizes = options.sizes.split(',').map(Number);
  const timeoutMs = Number(options.timeout) * 1000;
  const programs = [{ name: 'this build', path: binary }, ...(options.against ? [{ name: options.against, path: options.against }] : [])];
  const figures = [];
  for (const count of sizes) {
    const library = await buildLibrary(count);
    const results = programs.map(() => []);
    try {
      for (let i = 0; i <= runs; i += 1) {
        for (const [p, program] of programs.entries()) {
          const result = await start(library, program, timeoutMs);
          if (i > 0) results[p].push(result); // warm-up: the first start makes the web engine's folders
        }
      }
    } finally {
      rmSync(library.homeDir, { recursive: true, force: true });
    }
    console.log(`${count} entries: start to the shelf painted, ${runs} runs${programs.length > 1 ? ' each, alternating' : ''}`);
    for (const [p, program] of programs.entries()) {
      const list = results[p];
      const times = list.map((r) => r.ms).filter((ms) => ms !== null);
      const missed = list.length - times.length;
      const shown = times.length > 0 ? `${median(times).toFixed(0)} ms (${spread(times)})` : `not shown within ${timeoutMs / 1000} s`;
      const rss = list.map((r) => r.rssMiB).filter((v) => typeof v === 'number');
      const written = [...new Set(list.filter((r) => r.ms !== null).map(({ written: w }) => `${w.entries} entries, history ${w.history}, collections ${w.collections}`))];
      console.log(`  ${program.name}: ${shown}${missed && times.length ? `, ${missed} not shown within ${timeoutMs / 1000} s` : ''}`);
      if (rss.length) console.log(`    memory when painted ${median(rss).toFixed(0)} MiB resident; written back: ${written.join(' | ')}`);
    }
    figures.push({ count, programs: programs.map((program, p) => ({ ...program, results: results[p] })) });
  }
  keepFigures('library', { runs, figures });
}

// Imported (to make a library by hand), it only defines.
if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
  });
}
