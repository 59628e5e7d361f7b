// Stand-ins for what the narrator plays and speaks with: an audio context whose clock the test
// moves, animation frames the test runs, the phonemizer worker, and the system's speech synthesis.

export class FakeAudioContext extends EventTarget {
  static made = [];
  state = 'running';
  currentTime = 0;
  destination = { kind: 'destination' };
  sources = [];

  constructor() {
    super();
    FakeAudioContext.made.push(this);
  }

  createBuffer(channels, length, sampleRate) {
    if (length === 0) throw new DOMException('empty buffer', 'NotSupportedError');
    const data = new Float32Array(length);
    return { numberOfChannels: channels, length, sampleRate, getChannelData: () => data };
  }

  createBufferSource() {
    const context = this;
    const source = new EventTarget();
    Object.assign(source, {
      buffer: null,
      startedAt: null,
      ended: false,
      connect(node) {
        this.connectedTo = node;
      },
      start(when) {
        this.startedAt = when;
        context.sources.push(this);
      },
      stop() {
        this.finish();
      },
      // The sound has played to its end.
      finish() {
        if (this.ended) return;
        this.ended = true;
        this.dispatchEvent(new Event('ended'));
      },
    });
    return source;
  }

  suspend() {
    this.state = 'suspended';
    return Promise.resolve();
  }

  resume() {
    this.state = 'running';
    return Promise.resolve();
  }
}

// requestAnimationFrame that runs only when the test says so.
export function installFrames() {
  let next = 1;
  const waiting = new Map();
  globalThis.requestAnimationFrame = (callback) => {
    const id = next++;
    waiting.set(id, callback);
    return id;
  };
  globalThis.cancelAnimationFrame = (id) => waiting.delete(id);
  return {
    run() {
      const callbacks = [...waiting.values()];
      waiting.clear();
      for (const callback of callbacks) callback(0);
    },
    get pending() {
      return waiting.size;
    },
  };
}

// The phonemizer worker: requests are kept until the test answers them.
export class FakeWorker extends EventTarget {
  static made = [];
  requests = [];
  terminated = false;

  constructor() {
    super();
    FakeWorker.made.push(this);
  }

  postMessage(message) {
    this.requests.push(message);
  }

  reply(data) {
    this.dispatchEvent(Object.assign(new Event('message'), { data }));
  }

  fail(message) {
    this.dispatchEvent(Object.assign(new Event('error'), { message }));
  }

  terminate() {
    this.terminated = true;
  }
}

export class FakeUtterance extends EventTarget {
  constructor(text) {
    super();
    this.text = text;
  }

  emit(type, fields = {}) {
    this.dispatchEvent(Object.assign(new Event(type), fields));
  }
}

// speechSynthesis with the given voices (new objects on every call, as a platform may hand them
// out); spoken utterances are kept for the test to drive.
export function fakeSpeech(voices = []) {
  const synthesis = new EventTarget();
  Object.assign(synthesis, {
    voices,
    spoken: [],
    calls: [],
    getVoices: () => synthesis.voices.map((voice) => ({ ...voice })),
    speak(utterance) {
      synthesis.spoken.push(utterance);
    },
    cancel() {
      synthesis.calls.push('cancel');
    },
    pause() {
      synthesis.calls.push('pause');
    },
    resume() {
      synthesis.calls.push('resume');
    },
  });
  return synthesis;
}

export function systemVoice(name, lang, { uri = `urn:${name}`, local = false, isDefault = false } = {}) {
  return { name, lang, voiceURI: uri, localService: local, default: isDefault };
}

// A promise with its resolve and reject at hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// A phonemizer worker that answers every request at once with the text itself.
export class EchoWorker extends FakeWorker {
  postMessage(message) {
    super.postMessage(message);
    queueMicrotask(() => this.reply({ id: message.id, phonemes: message.text }));
  }
}
