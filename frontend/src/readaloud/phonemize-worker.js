// The phonemizer worker: one request at a time, {id, text, voice} in, {id, phonemes} or
// {id, error} out. The espeak-ng module is fetched and compiled once, when the first request
// comes.
import ESpeakNG from 'espeak-ng';
import wasmURL from 'espeak-ng/dist/espeak-ng.wasm?url';

import { espeakRunner, phonemizeText } from './phonemizer.js';

let compiled = null;

function compiledModule() {
  if (!compiled) {
    compiled = WebAssembly.compileStreaming(fetch(wasmURL));
    // A failed fetch or compilation is tried again with the next request.
    compiled.catch(() => {
      compiled = null;
    });
  }
  return compiled;
}

const speak = espeakRunner(ESpeakNG, compiledModule);

self.addEventListener('message', async (event) => {
  const { id, text, voice } = event.data ?? {};
  try {
    const phonemes = await phonemizeText(text, voice, speak);
    self.postMessage({ id, phonemes });
  } catch (error) {
    self.postMessage({ id, error: String(error?.message ?? error) });
  }
});
