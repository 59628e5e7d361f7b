// The peer of the detection benchmark: the same detector run through onnxruntime-node on the same
// input tensor with the same thread count (tensor made, run, map taken), one run for each line
// "run" on standard input, so that its runs alternate with the benchmark's own.
// Usage: third_party/node/bin/node bench/manga_detect_peer.mjs MODEL.onnx INPUT.f32 PARAMS.json
//   INPUT.f32: the input "x" as little-endian 32-bit floats
//   PARAMS.json: {"shape": [1, 3, H, W], "threads": n}
// Writes "ready" once loaded, then for each run a line {"ms", "count", "sum"} (count and sum of
// the first output, to check that both ran the same model on the same input).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), 'peers/package.json'));
const ort = require('onnxruntime-node');

const [modelPath, inputPath, paramsPath] = process.argv.slice(2);
const params = JSON.parse(readFileSync(paramsPath, 'utf8'));
const bytes = readFileSync(inputPath);
const input = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
const session = await ort.InferenceSession.create(readFileSync(modelPath), {
  intraOpNumThreads: params.threads,
  executionProviders: ['cpu'],
});

async function detect() {
  const result = await session.run({ x: new ort.Tensor('float32', input, params.shape) }, [session.outputNames[0]]);
  return result[session.outputNames[0]].data;
}

process.stdout.write('ready\n');
for await (const line of createInterface({ input: process.stdin })) {
  if (line !== 'run') break;
  const start = process.hrtime.bigint();
  const map = await detect();
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  let sum = 0;
  for (const v of map) sum += v;
  process.stdout.write(JSON.stringify({ ms, count: map.length, sum }) + '\n');
}
