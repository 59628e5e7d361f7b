// Documents of a few kilobytes to a few megabytes whose conversion work grows faster than their
// size: a Word table of 810,000 nested cells, workbooks of 14 million shared strings and of 20
// million empty styled cells, an EPUB whose SVG figure draws 10⁸ squares through `use` chains and
// one whose figure goes through costly filters, a paragraph of 1 MB, a 9.5 MB Markdown file of one
// line and an HTML page of 100,000 nested lists. Each is made into a book in a program of its own
// (so that each peak is its own): the time until the book is made or refused, what the reader is
// told, and the peak memory of the web process and of the whole program. A run that passes the
// time or memory cap is stopped there (its figure is then "more than"), so that an older build
// can be measured too without taking the machine's memory:
//   scripts/bench.sh hostile-documents [--only NAME,...] [--cap-seconds 300] [--cap-mib 3072]
//                                      [--against /path/to/other/velumora]
import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import { binary, inPage, repoRoot, sleep, startApp } from '../tests/e2e/harness.mjs';
import { programProcesses } from './processes.mjs';
import { keepFigures } from './support.mjs';

const fixtures = await import(join(repoRoot, 'frontend/tests/documents/creation-fixtures.js'));

const encode = (text) => Buffer.from(text, 'utf8');

const inputs = [
  ['nested-cells', 'cells.docx', () => fixtures.nestedTablesDocx(30, 30)],
  ['shared-strings', 'strings.xlsx', () => fixtures.sharedStringsXlsx(14e6)],
  ['styled-cells', 'styled.xlsx', () => fixtures.styledCellsXlsx(2000, 10000)],
  ['use-chain', 'figure.epub', () => fixtures.svgFigureEpub(fixtures.useChainSvg(8, 10))],
  ['filters', 'filters.epub', () => fixtures.svgFigureEpub(fixtures.filteredSvg(40))],
  ['paragraph-txt', 'paragraph.txt', () => encode(fixtures.runningText(1e6))],
  ['paragraph-html', 'paragraph.html', () => encode(`<p>${fixtures.runningText(1e6)}</p>`)],
  ['one-line-markdown', 'line.md', () => encode(fixtures.runningText(9.5e6))],
  ['nested-lists', 'lists.html', () => encode(fixtures.nestedListsHtml(100000))],
];

// Starts the making without waiting for it: the page may not answer while it works.
const startScript = `
  const { createBookPdf, bookTitle } = window.velumoraTesting.bookCreation;
  const { writeBook } = window.velumoraTesting.bridge;
  window.__made = null;
  const t0 = performance.now();
  createBookPdf(args[0]).then(
    async (bytes) => {
      const path = await writeBook(bookTitle(args[0]), bytes);
      window.__made = { ms: performance.now() - t0, path };
    },
    (error) => { window.__made = { ms: performance.now() - t0, message: String(error?.message ?? error) }; },
  );
  return true;
`;

const mib = (kb) => kb / 1024;

async function run(program, name, file, bytes, caps) {
  const app = await startApp({ name: `bench-hostile-${name}`, program });
  await app.driver.manage().setTimeouts({ script: 5000 });
  const path = join(app.homeDir, file);
  writeFileSync(path, bytes);
  const peaks = { webMiB: 0, programMiB: 0 };
  let stopped = null;
  const watch = setInterval(() => {
    const members = programProcesses(app.homeDir);
    const web = members.find((p) => p.exe.endsWith('/WebKitWebProcess'));
    peaks.webMiB = Math.max(peaks.webMiB, mib(web?.peak ?? 0));
    peaks.programMiB = Math.max(peaks.programMiB, mib(members.reduce((sum, p) => sum + p.rss, 0)));
    if (!stopped && peaks.programMiB > caps.mib) {
      stopped = `past ${caps.mib} MiB`;
      // The web process is ended at once, before it takes the machine's memory.
      if (web) process.kill(web.pid, 'SIGKILL');
    }
  }, 200);
  const started = Date.now();
  let made = null;
  let result;
  try {
    await inPage(app, startScript, [path]);
    while (!made && !stopped) {
      if (Date.now() - started > caps.seconds * 1000) stopped = `past ${caps.seconds} s`;
      else {
        made = await inPage(app, 'return window.__made;').catch(() => null);
        if (!made) await sleep(500);
      }
    }
    result = stopped ? `stopped ${stopped}` : made.message ? `refused: ${made.message}` : 'made';
    if (made?.path) result += `, ${/^Pages:\s+(\d+)/m.exec(execFileSync('pdfinfo', [made.path], { encoding: 'utf8' }))[1]} pages`;
  } finally {
    clearInterval(watch);
    await app.quit();
    rmSync(app.homeDir, { recursive: true, force: true });
  }
  const seconds = made ? made.ms / 1000 : (Date.now() - started) / 1000;
  return { name, inputKiB: bytes.length / 1024, seconds, stopped: Boolean(stopped), result, ...peaks };
}

async function main() {
  const { values: options } = parseArgs({
    options: {
      only: { type: 'string' },
      'cap-seconds': { type: 'string', default: '300' },
      'cap-mib': { type: 'string', default: '3072' },
      against: { type: 'string' },
    },
  });
  const caps = { seconds: Number(options['cap-seconds']), mib: Number(options['cap-mib']) };
  const only = options.only ? new Set(options.only.split(',')) : null;
  const programs = [{ name: 'this build', path: binary }, ...(options.against ? [{ name: options.against, path: options.against }] : [])];
  const figures = [];
  const f = (n) => n.toFixed(1);
  for (const [name, file, make] of inputs) {
    if (only && !only.has(name)) continue;
    const bytes = Buffer.from(await make());
    for (const program of programs) {
      const figure = { program: program.name, ...(await run(program.path, name, file, bytes, caps)) };
      figures.push(figure);
      const more = figure.stopped ? '> ' : '';
      console.log(
        `${name} (${f(figure.inputKiB)} KiB), ${program.name}: ${more}${f(figure.seconds)} s; web process peak ${more}${f(figure.webMiB)} MiB, ` +
          `program ${more}${f(figure.programMiB)} MiB; ${figure.result}`,
      );
    }
  }
  keepFigures('hostile-documents', { caps, figures });
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
