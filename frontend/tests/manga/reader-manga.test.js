import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { closeFakeReaders, openFakeReader, quietReaderPage } from '../shell/fake-reader.js';
import { blankPage, textBlock } from './pages.js';

// The page image as typed arrays instead of a decoded picture, and the lettering without a
// canvas: what reaches it is recorded.
vi.mock('../../src/manga/page-raster.js', async (importOriginal) => ({
  ...(await importOriginal()),
  loadPageGray: vi.fn(async () => blankPage(100, 200)),
}));
vi.mock('../../src/manga/render.js', () => ({
  renderMangaTranslation: vi.fn(async (read, translations, lang) => [
    { kind: 'page', image: 'blob:cleaned' },
    ...translations.map((text) => ({ kind: 'bubble', lang, text })),
  ]),
}));
const { renderMangaTranslation } = await import('../../src/manga/render.js');
const { loadPageGray } = await import('../../src/manga/page-raster.js');

const PATH = '/books/Manga.pdf';
const MANGA_TITLE = 'Reading aloud isn’t available for manga';

const textWords = ['Call', 'me', 'Ishmael', 'some', 'years', 'ago'].map((text, i) => [i * 0.1, 0.1, 0.05, 0.02, text, {}]);
// Two balloons on a 100 × 200 page; the detector lists the left one first.
const BLOCKS = [textBlock({ x: 10, y: 20, w: 20, h: 60, charSize: 10 }), textBlock({ x: 60, y: 10, w: 30, h: 40, charSize: 8 })];
const READS = { '10,20,20,60': 'はい。いいえ！', '60,10,30,40': 'ありがとう' };

let shell;
let installed;
let mangaReady;

async function openReader({ pageCount = 10, initialPage = 0, pictures = () => true, words } = {}) {
  const opened = await openFakeReader({
    id: 'M1',
    path: PATH,
    name: 'Manga',
    pageCount,
    initialPage,
    words: words ?? (async (page) => (pictures(page) ? [] : textWords)),
    handlers: {
      translate_installed: ({ models }) => models.map((model) => installed.has(model)),
      translate_texts: ({ model, texts }) => texts.map((text) => `${model.slice(-5)}:${text}`),
      manga_installed: () => mangaReady,
      manga_detect: () => structuredClone(BLOCKS),
      manga_read: (gray, headers) => JSON.parse(headers['x-frames']).map((frame) => ({ text: READS[frame.join()] ?? '', confidence: 0.9 })),
    },
    shownAs: (block) => block.kind,
  });
  shell = opened.shell;
  return opened;
}

const toast = () => document.querySelector('#app-toast.visible')?.textContent ?? null;
const ready = async (reader) => {
  reader.handleBookMessage({ type: 'ready' });
  await vi.waitFor(() => expect(reader.book.words).toHaveBeenCalled());
  await new Promise((resolve) => setTimeout(resolve, 0));
};

beforeEach(() => {
  quietReaderPage();
  localStorage.clear();
  installed = new Set(['opus-mt-ja-en', 'opus-mt-en-de']);
  mangaReady = true;
  renderMangaTranslation.mockClear();
});

afterEach(() => {
  closeFakeReaders();
  document.getElementById('app-toast')?.remove();
  document.body.replaceChildren();
  vi.unstubAllGlobals();
  delete window.velumoraShell;
});

describe('the manga test', () => {
  test.each([
    // pages, current page, picture pages, failing pages, manga
    [10, 8, [0, 1, 2, 3, 8], [], true],
    [10, 8, [0, 1, 2, 8], [], false],
    [10, 8, [0, 1, 2], [3, 8], true],
    [10, 3, [0, 1, 2, 3, 4], [], true],
    [10, 3, [0, 1, 2, 3], [], false],
    [3, 0, [0, 1], [], false],
    [3, 2, [0, 1, 2], [], true],
  ])('%i pages from page %i, pictures %j, failing %j: manga %s', async (pageCount, initialPage, pictures, failing, manga) => {
    const words = async (page) => {
      if (failing.includes(page)) throw new Error('no page');
      return pictures.includes(page) ? [] : textWords;
    };
    const tested = [...new Set([0, 1, 2, 3, 4, 5, initialPage])].filter((page) => page < pageCount);
    const { reader, book } = await openReader({ pageCount, initialPage, words });
    await ready(reader);
    await vi.waitFor(() => expect(book.words.mock.calls.length).toBeGreaterThanOrEqual(tested.length));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect([...new Set(book.words.mock.calls.map(([page]) => page))].sort()).toEqual(tested.sort());
    expect(reader.isManga).toBe(manga);
  });

  test('a manga book has Listen and the voice disabled, and a running reading stops', async () => {
    const { reader, control } = await openReader();
    expect(control('listen').disabled).toBe(false);
    reader.readAloud.listening = true;
    reader.stopReadAloud = vi.fn();
    await ready(reader);
    await vi.waitFor(() => expect(reader.isManga).toBe(true));
    expect(reader.stopReadAloud).toHaveBeenCalledTimes(1);
    for (const action of ['listen', 'voice']) {
      expect(control(action).disabled).toBe(true);
      expect(control(action).title).toBe(MANGA_TITLE);
    }
    expect(control('listen').textContent).toBe('Listen');
  });
});

describe('the read of a picture page', () => {
  test('gives the book page its blocks in page fractions, in reading order; one read serves all', async () => {
    const { reader } = await openReader();
    const words = await window.flipHost.imageWords(2);
    expect(words).toEqual([
      [0.6, 0.05, 0.3, 0.2, 'ありがとう'],
      [0.1, 0.1, 0.2, 0.3, 'はい。いいえ！'],
    ]);
    expect(await reader.translateMangaPage(2, 'en', true, () => {})).toHaveLength(3);
    expect(shell.callsOf('manga_detect')).toHaveLength(1);
    expect(shell.callsOf('manga_read')).toHaveLength(1);
    expect(toast()).toBeNull();
  });

  test('before the models are there it says they are being prepared; a failed read is asked again', async () => {
    mangaReady = false;
    const { reader } = await openReader();
    shell.handlers.manga_detect = () => {
      throw 'models not loaded';
    };
    await expect(window.flipHost.imageWords(1)).rejects.toBeDefined();
    expect(toast()).toBe('Preparing manga reading (first time only)…');
    expect(reader.manga.mangaReads.has(1)).toBe(false);
    shell.handlers.manga_detect = () => structuredClone(BLOCKS);
    expect(await window.flipHost.imageWords(1)).toHaveLength(2);
    expect(shell.callsOf('manga_detect')).toHaveLength(2);
  });
});

describe('translating a manga page', () => {
  test('detected boxes, the read boxes, then the cleaned page and its bubbles; all sentences in one pass', async () => {
    const { reader, shown } = await openReader();
    await ready(reader);
    reader.translateInto('en');
    await vi.waitFor(() => expect(renderMangaTranslation).toHaveBeenCalledTimes(2));
    await vi.waitFor(() => expect(shown.filter(([page]) => page === 0).at(-1)[1]).toEqual(['page', 'bubble', 'bubble']));
    expect(shown.filter(([page]) => page === 0)).toEqual([
      [0, ['pending', 'pending']],
      [0, ['pending', 'pending']],
      [0, ['page', 'bubble', 'bubble']],
    ]);
    // One call for the page, with every sentence of every block, in reading order.
    const first = shell.callsOf('translate_texts')[0].payload;
    expect(first).toMatchObject({ model: 'opus-mt-ja-en', texts: ['ありがとう', 'はい。', 'いいえ！'] });
    const [read, translations, lang] = renderMangaTranslation.mock.calls[0];
    expect(read.blocks.map((block) => block.text)).toEqual(['ありがとう', 'はい。いいえ！']);
    expect(translations).toEqual(['ja-en:ありがとう', 'ja-en:はい。 ja-en:いいえ！']);
    expect(lang).toBe('en');
    expect(reader.translation.translating).toBe(0);
    expect(toast()).toBeNull();
  });

  test('pending boxes are the blocks in page fractions, sized by their characters', async () => {
    const { reader } = await openReader();
    const updates = [];
    await reader.translateMangaPage(0, 'de', true, (blocks) => updates.push(blocks));
    expect(updates).toHaveLength(2);
    expect(updates[1]).toEqual([
      { pending: true, x: 0.6, y: 0.05, w: 0.3, h: 0.2, size: 0.04 },
      { pending: true, x: 0.1, y: 0.1, w: 0.2, h: 0.3, size: 0.05 },
    ]);
    // Through English: the chain's two models, one after the other, each with the whole page.
    expect(shell.callsOf('translate_texts').map((call) => [call.payload.model, call.payload.texts.length])).toEqual([
      ['opus-mt-ja-en', 3],
      ['opus-mt-en-de', 3],
    ]);
  });

  test.each([
    ['all there', ['opus-mt-ja-en', 'opus-mt-en-de'], true, 'de', true, null],
    ['the manga models still to come', ['opus-mt-ja-en', 'opus-mt-en-de'], false, 'de', true, 'Preparing manga translation (first time only)…'],
    ['Japanese into English still to come', ['opus-mt-en-de'], true, 'de', true, 'Preparing manga translation (first time only)…'],
    ['not visible', ['opus-mt-en-de'], false, 'de', true, null],
    ['the target not installed', ['opus-mt-ja-en'], true, 'de', false, 'Add Deutsch in Settings › Translation to translate this page.'],
    ['no model into the target', ['opus-mt-ja-en'], true, 'xx', false, 'Add xx in Settings › Translation to translate this page.'],
  ])('%s', async (name, models, mangaThere, target, translated, notice) => {
    installed = new Set(models);
    mangaReady = mangaThere;
    const { reader } = await openReader();
    const blocks = await reader.translateMangaPage(0, target, name !== 'not visible', () => {});
    expect(blocks.length > 0).toBe(translated);
    expect(toast()).toBe(notice);
    expect(shell.callsOf('manga_detect')).toHaveLength(translated ? 1 : 0);
  });

  test('a page read is kept without its pixels: translating it again decodes the page, but reads it once', async () => {
    const { reader } = await openReader();
    loadPageGray.mockClear();
    await reader.translateMangaPage(0, 'en', true, () => {});
    expect((await reader.manga.mangaReads.get(0)).page).toEqual({ width: 100, height: 200 });
    await reader.translateMangaPage(0, 'en', true, () => {});
    expect(shell.callsOf('manga_detect')).toHaveLength(1);
    expect(loadPageGray).toHaveBeenCalledTimes(2);
    const pages = renderMangaTranslation.mock.calls.map(([read]) => read.page);
    expect(pages).toHaveLength(2);
    for (const page of pages) expect(page.gray).toBeInstanceOf(Uint8Array);
  });

  test('into Japanese nothing is done', async () => {
    const { reader } = await openReader();
    const show = vi.fn();
    expect(await reader.translateMangaPage(0, 'ja', true, show)).toEqual([]);
    expect(show).not.toHaveBeenCalled();
    expect(shell.callsOf('manga_installed')).toHaveLength(0);
    expect(shell.callsOf('manga_detect')).toHaveLength(0);
  });

  test('nothing recognised: the pending boxes go and nothing is translated', async () => {
    const { reader } = await openReader();
    shell.handlers.manga_read = (gray, headers) => JSON.parse(headers['x-frames']).map(() => ({ text: 'OK', confidence: 0.9 }));
    const updates = [];
    expect(await reader.translateMangaPage(0, 'en', true, (blocks) => updates.push(blocks))).toEqual([]);
    expect(updates.at(-1)).toEqual([]);
    expect(shell.callsOf('translate_texts')).toHaveLength(0);
    expect(renderMangaTranslation).not.toHaveBeenCalled();
  });

  test('a failure is told on a visible page, counted down and forgotten, so the next change tries again', async () => {
    const { reader, shown } = await openReader();
    shell.handlers.translate_texts = () => {
      throw 'translation model missing';
    };
    await ready(reader);
    reader.translateInto('en');
    await vi.waitFor(() => expect(toast()).toBe('Translation failed: translation model missing'));
    await vi.waitFor(() => expect(reader.translation.translations.size).toBe(0));
    expect(reader.translation.translating).toBe(0);
    expect(reader.toolbar.querySelector('[data-action="translate"] .spinner')).toBeNull();
    // The page keeps its pending boxes; the read itself stays.
    expect(shown.filter(([page]) => page === 0).at(-1)).toEqual([0, ['pending', 'pending']]);
    expect(reader.manga.mangaReads.has(0)).toBe(true);
  });
});
