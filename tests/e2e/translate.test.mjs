// The translation commands in the real program, called through window.velumoraShell.invoke, with
// the model hub played by a loopback server that serves the synthetic Opus-MT-shaped models of
// the test build (their "copy" decoder answers "a b c" as "A B C").
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { repoRoot, startApp } from './harness.mjs';

const modelsDir = join(repoRoot, 'build/tests/tiny-models');
const fixturesDir = join(repoRoot, 'tests/fixtures/translation');
const files = {
  'onnx/encoder_model_quantized.onnx': join(modelsDir, 'translation_encoder.onnx'),
  'onnx/decoder_model_merged_quantized.onnx': join(modelsDir, 'translation_decoder_copy.onnx'),
  'tokenizer.json': join(fixturesDir, 'tokenizer.json'),
  'config.json': join(fixturesDir, 'config.json'),
};

// Serves /hub/<model id>/resolve/main/<file> for any model id but "opus-mt-gone", which has no
// tokenizer.json; records every request path.
function startHub() {
  const requests = [];
  const server = createServer((request, response) => {
    requests.push(request.url);
    const match = /^\/hub\/[^/]+\/resolve\/main\/(.+)$/.exec(request.url);
    const file = match && !request.url.startsWith('/hub/opus-mt-gone/resolve/main/tokenizer') && files[match[1]];
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    const body = readFileSync(file);
    response.writeHead(200, { 'Content-Length': body.length }).end(body);
  });
  return new Promise((ok) => {
    server.listen(0, '127.0.0.1', () => ok({ server, requests, base: `http://127.0.0.1:${server.address().port}/hub/` }));
  });
}

describe('translation commands in the real program', () => {
  let app;
  let hub;
  before(async () => {
    hub = await startHub();
    const noProxy = Object.fromEntries(
      ['http_proxy', 'https_proxy', 'all_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY'].map((name) => [name, '']),
    );
    app = await startApp({ name: 'translate', env: { ...noProxy, NO_PROXY: '127.0.0.1', VELUMORA_TRANSLATION_MODEL_BASE_URL: hub.base } });
  });
  after(async () => {
    await app?.quit();
    hub?.server.close();
  });

  const modelDir = (model) => join(app.dataDir, 'Models', 'Translation', model);

  test('translate_installed answers false for a model not yet downloaded and for an invalid id', async () => {
    assert.deepEqual(await app.invoke('translate_installed', { models: ['opus-mt-test', 'bad-id'] }), { ok: true, value: [false, false] });
  });

  test('translate_download fetches the four files in order; then the model is installed', async () => {
    hub.requests.length = 0;
    assert.deepEqual(await app.invoke('translate_download', { model: 'opus-mt-test' }), { ok: true, value: null });
    assert.deepEqual(
      hub.requests,
      Object.keys(files).map((file) => `/hub/opus-mt-test/resolve/main/${file}`),
    );
    for (const file of Object.keys(files)) assert.ok(existsSync(join(modelDir('opus-mt-test'), file)), file);
    assert.deepEqual(await app.invoke('translate_installed', { models: ['opus-mt-test'] }), { ok: true, value: [true] });
  });

  test('translate_load loads the installed model without a download', async () => {
    hub.requests.length = 0;
    assert.deepEqual(await app.invoke('translate_load', { model: 'opus-mt-test' }), { ok: true, value: null });
    assert.deepEqual(hub.requests, []);
  });

  test('translate_texts answers in input order, with and without a prefix', async () => {
    assert.deepEqual(await app.invoke('translate_texts', { model: 'opus-mt-test', texts: ['a b c', 'b', ''] }), {
      ok: true,
      value: ['A B C', 'B', ''],
    });
    assert.deepEqual(await app.invoke('translate_texts', { model: 'opus-mt-test', texts: ['a', 'c b'], prefix: 'x' }), {
      ok: true,
      value: ['X A', 'X C B'],
    });
  });

  test('translate_texts downloads and loads a model on its first use', async () => {
    assert.deepEqual(await app.invoke('translate_texts', { model: 'opus-mt-other', texts: ['c'] }), { ok: true, value: ['C'] });
    assert.ok(existsSync(join(modelDir('opus-mt-other'), 'config.json')));
  });

  test('translate_delete unloads the model and removes its folder', async () => {
    assert.deepEqual(await app.invoke('translate_delete', { model: 'opus-mt-test' }), { ok: true, value: null });
    assert.equal(existsSync(modelDir('opus-mt-test')), false);
    assert.deepEqual(await app.invoke('translate_installed', { models: ['opus-mt-test', 'opus-mt-other'] }), {
      ok: true,
      value: [false, true],
    });
  });

  test('errors reach the page as texts', async () => {
    assert.deepEqual(await app.invoke('translate_load', { model: 'Opus-mt-test' }), { ok: false, error: 'invalid model' });
    assert.deepEqual(await app.invoke('translate_texts', { model: 'opus-mt-gone', texts: ['a'] }), { ok: false, error: 'http 404' });
    assert.ok(existsSync(join(modelDir('opus-mt-gone'), 'onnx/decoder_model_merged_quantized.onnx')));
    assert.deepEqual(await app.invoke('translate_texts', { model: 'opus-mt-other', texts: 'a' }), {
      ok: false,
      error: 'invalid args `texts` for command `translate_texts`: invalid type: string "a", expected a sequence',
    });
  });
});
