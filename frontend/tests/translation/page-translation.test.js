import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { pageTranslationMethods } from '../../src/translation/page-translation.js';
import { ReaderView } from '../../src/reader/reader-view.js';
import { installFakeShell } from '../shell/fake-shell.js';

// One paragraph per text, each on a line of its own far below the one before.
function pageWords(...paragraphs) {
  return paragraphs.flatMap((text, n) => {
    let x = 0.05;
    return text.split(' ').map((word) => {
      const entry = [x, 0.1 + n * 0.2, word.length * 0.004, 0.015, word, { size: 0.014, family: 'serif' }];
      x += (word.length + 1) * 0.004;
      return entry;
    });
  });
}

const english = [
  'The cat sat. The dog ran. The hen sat. The cow is here. The pig is there.',
  'The sun is up. The day is long. The sky is blue. The end is near.',
  'The last one. The very last.',
];
const german = ['Der Hund ist hier. Die Katze ist da. Das ist nicht gut. Ich bin auch hier. Wir sind da.'];

let shell;
let installed;
let toasts;

function backEnd() {
  shell = installFakeShell({
    translate_installed: ({ models }) => models.map((model) => installed.has(model)),
    translate_texts: ({ model, texts }) => texts.map((text) => `${model.slice(8)}(${text})`),
  });
}

function fakeReader({ words = pageWords(...english), target = 'fr', visible = [0], bookLanguage = null } = {}) {
  const shown = [];
  const reader = {
    findBookLanguage: async () => ({ language: bookLanguage, pictures: false }),
    pageLanguage: ReaderView.prototype.pageLanguage,
    book: {
      words: vi.fn(async () => words),
      pageURL: vi.fn(async (page) => `blob:page-${page}`),
      textlessURL: vi.fn(async (page) => `blob:textless-${page}`),
    },
    visiblePages: visible,
    translation: { translateTo: target, translating: 0, translations: new Map() },
    isDestroyed: false,
    renderToolbar: vi.fn(),
    withBook: (call) => call({ setTranslation: (page, blocks) => shown.push([page, blocks]) }),
    shown,
  };
  for (const [name, method] of Object.entries(pageTranslationMethods)) reader[name] = method.bind(reader);
  reader.renderToolbar.mockImplementation(() => shown.push(['toolbar', reader.translation.translating]));
  return reader;
}

const textsCalls = () => shell.callsOf('translate_texts').map(({ payload }) => [payload.model, payload.texts.length]);
const states = (blocks) => blocks.map((block) => (block.pending ? 'pending' : block.text.slice(0, 12)));

beforeEach(() => {
  installed = new Set(['opus-mt-en-fr', 'opus-mt-de-en']);
  toasts = () => [...document.querySelectorAll('#app-toast.visible')].map((toast) => toast.textContent);
  backEnd();
});

afterEach(() => {
  document.body.replaceChildren();
  delete window.velumoraShell;
});

describe('a text page', () => {
  test('sentences go in groups of at least eight; each group is shown as it is done', async () => {
    const reader = fakeReader();
    const blocks = await reader.pageTranslation(0, 'fr');
    // 5 + 4 sentences, then the 2 left.
    expect(textsCalls()).toEqual([
      ['opus-mt-en-fr', 9],
      ['opus-mt-en-fr', 2],
    ]);
    expect(shell.callsOf('translate_texts')[1].payload.texts).toEqual(['The last one.', 'The very last.']);
    expect(blocks.map((block) => block.text)).toEqual([
      'en-fr(The cat sat.) en-fr(The dog ran.) en-fr(The hen sat.) en-fr(The cow is here.) en-fr(The pig is there.)',
      'en-fr(The sun is up.) en-fr(The day is long.) en-fr(The sky is blue.) en-fr(The end is near.)',
      'en-fr(The last one.) en-fr(The very last.)',
    ]);
    for (const block of blocks) {
      expect(block).toMatchObject({ lang: 'fr', backdrop: 'blob:textless-0', family: 'serif', align: 'left' });
      expect(block.pending).toBeUndefined();
    }
    const shows = reader.shown.filter(([page]) => page === 0).map(([, shown]) => states(shown));
    expect(shows).toEqual([
      ['pending', 'pending', 'pending'],
      ['en-fr(The ca', 'en-fr(The su', 'pending'],
      ['en-fr(The ca', 'en-fr(The su', 'en-fr(The la'],
    ]);
    // The spinner count goes up once and down again, the toolbar redrawn each time.
    expect(reader.shown.filter(([what]) => what === 'toolbar')).toEqual([
      ['toolbar', 1],
      ['toolbar', 0],
    ]);
    expect(toasts()).toEqual([]);
  });

  test('a two-step chain makes one call per step per group, through English', async () => {
    installed.add('opus-mt-en-fr');
    const reader = fakeReader({ words: pageWords(...german, 'Der Rest ist hier. Das ist gut. Die Katze. Der Hund.') });
    const blocks = await reader.pageTranslation(0, 'fr');
    expect(textsCalls()).toEqual([
      ['opus-mt-de-en', 9],
      ['opus-mt-en-fr', 9],
    ]);
    expect(blocks[0].text.startsWith('en-fr(de-en(Der Hund ist hier.)) en-fr(de-en(Die Katze ist da.))')).toBe(true);
  });

  test('a page in the target language is left alone, without a word to the user', async () => {
    const reader = fakeReader({ target: 'en' });
    expect(await reader.pageTranslation(0, 'en')).toEqual([]);
    expect(shell.calls).toEqual([]);
    expect(reader.shown).toEqual([]);
    expect(toasts()).toEqual([]);
  });

  test.each([
    ['visible', [0], ['Add Deutsch in Settings › Translation to translate this page.']],
    ['translated ahead', [2], []],
  ])('missing models (%s page): the notice only for a visible page; the empty result is kept', async (_, visible, notices) => {
    installed = new Set();
    const reader = fakeReader({ words: pageWords(...german), visible });
    expect(await reader.pageTranslation(0, 'fr')).toEqual([]);
    expect(toasts()).toEqual(notices);
    expect(reader.translation.translations.has('0|fr')).toBe(true);
    installed = new Set(['opus-mt-de-en', 'opus-mt-en-fr']);
    expect(await reader.pageTranslation(0, 'fr')).toEqual([]);
    expect(shell.callsOf('translate_installed')).toHaveLength(1);
    expect(reader.renderToolbar).not.toHaveBeenCalled();
  });

  test('a page that does not show its language plainly is translated from the book language', async () => {
    // A contents page whose few short words ("d", ".dat") score for Luxembourgish.
    const contents =
      'Contents 5 Plotting styles 62 Arrows 62 Boxes 63 Boxplot 64 ' +
      'Candlesticks 66 Circles 67 Ellipses 68 Dots 68 Filledcurves ' +
      '68 Financebars 70 Fsteps 71 Histograms 71 Image 74 Impulses 76 Labels 76 Lines 77 Points 78 Vectors 81 data file.dat 84 d 84';
    const reader = fakeReader({ words: pageWords(contents), bookLanguage: 'en' });
    const blocks = await reader.pageTranslation(0, 'fr');
    expect(textsCalls().map(([model]) => model)).toEqual(['opus-mt-en-fr']);
    expect(blocks).toHaveLength(1);
    expect(toasts()).toEqual([]);
  });

  test('a source language outside the table is named by its code', async () => {
    const reader = fakeReader({ words: pageWords('Kuku na paka ni wanyama wa nyumbani kwa kweli na hii ni kweli.') });
    await reader.pageTranslation(0, 'fr');
    expect(toasts()).toEqual(['Add sw in Settings › Translation to translate this page.']);
  });

  test('a failed call keeps what was shown, tells a visible page and is forgotten', async () => {
    const reader = fakeReader();
    let calls = 0;
    shell.handlers.translate_texts = ({ texts }) => {
      calls += 1;
      if (calls === 2) throw 'http 500';
      return texts;
    };
    await expect(reader.pageTranslation(0, 'fr')).rejects.toBe('http 500');
    expect(toasts()).toEqual(['Translation failed: http 500']);
    expect(states(reader.shown.filter(([page]) => page === 0).at(-1)[1])).toEqual(['The cat sat.', 'The sun is u', 'pending']);
    expect(reader.translation.translating).toBe(0);
    expect(reader.translation.translations.has('0|fr')).toBe(false);
    // The next request starts anew.
    await expect(reader.pageTranslation(0, 'fr')).resolves.toHaveLength(3);
  });

  test.each([
    ['an error with a message', () => Promise.reject(new Error('render failed')), 'Translation failed: render failed'],
    ['a plain text', () => Promise.reject('cannot draw'), 'Translation failed: cannot draw'],
  ])('a page image that cannot be made fails the page: %s', async (_, pageURL, notice) => {
    const reader = fakeReader();
    reader.book.pageURL = vi.fn(pageURL);
    await expect(reader.pageTranslation(0, 'fr')).rejects.toBeDefined();
    expect(toasts()).toEqual([notice]);
    expect(reader.shown.filter(([page]) => page === 0)).toEqual([]);
  });

  test('no text-free image: no backdrop; colours that cannot be sampled: the default colours', async () => {
    const reader = fakeReader();
    reader.book.textlessURL = vi.fn(async () => {
      throw new Error('no');
    });
    const [block] = await reader.pageTranslation(0, 'fr');
    expect(block.backdrop).toBeNull();
    expect(block.color).toBeUndefined();
    expect(block.background).toBeUndefined();
  });

  test('words that cannot be read make a page without text', async () => {
    const reader = fakeReader();
    reader.book.words = vi.fn(async () => {
      throw new Error('cancelled');
    });
    expect(await reader.pageTranslation(0, 'fr')).toEqual([]);
    expect(toasts()).toEqual([]);
  });
});

describe('the page cache', () => {
  test('every caller of one page and target gets the same promise; another target is another entry', async () => {
    const reader = fakeReader();
    const first = reader.pageTranslation(0, 'fr');
    expect(reader.pageTranslation(0, 'fr')).toBe(first);
    await first;
    installed.add('opus-mt-en-de');
    await reader.pageTranslation(0, 'de');
    expect([...reader.translation.translations.keys()]).toEqual(['0|fr', '0|de']);
    expect(textsCalls().map(([model]) => model)).toEqual(['opus-mt-en-fr', 'opus-mt-en-fr', 'opus-mt-en-de', 'opus-mt-en-de']);
  });

  test('a page translated for a target the reader has left never reaches the book', async () => {
    const reader = fakeReader();
    const running = reader.pageTranslation(0, 'fr');
    reader.translation.translateTo = 'de';
    await running;
    expect(reader.shown.filter(([page]) => page === 0)).toEqual([]);
  });

  test('a page is visible for its translation when it was in view as it started', async () => {
    installed = new Set();
    const reader = fakeReader({ visible: [1, 2] });
    await reader.pageTranslation(0, 'fr');
    const later = reader.pageTranslation(2, 'fr');
    reader.visiblePages = [3, 4];
    await later;
    expect(toasts()).toEqual(['Add English in Settings › Translation to translate this page.']);
  });
});

describe('picture pages', () => {
  const picture = [[0.1, 0.1, 0.2, 0.1, 'あいう']];

  test('go to the manga pipeline with the same four arguments', async () => {
    const reader = fakeReader({ words: picture });
    const blocks = [{ kind: 'page', image: 'blob:clean' }];
    reader.translateMangaPage = vi.fn(async () => blocks);
    expect(await reader.translatePage(0, 'fr', true, reader.shown.push)).toBe(blocks);
    expect(reader.translateMangaPage).toHaveBeenCalledWith(0, 'fr', true, reader.shown.push);
  });

  test('without it have nothing to translate', async () => {
    const reader = fakeReader({ words: picture });
    expect(await reader.pageTranslation(0, 'fr')).toEqual([]);
    expect(shell.calls).toEqual([]);
  });
});

describe('after the reader closed', () => {
  test('nothing is shown and nothing told when the book answers "cancelled"', async () => {
    const reader = fakeReader();
    let release;
    reader.book.pageURL = vi.fn(
      () =>
        new Promise((_, reject) => {
          release = () => reject('cancelled');
        }),
    );
    const running = reader.pageTranslation(0, 'fr');
    await vi.waitFor(() => expect(reader.book.pageURL).toHaveBeenCalled());
    const shownBefore = reader.shown.length;
    reader.isDestroyed = true;
    release();
    await expect(running).rejects.toBe('cancelled');
    expect(toasts()).toEqual([]);
    expect(reader.shown.length).toBe(shownBefore);
    expect(reader.translation.translating).toBe(0);
  });

  test('a translation under way stops at its next group and shows nothing more', async () => {
    const reader = fakeReader();
    let answer;
    shell.handlers.translate_texts = ({ texts }) =>
      new Promise((resolve) => {
        answer = () => resolve(texts);
      });
    const running = reader.pageTranslation(0, 'fr');
    await vi.waitFor(() => expect(shell.callsOf('translate_texts')).toHaveLength(1));
    const shownBefore = reader.shown.length;
    reader.isDestroyed = true;
    answer();
    await expect(running).rejects.toThrow('cancelled');
    expect(shell.callsOf('translate_texts')).toHaveLength(1);
    expect(reader.shown.length).toBe(shownBefore);
    expect(toasts()).toEqual([]);
  });
});
