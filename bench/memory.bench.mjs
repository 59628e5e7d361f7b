// Memory of every process of the program (the program, its web, network and GPU processes):
// idle on the library, with one book open (a 300-page PDF through the app shell, its first spread
// shown and four pages turned), after opening and closing 20 further books (each shown, then the
// library again), and with the first book open once more, which must come back near the one-book
// figure. Each figure is taken 5 s after the step, resident (as the operating system counts it,
// shared libraries in every process) and proportional (shared pages split between processes).
// Run after a build:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" third_party/node/bin/node bench/memory.bench.mjs [books]
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { inPage, sleep, startApp } from '../tests/e2e/harness.mjs';
import { keepFigures, libraryHome, libraryShownScript, makePdf, openAndShowScript, programMemory } from './support.mjs';

const books = Number(process.argv[2]) || 20;
const settleMs = 5000;

const turnPages = `
  const w = window.velumoraTesting.app.reader.bookWindow;
  for (const direction of ['next', 'next', 'prev', 'prev']) {
    w.book[direction]();
    await new Promise((r) => setTimeout(r, 1000));
  }
`;

async function main() {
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
  keepFigures('memory', { books, figures });
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
