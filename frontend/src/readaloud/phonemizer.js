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

// espeak-ng's data (every language's, 18 MB in 445 files) is embedded in its module. At each
// instance's start the glue puts every file into its in-memory file system through the file
// system's checked calls, each of which raises and catches an error with a stack trace: most of a
// short stretch's time, several times the time espeak-ng itself takes. The same files go in here as
// nodes whose contents are views of the instance's memory (as the glue's own loader leaves them;
// the memory cannot grow). Answers false, having changed nothing, where the glue is not as
// expected: its own loader then runs.
const EMBEDDED_FILES = '_emscripten_fs_load_embedded_files';
const FILE_MODE = 0o100777;
const FOLDER_MODE = 0o40777;

function loadEmbeddedFiles(FS, memory, table) {
  const MEMFS = FS?.filesystems?.MEMFS;
  if (typeof MEMFS?.createNode !== 'function' || !FS.root?.contents || !(memory?.buffer instanceof ArrayBuffer)) return false;
  const words = new Uint32Array(memory.buffer);
  const bytes = new Uint8Array(memory.buffer);
  const decoder = new TextDecoder();
  const nameAt = (at) => decoder.decode(bytes.subarray(at, bytes.indexOf(0, at)));
  const folders = new Map([['', FS.root]]);
  const folder = (path) => {
    let node = folders.get(path);
    if (!node) {
      const cut = path.lastIndexOf('/');
      const parent = folder(path.slice(0, cut));
      const name = path.slice(cut + 1);
      node = parent.contents[name] ?? MEMFS.createNode(parent, name, FOLDER_MODE, 0);
      folders.set(path, node);
    }
    return node;
  };
  // {name, length, contents} entries of three words, up to one whose name is 0.
  for (let at = table >>> 2; words[at] !== 0; at += 3) {
    const path = nameAt(words[at]);
    const cut = path.lastIndexOf('/');
    const node = MEMFS.createNode(folder(path.slice(0, cut)), path.slice(cut + 1), FILE_MODE, 0);
    node.contents = bytes.subarray(words[at + 2], words[at + 2] + words[at + 1]);
    node.usedBytes = words[at + 1];
  }
  return true;
}

// The espeak-ng command line: its program runs once per instance, so every stretch gets a fresh
// instance of the module compiled once. `factory` is the module's glue (the espeak-ng package),
// `compiledModule()` answers a promise of the compiled WebAssembly module.
//
// Making an instance (memory and data segments) is about a third of a stretch's time, so the next
// instance is made ahead, while the worker waits: the glue holds its start until the instance is
// handed over, and reads its command line only then. `speak.prepare()` makes that spare instance
// before the first stretch.
export function espeakRunner(factory, compiledModule) {
  let spare = null;

  function prepare() {
    const commandLine = [];
    let handOver;
    let failed;
    const failure = new Promise((_, reject) => {
      failed = reject;
    });
    const ready = new Promise((resolve) => {
      handOver = resolve;
    });
    const options = {
      arguments: commandLine,
      print: () => {},
      printErr: () => {},
      instantiateWasm(imports, receive) {
        let memory = null;
        const env = imports.env ?? {};
        const ownLoader = env[EMBEDDED_FILES];
        if (typeof ownLoader === 'function') {
          env[EMBEDDED_FILES] = (table) => {
            if (!loadEmbeddedFiles(options.FS, memory, table)) ownLoader(table);
          };
        }
        compiledModule()
          .then((module) =>
            WebAssembly.instantiate(module, imports).then((instance) => {
              memory = instance.exports.memory ?? null;
              handOver(() => receive(instance, module));
            }),
          )
          .catch(failed);
        return {};
      },
    };
    const running = factory(options);
    running.catch(() => {});
    const run = { commandLine, ready: Promise.race([ready, failure]), running: Promise.race([running, failure]), broken: false };
    // A spare that fails before it is used is no unhandled rejection, and is not used: the next
    // stretch makes a new one.
    run.ready.catch(() => {});
    run.running.catch(() => {});
    failure.catch(() => {
      run.broken = true;
    });
    return run;
  }

  async function speak(stretch, voice) {
    // A leading "-" would be read as an option.
    const text = stretch.replace(/^-+/, '');
    if (!text) return '';
    let run = spare;
    spare = null;
    if (!run || run.broken) run = prepare();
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
  }

  speak.prepare = () => {
    if (!spare || spare.broken) spare = prepare();
  };
  return speak;
}

// What espeak-ng speaks to get ready for a voice: every language reads a digit.
export const WARM_UP_TEXT = '1';

// The phonemizer worker's side of its messages (the worker only wires it to its port):
//   {id, text, voice}        -> {id, phonemes} or {id, error}; one request at a time, in arrival
//                               order
//   {prepare, module}        getting ready ahead of the first request: espeak-ng compiled (or
//                            `module`, compiled by an earlier worker, taken over), its first
//                            instance made and, when `prepare` names an espeak-ng voice, run once
//                            in that voice (which loads its data and warms the code up) unless a
//                            request is waiting by the time the module is compiled: that request
//                            is the first run then. A request that comes meanwhile waits for that
//                            start instead of making one of its own.
//   -> {module}              the module it compiled, for the page to hand to its next worker
// `compile()` answers a promise of the compiled module; `post` sends a message to the page.
export function phonemizerService({ factory, compile, post }) {
  let compiled = null;
  const compiledModule = () => {
    if (!compiled) {
      const own = compile();
      compiled = own;
      own.then(
        (module) => post({ module }),
        // A failed fetch or compilation is tried again with the next request.
        () => {
          if (compiled === own) compiled = null;
        },
      );
    }
    return compiled;
  };
  const speak = espeakRunner(factory, compiledModule);

  let turn = Promise.resolve();
  let waiting = 0; // requests not yet answered
  const inTurn = (work) => {
    const done = turn.then(work);
    turn = done.catch(() => {});
    return done;
  };
  const warmUp = async (voice) => {
    await compiledModule();
    if (waiting === 0) await speak(WARM_UP_TEXT, voice);
  };

  return function handle(message) {
    const { id, text, voice, prepare, module } = message ?? {};
    if (prepare !== undefined) {
      if (module && !compiled) compiled = Promise.resolve(module);
      speak.prepare();
      // A warm-up only: the requests report what fails.
      if (prepare) inTurn(() => warmUp(prepare)).catch(() => {});
      return;
    }
    waiting += 1;
    inTurn(() => phonemizeText(text, voice, speak))
      .finally(() => {
        waiting -= 1;
      })
      .then(
      (phonemes) => post({ id, phonemes }),
      (error) => post({ id, error: String(error?.message ?? error) }),
    );
  };
}
