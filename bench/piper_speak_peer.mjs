// The peer of the speech benchmark: the same synthetic voice run through onnxruntime-node with the
// same inputs and thread count, timed per call (tensors made, run, samples taken as bytes).
// Usage: third_party/node/bin/node bench/piper_speak_peer.mjs MODEL.onnx INPUTS.json
//   INPUTS.json: {"ids": [...], "scales": [a, b, c], "threads": n, "iterations": n}
// Prints {"median_ms", "mean_ms", "samples"} on standard output.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), 'peers/package.json'));
const ort = require('onnxruntime-node');

const [modelPath, inputsPath] = process.argv.slice(2);
const inputs = JSON.parse(readFileSync(inputsPath, 'utf8'));
const session = await ort.InferenceSession.create(readFileSync(modelPath), {
  intraOpNumThreads: inputs.threads,
  executionProviders: ['cpu'],
});

const ids = BigInt64Array.from(inputs.ids, (id) => BigInt(id));
async function speak() {
  const feeds = {
    input: new ort.Tensor('int64', ids, [1, ids.length]),
    input_lengths: new ort.Tensor('int64', BigInt64Array.of(BigInt(ids.length)), [1]),
    scales: new ort.Tensor('float32', Float32Array.from(inputs.scales), [3]),
  };
  const result = await session.run(feeds, [session.outputNames[0]]);
  const samples = result[session.outputNames[0]].data;
  return Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
}

for (let i = 0; i < 20; i++) await speak();
const times = [];
let samples = 0;
for (let i = 0; i < inputs.iterations; i++) {
  const start = process.hrtime.bigint();
  const bytes = await speak();
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
  samples = bytes.length / 4;
}
times.sort((a, b) => a - b);
const mean = times.reduce((a, b) => a + b, 0) / times.length;
process.stdout.write(JSON.stringify({ median_ms: times[Math.floor(times.length / 2)], mean_ms: mean, samples }));
