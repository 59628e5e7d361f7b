// Text to IPA phonemes with espeak-ng, as the phonemizer worker does it. Punctuation is kept out of
// espeak-ng and passed on as it stands: the voice's phoneme map turns it into the pauses.

const punctuation = ';:,.!?¡¿—…"«»“”()\\[\\]{}';
const punctuationRun = new RegExp(`(?:\\s*[${punctuation}]+\\s*)+`, 'gu');

export function normalizeText(text) {
  return String(text ?? '')
    .replace(/[‘’]/g, "'")
    .replace(/\s+/g, ' ')
    .trim();
}

const collapse = (text) => text.replace(/\s+/g, ' ');

// `speak(stretch, voice)` answers the phonemes of a stretch of text without punctuation.
export async function phonemizeText(text, voice, speak) {
  const normal = normalizeText(text);
  const pieces = [];
  let at = 0;
  for (const run of normal.matchAll(punctuationRun)) {
    if (run.index > at) pieces.push(await speak(normal.slice(at, run.index), voice));
    pieces.push(collapse(run[0]));
    at = run.index + run[0].length;
  }
  if (at < normal.length) pieces.push(await speak(normal.slice(at), voice));
  return collapse(pieces.join('')).trim();
}

// The espeak-ng command line: its program runs once per instance, so every stretch gets a fresh
// instance of the module compiled once. `factory` is the module's glue (the espeak-ng package),
// `compiledModule()` answers a promise of the compiled WebAssembly module.
//
// Making an instance (memory and data segments) is about a third of a stretch's time, so the next
// instance is made ahead, while the worker waits: the glue holds its start until the instance is
// handed over, and reads its command line only then.
export function espeakRunner(factory, compiledModule) {
  let spare = null;

  function prepare() {
    const commandLine = [];
    let handOver;
    let failed;
    const failure = new Promise((_, reject) => {
      failed = reject;
    });
    failure.catch(() => {});
    const ready = new Promise((resolve) => {
      handOver = resolve;
    });
    const running = factory({
      arguments: commandLine,
      print: () => {},
      printErr: () => {},
      instantiateWasm(imports, receive) {
        compiledModule()
          .then((module) => WebAssembly.instantiate(module, imports).then((instance) => handOver(() => receive(instance, module))))
          .catch(failed);
        return {};
      },
    });
    running.catch(() => {});
    return { commandLine, ready: Promise.race([ready, failure]), running: Promise.race([running, failure]) };
  }

  return async function speak(stretch, voice) {
    // A leading "-" would be read as an option.
    const text = stretch.replace(/^-+/, '');
    if (!text) return '';
    const run = spare ?? prepare();
    spare = null;
    // A failed compilation leaves no spare behind: the next stretch tries again.
    const start = await run.ready;
    run.commandLine.push('--phonout', 'out', '-q', '--ipa', '-v', String(voice), text);
    start();
    let instance;
    try {
      instance = await run.running;
    } finally {
      spare = prepare();
    }
    let phonemes;
    try {
      phonemes = instance.FS.readFile('out', { encoding: 'utf8' });
    } catch {
      // espeak-ng leaves no output when it refuses the voice.
      throw new Error(`espeak-ng gave no phonemes for the voice “${voice}”`);
    }
    return collapse(phonemes).trim();
  };
}
