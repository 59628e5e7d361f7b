// A book with very many highlights (My Words) in the real program: what a page turn costs on the
// page's thread (the reader's handling of the book page's "page" message, which keeps the page in
// the library and tells every listener), and what a save of the history costs: the page's thread
// until the write is handed to the shell, and the whole round trip to the file on disk. The peer,
// in the same run and the same program: the same book with no highlight, whose figures are what a
// turn and a save cost whatever the highlights.
// Run after a build:
//   scripts/bench.sh highlights [--highlights 200000] [--turns 20] [--saves 3] [--program /path/to/velumora]
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import { binary, inPage, startApp } from '../tests/e2e/harness.mjs';
import { dataDirOf, historyEntry, keepFigures, libraryHome, libraryShownScript, makePdf, median, openAndShowScript } from './support.mjs';

const { values: options } = parseArgs({
  options: {
    highlights: { type: 'string', default: '200000' },
    turns: { type: 'string', default: '20' },
    saves: { type: 'string', default: '3' },
    program: { type: 'string', default: binary },
  },
});
const highlightCount = Number(options.highlights);
const turns = Number(options.turns);
const saves = Number(options.saves);
const pageCount = 300;

// Highlights spread over the book's pages, as the reader makes them: a few words each, with their
// rectangles.
function highlightsOf(count) {
  return Array.from({ length: count }, (_, i) => ({
    id: `${String(i).padStart(8, '0')}-aaaa-4bbb-8ccc-dddddddddddd`,
    page: i % pageCount,
    start: (i * 7) % 300,
    end: ((i * 7) % 300) + 3,
    rects: [{ x: 0.0841, y: 0.2218 + (i % 40) * 0.0178, w: 0.3125, h: 0.0143 }],
    text: 'a paragraph of ordinary',
    color: ['yellow', 'green', 'blue', 'pink'][i % 4],
    created: '2026-01-01T00:00:00Z',
  }));
}

// In the main page, with the book open: `turns` turns as the book page reports them, each timed
// from the message to the end of its handling (the listeners included); then `saves` saves after
// one more turn each: the time until the write is on its way (the page's thread) and until it is
// on disk.
const measureScript = `
  const [turns, saves, pageCount] = args;
  const { app, library } = window.velumoraTesting;
  const reader = app.reader;
  const turnMs = [];
  for (let i = 0; i < turns; i += 1) {
    const index = 2 + (i % 2) * 2 + Math.floor(i / 2) * 4;
    const t0 = performance.now();
    reader.handleBookMessage({ type: 'page', index: index % (pageCount - 4), spread: true });
    turnMs.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 30));
  }
  const saveThreadMs = [];
  const saveMs = [];
  for (let i = 0; i < saves; i += 1) {
    reader.handleBookMessage({ type: 'page', index: 10 + i * 2, spread: true });
    const t0 = performance.now();
    const written = library.libraryStore.flush();
    saveThreadMs.push(performance.now() - t0);
    await written;
    saveMs.push(performance.now() - t0);
  }
  // The history's text alone (where the build has it apart), and the same text escaped as the
  // shell's command channel sends it.
  const textMs = [];
  const escapeMs = [];
  for (let i = 0; i < saves && library.historyText; i += 1) {
    const t0 = performance.now();
    const text = library.historyText(library.libraryStore.entries);
    textMs.push(performance.now() - t0);
    const t1 = performance.now();
    JSON.stringify({ name: 'history.json', contents: text });
    escapeMs.push(performance.now() - t1);
  }
  return { turnMs, saveThreadMs, saveMs, textMs, escapeMs };
`;

async function measure(label, count) {
  const bookPath = (home) => join(home, 'Documents', 'Marked.pdf');
  const home = await libraryHome({ entries: 0 });
  const path = bookPath(home);
  writeFileSync(path, await makePdf(pageCount, 'Marked'));
  const entry = { ...historyEntry(path, pageCount, 0), highlights: highlightsOf(count) };
  const historyText = JSON.stringify([entry], null, 1);
  writeFileSync(join(dataDirOf(home), 'history.json'), historyText);
  const app = await startApp({ name: `highlights-${label}`, homeDir: home, program: options.program });
  try {
    await inPage(app, libraryShownScript);
    await inPage(app, openAndShowScript, path, 120000);
    const figures = await inPage(app, measureScript, turns, saves, pageCount);
    return { label, highlights: count, historyMiB: historyText.length / 2 ** 20, ...figures };
  } finally {
    await app.quit();
  }
}

const rows = [await measure('many', highlightCount), await measure('none', 0)];
for (const row of rows) {
  console.log(
    `${row.label.padEnd(5)} ${String(row.highlights).padStart(7)} highlights (${row.historyMiB.toFixed(1)} MiB): ` +
      `turn median ${median(row.turnMs).toFixed(2)} ms (max ${Math.max(...row.turnMs).toFixed(2)}), ` +
      `save on the page's thread ${median(row.saveThreadMs).toFixed(0)} ms, save to disk ${median(row.saveMs).toFixed(0)} ms` +
      (row.textMs.length ? ` (of which the text ${median(row.textMs).toFixed(0)} ms, its escaping for the channel ${median(row.escapeMs).toFixed(0)} ms)` : ''),
  );
}
keepFigures('highlights', { program: options.program, rows });
