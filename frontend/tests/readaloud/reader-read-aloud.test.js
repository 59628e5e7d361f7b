import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeShell } from '../shell/fake-shell.js';
import { onModelProgress } from '../../src/shell/bridge.js';
import { ReaderView } from '../../src/reader/reader-view.js';
import { deferred, EchoWorker, FakeAudioContext, fakeSpeech, FakeUtterance, installFrames, systemVoice } from './fakes.js';

let feature;
let Prefs;
let shell;
let frames;

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  localStorage.clear();
  document.body.replaceChildren();
  FakeAudioContext.made = [];
  globalThis.AudioContext = FakeAudioContext;
  globalThis.Worker = EchoWorker;
  globalThis.SpeechSynthesisUtterance = FakeUtterance;
  globalThis.speechSynthesis = fakeSpeech([systemVoice('kal', 'en-US'), systemVoice('Anna', 'de-DE')]);
  frames = installFrames();
  shell = installFakeShell({ piper_installed: ({ paths }) => paths.map(() => true) });
  vi.spyOn(console, 'error').mockImplementation(() => {});
  ({ readAloudFeature: feature } = await import('../../src/readaloud/reader-read-aloud.js'));
  ({ ReadAloudPrefs: Prefs } = await import('../../src/readaloud/prefs.js'));
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete globalThis.speechSynthesis;
});

const english = (page) => `Page ${page} has a line of words to read.`.split(' ');
const asWords = (texts) => texts.map((text, i) => [i, 0, 1, 1, text]);

// The parts of the reader that reading aloud uses: the visible pages, the book's words, page
// turns (reported back as page changes), the toolbar, the book page's marks, the model downloads'
// progress and the book being manga (the reader's), and the translation's target and pages
// (`translations` stands for the translation's page cache).
function fakeReader({
  pageCount = 8,
  currentPage = 1,
  words = (page) => asWords(english(page)),
  bookLanguage = null,
  translateTo = null,
  translations = new Map(),
  ...fields
} = {}) {
  const marks = [];
  const bookApi = {
    setSpoken: (mark) => marks.push(mark ? `spoken ${mark.page}:${mark.start}-${mark.end}` : 'spoken none'),
    setSpokenTranslation: (mark) => marks.push(mark ? `translation ${mark.page}:${mark.index}` : 'translation none'),
  };
  const reader = {
    pageCount,
    currentPage,
    isSpread: true,
    isDestroyed: false,
    isManga: false,
    downloadProgress: null,
    app: { showLibrary: vi.fn() },
    book: { words: vi.fn(async (page) => words(page)) },
    marks,
    toolbar: document.createElement('div'),
    get visiblePages() {
      const page = this.currentPage;
      return this.isSpread && page > 0 && page + 1 < this.pageCount ? [page, page + 1] : [page];
    },
    get canGoForward() {
      return this.visiblePages.at(-1) < this.pageCount - 1;
    },
    renderToolbar() {
      this.toolbar.innerHTML = feature.toolbarControls(this);
    },
    withBook: (call) => call(bookApi),
    next() {
      if (!this.canGoForward) return;
      this.currentPage = this.visiblePages.at(-1) + 1;
      this.turnTo(this.currentPage);
    },
    turnTo(page) {
      this.currentPage = page;
      feature.onPageChange(this);
    },
    control(action) {
      return this.toolbar.querySelector(`[data-action="${action}"]`);
    },
    findBookLanguage: async () => ({ language: bookLanguage, pictures: false }),
    pageLanguage: ReaderView.prototype.pageLanguage,
    forgetDownloadProgress() {
      this.downloadProgress = null;
    },
    translationTarget: () => translateTo,
    pageTranslation: (page, target) => translations.get(`${page}|${target}`),
    ...fields,
  };
  reader.readAloud = feature.makeState();
  for (const [name, method] of Object.entries(feature.methods)) reader[name] = method.bind(reader);
  reader.renderToolbar();
  feature.setup(reader);
  onModelProgress(({ file, loaded, total } = {}) => {
    if (!String(file ?? '').endsWith('.onnx')) return;
    reader.downloadProgress = total ? loaded / total : null;
    reader.renderToolbar();
  });
  reader.renderToolbar();
  return reader;
}

// The back end's voice: loads that the test lets finish, and speech as silence-free samples.
function naturalVoice() {
  const loads = [];
  shell.handlers.piper_load = () => {
    const load = deferred();
    loads.push(load);
    return load.promise;
  };
  shell.handlers.piper_speak = () => new Float32Array(50).fill(0.5).buffer;
  return loads;
}

// Plays every sound the narrator starts to its end, running the word marks on the way.
async function playAll(rounds = 40) {
  for (let i = 0; i < rounds; i += 1) {
    await vi.advanceTimersByTimeAsync(10);
    for (const context of FakeAudioContext.made) {
      context.currentTime += 0.02;
      frames.run();
      for (const source of context.sources) if (context.currentTime > source.startedAt + 0.6) source.finish();
    }
  }
}

describe('toolbar', () => {
  test.each([
    ['off', {}, { listen: ['tb-button listen', 'Listen: read this page aloud (Space)', 'Listen'], voice: 'Voice and Speed' }],
    ['manga', { isManga: true }, { listen: ['tb-button listen', 'Reading aloud isn’t available for manga', 'Listen'], voice: 'Reading aloud isn’t available for manga' }],
  ])('%s', (_, fields, expected) => {
    const reader = fakeReader(fields);
    const listen = reader.control('listen');
    expect([listen.className, listen.title, listen.textContent]).toEqual(expected.listen);
    expect(reader.control('voice').title).toBe(expected.voice);
    expect(reader.control('stopListening')).toBeNull();
    expect(listen.disabled).toBe(fields.isManga === true);
    expect(reader.control('voice').disabled).toBe(fields.isManga === true);
  });

  test('a manga book tells why there is no reading aloud', () => {
    const reader = fakeReader({ isManga: true });
    reader.toggleReadAloud();
    expect(document.getElementById('app-toast').textContent).toBe('Reading aloud isn’t available for manga.');
    expect(reader.readAloud.listening).toBe(false);
  });

  test('loading, downloading, playing and paused', async () => {
    const loads = naturalVoice();
    const reader = fakeReader();
    reader.toggleReadAloud();
    await vi.advanceTimersByTimeAsync(0);
    const look = () => [reader.control('listen').className, reader.control('listen').title, reader.control('listen').textContent];
    expect(look()).toEqual(['tb-button listen active', 'Preparing the voice…', '']);
    expect(reader.control('listen').querySelector('.spinner.tiny')).not.toBeNull();
    expect(reader.control('stopListening').title).toBe('Stop Reading');
    shell.emit('model-progress', { file: 'en_GB-cori-high.onnx', loaded: 25, total: 100 });
    expect(look()).toEqual(['tb-button listen active', 'Downloading the natural voice…', '25%']);
    shell.emit('model-progress', { file: 'en_GB-cori-high.onnx.json', loaded: 1, total: 100 });
    expect(look()[2]).toBe('25%');
    shell.emit('model-progress', { file: 'en_GB-cori-high.onnx', loaded: 100, total: 100 });
    expect(look()).toEqual(['tb-button listen active', 'Preparing the voice…', '']);
    loads[0].resolve({ sampleRate: 100, espeakVoice: 'en-gb' });
    await playUntil(() => reader.readAloud.narrator.state === 'playing');
    expect(look()).toEqual(['tb-button listen active', 'Pause Reading (Space)', 'Listen']);
    reader.toggleReadAloud();
    expect(look()).toEqual(['tb-button listen active', 'Resume Reading (Space)', 'Listen']);
    reader.toggleReadAloud();
    expect(reader.readAloud.narrator.state).toBe('playing');
    reader.stopReadAloud();
    expect(look()).toEqual(['tb-button listen', 'Listen: read this page aloud (Space)', 'Listen']);
  });

  // Stopped part way through a download, the next load must not show the old percentage.
  test('a new load starts without the progress of an earlier, stopped download', async () => {
    naturalVoice();
    const reader = fakeReader();
    reader.toggleReadAloud();
    await vi.advanceTimersByTimeAsync(0);
    shell.emit('model-progress', { file: 'en_GB-cori-high.onnx', loaded: 40, total: 100 });
    expect(reader.control('listen').textContent).toBe('40%');
    // Pressing Listen while the voice loads stops reading aloud.
    reader.toggleReadAloud();
    expect(reader.readAloud.listening).toBe(false);
    reader.toggleReadAloud();
    await vi.advanceTimersByTimeAsync(0);
    expect(reader.readAloud.narrator.state).toBe('loading');
    expect([reader.control('listen').title, reader.control('listen').textContent]).toEqual(['Preparing the voice…', '']);
  });
});

async function playUntil(condition, limit = 2000) {
  for (let i = 0; i < limit && !condition(); i += 1) await playAll(1);
  expect(condition()).toBe(true);
}

describe('reading', () => {
  test('reads the visible spread, marks its words, turns at the end and goes on', async () => {
    const loads = naturalVoice();
    const reader = fakeReader({ pageCount: 4, currentPage: 1 });
    reader.toggleReadAloud();
    await vi.advanceTimersByTimeAsync(0);
    loads[0].resolve({ sampleRate: 100, espeakVoice: 'en-gb' });
    await playUntil(() => reader.currentPage === 3);
    const spoken = reader.marks.filter((mark) => mark.startsWith('spoken 1') || mark.startsWith('spoken 2'));
    expect(spoken.slice(0, 3)).toEqual(['spoken 1:0-0', 'spoken 1:1-1', 'spoken 1:2-2']);
    // Page 1's words in order before page 2's.
    const pages = spoken.map((mark) => mark.slice(7, 8));
    expect(pages.indexOf('2')).toBeGreaterThan(pages.lastIndexOf('1'));
    expect(shell.callsOf('piper_speak').length).toBeGreaterThanOrEqual(2);
    // The last page: at the end of its text reading aloud ends instead of turning.
    await playUntil(() => reader.readAloud.listening === false);
    expect(reader.marks.at(-1)).toBe('translation none');
    expect(reader.currentPage).toBe(3);
  });

  test('three spreads without text are turned past; the fourth ends reading aloud', async () => {
    const reader = fakeReader({ pageCount: 12, currentPage: 1, words: () => [] });
    reader.toggleReadAloud();
    for (let i = 0; i < 4; i += 1) await vi.advanceTimersByTimeAsync(800);
    expect(reader.visiblePages).toEqual([7, 8]);
    expect(reader.readAloud.listening).toBe(false);
    expect(document.getElementById('app-toast').textContent).toBe('There is no text to read on this page.');
  });

  test('a turn by hand stops the voice at once and reads the new pages 750 ms later; quick turns read once', async () => {
    const loads = naturalVoice();
    const reader = fakeReader({ pageCount: 12 });
    reader.toggleReadAloud();
    await vi.advanceTimersByTimeAsync(0);
    loads[0].resolve({ sampleRate: 100, espeakVoice: 'en-gb' });
    await playUntil(() => reader.readAloud.narrator.state === 'playing');
    reader.turnTo(3);
    expect(reader.readAloud.narrator.state).toBe('idle');
    reader.book.words.mockClear();
    await vi.advanceTimersByTimeAsync(300);
    reader.turnTo(5);
    await vi.advanceTimersByTimeAsync(300);
    reader.turnTo(7);
    await vi.advanceTimersByTimeAsync(749);
    expect(reader.book.words).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(reader.book.words.mock.calls.map(([page]) => page)).toEqual([7, 8]);
    expect(reader.readAloud.listening).toBe(true);
  });

  test('with a translation shown, its words are read and marked in the translation', async () => {
    naturalVoice();
    shell.handlers.piper_load = () => ({ sampleRate: 100, espeakVoice: 'de' });
    const blocks = {
      1: [{ text: 'Guten Morgen, Welt.' }, { pending: true, text: 'noch nicht' }],
      2: [],
    };
    const reader = fakeReader({
      pageCount: 4,
      translateTo: 'de',
      pageTranslation: vi.fn(async (page) => blocks[page]),
    });
    reader.toggleReadAloud();
    await playUntil(() => reader.marks.includes('translation 1:2'));
    expect(reader.pageTranslation.mock.calls).toEqual([
      [1, 'de'],
      [2, 'de'],
    ]);
    expect(reader.book.words).not.toHaveBeenCalled();
    expect(reader.readAloud.lastLang).toBe('de');
    expect(reader.marks.filter((mark) => mark.startsWith('translation 1'))).toEqual([
      'translation 1:0',
      'translation 1:1',
      'translation 1:2',
    ]);
    expect(shell.callsOf('piper_load').map((call) => call.payload.path)).toEqual(['de/de_DE/thorsten/high/de_DE-thorsten-high']);
  });

  test.each([
    ['no visible page has translated text', { translateTo: 'de', pageTranslation: async () => [] }],
    ['the translation fails', { translateTo: 'de', pageTranslation: async () => Promise.reject(new Error('no model')) }],
    ['the translation throws at once', { translateTo: 'de', pageTranslation: () => { throw new Error('not ready'); } }],
    ['only the cache of another page', { translateTo: 'de', translations: new Map([['5|de', Promise.resolve([{ text: 'x' }])]]) }],
  ])('the original words are read when %s', async (_, fields) => {
    naturalVoice();
    shell.handlers.piper_load = () => ({ sampleRate: 100, espeakVoice: 'en-gb' });
    const reader = fakeReader({ pageCount: 4, ...fields });
    reader.toggleReadAloud();
    await playUntil(() => reader.marks.includes('spoken 1:0-0'));
    expect(reader.readAloud.readingTranslation).toBe(false);
  });

  test('the cached translation of a visible page is read', async () => {
    shell.handlers.piper_load = () => ({ sampleRate: 100, espeakVoice: 'fr' });
    shell.handlers.piper_speak = () => new Float32Array(50).fill(0.5).buffer;
    const reader = fakeReader({
      pageCount: 4,
      translateTo: 'fr',
      translations: new Map([['1|fr', Promise.resolve([{ text: 'Bonjour tout le monde.' }])]]),
    });
    reader.toggleReadAloud();
    await playUntil(() => reader.marks.includes('translation 1:3'));
    expect(reader.readAloud.readingTranslation).toBe(true);
  });

  test.each([
    ['network: could not connect', 'The voice could not be downloaded. Check your internet connection.'],
    ['voice not loaded', 'Reading aloud stopped: voice not loaded'],
  ])('a failure %s turns reading aloud off with a notice', async (error, notice) => {
    shell.handlers.piper_load = () => {
      throw error;
    };
    const reader = fakeReader();
    reader.toggleReadAloud();
    await vi.advanceTimersByTimeAsync(10);
    expect(reader.readAloud.listening).toBe(false);
    expect(document.getElementById('app-toast').textContent).toBe(notice);
    expect(reader.control('listen').className).toBe('tb-button listen');
  });

  test('Listen shows at once that the reading is being prepared, and asks for the words ahead of background work', async () => {
    shell.handlers.piper_installed = ({ paths }) => paths.map(() => false);
    shell.handlers['plugin:dialog|message'] = () => false;
    const words = deferred();
    const reader = fakeReader();
    reader.book.words.mockReturnValue(words.promise);
    reader.toggleReadAloud();
    const look = () => [reader.control('listen').title, Boolean(reader.control('listen').querySelector('.spinner.tiny'))];
    expect(look()).toEqual(['Preparing the voice…', true]);
    expect(reader.book.words.mock.calls).toEqual([
      [1, true],
      [2, true],
    ]);
    words.resolve(asWords(english(1)));
    await vi.advanceTimersByTimeAsync(10);
    // The question was answered (Cancel): the system voice reads, the button shows it.
    expect(shell.callsOf('plugin:dialog|message')).toHaveLength(1);
    expect(look()).toEqual(['Pause Reading (Space)', false]);
  });

  test('a refused download reads with the system voice', async () => {
    shell.handlers.piper_installed = ({ paths }) => paths.map(() => false);
    shell.handlers['plugin:dialog|message'] = () => false;
    const reader = fakeReader();
    reader.toggleReadAloud();
    await vi.advanceTimersByTimeAsync(10);
    expect(Prefs.declined('en_GB-cori-high')).toBe(true);
    expect(globalThis.speechSynthesis.spoken.map((u) => u.voice.name)).toEqual(['kal']);
    expect(shell.callsOf('piper_load')).toEqual([]);
  });

  test('Listen while the voice downloads joins the download without asking again', async () => {
    shell.handlers.piper_installed = ({ paths }) => paths.map(() => false);
    shell.handlers['plugin:dialog|message'] = () => true;
    const loads = naturalVoice();
    const reader = fakeReader();
    reader.toggleReadAloud();
    await vi.advanceTimersByTimeAsync(10);
    expect(reader.readAloud.narrator.state).toBe('loading');
    // Stopped while the voice downloads; a second question would now be answered Cancel.
    reader.toggleReadAloud();
    expect(reader.readAloud.listening).toBe(false);
    shell.handlers['plugin:dialog|message'] = () => false;
    reader.toggleReadAloud();
    await vi.advanceTimersByTimeAsync(10);
    expect(shell.callsOf('plugin:dialog|message')).toHaveLength(1);
    expect(Prefs.declined('en_GB-cori-high')).toBe(false);
    expect([reader.readAloud.listening, reader.readAloud.narrator.state]).toEqual([true, 'loading']);
    expect(globalThis.speechSynthesis.spoken).toEqual([]);
    expect(shell.callsOf('piper_load')).toHaveLength(1);
    loads[0].resolve({ sampleRate: 100, espeakVoice: 'en-gb' });
    await playUntil(() => reader.readAloud.narrator.state === 'playing');
    expect(shell.callsOf('piper_speak').length).toBeGreaterThan(0);
  });

  test('closing the reader stops the reading', async () => {
    naturalVoice();
    const reader = fakeReader();
    reader.toggleReadAloud();
    await vi.advanceTimersByTimeAsync(0);
    reader.isDestroyed = true;
    feature.onDestroy(reader);
    expect([reader.readAloud.listening, reader.readAloud.narrator.state]).toEqual([false, 'idle']);
  });

  test('the warm-up loads a voice used before in the language of the page', async () => {
    Prefs.used = true;
    shell.handlers.piper_load = () => ({ sampleRate: 100, espeakVoice: 'de' });
    const reader = fakeReader();
    await feature.warmUp(reader, asWords('Der Hund und die Katze sind nicht auf dem Dach'.split(' ')));
    expect(shell.callsOf('piper_load').map((call) => call.payload.path)).toEqual(['de/de_DE/thorsten/high/de_DE-thorsten-high']);
  });
});

describe('voice menu', () => {
  const menuItems = () =>
    [...document.querySelectorAll('.menu > *')].map((node) => {
      if (node.classList.contains('menu-separator')) return '---';
      if (node.classList.contains('menu-header')) return `# ${node.textContent}`;
      const check = node.querySelector('.menu-check').textContent ? '✓ ' : '';
      return `${check}${node.querySelector('.menu-label').textContent}${node.disabled ? ' (off)' : ''}`;
    });
  const choose = (label) =>
    [...document.querySelectorAll('.menu-item')].find((node) => node.querySelector('.menu-label').textContent === label).click();

  test('installed natural voices of the language, then the speeds', async () => {
    const amyAndCori = new Set(['en/en_GB/cori/high/en_GB-cori-high', 'en/en_US/amy/medium/en_US-amy-medium']);
    shell.handlers.piper_installed = ({ paths }) => paths.map((path) => amyAndCori.has(path));
    Prefs.setDeclined('en_US-amy-medium', true);
    const reader = fakeReader();
    await reader.showVoiceMenu(reader.control('voice'));
    expect(menuItems()).toEqual([
      '# Voice · English',
      '✓ Cori (Female)',
      'Amy (Female)',
      'More Voices in Settings…',
      '---',
      '# Speed',
      '0.75×',
      '✓ 1×',
      '1.25×',
      '1.5×',
      '2×',
    ]);
    choose('Amy (Female)');
    expect([Prefs.naturalVoice('en'), Prefs.declined('en_US-amy-medium')]).toEqual(['en_US-amy-medium', false]);
    await reader.showVoiceMenu(reader.control('voice'));
    choose('1.5×');
    expect(Prefs.speed).toBe(1.5);
  });

  test('no natural voice downloaded for the language', async () => {
    shell.handlers.piper_installed = ({ paths }) => paths.map(() => false);
    const reader = fakeReader();
    reader.readAloud.lastLang = 'fr';
    await reader.showVoiceMenu(reader.control('voice'));
    expect(menuItems().slice(0, 3)).toEqual(['# Voice · French', 'No voice downloaded for this language (off)', 'Download Voices in Settings…']);
    choose('Download Voices in Settings…');
    expect(reader.app.showLibrary).toHaveBeenCalledWith('settings');
  });

  test.each([
    ['the system engine chosen', 'en', 'system', ['# Voice · English', '✓ kal']],
    ['a language without natural voices', 'hr', 'auto', ['# Voice · Croatian', 'No voice installed for this language (off)']],
    ['a language whose system voice is chosen', 'de', 'system', ['# Voice · German', '✓ Anna']],
  ])('system voices: %s', async (_, lang, engine, expected) => {
    Prefs.engine = engine;
    const reader = fakeReader();
    reader.readAloud.lastLang = lang;
    await reader.showVoiceMenu(reader.control('voice'));
    expect(menuItems().slice(0, expected.length)).toEqual(expected);
    if (lang === 'de') {
      choose('Anna');
      expect(Prefs.systemVoice('de')).toBe('urn:Anna');
    }
  });

  test('system voices that share one URI (as this platform gives its four): only the voice in use is checked, and a choice is kept', async () => {
    Prefs.engine = 'system';
    const voices = ['kal', 'slt', 'rms', 'awb'].map((name, i) => systemVoice(name, 'en-US', { uri: '', isDefault: i === 0 }));
    globalThis.speechSynthesis = fakeSpeech(voices);
    const reader = fakeReader();
    reader.readAloud.lastLang = 'en';
    await reader.showVoiceMenu(reader.control('voice'));
    expect(menuItems().slice(0, 5)).toEqual(['# Voice · English', '✓ kal', 'slt', 'rms', 'awb']);
    choose('rms');
    await reader.showVoiceMenu(reader.control('voice'));
    expect(menuItems().slice(0, 5)).toEqual(['# Voice · English', 'kal', 'slt', '✓ rms', 'awb']);
  });

  test('a page that does not show its language plainly is read in the book language', async () => {
    Prefs.engine = 'system';
    const contents =
      'Contents 5 Plotting styles 62 Arrows 62 Boxes 63 Boxplot 64 ' +
      'Candlesticks 66 Circles 67 Ellipses 68 Dots 68 Filledcurves ' +
      '68 Financebars 70 Fsteps 71 Histograms 71 Image 74 Impulses 76 Labels 76 Lines 77 Points 78 Vectors 81 data file.dat 84 d 84';
    const reader = fakeReader({ words: () => asWords(contents.split(' ')), bookLanguage: 'en' });
    await reader.showVoiceMenu(reader.control('voice'));
    expect(menuItems()[0]).toBe('# Voice · English');
    reader.toggleReadAloud();
    await playUntil(() => reader.readAloud.lastLang !== undefined);
    expect(reader.readAloud.lastLang).toBe('en');
  });

  test('without a reading yet, the language of the current page', async () => {
    Prefs.engine = 'system';
    const reader = fakeReader({ words: () => asWords('Der Hund und die Katze sind nicht auf dem Dach'.split(' ')) });
    await reader.showVoiceMenu(reader.control('voice'));
    expect(menuItems()[0]).toBe('# Voice · German');
  });
});
