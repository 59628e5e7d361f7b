// Translation in the reader: the Translate button and its menu, the choice of the target language,
// which pages are translated and when, and the hand-over of the results to the book page. The
// page translation itself is page-translation.js.
//
// Its state is `reader.translation`: `translateTo` (target shown, or null for the original),
// `translating` (page translations under way) and `translations` (the page cache). The book's
// language and the model download's progress are the reader's (`findBookLanguage`,
// `downloadProgress`). Read aloud asks for the target shown (`translationTarget`) and the
// translated blocks of a page (`pageTranslation`); the manga pipeline counts its work as a
// translation under way (`whileTranslating`).
import { readStored, writeStored } from '../shell/local-store.js';
import { escapeHtml, icon, showMenu } from '../shell/ui.js';
import { controlOf } from '../shell/actions.js';
import { toolbarButton } from '../reader/toolbar-button.js';
import { pageTranslationMethods } from './page-translation.js';
import { installedModels, languageName, reachableTargets } from './routing.js';

// Only the order of the menu remembers the last choice; a reader always opens on the original.
const STORED_TARGET = 'translateTo';
// Picture pages are read as Japanese manga, whose model into English the manga pipeline fetches
// on first use.
export const MANGA_LANGUAGE = 'ja';
export const MANGA_MODEL = 'opus-mt-ja-en';

const methods = {
  ...pageTranslationMethods,

  // The target language shown, or null for the original.
  translationTarget() {
    return this.translation.translateTo;
  },

  translateBadge() {
    const { translateTo, translating } = this.translation;
    const progress = this.downloadProgress;
    if (translating > 0 && progress != null && progress < 1) {
      return `<span class="tb-progress">${escapeHtml(Math.round(Number(progress) * 100) || 0)}%</span>`;
    }
    if (translateTo) return `<span class="tb-progress">${escapeHtml(translateTo.toUpperCase())}</span>`;
    return '';
  },

  // The language of the book's text (the reader's), or "ja" for a book of picture pages.
  async detectBookLanguage(urgent = false) {
    const { language, pictures } = await this.findBookLanguage(urgent);
    return language ?? (pictures ? MANGA_LANGUAGE : null);
  },

  async showTranslateMenu(anchor) {
    const [language, installed] = await Promise.all([
      this.detectBookLanguage(true),
      installedModels().catch(() => new Set()),
    ]);
    if (this.isDestroyed) return;
    // Picture pages can be translated only when the manga pipeline is there to read them.
    if (language === MANGA_LANGUAGE && !this.bookLanguage && typeof this.translateMangaPage === 'function') {
      installed.add(MANGA_MODEL);
    }
    const targets = language ? reachableTargets(language, installed) : [];
    const stored = readStored(STORED_TARGET);
    const first = targets.findIndex((target) => target.id === stored);
    if (first > 0) targets.unshift(...targets.splice(first, 1));

    const items = [];
    if (this.translation.translateTo) items.push({ label: 'Show Original', action: () => this.showOriginal() }, 'separator');
    if (targets.length > 0) {
      items.push({ header: 'Translate Into' });
      for (const target of targets) {
        items.push({
          label: target.name,
          indent: true,
          checked: target.id === this.translation.translateTo,
          action: () => this.translateInto(target.id),
        });
      }
      items.push('separator');
    }
    items.push({
      label: targets.length > 0 ? 'More Languages…' : 'Add Translation Languages…',
      action: () => this.app.showLibrary('settings'),
    });
    // The toolbar may have been rebuilt while the menu was being made.
    const at = anchor?.isConnected ? anchor : this.toolbar.querySelector(`[data-action="${controlOf('showTranslateMenu')}"]`);
    if (at) showMenu(items, at);
  },

  translateInto(id) {
    writeStored(STORED_TARGET, id);
    if (this.translation.translateTo && this.translation.translateTo !== id) this.clearTranslations();
    this.translation.translateTo = id;
    this.renderToolbar();
    this.translateVisiblePages();
    this.restartReading?.();
  },

  showOriginal() {
    this.clearTranslations();
    this.translation.translateTo = null;
    this.renderToolbar();
    this.restartReading?.();
  },

  clearTranslations() {
    for (let page = 0; page < this.pageCount; page += 1) this.withBook((book) => book.setTranslation(page, null));
  },

  // The visible pages and the one after them, one after another, while the target stays.
  async translateVisiblePages() {
    const target = this.translation.translateTo;
    if (!target) return;
    const pages = [...this.visiblePages];
    const after = pages.at(-1) + 1;
    if (after < this.pageCount) pages.push(after);
    for (const page of pages) {
      if (this.translation.translateTo !== target || this.isDestroyed) return;
      let blocks = null;
      try {
        blocks = await this.pageTranslation(page, target);
      } catch {
        // Told on the page already when it was visible; the next page change tries again.
      }
      if (blocks?.length > 0 && this.translation.translateTo === target) this.withBook((book) => book.setTranslation(page, blocks));
    }
  },
};

function translateControl(reader) {
  const { translateTo: target, translating } = reader.translation;
  const title = target ? `Translated into ${languageName(target)}` : 'Translate this book';
  const content = (translating > 0 ? '<span class="spinner tiny"></span>' : icon('translate')) + reader.translateBadge();
  return toolbarButton('showTranslateMenu', title, content, { classes: target ? 'translate active' : 'translate' });
}

// Object URLs of replacement page images ("page" blocks) live as long as the reader.
function revokePageImages(reader) {
  for (const promise of reader.translation.translations.values()) {
    promise.then(
      (blocks) => {
        for (const block of blocks ?? []) if (block?.kind === 'page' && block.image) URL.revokeObjectURL(block.image);
      },
      () => {},
    );
  }
}

export const translationFeature = {
  name: 'translation',
  stateKey: 'translation',
  makeState: () => ({ translateTo: null, translating: 0, translations: new Map() }),
  methods,
  toolbarControls: translateControl,
  onPageChange(reader) {
    if (reader.translation.translateTo) return reader.translateVisiblePages();
    return undefined;
  },
  onDestroyed: revokePageImages,
};
