// A PDF of 100,000 pages in one flat page tree, opened from the library in the real program: the
// time until the reader is ready, how long the page's thread was held at a stretch while it
// opened (the longest wait of a timer that asks to run every 10 ms, and all waits over 100 ms
// added up), and the peak resident memory of the whole program (sampled every 100 ms). The peer in
// the same run: the same for a book of 300 pages made the same way, whose figures are what any
// opening costs. With --against PROGRAM the other build (an older one, say) is measured after this
// one, on the same files (its file named velumora, as the memory is found by that name).
// Run after a build:
//   scripts/bench.sh long-book [--pages 100000] [--against /path/to/velumora]
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import { flatTreePdf } from '../tests/e2e/fixtures.mjs';
import { binary, inPage, makeHome, startApp } from '../tests/e2e/harness.mjs';
import { programProcesses } from './processes.mjs';
import { keepFigures, libraryShownScript } from './support.mjs';

const { values: options } = parseArgs({
  options: {
    pages: { type: 'string', default: '100000' },
    against: { type: 'string' },
  },
});

// In the main page: opens the book and resolves once the reader is ready, with the stalls of a
// 10 ms timer meanwhile.
const openScript = `
  const [path] = args;
  const { app } = window.velumoraTesting;
  const stalls = [];
  let last = performance.now();
  let running = true;
  const beat = () => {
    const now = performance.now();
    if (now - last > 100) stalls.push(now - last);
    last = now;
    if (running) setTimeout(beat, 10);
  };
  setTimeout(beat, 10);
  const t0 = performance.now();
  await app.openPath(path);
  while (!app.reader?.isReady) await new Promise((r) => setTimeout(r, 20));
  const readyMs = performance.now() - t0;
  running = false;
  return { readyMs, longestStallMs: Math.max(0, ...stalls), stalledMs: stalls.reduce((a, b) => a + b, 0) };
`;

async function measure(program, pages) {
  const homeDir = makeHome('velumora-bench-long-');
  mkdirSync(join(homeDir, 'Documents'), { recursive: true });
  const path = join(homeDir, 'Documents', `Flat ${pages}.pdf`);
  writeFileSync(path, flatTreePdf(pages));
  const app = await startApp({ name: `long-${pages}`, homeDir, program });
  let peakMiB = 0;
  const sampler = setInterval(() => {
    const members = programProcesses(homeDir);
    peakMiB = Math.max(peakMiB, members.reduce((sum, p) => sum + p.rss, 0) / 1024);
  }, 100);
  try {
    await app.driver.manage().setTimeouts({ script: 600000 });
    await inPage(app, libraryShownScript);
    const figures = await inPage(app, openScript, path);
    return { pages, ...figures, peakMiB };
  } finally {
    clearInterval(sampler);
    await app.quit();
  }
}

const pages = Number(options.pages);
const programs = [{ name: 'this build', program: binary }, ...(options.against ? [{ name: 'other build', program: options.against }] : [])];
const rows = [];
for (const { name, program } of programs) {
  for (const count of [pages, 300]) {
    const row = { build: name, ...(await measure(program, count)) };
    rows.push(row);
    console.log(
      `${name}, ${String(count).padStart(6)} pages: ready after ${(row.readyMs / 1000).toFixed(1)} s, ` +
        `longest stall ${row.longestStallMs.toFixed(0)} ms, stalls over 100 ms ${(row.stalledMs / 1000).toFixed(1)} s in all, ` +
        `program peak ${row.peakMiB.toFixed(0)} MiB`,
    );
  }
}
keepFigures('long-book', rows);
