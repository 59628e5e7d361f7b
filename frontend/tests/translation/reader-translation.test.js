import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { closeMenu } from '../../src/shell/ui.js';
import { translationFeature } from '../../src/translation/reader-translation.js';
import { closeFakeReaders, openFakeReader, quietReaderPage } from '../shell/fake-reader.js';

const PATH = '/books/Sea.pdf';

// An English page of `sentences` sentences on one line each.
function englishPage(sentences = 3) {
  const words = [];
  for (let n = 0; n < sentences; n += 1) {
    ['The', 'sea', 'is', 'wide', 'and', 'the', 'ship', 'is', 'small.'].forEach((word, i) => {
      words.push([0.1 + i * 0.05, 0.1 + n * 0.03, 0.04, 0.02, word, { size: 0.018 }]);
    });
  }
  return words;
}
const fewWords = [[0.1, 0.1, 0.1, 0.02, 'Contents'], [0.1, 0.2, 0.1, 0.02, 'Chapter'], [0.1, 0.3, 0.1, 0.02, 'Index'],
  [0.1, 0.4, 0.1, 0.02, 'Notes'], [0.1, 0.5, 0.1, 0.02, 'Maps'], [0.1, 0.6, 0.1, 0.02, 'Plates']];

let shell;
let installed;

async function openReader({ pages = {}, pageCount = 6, otherFeatures = [] } = {}) {
  const opened = await openFakeReader({
    id: 'E1',
    path: PATH,
    name: 'Sea',
    pageCount,
    words: async (page) => pages[page] ?? englishPage(),
    handlers: {
      translate_installed: ({ models }) => models.map((model) => installed.has(model)),
      translate_texts: ({ model, texts }) => texts.map((text) => `[${model.slice(-2)}] ${text}`),
    },
    features: [...otherFeatures, translationFeature],
    shownAs: (block) => block.lang,
  });
  shell = opened.shell;
  opened.reader.handleBookMessage({ type: 'ready' });
  return { ...opened, control: () => opened.control('translate') };
}

const menuItems = () =>
  [...document.querySelectorAll('.menu > *')].map((node) => {
    if (node.classList.contains('menu-separator')) return '—';
    if (node.classList.contains('menu-header')) return `# ${node.textContent}`;
    const check = node.querySelector('.menu-check').textContent;
    const indent = node.classList.contains('indent') ? '  ' : '';
    return `${indent}${check ? '✓ ' : ''}${node.querySelector('.menu-label').textContent}`;
  });
const clickItem = (label) =>
  [...document.querySelectorAll('.menu-item')].find((node) => node.querySelector('.menu-label').textContent === label).click();
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  quietReaderPage();
  localStorage.clear();
  installed = new Set(['opus-mt-en-fr', 'opus-mt-fr-en', 'opus-mt-en-de', 'opus-mt-de-en']);
});

afterEach(() => {
  vi.useRealTimers();
  closeFakeReaders();
  closeMenu();
  document.body.replaceChildren();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete window.velumoraShell;
});

describe('Translate button', () => {
  test.each([
    [{}, 'Translate this book', ['tb-button', 'translate'], 'icon', ''],
    [{ translateTo: 'de' }, 'Translated into Deutsch', ['tb-button', 'translate', 'active'], 'icon', 'DE'],
    [{ translateTo: 'de', translating: 1 }, 'Translated into Deutsch', ['tb-button', 'translate', 'active'], 'spinner', 'DE'],
    [{ translateTo: 'fr', translating: 2, downloadProgress: 0.416 }, 'Translated into Français', ['tb-button', 'translate', 'active'], 'spinner', '42%'],
    [{ translateTo: 'fr', downloadProgress: 0.416 }, 'Translated into Français', ['tb-button', 'translate', 'active'], 'icon', 'FR'],
    [{ translateTo: 'xx', translating: 1, downloadProgress: 1 }, 'Translated into xx', ['tb-button', 'translate', 'active'], 'spinner', 'XX'],
  ])('%j', async (fields, title, classes, busy, badge) => {
    const { reader, control } = await openReader();
    // The download's progress is the reader's, from its model-progress subscription.
    const { downloadProgress, ...translation } = fields;
    Object.assign(reader.translation, translation);
    if (downloadProgress !== undefined) {
      shell.emit('model-progress', { file: 'opus-mt-en-fr/encoder_model.onnx', loaded: downloadProgress * 1000, total: 1000 });
    }
    reader.renderToolbar();
    expect(control().title).toBe(title);
    expect([...control().classList]).toEqual(classes);
    expect(Boolean(control().querySelector('.spinner.tiny'))).toBe(busy === 'spinner');
    expect(Boolean(control().querySelector('svg.icon'))).toBe(busy === 'icon');
    expect(control().querySelector('.tb-progress')?.textContent ?? '').toBe(badge);
  });

  test('comes right before History, after the controls of the features listed before it', async () => {
    const other = { name: 'other', toolbarControls: () => '<button type="button" class="tb-button" data-action="other"></button>' };
    const { reader } = await openReader({ otherFeatures: [other] });
    const actions = [...reader.toolbar.querySelectorAll('[data-action]')].map((node) => node.dataset.action);
    expect(actions.slice(actions.indexOf('favorite') + 1, actions.indexOf('history'))).toEqual(['other', 'translate']);
  });
});

describe('Translate menu', () => {
  test('offers the reachable targets of the book language, the last chosen first', async () => {
    localStorage.setItem('translateTo', 'de');
    const { control } = await openReader();
    control().click();
    await vi.waitFor(() => expect(menuItems().length).toBeGreaterThan(0));
    expect(menuItems()).toEqual(['# Translate Into', '  Deutsch', '  Français', '—', 'More Languages…']);
  });

  test('with a target shown: Show Original first and the target checked; choosing stores it', async () => {
    const { reader, control } = await openReader();
    reader.translateInto('fr');
    control().click();
    await vi.waitFor(() => expect(menuItems().length).toBeGreaterThan(0));
    expect(menuItems()).toEqual(['Show Original', '—', '# Translate Into', '  ✓ Français', '  Deutsch', '—', 'More Languages…']);
    clickItem('Deutsch');
    expect(reader.translation.translateTo).toBe('de');
    expect(localStorage.getItem('translateTo')).toBe('de');
  });

  test('opens without waiting for the book: its language was found while the book was read', async () => {
    vi.useFakeTimers();
    const { book, control } = await openReader();
    await vi.advanceTimersByTimeAsync(1500);
    expect(book.words).toHaveBeenCalled();
    // From now on the book is too busy to give words.
    book.words.mockImplementation(() => new Promise(() => {}));
    control().click();
    await vi.advanceTimersByTimeAsync(0);
    expect(menuItems()).toEqual(['# Translate Into', '  Français', '  Deutsch', '—', 'More Languages…']);
  });

  test.each([
    ['no page with more than 20 words', { 0: fewWords, 1: fewWords, 2: fewWords, 3: fewWords }],
    ['no model installed', {}],
  ])('%s: only the way to the settings', async (name, pages) => {
    if (name === 'no model installed') installed = new Set();
    const { app, control } = await openReader({ pages });
    control().click();
    await vi.waitFor(() => expect(menuItems().length).toBeGreaterThan(0));
    expect(menuItems()).toEqual(['Add Translation Languages…']);
    clickItem('Add Translation Languages…');
    expect(app.showLibrary).toHaveBeenCalledWith('settings');
  });

  test('picture pages offer targets from Japanese only when the manga pipeline is there', async () => {
    const pictures = { 0: [], 1: [], 2: [], 3: [] };
    installed = new Set(['opus-mt-en-fr']);
    const { reader, control } = await openReader({ pages: pictures });
    control().click();
    await vi.waitFor(() => expect(menuItems().length).toBeGreaterThan(0));
    expect(menuItems()).toEqual(['Add Translation Languages…']);
    reader.translateMangaPage = vi.fn(async () => []);
    control().click();
    await vi.waitFor(() => expect(menuItems()).toContain('  Français'));
    expect(menuItems()).toEqual(['# Translate Into', '  English', '  Français', '—', 'More Languages…']);
  });
});

describe('book language', () => {
  test('from the first page of more than 20 words among the visible pages and pages 1 to 3; kept once found', async () => {
    const { reader, book } = await openReader({ pages: { 0: fewWords, 1: fewWords, 2: englishPage(3) } });
    expect(await reader.detectBookLanguage()).toBe('en');
    expect(book.words.mock.calls.map(([page]) => page)).toEqual([0, 1, 2]);
    book.words.mockClear();
    expect(await reader.detectBookLanguage()).toBe('en');
    expect(book.words).not.toHaveBeenCalled();
  });

  test('a page that does not show its language plainly is passed over for the next one', async () => {
    // More than 20 words, but those of a contents page: a few short ones score for Luxembourgish.
    const contents = 'Contents 5 Plotting styles 62 Arrows 62 Boxes 63 Dots 64 Lines 77 Points 78 Vectors 79 data file.dat d 84 Index 86'
      .split(' ')
      .map((word, i) => [0.1, 0.02 * i, 0.1, 0.02, word]);
    const { reader } = await openReader({ pages: { 0: contents, 1: fewWords, 2: englishPage(3) } });
    expect(await reader.detectBookLanguage()).toBe('en');
    // Only such pages: their text together.
    const { reader: other } = await openReader({ pages: { 0: contents, 1: contents, 2: contents, 3: contents } });
    expect(await other.detectBookLanguage()).toBe('lb');
  });

  test('"ja" when one of those pages is a picture, not kept; none otherwise', async () => {
    const { reader } = await openReader({ pages: { 0: fewWords, 1: [], 2: fewWords, 3: fewWords } });
    expect(await reader.detectBookLanguage()).toBe('ja');
    expect(reader.bookLanguage).toBeNull();
    const { reader: other } = await openReader({ pages: { 0: fewWords, 1: fewWords, 2: fewWords, 3: fewWords } });
    expect(await other.detectBookLanguage()).toBeNull();
  });
});

describe('translating the pages in view', () => {
  test('the visible pages and the next one, one after another; the toolbar shows the target', async () => {
    const { reader, shown, control } = await openReader();
    reader.restartReading = vi.fn();
    reader.translateInto('fr');
    expect(reader.restartReading).toHaveBeenCalledTimes(1);
    expect(control().querySelector('.tb-progress').textContent).toBe('FR');
    await vi.waitFor(() => expect(reader.translation.translations.size).toBe(2));
    await Promise.all(reader.translation.translations.values());
    await settle();
    // Cover alone, then page 1: pending boxes, the finished page, and the finished page again.
    expect(shown).toEqual([
      [0, ['pending']],
      [0, ['fr']],
      [0, ['fr']],
      [1, ['pending']],
      [1, ['fr']],
      [1, ['fr']],
    ]);
    expect([...reader.translation.translations.keys()]).toEqual(['0|fr', '1|fr']);
    expect(reader.translation.translating).toBe(0);
  });

  test('a page change translates the new spread and the page after it; cached pages are not asked again', async () => {
    const { reader } = await openReader();
    reader.translateInto('fr');
    await vi.waitFor(() => expect(reader.translation.translations.size).toBe(2));
    reader.handleBookMessage({ type: 'page', index: 1, spread: true });
    await vi.waitFor(() => expect([...reader.translation.translations.keys()]).toEqual(['0|fr', '1|fr', '2|fr', '3|fr']));
    const calls = shell.callsOf('translate_texts').length;
    reader.handleBookMessage({ type: 'page', index: 0, spread: true });
    await settle();
    await Promise.all(reader.translation.translations.values());
    expect(shell.callsOf('translate_texts')).toHaveLength(calls);
  });

  test('Show Original clears every page and turns translation off; choosing again shows the kept blocks', async () => {
    const { reader, shown } = await openReader({ pageCount: 3 });
    reader.restartReading = vi.fn();
    reader.translateInto('fr');
    await vi.waitFor(() => expect(reader.translation.translations.size).toBe(2));
    await Promise.all(reader.translation.translations.values());
    shown.length = 0;
    reader.showOriginal();
    expect(reader.translation.translateTo).toBeNull();
    expect(shown).toEqual([
      [0, null],
      [1, null],
      [2, null],
    ]);
    expect(reader.restartReading).toHaveBeenCalledTimes(2);
    reader.handleBookMessage({ type: 'page', index: 1, spread: true });
    await settle();
    expect(shown).toHaveLength(3);
    const calls = shell.callsOf('translate_texts').length;
    shown.length = 0;
    reader.translateInto('fr');
    await vi.waitFor(() => expect(reader.translation.translations.size).toBe(3));
    await Promise.all(reader.translation.translations.values());
    await settle();
    // Page 1 comes from the cache at once; page 2 is translated now.
    expect(shown).toEqual([
      [1, ['fr']],
      [2, ['pending']],
      [2, ['fr']],
      [2, ['fr']],
    ]);
    expect(shell.callsOf('translate_texts').length).toBe(calls + 1);
  });

  test('a second target chosen mid-run: the first one never reaches the book', async () => {
    const { reader, shown } = await openReader({ pageCount: 1 });
    const held = [];
    shell.handlers.translate_texts = ({ model, texts }) =>
      new Promise((resolve) => held.push(() => resolve(texts.map((text) => `[${model.slice(-2)}] ${text}`))));
    reader.translateInto('fr');
    await vi.waitFor(() => expect(held).toHaveLength(1));
    reader.translateInto('de');
    await vi.waitFor(() => expect(held).toHaveLength(2));
    const afterSwitch = shown.length;
    // Cleared when the target changed, then the new target's placeholders.
    expect(shown.slice(1)).toEqual([
      [0, null],
      [0, ['pending']],
    ]);
    for (const release of held) release();
    await Promise.all(reader.translation.translations.values());
    await settle();
    expect(shown.slice(afterSwitch)).toEqual([
      [0, ['de']],
      [0, ['de']],
    ]);
    expect(reader.translation.translations.has('0|fr')).toBe(true);
  });
});

describe('closing the reader', () => {
  test('a translation under way when the reader closes shows nothing', async () => {
    const { reader, book, shown } = await openReader({ pageCount: 1 });
    let cancel;
    book.pageURL = vi.fn(() => new Promise((_, reject) => (cancel = () => reject('cancelled'))));
    book.destroy = vi.fn(() => cancel?.());
    reader.translateInto('fr');
    await vi.waitFor(() => expect(book.pageURL).toHaveBeenCalled());
    const before = shown.length;
    reader.destroy();
    await expect(reader.translation.translations.get('0|fr')).rejects.toBe('cancelled');
    await settle();
    expect(document.querySelector('#app-toast.visible')).toBeNull();
    expect(shown.length).toBe(before);
  });

  test('replacement page images of every translation are revoked once each settles', async () => {
    const { reader } = await openReader();
    const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    let settleLate;
    reader.translation.translations.set('0|fr', Promise.resolve([{ kind: 'page', image: 'blob:clean-0' }, { kind: 'bubble', text: 'x' }]));
    reader.translation.translations.set('1|fr', new Promise((resolve) => (settleLate = resolve)));
    reader.translation.translations.set('2|fr', Promise.reject(new Error('failed')));
    reader.translation.translations.get('2|fr').catch(() => {});
    reader.destroy();
    await settle();
    expect(revoke.mock.calls).toEqual([['blob:clean-0']]);
    settleLate([{ kind: 'page', image: 'blob:clean-1' }]);
    await settle();
    expect(revoke.mock.calls).toEqual([['blob:clean-0'], ['blob:clean-1']]);
  });
});
