// From the start of a program with a PDF on its command line to the page's text on screen, for
// Velumora beside the desktop's own readers (evince and zathura, installed by scripts/setup.sh
// --bench), measured from outside and the same way for all: the screen is read every 10 ms by
// bench/tools/screen_watch from just before the program is started until it has stopped changing,
// and the page's text counts as shown in the first picture holding 90 % of the ink that the
// document's pages hold at the end. Every start is in a fresh home; the programs take turns, run
// after run, so that a change in the machine's load falls on all of them; figures are medians.
// Memory is that of all the program's processes, 5 s or more after the page was shown (resident,
// and proportional: shared pages split between the processes that map them), beside an empty web
// view in a window of the program's size (bench/tools/empty_view), the floor of what a program
// of this kind holds, and the time that web view takes to show a page of one line of text, the floor
// of a program's start to its text. Then a book opened from Velumora's library: from the click on its card to
// its text on screen, beside the same program's start. Run after a build:
//   scripts/bench.sh start-to-page [runs] [--only NAME,...] [--against OTHER-BUILD]
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join } from 'node:path';

import { appEnvironment, binary, frontendRequire, inPage, makeHome, outputDir, repoRoot, sleep, startApp } from '../tests/e2e/harness.mjs';
import { dataDirOf, historyEntry, keepFigures, makePdf, median, spread } from './support.mjs';

const { PDFDocument, StandardFonts } = frontendRequire('pdf-lib');

const args = process.argv.slice(2);
const runs = Number(args.find((a) => /^\d+$/.test(a))) || 5;
const only = args.includes('--only') ? args[args.indexOf('--only') + 1].split(',') : null;
const tools = join(repoRoot, 'build/bench/tools');
const settleMs = 4000;
const memoryAfterMs = 5000;
const giveUpMs = 40000;

// A4 pages holding one line of text each.
async function oneLinePdf(pages) {
  const pdf = await PDFDocument.create();
  const font = await pdf.embedFont(StandardFonts.Helvetica);
  for (let i = 0; i < pages; i += 1) {
    pdf.addPage([595, 842]).drawText(`This is page ${i + 1} of ${pages}, one line of text.`, { x: 72, y: 760, size: 14, font });
  }
  return Buffer.from(await pdf.save());
}

const documents = [
  { name: 'R-data', what: 'R Data Import/Export (41 pages)', file: '/usr/share/R/doc/manual/R-data.pdf' },
  { name: 'lines-300', what: 'a 300-page PDF, one line a page', make: () => oneLinePdf(300) },
  { name: 'book-300', what: "bench's 300-page generated book", make: () => makePdf(300, 'Page') },
  { name: 'lines-2415', what: 'a 2,415-page PDF, one line a page', make: () => oneLinePdf(2415) },
  { name: 'refman', what: "R's reference manual (2,415 pages)", file: '/usr/share/R/doc/manual/fullrefman.pdf' },
  { name: 'pgfmanual', what: 'pgfmanual (1,321 pages, LaTeX)', file: '/usr/share/doc/texlive-doc/generic/pgf/pgfmanual.pdf' },
];

// Each with the key that goes on to the next page (evince and zathura: a screenful further).
const programs = [
  { name: 'velumora', command: binary, nextKey: 'Right' },
  { name: 'evince', command: '/usr/bin/evince', nextKey: 'Next' },
  { name: 'zathura', command: '/usr/bin/zathura', nextKey: 'Next' },
];
if (args.includes('--against')) {
  // Another build of the program beside this one, in the same run.
  programs.splice(1, 0, { name: 'velumora-other', command: args[args.indexOf('--against') + 1], nextKey: 'Right' });
}

// Every process whose environment names this home: the program, its web, network and helper
// processes, and any service it had started for it.
function processesOf(home) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) continue;
      const status = readFileSync(`/proc/${entry}/status`, 'utf8');
      const rss = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
      const pss = Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${entry}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
      found.push({ pid: Number(entry), name: /Name:\s+(\S+)/.exec(status)?.[1], rss, pss });
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

function memoryOf(home) {
  const list = processesOf(home).filter((p) => p.rss > 0);
  const mib = (kb) => kb / 1024;
  return {
    rssMiB: mib(list.reduce((s, p) => s + p.rss, 0)),
    pssMiB: mib(list.reduce((s, p) => s + p.pss, 0)),
    processes: list.map((p) => `${p.name} ${mib(p.rss).toFixed(0)}`),
  };
}

async function endAll(child, home) {
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {
    // gone already
  }
  const deadline = Date.now() + 5000;
  while (processesOf(home).length > 0 && Date.now() < deadline) await sleep(100);
  for (const p of processesOf(home)) {
    try {
      process.kill(p.pid, 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
  while (processesOf(home).length > 0 && Date.now() < deadline + 3000) await sleep(100);
}

// Starts the watcher; resolves it once it reads the screen.
function startWatcher(keep) {
  const watcher = spawn(join(tools, 'screen_watch'), ['--interval', '10', '--keep', keep], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: watcher.stdout });
  const state = { lastChange: 0, changes: [], pageSeen: 0, result: null, ready: null };
  state.ready = new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      if (line === 'ready') resolve();
      else if (line.startsWith('change ')) {
        state.lastChange = Number(line.slice(7));
        state.changes.push(state.lastChange);
      }
      else if (line.startsWith('page ')) state.pageSeen = Number(line.slice(5));
      else if (line.startsWith('{')) state.result = JSON.parse(line);
    });
    watcher.once('exit', () => reject(new Error('the screen watcher ended')));
  });
  state.stop = () =>
    new Promise((resolve) => {
      watcher.once('exit', () => resolve(state.result));
      watcher.stdin.end('stop\n');
    });
  return state;
}

// Waits until a page was seen and the screen has not changed for `settleMs` since, at the earliest
// `leastMs` after `t0`: a program may show a still window for seconds before its page (a large
// file being read).
async function settled(watch, t0, leastMs = 3000) {
  for (;;) {
    const now = Date.now();
    if (now - t0 > giveUpMs) return false;
    if (now - t0 > leastMs && watch.pageSeen > 0 && now - watch.lastChange > settleMs) return true;
    await sleep(100);
  }
}

const pictures = join(outputDir, 'bench', 'start-to-page');

// One start of `program` on `file` in a fresh home, watched from before it starts.
async function startOnce(program, file, label) {
  const home = makeHome('velumora-start-');
  const keep = join(pictures, `${label}.pgm`);
  const watch = startWatcher(keep);
  await watch.ready;
  const t0 = Date.now();
  const child = spawn(program.command, [file], {
    env: appEnvironment(home, { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS }),
    stdio: 'ignore',
    detached: true,
  });
  try {
    const calm = await settled(watch, t0);
    const result = await watch.stop();
    const shownMs = result && result.shown > 0 ? result.shown - t0 : null;
    if (shownMs !== null) {
      const wait = t0 + shownMs + memoryAfterMs - Date.now();
      if (wait > 0) await sleep(wait);
    }
    const memory = memoryOf(home);
    memory.afterMs = shownMs === null ? null : Date.now() - t0 - shownMs;
    const turnMs = program.nextKey && result?.pages?.length ? await nextPageOnce(program, result.pages[0], `${label}-turn`) : null;
    return { shownMs, calm, pages: result?.pages ?? [], ink: result?.ink ?? 0, memory, turnMs };
  } finally {
    await endAll(child, home);
    rmSync(home, { recursive: true, force: true });
  }
}

// From the key that goes to the next page to the first change on screen, with the pointer
// resting in the middle of the page (where the keys go without a window manager).
async function nextPageOnce(program, [x, y, width, height], label) {
  execFileSync('xdotool', ['mousemove', String(Math.round(x + width / 2)), String(Math.round(y + height / 2))]);
  await sleep(1500);
  const watch = startWatcher(join(pictures, `${label}.pgm`));
  await watch.ready;
  await sleep(200);
  const t0 = Date.now();
  execFileSync('xdotool', ['key', program.nextKey]);
  await sleep(1500);
  await watch.stop();
  // The first change after the key: one before it is the program still drawing (a page, its
  // thumbnails), and then the figure is left out.
  const before = watch.changes.slice(1).some((at) => at < t0);
  const moved = watch.changes.find((at) => at >= t0);
  return before || moved === undefined ? null : moved - t0;
}

// The empty web view's memory, 5 s after its window is up.
async function floorMemory() {
  const home = makeHome('velumora-floor-');
  const child = spawn(join(tools, 'empty_view'), [], { env: appEnvironment(home), stdio: 'ignore', detached: true });
  try {
    await sleep(8000);
    return memoryOf(home);
  } finally {
    await endAll(child, home);
    rmSync(home, { recursive: true, force: true });
  }
}

// The floor of the time: the empty web view started on a page of one line of text, as the one-line
// PDFs hold, timed as the programs are (its page is no book, so no page is turned).
async function floorStarts(count) {
  const page = join(makeHome('velumora-floor-page-'), 'page.html');
  writeFileSync(
    page,
    '<!doctype html><html><body style="margin:0;background:#fff"><p style="font:19px sans-serif;margin:120px 0 0 160px">' +
      'This is page 1 of 300, one line of text.</p></body></html>',
  );
  const program = { name: 'empty web view', command: join(tools, 'empty_view') };
  const times = [];
  for (let i = 0; i <= count; i += 1) {
    const result = await startOnce(program, page, `floor-${i}`);
    if (i > 0 && result.shownMs !== null) times.push(result.shownMs);
  }
  return times;
}

// A book opened from the library: Velumora started on a home whose history holds the book, the
// card clicked once the library has settled, timed from the click to the text on screen.
async function fromLibraryOnce(file, pageCount, label) {
  const home = makeHome('velumora-library-');
  mkdirSync(dataDirOf(home), { recursive: true });
  writeFileSync(join(dataDirOf(home), 'history.json'), JSON.stringify([historyEntry(file, pageCount, 0)]));
  const app = await startApp({ name: 'bench-start-library', homeDir: home });
  try {
    const card = await inPage(
      app,
      `for (;;) {
         if (document.querySelector('.library .book-card[data-entry]')) break;
         await new Promise((r) => setTimeout(r, 50));
       }
       await new Promise((r) => setTimeout(r, 2000));
       const box = document.querySelector('.library .book-card[data-entry]').getBoundingClientRect();
       return { x: box.left + box.width / 2, y: box.top + box.height / 3, dx: window.screenX, dy: window.screenY,
                outer: window.outerHeight - window.innerHeight };`,
    );
    const windowId = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Velumora$'], { encoding: 'utf8' }).trim().split('\n').pop();
    const geometry = execFileSync('xwininfo', ['-id', windowId], { encoding: 'utf8' });
    const num = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(geometry)[1]);
    const x = Math.round(num('Absolute upper-left X') + card.x);
    const y = Math.round(num('Absolute upper-left Y') + num('Height') - (await inPage(app, 'return window.innerHeight;')) + card.y);
    const watch = startWatcher(join(pictures, `${label}.pgm`));
    await watch.ready;
    execFileSync('xdotool', ['mousemove', String(x), String(y)]);
    await sleep(300);
    const t0 = Date.now();
    execFileSync('xdotool', ['click', '1']);
    // The library is a page with ink already: the book is waited for at least 8 s.
    await settled(watch, t0, 8000);
    const result = await watch.stop();
    return result && result.shown > t0 ? result.shown - t0 : null;
  } finally {
    await app.quit();
    rmSync(home, { recursive: true, force: true });
  }
}

function pdfPages(file) {
  return Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [file], { encoding: 'utf8' }))[1]);
}

async function main() {
  for (const program of programs) {
    if (!existsSync(program.command)) throw new Error(`${program.command} is missing: run scripts/setup.sh --bench`);
  }
  mkdirSync(pictures, { recursive: true });
  const scratch = makeHome('velumora-start-docs-');
  const chosen = documents.filter((d) => !only || only.includes(d.name));
  for (const doc of chosen) {
    if (doc.make) {
      doc.file = join(scratch, `${doc.name}.pdf`);
      writeFileSync(doc.file, await doc.make());
    }
    if (!existsSync(doc.file)) throw new Error(`${doc.file} is missing: run scripts/setup.sh --bench`);
    doc.pageCount = pdfPages(doc.file);
    doc.results = Object.fromEntries(programs.map((p) => [p.name, []]));
    doc.library = [];
  }
  const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const loads = [load()];
  let floor;
  try {
    // One warm-up round (the page cache, the font cache), then the measured ones.
    for (let round = 0; round <= runs; round += 1) {
      for (const doc of chosen) {
        for (const program of programs) {
          const result = await startOnce(program, doc.file, `${doc.name}-${program.name}`);
          console.error(`${doc.name} ${program.name}: ${result.shownMs} ms, ${result.memory.rssMiB.toFixed(0)} MiB`);
          if (round > 0) doc.results[program.name].push(result);
        }
        if (round > 0) {
          doc.library.push(await fromLibraryOnce(doc.file, doc.pageCount, `${doc.name}-library`));
          console.error(`${doc.name} from the library: ${doc.library.at(-1)} ms`);
        }
      }
      loads.push(load());
    }
    floor = await floorMemory();
    floor.startMs = await floorStarts(runs);
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }

  const f = (n) => (n === null || n === undefined ? '–' : n.toFixed(0));
  const shown = (list) => list.map((r) => r.shownMs).filter((v) => v !== null);
  console.log(`start to the page's text on screen, ${runs} runs, programs taking turns (median, min–max); load average ${loads.join(' / ')}`);
  for (const doc of chosen) {
    const evince = shown(doc.results.evince);
    const line = programs.map((p) => {
      const list = shown(doc.results[p.name]);
      const missed = doc.results[p.name].length - list.length;
      return `${p.name} ${f(median(list))} ms (${list.length ? spread(list) : '–'})${missed ? `, ${missed} not seen` : ''}`;
    });
    console.log(`  ${doc.what}: ${line.join(', ')}`);
    const ratio = (ours, peer) =>
      median(doc.results[ours].map((r, i) => (r.shownMs && doc.results[peer][i].shownMs ? r.shownMs / doc.results[peer][i].shownMs : null)).filter(Boolean));
    for (const ours of programs.filter((p) => p.name.startsWith('velumora')).map((p) => p.name)) {
      console.log(`    ${ours} / evince run by run: median ${ratio(ours, 'evince').toFixed(2)}×; / zathura ${ratio(ours, 'zathura').toFixed(2)}×`);
    }
    const mem = (name, key) => median(doc.results[name].map((r) => r.memory[key]));
    console.log(
      `    memory ≥ 5 s after the page (resident / proportional MiB): ` +
        programs.map((p) => `${p.name} ${f(mem(p.name, 'rssMiB'))} / ${f(mem(p.name, 'pssMiB'))}`).join(', ') +
        `; Velumora / evince ${(mem('velumora', 'rssMiB') / mem('evince', 'rssMiB')).toFixed(2)}× resident, ` +
        `${(mem('velumora', 'pssMiB') / mem('evince', 'pssMiB')).toFixed(2)}× proportional`,
    );
    const turns = (name) => doc.results[name].map((r) => r.turnMs).filter((v) => v !== null);
    console.log(
      `    next page by key to the first change on screen: ` +
        programs.map((p) => `${p.name} ${f(median(turns(p.name)))} ms (${turns(p.name).length ? spread(turns(p.name)) : '–'})`).join(', '),
    );
    const lib = doc.library.filter((v) => v !== null);
    console.log(
      `    opened from the library (click to text): ${f(median(lib))} ms (${lib.length ? spread(lib) : '–'}); ` +
        `/ evince's start ${(median(lib) / median(evince)).toFixed(2)}×`,
    );
  }
  console.log(
    `  the floor, an empty web view in a 1180 × 760 window: ${f(floor.rssMiB)} MiB resident, ${f(floor.pssMiB)} MiB proportional (${floor.processes.join(', ')})`,
  );
  console.log(
    `  the floor of the time, the same web view started on a page of one line of text: ${f(median(floor.startMs))} ms ` +
      `(${floor.startMs.length ? spread(floor.startMs) : '–'})`,
  );
  const oneBook = chosen.find((d) => d.name === 'book-300');
  if (oneBook) {
    const ours = median(oneBook.results.velumora.map((r) => r.memory.rssMiB));
    const oursPss = median(oneBook.results.velumora.map((r) => r.memory.pssMiB));
    console.log(
      `  the 300-page book: Velumora ${f(ours)} MiB resident is ${f(ours - floor.rssMiB)} MiB above the floor ` +
        `(${f(oursPss - floor.pssMiB)} MiB proportional); processes: ${oneBook.results.velumora.at(-1).memory.processes.join(', ')}`,
    );
  }
  keepFigures('start-to-page', {
    runs,
    loads,
    floor,
    documents: chosen.map(({ name, what, pageCount, results, library }) => ({ name, what, pageCount, results, library })),
  });
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
