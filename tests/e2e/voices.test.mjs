// The read-aloud commands in the real program: each one called through window.velumoraShell.invoke,
// with a synthetic voice (from the tiny-model generator) served by a loopback stand-in for the hub.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { binary, inPage, startApp } from './harness.mjs';
import { startLoopbackServer } from './loopback_server.mjs';

const tinyModels = process.env.VELUMORA_TINY_MODELS || join(dirname(binary), 'tests/tiny-models');
const voice = 'en/en_US/amy/low/en_US-amy-low';
const config = {
  phoneme_id_map: { '^': [1], _: [0], $: [2], a: [14], b: [15] },
  audio: { sample_rate: 16000 },
  espeak: { voice: 'en-gb' },
  inference: { noise_scale: 0.5, length_scale: 1.5, noise_w: 0.25 },
};
const sample = Buffer.from([0x49, 0x44, 0x33, 4, 0, 0, 1, 2, 3]);

// Calls a command in the page; raw answers come back as arrays of bytes.
function call(app, command, payload) {
  return inPage(
    app,
    `try {
       const value = await window.velumoraShell.invoke(args[0], args[1]);
       return value instanceof ArrayBuffer ? { ok: true, bytes: Array.from(new Uint8Array(value)) } : { ok: true, value };
     } catch (error) {
       return { ok: false, error };
     }`,
    command,
    payload,
  );
}

function floatsOf(bytes) {
  const buffer = Buffer.from(bytes);
  const out = [];
  for (let i = 0; i < buffer.length; i += 4) out.push(buffer.readFloatLE(i));
  return out;
}

describe('read-aloud commands in the real program', () => {
  let app;
  let hub;
  before(async () => {
    const model = readFileSync(join(tinyModels, 'piper_echo.onnx'));
    hub = await startLoopbackServer({
      [`/voices/${voice}.onnx`]: model,
      [`/voices/${voice}.onnx.json`]: JSON.stringify(config),
      '/voices/en/en_US/amy/low/samples/speaker_2.mp3': sample,
    });
    // The stand-in is reached directly, whatever proxies the surrounding shell names.
    const noProxies = Object.fromEntries(
      ['HTTP_PROXY', 'http_proxy', 'HTTPS_PROXY', 'https_proxy', 'ALL_PROXY', 'all_proxy'].map((name) => [name, '']),
    );
    app = await startApp({ name: 'voices', env: { ...noProxies, VELUMORA_PIPER_VOICE_BASE_URL: hub.url('/voices/') } });
  });
  after(async () => {
    await app?.quit();
    await hub?.close();
  });

  test('piper_installed before anything is downloaded', async () => {
    assert.deepEqual(await call(app, 'piper_installed', { paths: [voice, 'a/b', ''] }), { ok: true, value: [false, false, false] });
  });

  test('piper_load downloads the voice, reports progress and answers its rate and espeak voice', async () => {
    const progress = await inPage(
      app,
      `window.__progress = [];
       await window.velumoraShell.listen('model-progress', (event) => window.__progress.push(event.payload));
       return true;`,
    );
    assert.equal(progress, true);
    assert.deepEqual(await call(app, 'piper_load', { path: voice }), {
      ok: true,
      value: { sampleRate: 16000, espeakVoice: 'en-gb' },
    });
    const modelDir = join(app.dataDir, 'Models/Piper/en/en_US/amy/low');
    assert.ok(existsSync(join(modelDir, 'en_US-amy-low.onnx')));
    assert.ok(existsSync(join(modelDir, 'en_US-amy-low.onnx.json')));
    const events = await inPage(app, 'return window.__progress.map((p) => p.file);');
    assert.deepEqual(events, ['en_US-amy-low.onnx', 'en_US-amy-low.onnx.json']);
  });

  test('piper_speak answers little-endian float samples of the ids, scales and length sent', async () => {
    const answer = await call(app, 'piper_speak', { path: voice, phonemes: 'ab', speed: 5, speaker: null });
    assert.equal(answer.ok, true, answer.error);
    assert.deepEqual(answer.bytes.slice(0, 4), [0x00, 0x00, 0x80, 0x3f]);
    assert.deepEqual(floatsOf(answer.bytes), [1, 0, 14, 0, 15, 0, 2, 0.5, 0.75, 0.25, 7]);
    assert.deepEqual(await call(app, 'piper_speak', { path: 'en/en_US/amy/low', phonemes: 'a', speed: 1 }), {
      ok: false,
      error: 'invalid voice',
    });
  });

  test('piper_sample is downloaded once, then answered from the cache', async () => {
    const first = await call(app, 'piper_sample', { path: voice, speaker: 2 });
    const second = await call(app, 'piper_sample', { path: voice, speaker: 2 });
    assert.deepEqual(first, { ok: true, bytes: [...sample] });
    assert.deepEqual(second, first);
    assert.equal(hub.requests().filter((p) => p.endsWith('/samples/speaker_2.mp3')).length, 1);
    assert.deepEqual(await call(app, 'piper_sample', { path: voice }), { ok: false, error: 'http 404' });
  });

  test('piper_delete unloads the voice and removes its files; the next speak downloads it again', async () => {
    assert.deepEqual(await call(app, 'piper_installed', { paths: [voice] }), { ok: true, value: [true] });
    assert.deepEqual(await call(app, 'piper_delete', { path: voice }), { ok: true, value: null });
    assert.deepEqual(await call(app, 'piper_installed', { paths: [voice] }), { ok: true, value: [false] });
    assert.ok(existsSync(join(app.dataDir, 'Models/Piper/Samples/en/en_US/amy/low/speaker_2.mp3')));
    const before = hub.requests().length;
    const again = await call(app, 'piper_speak', { path: voice, phonemes: 'a', speed: 1 });
    assert.equal(again.ok, true, again.error);
    assert.deepEqual(hub.requests().slice(before), [`/voices/${voice}.onnx`, `/voices/${voice}.onnx.json`]);
  });
});
