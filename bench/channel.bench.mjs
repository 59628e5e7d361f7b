// Command round trips through the real web view: 1,000 sequential small calls, and 10 MiB raw each
// way (page -> back end with cover_write, back end -> page with read_file), beside a copy of the
// same bytes inside the page in the same run; then the storage commands the library uses
// (store_write + store_read of a 1 MB history, read_file of 50 MB) beside the same work done
// directly in C++ (bench_storage_bench) in the same run.
// Run after a build: xvfb-run -a third_party/node/bin/node bench/channel.bench.mjs
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { repoRoot, startApp } from '../tests/e2e/harness.mjs';

const app = await startApp({ name: 'channel-bench' });
try {
  const size = 10 * 1024 * 1024;
  const file = join(app.homeDir, 'ten-mib.bin');
  writeFileSync(file, Buffer.alloc(size, 7));
  const result = await app.driver.executeAsyncScript(
    `const [path, size, done] = arguments;
     (async () => {
       const shell = window.velumoraShell;
       const time = async (fn, rounds) => {
         const t0 = performance.now();
         for (let i = 0; i < rounds; i++) await fn();
         return (performance.now() - t0) / rounds;
       };
       await shell.invoke('files_exist', { paths: [] });
       const small = await time(() => shell.invoke('files_exist', { paths: [path] }), 1000);
       const bytes = new Uint8Array(size).fill(3);
       await shell.invoke('cover_write', bytes, { 'x-id': 'bench' });
       const up = await time(() => shell.invoke('cover_write', bytes, { 'x-id': 'bench' }), 5);
       await shell.invoke('read_file', { path });
       const down = await time(() => shell.invoke('read_file', { path }), 5);
       const target = new Uint8Array(size);
       const copy = await time(() => { target.set(bytes); target[0]++; }, 20);
       return { small, up, down, copy };
     })().then(done, (e) => done({ error: String(e) }));`,
    file,
    size,
  );
  if (result.error) throw new Error(result.error);
  const mbps = (ms) => (size / 1e6 / (ms / 1000)).toFixed(0);
  console.log(`small call round trip      ${(result.small * 1000).toFixed(0)} µs per call (1,000 sequential)`);
  console.log(`10 MiB page -> back end    ${result.up.toFixed(1)} ms  ${mbps(result.up)} MB/s`);
  console.log(`10 MiB back end -> page    ${result.down.toFixed(1)} ms  ${mbps(result.down)} MB/s`);
  console.log(`10 MiB copy inside page    ${result.copy.toFixed(2)} ms  ${mbps(result.copy)} MB/s (peer)`);

  const big = join(app.homeDir, 'fifty-mib.pdf');
  writeFileSync(big, Buffer.alloc(50 * 1024 * 1024, 5));
  const storage = await app.driver.executeAsyncScript(
    `const [path, done] = arguments;
     (async () => {
       const shell = window.velumoraShell;
       const entries = [];
       for (let i = 0; JSON.stringify(entries).length < 1000000; i++) {
         entries.push({ id: crypto.randomUUID().toUpperCase(), path: '/home/reader/Books/Some Long Title ' + i + '.pdf',
           title: 'Some Long Title ' + i, pageCount: 400, lastOpened: '2026-12-16T09:00:00Z', isFavorite: false,
           highlights: [{ id: crypto.randomUUID(), page: 3, start: 1, end: 9, text: 'a passage worth keeping, "quoted" and café', color: 'yellow' }] });
       }
       const text = JSON.stringify(entries, null, 1);
       const rounds = 10;
       let t0 = performance.now();
       for (let i = 0; i < rounds; i++) {
         await shell.invoke('store_write', { name: 'history.json', contents: text });
         const back = await shell.invoke('store_read', { name: 'history.json' });
         if (back.length !== text.length) throw new Error('round trip changed the text');
       }
       const store = (performance.now() - t0) / rounds;
       t0 = performance.now();
       for (let i = 0; i < 3; i++) await shell.invoke('read_file', { path });
       const read = (performance.now() - t0) / 3;
       return { store, read, bytes: text.length };
     })().then(done, (e) => done({ error: String(e) }));`,
    big,
  );
  if (storage.error) throw new Error(storage.error);
  console.log(`store_write + store_read   ${storage.store.toFixed(1)} ms for ${(storage.bytes / 1e6).toFixed(2)} MB through the web view`);
  console.log(`read_file 50 MiB           ${storage.read.toFixed(1)} ms through the web view`);
  const direct = execFileSync(join(repoRoot, 'build/bench/bench_storage_bench'), ['--benchmark_format=json'], { encoding: 'utf8' });
  for (const b of JSON.parse(direct).benchmarks) {
    console.log(`${b.name.padEnd(26)} dispatcher ${b.real_time.toFixed(1)} ms, direct C++ ${b.direct_ms.toFixed(1)} ms (peer)`);
  }
} finally {
  await app.quit();
}
