// The phonemizer worker: espeak-ng's WebAssembly, fetched and compiled from the streamed response
// once, and its messages (see `phonemizerService`).
import ESpeakNG from 'espeak-ng';
import wasmURL from 'espeak-ng/dist/espeak-ng.wasm?url';

import { phonemizerService } from './phonemizer.js';

const handle = phonemizerService({
  factory: ESpeakNG,
  compile: () => WebAssembly.compileStreaming(fetch(wasmURL)),
  post: (message) => self.postMessage(message),
});

self.addEventListener('message', (event) => handle(event.data));
