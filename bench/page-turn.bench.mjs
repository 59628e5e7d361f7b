// Page turns in the real program: frames per second and frame times while the book page curls a
// soft page, in the main window at its opening size (1180 × 760), on every processor, on two and
// on one (the program, its web processes and the X server kept on them with taskset). The book is
// a 300-page PDF opened through the app shell in the middle; after warm-up turns, forward and
// backward turns 1.5 s apart (the pages a forward turn asks for are made in the pause) are
// measured one by one from the frame's own animation frames. A 2,415-page book of the same pages
// is measured the same way after it on the same processors, so that what grows with the page count
// shows beside the short book. Beside each, in the same run and on the same processors, the peer:
// the frame clock of the same book page at rest (what the display gives when nothing is drawn),
// which bounds what any turn can reach.
// Run after a build:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" third_party/node/bin/node bench/page-turn.bench.mjs [turns] [cpus ...]
// cpus are taskset lists, "all" for every processor; by default all, the last two, the last one.
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { inPage, sleep, startApp } from '../tests/e2e/harness.mjs';
import {
  cpuCount,
  historyEntry,
  keepFigures,
  libraryHome,
  libraryShownScript,
  makePdf,
  median,
  openAndShowScript,
  percentile,
  pinDisplayServer,
} from './support.mjs';

const turns = Number(process.argv[2]) || 14;
const warmUpTurns = 4;
const flipWindowMs = 700; // the book page's flipping time
const pauseMs = 1500;
const cpus = (() => {
  const asked = process.argv.slice(3);
  if (asked.length > 0) return asked.map((c) => (c === 'all' ? null : c));
  const last = cpuCount(null) - 1;
  return last >= 2 ? [null, `${last - 1},${last}`, `${last}`] : [null, `${last}`];
})();

// In the main page: one turn (or, for 'rest', none) of the book in the reader's frame; the
// intervals between the frame's animation frames during the turn, the first one counted from the
// frame before the call.
const turnScript = `
  const [direction, windowMs] = args;
  const w = window.velumoraTesting.app.reader.bookWindow;
  const frame = () => new Promise((r) => w.requestAnimationFrame(r));
  const before = await frame();
  if (direction !== 'rest') w.book[direction]();
  const times = [before];
  while (times.at(-1) - before < windowMs) times.push(await frame());
  return times.slice(1).map((t, i) => t - times[i]);
`;

async function measure(home, book, cpuList) {
  const before = pinDisplayServer(cpuList);
  const app = await startApp({ name: 'bench-page-turn', homeDir: home, cpus: cpuList ?? undefined });
  try {
    await inPage(app, libraryShownScript);
    await sleep(1000);
    await inPage(app, openAndShowScript, book);
    // Let the first spreads, thumbnails and words that the opening asked for be made.
    await sleep(4000);
    const viewport = await inPage(app, 'return [window.outerWidth, window.outerHeight, innerWidth, innerHeight];');
    const sequence = [];
    for (let i = 0; i < turns / 2; i += 1) sequence.push('next');
    for (let i = 0; i < turns / 2; i += 1) sequence.push('prev');
    const warm = [];
    for (const direction of ['next', 'prev', 'next', 'prev'].slice(0, warmUpTurns)) {
      warm.push(await inPage(app, turnScript, direction, flipWindowMs));
      await sleep(pauseMs);
    }
    const measured = [];
    for (const direction of sequence) {
      measured.push(await inPage(app, turnScript, direction, flipWindowMs));
      await sleep(pauseMs);
    }
    const rest = [];
    for (let i = 0; i < 4; i += 1) rest.push(await inPage(app, turnScript, 'rest', flipWindowMs));
    return { viewport, warm, measured, rest };
  } finally {
    await app.quit();
    pinDisplayServer(before);
  }
}

const fps = (deltas) => (1000 * deltas.length) / deltas.reduce((a, b) => a + b, 0);

const pageCounts = [300, 2415];

async function main() {
  const home = await libraryHome();
  const books = [];
  for (const pageCount of pageCounts) {
    const file = join(home, 'Documents', `book-${pageCount}.pdf`);
    writeFileSync(file, await makePdf(pageCount, 'Page'));
    books.push({ pageCount, file });
  }
  const history = join(home, '.local/share/app.velumora.desktop/history.json');
  const results = [];
  try {
    for (const cpuList of cpus) {
      for (const { pageCount, file } of books) {
        writeFileSync(history, JSON.stringify([historyEntry(file, pageCount, 149)]));
        results.push({ pageCount, cpus: cpuList ?? 'all', processors: cpuCount(cpuList), ...(await measure(home, file, cpuList)) });
      }
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
  const f = (n) => n.toFixed(1);
  console.log(`page turns, ${turns} soft turns after ${warmUpTurns} warm-up turns, window ${results[0].viewport.slice(0, 2).join(' × ')}`);
  const summary = (r) => ({ fps: median(r.measured.map(fps)), p95: percentile(r.measured.flat(), 0.95) });
  for (const r of results) {
    const perTurn = r.measured.map(fps);
    const frames = r.measured.flat();
    // The turn is first drawn in the second frame after the call (the library animates from the
    // next animation frame on); the frames after it until the last are the curl's steady ones.
    const firsts = r.measured.map((d) => d[1]);
    const steady = r.measured.flatMap((d) => d.slice(2, -1));
    const rest = r.rest.flat();
    console.log(
      `  ${r.pageCount} pages, ${r.processors} processor${r.processors === 1 ? '' : 's'} (${r.cpus}): ${f(median(perTurn))} fps (turns ${f(Math.min(...perTurn))}–${f(Math.max(...perTurn))}), ` +
        `p95 frame ${f(percentile(frames, 0.95))} ms, first drawn frame ${f(median(firsts))} ms, steady frames ${f(median(steady))} ms ` +
        `(medians), worst ${f(Math.max(...frames))} ms; ` +
        `warm-up turns ${r.warm.map((d) => f(fps(d))).join(', ')} fps; at rest (peer) ${f(fps(rest))} fps, p95 ${f(percentile(rest, 0.95))} ms`,
    );
  }
  for (const cpuList of cpus) {
    const [short, long] = pageCounts.map((count) =>
      results.find((r) => r.pageCount === count && r.cpus === (cpuList ?? 'all')),
    );
    const a = summary(short);
    const b = summary(long);
    console.log(
      `  ${long.pageCount} beside ${short.pageCount} pages on ${short.processors} processor${short.processors === 1 ? '' : 's'}: ` +
        `fps ${((100 * b.fps) / a.fps).toFixed(0)} %, p95 frame ${((100 * b.p95) / a.p95).toFixed(0)} %`,
    );
  }
  keepFigures('page-turn', results);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
