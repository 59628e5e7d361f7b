// The peer of the translation benchmark (bench_translate_bench runs it in the same run): the same
// greedy loop as the back end's batch translation, in JavaScript with onnxruntime-node and the
// reference tokenizer.json reader, over the same model files and texts. Prints
// {"sentences_per_second": ...} after a warm-up run.
// Usage: node translate-peer.mjs MODEL_DIR TEXTS.json SECONDS THREADS
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const ort = createRequire(join(here, 'peers/package.json'))('onnxruntime-node');
const { Tokenizer } = createRequire(join(resolve(here, '..'), 'frontend/package.json'))('@huggingface/tokenizers');

const [modelDir, textsPath, secondsText, threadsText] = process.argv.slice(2);
const texts = JSON.parse(readFileSync(textsPath, 'utf8'));
const config = JSON.parse(readFileSync(join(modelDir, 'config.json'), 'utf8'));
const tokenizerDocument = JSON.parse(readFileSync(join(modelDir, 'tokenizer.json'), 'utf8'));
tokenizerDocument.normalizer = null;  // the load's edit of a Precompiled normalizer without a map
const tokenizer = new Tokenizer(tokenizerDocument, {});
const options = { intraOpNumThreads: Number(threadsText), executionProviders: ['cpu'] };
const encoder = await ort.InferenceSession.create(readFileSync(join(modelDir, 'onnx/encoder_model_quantized.onnx')), options);
const decoder = await ort.InferenceSession.create(readFileSync(join(modelDir, 'onnx/decoder_model_merged_quantized.onnx')), options);

const pad = BigInt(config.pad_token_id);
const eos = BigInt(config.eos_token_id);
const start = BigInt(config.decoder_start_token_id);
const layers = config.decoder_layers;
const heads = config.decoder_attention_heads;
const headDim = config.d_model / heads;

function choose(values, offset, size) {
  let best = -Infinity;
  let chosen = 0;
  for (let j = 0; j < size; ++j) {
    if (BigInt(j) === pad) continue;
    if (values[offset + j] > best) {
      best = values[offset + j];
      chosen = j;
    }
  }
  return BigInt(chosen);
}

async function translateBatch(batch) {
  const rows = batch.map((text) => tokenizer.encode(text).ids.slice(0, 256));
  const n = rows.length;
  const L = Math.max(1, ...rows.map((row) => row.length));
  const ids = new BigInt64Array(n * L).fill(pad);
  const mask = new BigInt64Array(n * L);
  rows.forEach((row, r) => row.forEach((id, k) => {
    ids[r * L + k] = BigInt(id);
    mask[r * L + k] = 1n;
  }));
  const maskTensor = new ort.Tensor('int64', mask, [n, L]);
  const encoded = await encoder.run({ input_ids: new ort.Tensor('int64', ids, [n, L]), attention_mask: maskTensor });
  const states = encoded[encoder.outputNames[0]];

  const zeros = new ort.Tensor('float32', new Float32Array(n * heads * headDim), [n, heads, 1, headDim]);
  const past = {};
  for (let i = 0; i < layers; ++i)
    for (const part of ['decoder.key', 'decoder.value', 'encoder.key', 'encoder.value']) past[`past_key_values.${i}.${part}`] = zeros;
  const firstFetches = ['logits'];
  for (const side of ['decoder', 'encoder'])
    for (let i = 0; i < layers; ++i) firstFetches.push(`present.${i}.${side}.key`, `present.${i}.${side}.value`);
  const laterFetches = firstFetches.slice(0, 1 + 2 * layers);

  const step = new BigInt64Array(n).fill(start);
  const generated = rows.map(() => []);
  const finished = rows.map(() => false);
  const lastStep = Math.min(2 * L, 390) + 9;
  for (let s = 0; ; ++s) {
    const out = await decoder.run(
      {
        encoder_attention_mask: maskTensor,
        input_ids: new ort.Tensor('int64', step, [n, 1]),
        encoder_hidden_states: states,
        ...past,
        use_cache_branch: new ort.Tensor('bool', [s > 0], [1]),
      },
      s === 0 ? firstFetches : laterFetches,
    );
    const [, T, V] = out.logits.dims;
    for (let r = 0; r < n; ++r) {
      const id = choose(out.logits.data, (r * T + T - 1) * V, V);
      if (!finished[r]) {
        if (id === eos) finished[r] = true;
        else generated[r].push(Number(id));
      }
      step[r] = finished[r] ? eos : id;
    }
    for (let i = 0; i < layers; ++i) {
      for (const part of ['key', 'value']) {
        past[`past_key_values.${i}.decoder.${part}`] = out[`present.${i}.decoder.${part}`];
        if (s === 0) past[`past_key_values.${i}.encoder.${part}`] = out[`present.${i}.encoder.${part}`];
      }
    }
    if (finished.every(Boolean) || s === lastStep) break;
  }
  return generated.map((row) => tokenizer.decode(row, { skip_special_tokens: true, clean_up_tokenization_spaces: false }));
}

const check = await translateBatch(texts);
const seconds = Number(secondsText);
const begin = process.hrtime.bigint();
let sentences = 0;
while (Number(process.hrtime.bigint() - begin) / 1e9 < seconds) {
  sentences += (await translateBatch(texts)).length;
}
const elapsed = Number(process.hrtime.bigint() - begin) / 1e9;
process.stdout.write(`${JSON.stringify({ sentences_per_second: sentences / elapsed, first: check[0] })}\n`);
