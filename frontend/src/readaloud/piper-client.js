// The page's side of the Piper voices: loading a voice through the back end (which downloads its
// files when missing), phonemes from the worker, and synthesis one chunk at a time in order.
import { piperLoad, piperSpeak } from '../shell/bridge.js';
import { voiceById } from './catalogue.js';

export function phonemizeWorker() {
  return new Worker(new URL('./phonemize-worker.js', import.meta.url), { type: 'module' });
}

export class PiperClient {
  #createWorker;
  #worker = null;
  #loads = new Map();
  #unsettled = new Set(); // loads under way
  #pending = new Map();
  #lastId = 0;
  #queue = Promise.resolve();
  #generation = 0;
  #module = null; // espeak-ng as a worker compiled it, for the next worker
  #prepared = new Set(); // espeak-ng voices the worker has been readied for

  constructor({ createWorker = phonemizeWorker } = {}) {
    this.#createWorker = createWorker;
  }

  // Loads of one voice share one promise; a failed load is forgotten so that the next tries again.
  load(id) {
    const voice = voiceById(id);
    if (!voice) return Promise.reject(new Error('Unknown voice.'));
    let loading = this.#loads.get(id);
    if (!loading) {
      loading = new Promise((resolve) => resolve(piperLoad(voice.path)));
      this.#loads.set(id, loading);
      this.#unsettled.add(loading);
      loading.then(
        () => this.#unsettled.delete(loading),
        () => {
          this.#unsettled.delete(loading);
          if (this.#loads.get(id) === loading) this.#loads.delete(id);
        },
      );
    }
    return loading;
  }

  // True while a load of the voice is under way: when its files were missing, that is their
  // download, which a new load joins.
  isLoading(id) {
    const loading = this.#loads.get(id);
    return loading !== undefined && this.#unsettled.has(loading);
  }

  // The warm-up of a voice before its first reading: the voice loaded in the back end and the
  // phonemizer readied for it. Its worker starts at once, so that espeak-ng compiles while the
  // voice loads, and then runs once in the voice's espeak-ng language. A reading that comes
  // meanwhile goes to that same worker and waits for that start.
  async prepare(id) {
    const loading = this.load(id);
    if (!voiceById(id)) return loading;
    const made = !this.#worker;
    const worker = this.#ensureWorker();
    // (A worker that takes over a compiled module was told so when it was made.)
    if (made && !this.#module) worker.postMessage({ prepare: null });
    const info = await loading;
    const voice = info?.espeakVoice;
    if (voice && this.#worker === worker && !this.#prepared.has(voice)) {
      this.#prepared.add(voice);
      worker.postMessage({ prepare: voice });
    }
    return info;
  }

  forget(id) {
    this.#loads.delete(id);
  }

  // Syntheses queued before this fail with "cancelled" instead of running.
  cancelPending() {
    this.#generation += 1;
  }

  synthesize(text, id, speed) {
    const generation = this.#generation;
    const step = this.#queue.then(() => {
      if (generation !== this.#generation) throw new Error('cancelled');
      return this.#synthesizeNow(text, id, speed);
    });
    this.#queue = step.catch(() => {});
    return step;
  }

  async #synthesizeNow(text, id, speed) {
    const info = await this.load(id);
    const voice = voiceById(id);
    const phonemes = await this.#phonemize(text, info.espeakVoice);
    const bytes = await piperSpeak(voice.path, phonemes, speed, voice.speaker ?? null);
    // The back end sends little-endian floats, which is this machine's order: read in place.
    return { samples: new Float32Array(bytes, 0, Math.floor(bytes.byteLength / 4)), rate: info.sampleRate };
  }

  #phonemize(text, voice) {
    const worker = this.#ensureWorker();
    const id = ++this.#lastId;
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject });
      worker.postMessage({ id, text, voice });
    });
  }

  #ensureWorker() {
    if (this.#worker) return this.#worker;
    const worker = this.#createWorker();
    this.#prepared = new Set();
    // A worker made after another (which broke) takes over its compiled espeak-ng.
    if (this.#module) worker.postMessage({ prepare: null, module: this.#module });
    worker.addEventListener('message', (event) => {
      const { id, phonemes, error, module } = event.data ?? {};
      if (module) this.#module = module;
      const request = this.#pending.get(id);
      if (!request) return;
      this.#pending.delete(id);
      if (error !== undefined) request.reject(new Error(error));
      else request.resolve(phonemes);
    });
    // A worker that fails as a whole (its script did not load) answers nothing more: its requests
    // fail now and the next one starts a new worker.
    worker.addEventListener('error', (event) => {
      if (this.#worker === worker) this.#worker = null;
      worker.terminate?.();
      const message = event?.message || 'The phonemizer stopped.';
      for (const request of this.#pending.values()) request.reject(new Error(message));
      this.#pending.clear();
    });
    this.#worker = worker;
    return worker;
  }
}

export const piperClient = new PiperClient();
