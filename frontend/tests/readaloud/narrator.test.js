import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { chunkWords } from '../../src/readaloud/chunks.js';
import { installFakeShell } from '../shell/fake-shell.js';
import {
  deferred,
  FakeAudioContext,
  FakeUtterance,
  fakeSpeech,
  FakeWorker,
  installFrames,
  settle,
  systemVoice,
} from './fakes.js';

let narratorModule;
let Prefs;
let frames;
let shell;

beforeEach(async () => {
  vi.resetModules();
  localStorage.clear();
  FakeAudioContext.made = [];
  FakeWorker.made = [];
  globalThis.AudioContext = FakeAudioContext;
  globalThis.SpeechSynthesisUtterance = FakeUtterance;
  globalThis.speechSynthesis = undefined;
  frames = installFrames();
  shell = installFakeShell();
  // Failures are logged as well as reported; the reports are what is checked.
  vi.spyOn(console, 'error').mockImplementation(() => {});
  narratorModule = await import('../../src/readaloud/narrator.js');
  ({ ReadAloudPrefs: Prefs } = await import('../../src/readaloud/prefs.js'));
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete globalThis.speechSynthesis;
});

const sentences = (page, text) => ({ page, words: text.split(' ').map((word) => [0, 0, 1, 1, word]) });
// Four chunks: three on page 1, one on page 2.
const fourChunks = () =>
  chunkWords([sentences(1, 'One two three. Four five. Six seven.'), sentences(2, 'Eight nine ten.')]);
const voiced = (length = 100) => new Float32Array(length).fill(0.5);

// A synthesis client whose answers the test gives, one chunk at a time.
function fakeClient() {
  const client = {
    loaded: [],
    asked: [],
    cancels: 0,
    load: vi.fn(async (id) => {
      client.loaded.push(id);
      return { sampleRate: 100, espeakVoice: 'en-gb' };
    }),
    synthesize(text, id, speed) {
      const answer = deferred();
      client.asked.push({ text, id, speed, ...answer });
      return answer.promise;
    },
    cancelPending() {
      client.cancels += 1;
    },
  };
  return client;
}

function recorder(client) {
  const log = [];
  const states = [];
  const narrator = new narratorModule.Narrator({
    onWord: (page, index) => log.push(page === null ? 'clear' : `${page}:${index}`),
    onEnd: () => log.push('end'),
    onState: (state) => states.push(state),
    onError: (error) => log.push(`error ${error.message}`),
    client,
  });
  return { narrator, log, states };
}

describe('chooseEngine', () => {
  const installed = (answer) => {
    shell.handlers.piper_installed = ({ paths }) => paths.map(() => answer);
  };

  test.each([
    ['a language without voices', 'hr', {}, 'system'],
    ['the system engine chosen', 'en', { engine: 'system', installed: true }, 'system'],
    ['an installed voice', 'en', { installed: true }, 'natural'],
    ['a refused voice', 'en', { declined: 'en_GB-cori-high' }, 'system'],
  ])('%s: no question', async (_, lang, { engine, installed: answer = false, declined }, expected) => {
    installed(answer);
    if (engine) Prefs.engine = engine;
    if (declined) Prefs.setDeclined(declined, true);
    expect(await narratorModule.chooseEngine(lang)).toBe(expected);
    expect(shell.callsOf('plugin:dialog|message')).toEqual([]);
  });

  test.each([
    [true, 'natural', false],
    [false, 'system', true],
  ])('asks to download the chosen voice; OK %s gives %s', async (ok, expected, declined) => {
    installed(false);
    Prefs.setNaturalVoice('de', 'de_DE-kerstin-low');
    shell.handlers['plugin:dialog|message'] = () => ok;
    expect(await narratorModule.chooseEngine('de')).toBe(expected);
    expect(shell.callsOf('plugin:dialog|message').map((call) => call.payload)).toEqual([
      {
        message:
          'Download the voice “Kerstin” (about 60 MB)?\n\nIt sounds like a real person and works offline once downloaded. ' +
          'You can also manage voices in Settings › Read Aloud.',
        title: 'Velumora',
        kind: 'warning',
        okLabel: 'Download',
        cancelLabel: 'Cancel',
      },
    ]);
    expect(Prefs.declined('de_DE-kerstin-low')).toBe(declined);
    // Refused once, not asked again.
    if (declined) expect(await narratorModule.chooseEngine('de')).toBe('system');
    expect(shell.callsOf('plugin:dialog|message')).toHaveLength(1);
  });

  // The voices sheet downloads through the same shared client as the reading does.
  test('while the voice downloads, no question: the reading joins the download', async () => {
    installed(false);
    const load = deferred();
    shell.handlers.piper_load = () => load.promise;
    shell.handlers['plugin:dialog|message'] = () => false;
    const { piperClient } = await import('../../src/readaloud/piper-client.js');
    const downloading = piperClient.load('en_GB-cori-high');
    expect(await narratorModule.chooseEngine('en')).toBe('natural');
    expect(shell.callsOf('plugin:dialog|message')).toEqual([]);
    expect(Prefs.declined('en_GB-cori-high')).toBe(false);
    // Another voice of the language is not being downloaded: it is asked about.
    Prefs.setNaturalVoice('en', 'en_US-lessac-high');
    expect(await narratorModule.chooseEngine('en')).toBe('system');
    expect(shell.callsOf('plugin:dialog|message')).toHaveLength(1);
    // A download that failed runs no more: the question comes again.
    Prefs.setNaturalVoice('en', 'en_GB-cori-high');
    load.reject('network: timed out');
    await expect(downloading).rejects.toBe('network: timed out');
    expect(await narratorModule.chooseEngine('en')).toBe('system');
    expect(shell.callsOf('plugin:dialog|message')).toHaveLength(2);
    expect(shell.callsOf('piper_load')).toHaveLength(1);
  });
});

describe('Narrator with a natural voice', () => {
  test('no chunks: the end at once, idle throughout', async () => {
    const { narrator, log, states } = recorder(fakeClient());
    await narrator.play([], { engine: 'natural', lang: 'en' });
    expect(log).toEqual(['end']);
    expect(states).toEqual([]);
    expect(narrator.state).toBe('idle');
  });

  test('reads the chunks in order, marking every word, three chunks asked for at a time', async () => {
    const client = fakeClient();
    const { narrator, log, states } = recorder(client);
    const chunks = fourChunks();
    const done = narrator.play(chunks, { engine: 'natural', lang: 'en' });
    await settle();
    expect(states).toEqual(['loading']);
    expect(client.loaded).toEqual(['en_GB-cori-high']);
    expect(Prefs.used).toBe(true);
    expect(client.asked.map((ask) => ask.text)).toEqual(['One two three.', 'Four five.', 'Six seven.']);
    expect(client.asked.map((ask) => [ask.id, ask.speed])).toEqual(Array(3).fill(['en_GB-cori-high', 1]));

    const [context] = FakeAudioContext.made;
    for (let a = 0; a < chunks.length; a += 1) {
      client.asked[a].resolve({ samples: voiced(), rate: 100 });
      await settle();
      expect(narrator.state).toBe('playing');
      const source = context.sources[a];
      expect(source.startedAt).toBeCloseTo(context.currentTime + 0.02, 6);
      // The first word is marked at once, then each word as the clock passes its start.
      frames.run();
      for (let t = 0; t < 1.2; t += 0.05) {
        context.currentTime = source.startedAt + t;
        frames.run();
      }
      source.finish();
      await settle();
    }
    await done;
    expect(client.asked).toHaveLength(4);
    expect(log).toEqual(['1:0', '1:1', '1:2', '1:3', '1:4', '1:5', '1:6', '2:0', '2:1', '2:2', 'clear', 'end']);
    expect(states).toEqual(['loading', 'playing', 'playing', 'playing', 'playing', 'idle']);
    expect(frames.pending).toBe(0);
  });

  test('pause and resume act only while playing and paused; a pause between chunks holds', async () => {
    const client = fakeClient();
    const { narrator, states } = recorder(client);
    narrator.play(fourChunks(), { engine: 'natural', lang: 'en' });
    await settle();
    narrator.pause();
    expect(narrator.state).toBe('loading');
    client.asked[0].resolve({ samples: voiced(), rate: 100 });
    await settle();
    narrator.resume();
    expect(states.at(-1)).toBe('playing');
    const [context] = FakeAudioContext.made;
    context.sources[0].finish();
    narrator.pause();
    expect(context.state).toBe('suspended');
    client.asked[1].resolve({ samples: voiced(), rate: 100 });
    await settle();
    // The next chunk's sound waits on the suspended context.
    expect(narrator.state).toBe('paused');
    expect(context.sources).toHaveLength(2);
    narrator.resume();
    expect([narrator.state, context.state]).toEqual(['playing', 'running']);
    narrator.stop();
    expect(narrator.state).toBe('idle');
  });

  test('stop during a synthesis: nothing more is reported, the queued chunks are cancelled', async () => {
    const client = fakeClient();
    const { narrator, log } = recorder(client);
    const done = narrator.play(fourChunks(), { engine: 'natural', lang: 'en' });
    await settle();
    const cancelsBefore = client.cancels;
    narrator.stop();
    expect(client.cancels).toBe(cancelsBefore + 1);
    expect(log).toEqual(['clear']);
    client.asked[0].resolve({ samples: voiced(), rate: 100 });
    client.asked[1].reject(new Error('cancelled'));
    client.asked[2].reject(new Error('cancelled'));
    await done;
    await settle();
    frames.run();
    expect(log).toEqual(['clear']);
    expect(narrator.state).toBe('idle');
  });

  test('a chunk that fails ahead of playback is reported when its turn comes', async () => {
    const client = fakeClient();
    const { narrator, log, states } = recorder(client);
    const done = narrator.play(fourChunks(), { engine: 'natural', lang: 'en' });
    await settle();
    client.asked[1].reject(new Error('voice not loaded'));
    client.asked[0].resolve({ samples: voiced(), rate: 100 });
    await settle();
    frames.run();
    FakeAudioContext.made[0].sources[0].finish();
    await done;
    expect(log).toEqual(['1:0', 'clear', 'error voice not loaded']);
    expect(states.at(-1)).toBe('idle');
  });

  test('a voice that cannot be loaded ends the reading with the error', async () => {
    const client = fakeClient();
    client.load.mockRejectedValueOnce(new Error('network: could not resolve host'));
    const { narrator, log } = recorder(client);
    await narrator.play(fourChunks(), { engine: 'natural', lang: 'en' });
    expect(log).toEqual(['clear', 'error network: could not resolve host']);
    expect(narrator.state).toBe('idle');
  });

  test('an empty sound is skipped', async () => {
    const client = fakeClient();
    const { narrator, log } = recorder(client);
    const chunks = fourChunks().slice(0, 2);
    const done = narrator.play(chunks, { engine: 'natural', lang: 'en' });
    await settle();
    client.asked[0].resolve({ samples: new Float32Array(0), rate: 100 });
    client.asked[1].resolve({ samples: voiced(), rate: 100 });
    await settle();
    frames.run();
    FakeAudioContext.made[0].sources[0].finish();
    await done;
    expect(log).toEqual(['1:3', 'clear', 'end']);
  });
});

describe('Narrator with a system voice', () => {
  const english = [systemVoice('kal', 'en-US'), systemVoice('slt', 'en-US', { local: true }), systemVoice('Anna', 'de-DE')];

  test('speaks each chunk with the chosen voice and speed; without boundaries the first word after 150 ms', async () => {
    vi.useFakeTimers();
    const synthesis = fakeSpeech(english);
    globalThis.speechSynthesis = synthesis;
    Prefs.speed = 1.5;
    const { narrator, log, states } = recorder(fakeClient());
    const done = narrator.play(fourChunks().slice(0, 2), { engine: 'system', lang: 'en' });
    await vi.advanceTimersByTimeAsync(0);
    expect(states).toEqual(['playing']);
    const [first] = synthesis.spoken;
    expect([first.text, first.voice.name, first.lang, first.rate]).toEqual(['One two three.', 'slt', 'en-US', 1.5]);
    first.emit('start');
    await vi.advanceTimersByTimeAsync(149);
    expect(log).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(log).toEqual(['1:0']);
    first.emit('end');
    await vi.advanceTimersByTimeAsync(0);
    // Boundaries name the words by character.
    const second = synthesis.spoken[1];
    second.emit('start');
    second.emit('boundary', { name: 'word', charIndex: 0 });
    second.emit('boundary', { name: 'sentence', charIndex: 5 });
    second.emit('boundary', { charIndex: 5 });
    await vi.advanceTimersByTimeAsync(200);
    second.emit('end');
    await done;
    expect(log).toEqual(['1:0', '1:3', '1:4', 'clear', 'end']);
  });

  test.each([
    ['interrupted', ['clear', 'end']],
    ['canceled', ['clear', 'end']],
    ['synthesis-failed', ['clear', 'error synthesis-failed']],
  ])('a speech error %s', async (error, expected) => {
    const synthesis = fakeSpeech(english);
    globalThis.speechSynthesis = synthesis;
    const { narrator, log } = recorder(fakeClient());
    const done = narrator.play(fourChunks().slice(0, 1), { engine: 'system', lang: 'en' });
    await settle();
    synthesis.spoken[0].emit('error', { error });
    await done;
    expect(log).toEqual(expected);
  });

  test('stop cancels the speech and ends the wait even when no event comes', async () => {
    const synthesis = fakeSpeech(english);
    globalThis.speechSynthesis = synthesis;
    const { narrator, log } = recorder(fakeClient());
    const done = narrator.play(fourChunks(), { engine: 'system', lang: 'en' });
    await settle();
    narrator.stop();
    await done;
    expect(synthesis.calls).toContain('cancel');
    expect(synthesis.spoken).toHaveLength(1);
    expect(log).toEqual(['clear']);
  });

  test('a language without a system voice uses the first voice; no voice at all is an error', async () => {
    const synthesis = fakeSpeech(english);
    globalThis.speechSynthesis = synthesis;
    const { narrator, log } = recorder(fakeClient());
    const done = narrator.play(fourChunks().slice(0, 1), { engine: 'system', lang: 'ja' });
    await settle();
    expect(synthesis.spoken[0].voice.name).toBe('kal');
    synthesis.spoken[0].emit('end');
    await done;

    vi.useFakeTimers();
    synthesis.voices = [];
    const second = narrator.play(fourChunks().slice(0, 1), { engine: 'system', lang: 'en' });
    await vi.advanceTimersByTimeAsync(1500);
    await second;
    expect(log).toEqual(['clear', 'end', 'error No voice is installed on this computer for reading aloud.']);
  });
});

describe('system voices', () => {
  test.each([
    ['the highest score wins', [systemVoice('kal', 'en-US'), systemVoice('Ava (Enhanced)', 'en-US'), systemVoice('slt', 'en-GB', { local: true })], '', 'Ava (Enhanced)'],
    ['a local voice beats the default', [systemVoice('a', 'en', { isDefault: true }), systemVoice('b', 'en', { local: true })], '', 'b'],
    ['ties keep the system order', [systemVoice('a', 'en-US'), systemVoice('b', 'en-US')], '', 'a'],
    ['the stored choice wins', [systemVoice('Neural', 'en-US'), systemVoice('plain', 'EN-us')], 'urn:plain', 'plain'],
    ['a stored choice that is gone falls back', [systemVoice('Neural', 'en-US'), systemVoice('plain', 'en-US')], 'urn:other', 'Neural'],
    ['only the language counts', [systemVoice('Siri', 'fr-FR'), systemVoice('x', 'en-AU')], '', 'x'],
  ])('pickSystemVoice: %s', async (_, voices, stored, expected) => {
    globalThis.speechSynthesis = fakeSpeech(voices);
    const { pickSystemVoice } = await import('../../src/readaloud/system-voices.js');
    if (stored) Prefs.setSystemVoice('en', stored);
    expect(pickSystemVoice('en')?.name).toBe(expected);
    expect(pickSystemVoice('ja')).toBeNull();
  });

  test('loadSystemVoices waits for the list, at most 1.5 s', async () => {
    vi.useFakeTimers();
    const synthesis = fakeSpeech([]);
    globalThis.speechSynthesis = synthesis;
    const { loadSystemVoices } = await import('../../src/readaloud/system-voices.js');
    const early = loadSystemVoices();
    synthesis.voices = [systemVoice('kal', 'en-US')];
    synthesis.dispatchEvent(new Event('voiceschanged'));
    expect((await early).map((voice) => voice.name)).toEqual(['kal']);

    synthesis.voices = [];
    let late = null;
    loadSystemVoices().then((voices) => {
      late = voices;
    });
    await vi.advanceTimersByTimeAsync(1499);
    expect(late).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(late).toEqual([]);
    globalThis.speechSynthesis = undefined;
    expect(await loadSystemVoices()).toEqual([]);
  });
});

describe('PiperClient', () => {
  let client;
  beforeEach(async () => {
    const { PiperClient } = await import('../../src/readaloud/piper-client.js');
    client = new PiperClient({ createWorker: () => new FakeWorker() });
  });

  const floats = (...values) => new Float32Array(values).buffer;

  test('loads of one voice share one call; a failed load is tried again', async () => {
    let fail = true;
    shell.handlers.piper_load = () => {
      if (fail) throw 'network: timed out';
      return { sampleRate: 22050, espeakVoice: 'de' };
    };
    await expect(Promise.all([client.load('de_DE-thorsten-high'), client.load('de_DE-thorsten-high')])).rejects.toBe(
      'network: timed out',
    );
    fail = false;
    expect(await client.load('de_DE-thorsten-high')).toEqual({ sampleRate: 22050, espeakVoice: 'de' });
    await client.load('de_DE-thorsten-high');
    expect(shell.callsOf('piper_load').map((call) => call.payload)).toEqual([
      { path: 'de/de_DE/thorsten/high/de_DE-thorsten-high' },
      { path: 'de/de_DE/thorsten/high/de_DE-thorsten-high' },
    ]);
    client.forget('de_DE-thorsten-high');
    await client.load('de_DE-thorsten-high');
    expect(shell.callsOf('piper_load')).toHaveLength(3);
    await expect(client.load('nobody')).rejects.toThrow('Unknown voice.');
  });

  test('a synthesis: phonemes from the worker in the voice’s espeak voice, then the samples', async () => {
    shell.handlers.piper_load = () => ({ sampleRate: 16000, espeakVoice: 'bn' });
    shell.handlers.piper_speak = () => floats(0.5, -0.25);
    const audio = client.synthesize('আমি', 'bn_BD-google-medium', 1.25);
    await settle();
    const [worker] = FakeWorker.made;
    expect(worker.requests).toEqual([{ id: 1, text: 'আমি', voice: 'bn' }]);
    worker.reply({ id: 99, phonemes: 'ignored' });
    worker.reply({ id: 1, phonemes: 'ami' });
    const { samples, rate } = await audio;
    expect([[...samples], rate]).toEqual([[0.5, -0.25], 16000]);
    expect(shell.callsOf('piper_speak').map((call) => call.payload)).toEqual([
      { path: 'bn/bn_BD/google/medium/bn_BD-google-medium', phonemes: 'ami', speed: 1.25, speaker: 0 },
    ]);
  });

  test('syntheses run one at a time in order; cancelled ones never reach the back end', async () => {
    shell.handlers.piper_load = () => ({ sampleRate: 16000, espeakVoice: 'en-us' });
    shell.handlers.piper_speak = ({ phonemes }) => floats(phonemes.length);
    const first = client.synthesize('one', 'en_US-amy-medium', 1);
    const second = client.synthesize('two', 'en_US-amy-medium', 1);
    await settle();
    const [worker] = FakeWorker.made;
    expect(worker.requests.map((request) => request.text)).toEqual(['one']);
    client.cancelPending();
    const third = client.synthesize('three', 'en_US-amy-medium', 1);
    worker.reply({ id: 1, phonemes: 'wʌn' });
    expect([...(await first).samples]).toEqual([3]);
    await expect(second).rejects.toThrow('cancelled');
    await settle();
    worker.reply({ id: 2, phonemes: 'θɹiː' });
    expect([...(await third).samples]).toEqual([4]);
    expect(shell.callsOf('piper_speak').map((call) => [call.payload.phonemes, call.payload.speaker])).toEqual([
      ['wʌn', null],
      ['θɹiː', null],
    ]);
  });

  test('the espeak-ng a worker compiled is handed to the worker made after it broke', async () => {
    shell.handlers.piper_load = () => ({ sampleRate: 16000, espeakVoice: 'en-us' });
    const module = { compiled: 'espeak-ng' };
    client.synthesize('one', 'en_US-amy-medium', 1).catch(() => {});
    await settle();
    FakeWorker.made[0].reply({ module });
    FakeWorker.made[0].fail('the worker stopped');
    client.synthesize('two', 'en_US-amy-medium', 1).catch(() => {});
    await settle();
    expect(FakeWorker.made[1].requests).toEqual([{ prepare: null, module }, { id: 2, text: 'two', voice: 'en-us' }]);
  });

  test('a phonemizer failure fails its synthesis; a worker that breaks is replaced', async () => {
    shell.handlers.piper_load = () => ({ sampleRate: 16000, espeakVoice: 'en-us' });
    shell.handlers.piper_speak = () => floats(1);
    const failed = client.synthesize('one', 'en_US-amy-medium', 1);
    await settle();
    FakeWorker.made[0].reply({ id: 1, error: 'out of memory' });
    await expect(failed).rejects.toThrow('out of memory');
    const broken = client.synthesize('two', 'en_US-amy-medium', 1);
    await settle();
    FakeWorker.made[0].fail('the script did not load');
    await expect(broken).rejects.toThrow('the script did not load');
    const again = client.synthesize('three', 'en_US-amy-medium', 1);
    await settle();
    expect(FakeWorker.made).toHaveLength(2);
    FakeWorker.made[1].reply({ id: 3, phonemes: 'θɹiː' });
    expect([...(await again).samples]).toEqual([1]);
  });
});

describe('preloadVoice', () => {
  let client;
  let watched;
  beforeEach(async () => {
    const { PiperClient } = await import('../../src/readaloud/piper-client.js');
    client = new PiperClient({ createWorker: () => new FakeWorker() });
    watched = [];
    Object.defineProperty(navigator, 'mediaDevices', {
      configurable: true,
      value: { addEventListener: (type) => watched.push(type) },
    });
  });
  afterEach(() => {
    delete navigator.mediaDevices;
  });

  // Only a natural voice that is chosen, used before and installed is warmed up: loaded in the back
  // end, the phonemizer worker started and readied in its espeak-ng language, the output devices
  // watched.
  test.each([
    ['never used', {}, []],
    ['system engine', { used: true, engine: 'system' }, []],
    ['a language without voices', { used: true, lang: 'hr' }, []],
    ['not installed', { used: true, installed: false }, []],
    ['used and installed', { used: true }, ['en/en_GB/cori/high/en_GB-cori-high']],
  ])('%s', async (_, { used = false, engine, lang = 'en', installed = true }, loaded) => {
    shell.handlers.piper_installed = ({ paths }) => paths.map(() => installed);
    shell.handlers.piper_load = () => ({ sampleRate: 22050, espeakVoice: 'en-gb-x-rp' });
    Prefs.used = used;
    if (engine) Prefs.engine = engine;
    await narratorModule.preloadVoice(lang, client);
    expect(shell.callsOf('piper_load').map((call) => call.payload.path)).toEqual(loaded);
    const warmed = loaded.length > 0;
    expect(FakeWorker.made.map((worker) => worker.requests)).toEqual(warmed ? [[{ prepare: null }, { prepare: 'en-gb-x-rp' }]] : []);
    expect(watched).toEqual(warmed ? ['devicechange'] : []);
  });

  test('a Listen while the phonemizer is starting goes to the same worker, after the warm-up', async () => {
    shell.handlers.piper_installed = ({ paths }) => paths.map(() => true);
    const loading = deferred();
    shell.handlers.piper_load = () => loading.promise;
    shell.handlers.piper_speak = () => new Float32Array([0.5]).buffer;
    Prefs.used = true;
    const warmUp = narratorModule.preloadVoice('en', client);
    await settle();
    // The worker starts while the voice loads; the Listen comes before either is done.
    const [worker] = FakeWorker.made;
    expect(worker.requests).toEqual([{ prepare: null }]);
    const audio = client.synthesize('Call me Ishmael.', 'en_GB-cori-high', 1);
    loading.resolve({ sampleRate: 22050, espeakVoice: 'en-gb-x-rp' });
    await warmUp;
    await settle();
    expect(FakeWorker.made).toHaveLength(1);
    expect(worker.requests).toEqual([{ prepare: null }, { prepare: 'en-gb-x-rp' }, { id: 1, text: 'Call me Ishmael.', voice: 'en-gb-x-rp' }]);
    worker.reply({ id: 1, phonemes: 'kˈɔːl' });
    expect((await audio).rate).toBe(22050);
    expect(shell.callsOf('piper_load')).toHaveLength(1);
    // A second warm-up for the same voice (another book opened) asks nothing more of the worker.
    await narratorModule.preloadVoice('en', client);
    expect(worker.requests).toHaveLength(3);
  });
});
