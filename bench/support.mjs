// What the program benchmarks share: PDFs made at run time, prepared home folders, the memory of
// the program's processes, a launcher that notes when the program was started, processor pinning
// and the small statistics the figures are quoted with.
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { binary, frontendRequire, identifier, makeHome, outputDir } from '../tests/e2e/harness.mjs';
import { programProcesses } from './processes.mjs';

const { PDFDocument, StandardFonts, rgb } = frontendRequire('pdf-lib');

/** A PDF of `pages` A4 pages of running text under a coloured band with `label` and the page number. */
export async function makePdf(pages, label) {
  const pdf = await PDFDocument.create();
  const font = await pdf.embedFont(StandardFonts.Helvetica);
  const serif = await pdf.embedFont(StandardFonts.TimesRoman);
  for (let i = 0; i < pages; i += 1) {
    const page = pdf.addPage([595, 842]);
    page.drawRectangle({ x: 40, y: 700, width: 515, height: 100, color: rgb(0.85, 0.9 - (i % 5) * 0.1, 1) });
    page.drawText(`${label} ${i + 1}`, { x: 60, y: 730, size: 40, font: serif });
    for (let line = 0; line < 40; line += 1) {
      page.drawText(`Line ${line + 1}: a paragraph of ordinary running text to draw and to measure, page ${i + 1}.`, {
        x: 50,
        y: 660 - line * 15,
        size: 10,
        font,
      });
    }
  }
  return Buffer.from(await pdf.save());
}

export const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

export const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
};

export const spread = (values) => `${Math.min(...values).toFixed(0)}–${Math.max(...values).toFixed(0)}`;

/** Keeps a benchmark's figures as test-output/bench/<name>.json. */
export function keepFigures(name, figures) {
  const dir = join(outputDir, 'bench');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${name}.json`), `${JSON.stringify(figures, null, 2)}\n`);
}

export function timeMs(fn) {
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

export function dataDirOf(homeDir) {
  return join(homeDir, '.local/share', identifier);
}

function pssKb(pid) {
  try {
    return Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
  } catch {
    return 0;
  }
}

/**
 * The memory of the program and every process under it (web, network and GPU processes), found
 * by the home folder it runs in: resident (what the figures quote; shared libraries count in each
 * process) and proportional (shared pages split between the processes that map them), in MiB.
 */
export function programMemory(homeDir) {
  const members = programProcesses(homeDir);
  if (members.length === 0) return null;
  const mib = (kb) => kb / 1024;
  return {
    rssMiB: mib(members.reduce((sum, p) => sum + p.rss, 0)),
    pssMiB: mib(members.reduce((sum, p) => sum + pssKb(p.pid), 0)),
    processes: members.map((p) => ({ name: p.exe.split('/').pop(), rssMiB: mib(p.rss) })),
  };
}

/**
 * A launcher for the driver to start in place of the program: it writes the wall-clock time in
 * nanoseconds to `stamp` and becomes the program (this build's, or another build's `program`).
 */
export function stampingLauncher(dir, program = binary) {
  const launcher = join(dir, 'launch.sh');
  const stamp = join(dir, 'started');
  writeFileSync(launcher, `#!/bin/sh\ndate +%s%N > '${stamp}'\nexec '${program}' "$@"\n`);
  chmodSync(launcher, 0o755);
  return { program: launcher, startedAtMs: () => Number(BigInt(readFileSync(stamp, 'utf8').trim()) / 1000n) / 1000 };
}

// The X server this run draws on, by the display number in DISPLAY.
function displayServerPid() {
  const display = /:(\d+)/.exec(process.env.DISPLAY ?? '')?.[1];
  if (display === undefined) return null;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!/\/X(vfb|org)$/.test(readlinkSync(`/proc/${entry}/exe`))) continue;
      if (readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').includes(`:${display}`)) return Number(entry);
    } catch {
      // gone, or not ours to read
    }
  }
  return null;
}

/**
 * Keeps the X server (all its threads) on `cpus` (a taskset list; null: every processor) and
 * returns the list it had. The program itself is pinned through startApp's `cpus`.
 */
export function pinDisplayServer(cpus) {
  const pid = displayServerPid();
  if (!pid) return null;
  const before = /list: (.*)$/m.exec(execFileSync('taskset', ['-c', '-p', String(pid)], { encoding: 'utf8' }))?.[1];
  const all = `0-${Number(execFileSync('nproc', ['--all'], { encoding: 'utf8' }).trim()) - 1}`;
  execFileSync('taskset', ['-a', '-c', '-p', cpus ?? all, String(pid)], { stdio: 'ignore' });
  return before;
}

/** The number of processors a taskset list names ("0,1" is 2, "0-3" is 4; null: all of them). */
export function cpuCount(cpus) {
  if (!cpus) return Number(execFileSync('nproc', { encoding: 'utf8' }).trim());
  return String(cpus)
    .split(',')
    .map((part) => part.split('-').map(Number))
    .reduce((sum, [a, b = a]) => sum + b - a + 1, 0);
}

const uuid = () => crypto.randomUUID().toUpperCase();

/**
 * A home folder whose library holds `entries` books, each a small PDF in Documents with a history
 * entry and, when `covers`, a cover image drawn by pdftoppm at the library's cover width. `extra`
 * history entries (see historyEntry) come first.
 */
export async function libraryHome({ entries = 0, covers = true, extra = [] } = {}) {
  const homeDir = makeHome('velumora-bench-');
  const dataDir = dataDirOf(homeDir);
  const documents = join(homeDir, 'Documents');
  mkdirSync(join(dataDir, 'Covers'), { recursive: true });
  const history = [...extra];
  if (entries > 0) {
    const coverSource = join(homeDir, 'covers.pdf');
    writeFileSync(coverSource, await makePdf(entries, 'Cover'));
    if (covers) {
      execFileSync('pdftoppm', ['-jpeg', '-jpegopt', 'quality=85', '-scale-to-x', '420', '-scale-to-y', '-1', coverSource, join(homeDir, 'cover')]);
    }
    const coverFiles = covers ? readdirSync(homeDir).filter((f) => /^cover-\d+\.jpg$/.test(f)).sort() : [];
    const onePage = await makePdf(1, 'Book');
    for (let i = 0; i < entries; i += 1) {
      const path = join(documents, `Book ${String(i + 1).padStart(3, '0')}.pdf`);
      writeFileSync(path, onePage);
      const id = uuid();
      if (covers) copyFileSync(join(homeDir, coverFiles[i]), join(dataDir, 'Covers', `${id}.jpg`));
      history.push({
        id,
        path,
        name: `Book ${String(i + 1).padStart(3, '0')}`,
        pageCount: 1 + (i % 7) * 50,
        lastPage: i % 3 === 0 ? 0 : i % 7,
        lastOpened: new Date(Date.now() - (i + 2) * 3600e3).toISOString().replace(/\.\d+Z$/, 'Z'),
        coverAspect: 595 / 842,
        isFavorite: i % 11 === 0,
        bookmarks: i % 5 === 0 ? [0] : [],
        highlights: [],
      });
    }
  }
  if (history.length > 0) writeFileSync(join(dataDir, 'history.json'), JSON.stringify(history, null, 1));
  return homeDir;
}

// Resolves, in the main page, once the library holds `count` entries and its view shows them: the
// content drawn, and every book card in view with its cover loaded, two frames later (a card
// whose cover is not drawn yet still shows its placeholder). Times are epoch milliseconds:
// `contentful` the page's first contentful paint, `loaded` the frame in which the last cover in
// view had loaded, `painted` two frames later. The watch begins when the driver can first run a
// script; when the library was already complete then (`late`), its first contentful paint is the
// painted time: the view is drawn in one step, so that paint is the library's (true of the empty
// library, whose peer figure this is).
export const libraryPaintedScript = `
  const [count, timeout] = args;
  const now = () => performance.timeOrigin + performance.now();
  const shown = () => {
    const body = document.querySelector('.library .content-body');
    if (!body || body.childElementCount === 0) return false;
    if (window.velumoraTesting?.library.libraryStore.entries.length !== count) return false;
    const cards = body.querySelectorAll('.book-card[data-entry]');
    if (count > 0 && cards.length === 0) return false;
    const view = body.getBoundingClientRect();
    for (const card of cards) {
      const box = card.getBoundingClientRect();
      // Rows are far shorter than the view: a card a view's height below it starts no row in it.
      if (box.top >= view.bottom + view.height) break;
      if (box.bottom <= view.top || box.top >= view.bottom) continue;
      const img = card.querySelector('img');
      if (!img || !img.complete || img.naturalWidth === 0) return false;
    }
    return true;
  };
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const contentful = () => {
    const entry = performance.getEntriesByName('first-contentful-paint')[0];
    return entry ? performance.timeOrigin + entry.startTime : null;
  };
  const late = shown();
  const deadline = performance.now() + timeout;
  while (!shown()) {
    if (performance.now() > deadline) throw new Error('the library was not shown in time');
    await frame();
  }
  const loaded = now();
  await frame();
  await frame();
  const painted = late ? contentful() : now();
  return { contentful: contentful(), loaded: late ? painted : loaded, painted, late };
`;

// In the main page: opens `path` through the app shell and resolves, in milliseconds from the
// call, once the reader is ready and the frame shows the images of its visible pages decoded, two
// frames later.
export const openAndShowScript = `
  const [path, timeout = 20000] = args;
  const { app } = window.velumoraTesting;
  const t0 = performance.now();
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  await app.openPath(path);
  let images;
  for (;;) {
    const reader = app.reader;
    const doc = reader?.isReady ? reader.frame.contentDocument : null;
    images = doc ? reader.visiblePages.map((p) => doc.querySelector('#book .page img[data-page="' + p + '"]')) : [null];
    if (images.every((img) => img && img.complete && img.naturalWidth > 0)) break;
    if (performance.now() - t0 > timeout) throw new Error('the book was not shown');
    await frame();
  }
  await Promise.all(images.map((img) => img.decode().catch(() => {})));
  await frame();
  await frame();
  return performance.now() - t0;
`;

// In the main page: waits until the library view shows (after a start or a close).
export const libraryShownScript = `
  for (;;) {
    if (document.querySelector('.library .content-body')?.childElementCount) break;
    await new Promise((r) => setTimeout(r, 20));
  }
`;

/** A history entry for `path` (a book of `pageCount` pages left at `lastPage`). */
export function historyEntry(path, pageCount, lastPage = 0) {
  return {
    id: uuid(),
    path,
    name: path.split('/').pop().replace(/\.pdf$/, ''),
    pageCount,
    lastPage,
    lastOpened: '2026-01-01T00:00:00Z',
    coverAspect: 595 / 842,
    isFavorite: false,
    bookmarks: [],
    highlights: [],
  };
}
