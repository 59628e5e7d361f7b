// Command round trips through the real web view: 1,000 sequential small calls, and 10 MiB raw each
// way (page -> back end with cover_write, back end -> page with read_file), beside a copy of the
// same bytes inside the page in the same run.
// Run: DISPLAY=... node bench/channel.bench.mjs   (or under xvfb-run)
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { startApp } from '../tests/e2e/harness.mjs';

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
} finally {
  await app.quit();
}
