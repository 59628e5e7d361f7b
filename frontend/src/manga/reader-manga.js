// Manga in the reader: the test that treats a book of picture pages as manga (read aloud is then
// off), the read of each picture page (kept per page, a failure forgotten), the recognised text
// blocks the book page highlights on such pages, and their translation: read, translated through
// the chain from Japanese in one call, painted out and lettered.
//
// Its state is `reader.manga`: `mangaReads` (page -> promise of the page's read). The verdict of
// the manga test is the reader's (`setManga`, read as `isManga`). The Translate feature's
// `translatePage` hands picture pages to `translateMangaPage`, which counts its work as a
// translation under way (`whileTranslating`); the Translate feature's own catch tells a visible
// page's failure ("Translation failed: …"), so it is not told twice here.
import { mangaInstalled } from '../shell/bridge.js';
import { isImageOnlyPage } from '../shell/text.js';
import { showToast } from '../shell/ui.js';
import { pageWordsOrNone } from '../translation/page-translation.js';
import { MANGA_LANGUAGE, MANGA_MODEL } from '../translation/reader-translation.js';
import { installedModels, languageName, translateThrough, translationChain } from '../translation/routing.js';
import { splitJapaneseSentences } from './manga-text.js';
import { loadPageGray } from './page-raster.js';
import { readMangaPage, toPendingBox } from './page-read.js';
import { renderMangaTranslation } from './render.js';

const TESTED_PAGES = [0, 1, 2, 3, 4, 5];
const MANGA_SHARE = 0.7;

const methods = {
  // Once per opened book, when the book page is ready.
  async detectManga() {
    const pages = [...new Set([...TESTED_PAGES, this.currentPage])].filter((page) => page >= 0 && page < this.pageCount);
    if (pages.length === 0) return;
    const words = await Promise.all(pages.map((page) => pageWordsOrNone(this.book, page)));
    if (this.isDestroyed) return;
    const pictures = words.filter((list) => isImageOnlyPage(list)).length;
    this.setManga(pictures >= Math.ceil(MANGA_SHARE * pages.length));
  },

  // One read per page, shared by highlighting and translation; a failed one is asked again on the
  // next demand.
  // The read is kept without the page's pixels (about 25 MB a page, for as long as the book is
  // open): later uses need only its blocks and size, and a later translation decodes the page
  // again. The caller that started the read gets it whole.
  cachedMangaRead(page, detected) {
    const cached = this.manga.mangaReads.get(page);
    if (cached) return cached;
    const promise = Promise.resolve()
      .then(() => this.book.pageURL(page))
      .then((url) => readMangaPage(url, { onDetected: detected }));
    const kept = promise.then(({ page: { width, height }, blocks }) => ({ page: { width, height }, blocks }));
    this.manga.mangaReads.set(page, kept);
    kept.catch(() => {
      if (this.manga.mangaReads.get(page) === kept) this.manga.mangaReads.delete(page);
    });
    return promise;
  },

  async translateMangaPage(page, target, visible, show) {
    if (target === MANGA_LANGUAGE) return [];
    const chain = translationChain(MANGA_LANGUAGE, target);
    const [installed, mangaReady] = await Promise.all([installedModels(), mangaInstalled()]);
    if (this.isDestroyed) throw new Error('cancelled');
    // The model into English is fetched on its first use.
    const present = (model) => installed.has(model) || model === MANGA_MODEL;
    if (!chain || !chain.every((step) => present(step.model))) {
      if (visible) showToast(`Add ${languageName(target)} in Settings › Translation to translate this page.`);
      return [];
    }
    if (visible && (!mangaReady || !installed.has(MANGA_MODEL))) showToast('Preparing manga translation (first time only)…');

    return this.whileTranslating(async () => {
      const read = await this.cachedMangaRead(page, (boxes) => show(boxes));
      if (this.isDestroyed) throw new Error('cancelled');
      if (read.blocks.length === 0) {
        show([]);
        return [];
      }
      show(read.blocks.map((block) => toPendingBox(block, read.page)));
      const sentences = read.blocks.map((block) => splitJapaneseSentences(block.text));
      const translated = await translateThrough(chain, sentences.flat());
      if (this.isDestroyed) throw new Error('cancelled');
      let at = 0;
      const texts = sentences.map((list) => {
        const text = translated.slice(at, at + list.length).join(' ');
        at += list.length;
        return text;
      });
      const pixels = read.page.gray ? read.page : await loadPageGray(await this.book.pageURL(page));
      if (this.isDestroyed) throw new Error('cancelled');
      return renderMangaTranslation({ ...read, page: pixels }, texts, target);
    });
  },
};

// The recognised text of a picture page for the book page: one entry per block, a balloon at a
// time.
async function imageWords(reader, page) {
  const installed = await mangaInstalled().catch(() => true);
  if (installed === false && !reader.isDestroyed) showToast('Preparing manga reading (first time only)…');
  const { page: raster, blocks } = await reader.cachedMangaRead(page);
  const { width, height } = raster;
  return blocks.map((block) => [block.x / width, block.y / height, block.w / width, block.h / height, block.text]);
}

export const mangaFeature = {
  name: 'manga',
  stateKey: 'manga',
  makeState: () => ({ mangaReads: new Map() }),
  methods,
  onReady: (reader) => reader.detectManga(),
  imageWords,
};
