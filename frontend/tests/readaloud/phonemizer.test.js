// @vitest-environment node
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import ESpeakNG from 'espeak-ng';
import { describe, expect, test, vi } from 'vitest';
import { espeakRunner, normalizeText, phonemizerService, phonemizeText } from '../../src/readaloud/phonemizer.js';

// A stand-in for espeak-ng that shows what it was given.
const bracket = async (stretch, voice) => `<${voice}:${stretch}>`;

describe('phonemizing around punctuation', () => {
  test.each([
    ['plain text goes through whole', 'Hello world', '<en:Hello world>'],
    ['typographic apostrophes become straight ones', 'it’s ‘fine’', "<en:it's 'fine'>"],
    ['whitespace runs collapse and the ends are trimmed', '  one \n\t two  ', '<en:one two>'],
    ['punctuation is kept out of espeak-ng with its spacing', 'Well, yes. No!', '<en:Well>, <en:yes>. <en:No>!'],
    ['a run of marks and spaces is one run', 'Wait … (really?) “yes”', '<en:Wait> … (<en:really>?) “<en:yes>”'],
    ['punctuation at the ends', '«Oui», dit-il.', '«<en:Oui>», <en:dit-il>.'],
    ['only punctuation', '?! …', '?! …'],
    ['an em dash between words', 'this—that', '<en:this>—<en:that>'],
    ['inverted marks and brackets', '¡Hola! [nota] {x}', '¡<en:Hola>! [<en:nota>] {<en:x>}'],
  ])('%s', async (_, text, phonemes) => {
    expect(await phonemizeText(text, 'en', bracket)).toBe(phonemes);
  });

  test('normalizeText', () => {
    expect(normalizeText(' ‘a’\u00a0 b ')).toBe("'a' b");
  });
});

describe('espeak-ng', () => {
  const wasm = createRequire(import.meta.url).resolve('espeak-ng/dist/espeak-ng.wasm');
  const compiled = WebAssembly.compile(readFileSync(wasm));
  const speak = espeakRunner(ESpeakNG, () => compiled);

  test('IPA for text in the voice asked for, punctuation passed through', { timeout: 30000 }, async () => {
    expect(await phonemizeText('Hello world', 'en-us', speak)).toBe('həlˈoʊ wˈɜːld');
    expect(await phonemizeText('Hello, world.', 'en-us', speak)).toBe('həlˈoʊ, wˈɜːld.');
    expect(await phonemizeText('Guten Tag', 'de', speak)).toBe('ɡˈuːtən tˈɑːk');
    // A stretch that begins with dashes is no command-line option.
    expect(await speak('--version', 'en-us')).toBe('vˈɜːʒən');
    expect(await speak('---', 'en-us')).toBe('');
  });
});

describe('espeak-ng’s data files', () => {
  const wasm = createRequire(import.meta.url).resolve('espeak-ng/dist/espeak-ng.wasm');
  const compiled = WebAssembly.compile(readFileSync(wasm));
  const folder = '/usr/local/share/espeak-ng-data';

  function tree(FS, path = folder, out = []) {
    for (const name of FS.readdir(path)) {
      if (name === '.' || name === '..') continue;
      const full = `${path}/${name}`;
      const { mode, size } = FS.stat(full);
      if (FS.isDir(mode)) tree(FS, full, out);
      else {
        const bytes = FS.readFile(full);
        let sum = 0;
        for (let i = 0; i < bytes.length; i += 1) sum = (sum * 31 + bytes[i]) >>> 0;
        out.push([full, mode, size, sum]);
      }
    }
    return out;
  }

  // A factory that counts the glue's own way of making files; `hide` gives the runner a file
  // system without the parts it relies on.
  function counting({ hide = false } = {}) {
    const seen = { made: 0, instances: [] };
    const factory = (options) => {
      let fs;
      Object.defineProperty(options, 'FS', {
        configurable: true,
        get: () => (hide ? { ...fs, filesystems: null } : fs),
        set(value) {
          fs = value;
          const createDataFile = value.createDataFile;
          value.createDataFile = (...args) => {
            seen.made += 1;
            return createDataFile(...args);
          };
        },
      });
      const running = ESpeakNG(options);
      seen.instances.push(running.then(() => fs));
      return running;
    };
    return { seen, factory };
  }

  test.each([
    ['go in as views of memory, as the glue leaves them', false, 0],
    ['go in by the glue’s own loader where its file system is not as expected', true, 445],
  ])('%s', { timeout: 60000 }, async (_, hide, madeByGlue) => {
    const { seen, factory } = counting({ hide });
    const speak = espeakRunner(factory, () => compiled);
    expect(await speak('Hello world', 'en-us')).toBe('həlˈoʊ wˈɜːld');
    expect(seen.made).toBe(madeByGlue);
    const glue = await ESpeakNG({ arguments: ['--version'], print: () => {}, printErr: () => {} });
    const files = tree(await seen.instances[0]);
    expect(files).toHaveLength(445);
    expect(files).toEqual(tree(glue.FS));
  });
});

describe('the phonemizer worker’s messages', () => {
  const wasm = readFileSync(createRequire(import.meta.url).resolve('espeak-ng/dist/espeak-ng.wasm'));

  // The worker's service over the real espeak-ng, counting compilations and instances.
  function service({ compile = () => WebAssembly.compile(wasm) } = {}) {
    const counts = { compiled: 0, instances: 0 };
    const posted = [];
    let answered;
    const answers = new Promise((resolve) => {
      answered = resolve;
    });
    const handle = phonemizerService({
      factory: (options) => {
        counts.instances += 1;
        return ESpeakNG(options);
      },
      compile: () => {
        counts.compiled += 1;
        return compile();
      },
      post: (message) => {
        posted.push(message);
        if (message.id !== undefined) answered(message);
      },
    });
    return { handle, counts, posted, answers };
  }

  test('a request during the start waits for it and uses what it made', { timeout: 60000 }, async () => {
    const { handle, counts, posted, answers } = service();
    handle({ prepare: null });
    handle({ prepare: 'en-us' });
    handle({ id: 1, text: 'Hello world', voice: 'en-us' });
    expect(await answers).toEqual({ id: 1, phonemes: 'həlˈoʊ wˈɜːld' });
    // One compilation; the instance made ahead, which the waiting request took (the warm-up's own
    // run was left out for it), and the next spare: the request made none of its own.
    expect(counts).toEqual({ compiled: 1, instances: 2 });
    expect(posted.map((message) => Object.keys(message))).toEqual([['module'], ['id', 'phonemes']]);
    expect(posted[0].module).toBeInstanceOf(WebAssembly.Module);
  });

  test('a warm-up that finds no request waiting runs espeak-ng once in the voice', { timeout: 60000 }, async () => {
    const { handle, counts, posted, answers } = service();
    handle({ prepare: 'de' });
    await vi.waitFor(() => expect(counts.instances).toBe(2), { timeout: 30000 });
    handle({ id: 2, text: 'Guten Tag', voice: 'de' });
    expect(await answers).toEqual({ id: 2, phonemes: 'ɡˈuːtən tˈɑːk' });
    // The warm-up's instance, the one it left for the request, and the next spare.
    expect(counts).toEqual({ compiled: 1, instances: 3 });
    expect(posted).toHaveLength(2);
  });

  test('a module compiled by an earlier worker is taken over', { timeout: 60000 }, async () => {
    const module = await WebAssembly.compile(wasm);
    const { handle, counts, posted, answers } = service();
    handle({ prepare: null, module });
    handle({ id: 7, text: 'Guten Tag', voice: 'de' });
    expect(await answers).toEqual({ id: 7, phonemes: 'ɡˈuːtən tˈɑːk' });
    expect(counts.compiled).toBe(0);
    expect(posted).toHaveLength(1);
  });

  test('a failed compilation fails the request and is tried again with the next', { timeout: 60000 }, async () => {
    let fail = true;
    const { handle, counts, posted } = service({
      compile: () => (fail ? Promise.reject(new Error('the module could not be fetched')) : WebAssembly.compile(wasm)),
    });
    handle({ prepare: 'en-us' });
    handle({ id: 1, text: 'one', voice: 'en-us' });
    await vi.waitFor(() => expect(posted).toEqual([{ id: 1, error: 'the module could not be fetched' }]));
    fail = false;
    handle({ id: 2, text: 'one', voice: 'en-us' });
    await vi.waitFor(() => expect(posted.at(-1)).toEqual({ id: 2, phonemes: 'wˈʌn' }), { timeout: 30000 });
    // The warm-up's, the first request's and the second's.
    expect(counts.compiled).toBe(3);
  });
});
