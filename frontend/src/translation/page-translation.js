// Translating one page of the open book for the reader: its paragraphs laid out, coloured like the
// page, sent through the model chain sentence by sentence in groups, and shown group by group with
// placeholders for the rest. Each page's result per target is computed once and kept in the
// translation's `translations` ("<page>|<target>" -> promise of the blocks); a failure is forgotten
// so that the next request tries again.
//
// These are methods of the ReaderView (installed through the reader's Translate feature) and use
// its `book`, `visiblePages`, `renderToolbar`, `withBook`, `isDestroyed` and the translation's
// state (`reader.translation`: `translateTo`, `translating`, `translations`). Image-only pages are
// handed to the reader's `translateMangaPage` when the manga pipeline provides one.
import { isImageOnlyPage } from '../shell/text.js';
import { showToast } from '../shell/ui.js';
import { sampleColors } from './colors.js';
import { layoutParagraphs, splitSentences } from './layout.js';
import { installedModels, languageName, translateThrough, translationChain } from './routing.js';

// Groups of at least this many sentences go in one call, so that the back end's batches of eight
// are filled; a long paragraph goes whole.
export const GROUP_SENTENCES = 8;

// What a failed translation is told as: an Error's message (also an empty one), else the failure
// itself, which the toast's text turns into text.
const messageOrFailure = (error) => (error?.message !== undefined ? error.message : error);

// A page whose words cannot be read counts as a page without text.
export async function pageWordsOrNone(book, page) {
  try {
    return (await book.words(page)) ?? [];
  } catch {
    return [];
  }
}

async function textlessOf(book, page) {
  try {
    return await book.textlessURL(page);
  } catch {
    return null;
  }
}

const pending = (block) => ({ ...block, pending: true });

// Translates the blocks group by group, showing the finished ones followed by the placeholders
// of the rest after each group; answers the finished blocks in layout order.
async function translateGroups(reader, blocks, chain, target, show) {
  const finished = [];
  let group = [];
  let sentences = 0;
  const translateGroup = async () => {
    const parts = group.map((block) => splitSentences(block.text));
    const translated = await translateThrough(chain, parts.flat());
    if (reader.isDestroyed) throw new Error('cancelled');
    let at = 0;
    for (const [n, block] of group.entries()) {
      const count = parts[n].length;
      finished.push({ ...block, text: translated.slice(at, at + count).join(' '), lang: target });
      at += count;
    }
    group = [];
    sentences = 0;
    show([...finished, ...blocks.slice(finished.length).map(pending)]);
  };
  for (const block of blocks) {
    group.push(block);
    sentences += splitSentences(block.text).length;
    if (sentences >= GROUP_SENTENCES) await translateGroup();
  }
  if (group.length > 0) await translateGroup();
  return finished;
}

async function translateTextPage(reader, page, paragraphs, target, visible, show) {
  const source = await reader.pageLanguage(paragraphs.map((block) => block.text).join(' '));
  if (source === target) return [];
  const chain = translationChain(source, target);
  const installed = await installedModels();
  if (!chain || chain.some((step) => !installed.has(step.model))) {
    if (visible && !reader.isDestroyed) {
      showToast(`Add ${languageName(source)} in Settings › Translation to translate this page.`);
    }
    return [];
  }

  return reader.whileTranslating(async () => {
    const url = await reader.book.pageURL(page);
    const [coloured, backdrop] = await Promise.all([
      sampleColors(url, paragraphs).catch(() => paragraphs),
      textlessOf(reader.book, page),
    ]);
    if (reader.isDestroyed) throw new Error('cancelled');
    const blocks = coloured.map((block) => ({ ...block, backdrop }));
    show(blocks.map(pending));
    return translateGroups(reader, blocks, chain, target, show);
  });
}

export const pageTranslationMethods = {
  // Runs `work` counted as a page translation under way (the Translate button shows a spinner
  // meanwhile), and answers what it answers.
  async whileTranslating(work) {
    this.translation.translating += 1;
    this.renderToolbar();
    try {
      return await work();
    } finally {
      this.translation.translating -= 1;
      if (!this.isDestroyed) this.renderToolbar();
    }
  },

  async translatePage(page, target, visible, show) {
    try {
      const words = await pageWordsOrNone(this.book, page);
      if (isImageOnlyPage(words)) {
        // The manga pipeline reads and letters picture pages; without it such a page has no text
        // to translate.
        return typeof this.translateMangaPage === 'function' ? await this.translateMangaPage(page, target, visible, show) : [];
      }
      const paragraphs = layoutParagraphs(words);
      if (paragraphs.length === 0) return [];
      return await translateTextPage(this, page, paragraphs, target, visible, show);
    } catch (error) {
      // After the reader closed, the book's cancelled requests are nobody's concern.
      if (visible && !this.isDestroyed) showToast(`Translation failed: ${messageOrFailure(error)}`);
      throw error;
    }
  },

  pageTranslation(page, target) {
    const key = `${page}|${target}`;
    let promise = this.translation.translations.get(key);
    if (promise) return promise;
    const visible = this.visiblePages.includes(page);
    // Drawn only while the reader still shows this target: a result for a target the user has
    // left never reaches the book.
    const show = (blocks) => {
      if (this.translation.translateTo === target) this.withBook((book) => book.setTranslation(page, blocks));
    };
    promise = Promise.resolve().then(() => this.translatePage(page, target, visible, show));
    this.translation.translations.set(key, promise);
    promise.catch(() => {
      if (this.translation.translations.get(key) === promise) this.translation.translations.delete(key);
    });
    return promise;
  },
};
