// Cold start: from the moment the program is started to the library painted with 200 history
// entries (the covers of the cards in view drawn), beside the same program started on an empty
// library in the same run (runs alternate, one warm-up each). The peer is the start itself (GTK,
// the web, network and GPU processes, the page's code and the library's loading), so the
// difference is what the 200 entries and covers cost. Run after a build:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" third_party/node/bin/node bench/cold-start.bench.mjs [runs]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { inPage, startApp } from '../tests/e2e/harness.mjs';
import {
  keepFigures,
  libraryHome,
  libraryPaintedScript,
  median,
  programMemory,
  spread,
  stampingLauncher,
} from './support.mjs';

const runs = Number(process.argv[2]) || 7;
const entries = 200;

async function coldStart(homeDir, count) {
  const stamps = mkdtempSync(join(tmpdir(), 'velumora-stamp-'));
  const launcher = stampingLauncher(stamps);
  const app = await startApp({ name: 'bench-cold-start', homeDir, program: launcher.program });
  try {
    const times = await inPage(app, libraryPaintedScript, count, 30000);
    const started = launcher.startedAtMs();
    return {
      ms: times.painted - started,
      contentfulMs: times.contentful - started,
      loadedMs: times.loaded - started,
      late: times.late,
      memory: programMemory(homeDir),
    };
  } finally {
    await app.quit();
    rmSync(stamps, { recursive: true, force: true });
  }
}

async function main() {
  const full = await libraryHome({ entries });
  const empty = await libraryHome();
  const results = { full: [], empty: [] };
  try {
    for (let i = 0; i <= runs; i += 1) {
      const a = await coldStart(full, entries);
      const b = await coldStart(empty, 0);
      if (i === 0) continue; // warm-up: first start of each home creates the web engine's folders
      results.full.push(a);
      results.empty.push(b);
    }
  } finally {
    rmSync(full, { recursive: true, force: true });
    rmSync(empty, { recursive: true, force: true });
  }
  const ms = (list) => list.map((r) => r.ms);
  const ratios = results.full.map((r, i) => r.ms / results.empty[i].ms);
  const late = results.full.filter((r) => r.late).length;
  console.log(`cold start to the library painted, ${runs} runs each, alternating (median, min–max)`);
  console.log(`  ${entries} entries with covers: ${median(ms(results.full)).toFixed(0)} ms (${spread(ms(results.full))})`);
  console.log(
    `    first contentful paint ${median(results.full.map((r) => r.contentfulMs)).toFixed(0)} ms, ` +
      `last cover in view loaded ${median(results.full.map((r) => r.loadedMs)).toFixed(0)} ms`,
  );
  console.log(`  empty library (peer):     ${median(ms(results.empty)).toFixed(0)} ms (${spread(ms(results.empty))})`);
  console.log(`  ratio pair by pair: median ${median(ratios).toFixed(2)} (${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)})`);
  console.log(
    `  memory when painted: ${median(results.full.map((r) => r.memory.rssMiB)).toFixed(0)} MiB resident ` +
      `(${median(results.full.map((r) => r.memory.pssMiB)).toFixed(0)} MiB proportional), empty ` +
      `${median(results.empty.map((r) => r.memory.rssMiB)).toFixed(0)} MiB`,
  );
  if (late > 0) console.log(`  ${late} runs of the full library were complete before the watch began: their figure is its first paint`);
  keepFigures('cold-start', { entries, runs, results });
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
