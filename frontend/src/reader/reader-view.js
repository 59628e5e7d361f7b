// The window content while a book is open: the toolbar, the thumbnail column and the frame with
// the book page. The reader is the book page's host (it publishes `flipHost` and alone drives
// `window.book`), keeps the library in step with the book, and hosts the optional features that
// the app adds through reader-features.js; what those features share (the book being manga, the
// model downloads' progress, the book's language) is the reader's own.
import { onModelProgress, revealInFolder, toggleMaximize } from '../shell/bridge.js';
import { actionOfControl, controlOf } from '../shell/actions.js';
import { readStored, writeStored } from '../shell/local-store.js';
import { shortcutStore } from '../shell/shortcuts.js';
import { isImageOnlyPage, languageGuess } from '../shell/text.js';
import { closeMenu, htmlElement } from '../shell/ui.js';
import { libraryStore, nowTimestamp, paletteColor } from '../library/store.js';
import { BookLanguage } from './book-language.js';
import { bookWidth, shownPageSide, spreadStart, twoPageWidth } from './book-geometry.js';
import { showGoToPopover } from './goto-popover.js';
import { ReaderFeatureSet, readerFeatures } from './reader-features.js';
import { readerToolbarMarkup } from './reader-toolbar.js';
import { ThumbnailColumn } from './thumbnail-column.js';

const WARM_UP_DELAY_MS = 1500;

function logFailure(what) {
  return (error) => console.error(`${what} failed`, error);
}

export class ReaderView {
  book;
  path;
  app;
  initialPage;
  pageCount;
  currentPage = 0;
  isSpread = true;
  isReady = false;
  tool = null;
  lastColor;
  showsSidebar;
  element;
  toolbar;
  frame;
  thumbsList;
  unsubscribe = [];
  // Promise of the function that ends the reader's one "model-progress" subscription (see
  // `downloadProgress`); ended when the reader closes.
  stopProgress = null;

  #features;
  #language;
  #thumbnails;
  #host;
  #isManga = false;
  #downloadProgress = null;
  // Whether the book page of the frame's current document has sent "ready", and how many of its
  // loads in a row ended without it.
  #bookStarted = false;
  #failedLoads = 0;
  // The library's list of this book's highlights last given to the book page.
  #sentHighlights = null;
  #destroyed = false;
  #clickAttached = false;
  #warmUpTimer = 0;
  #gotoForm = null;
  #toolbarMarkup = null;

  constructor({ book, path, initialPage = 0, app, features = readerFeatures }) {
    this.#features = new ReaderFeatureSet(this, features);

    this.book = book;
    this.path = path;
    this.app = app;
    this.initialPage = initialPage;
    this.pageCount = book.pageCount;
    this.lastColor = paletteColor(readStored('highlightColor')).name;
    this.showsSidebar = readStored('showsSidebar') !== 'false';
    this.#language = new BookLanguage(book, () => this.visiblePages);

    // Adopted at once so that the thumbnails are observed as elements of this document.
    this.element = document.adoptNode(
      htmlElement(
        '<div class="reader">' +
          '<header class="toolbar reader-toolbar"></header>' +
          '<div class="reader-body">' +
          '<aside class="thumbs"><div class="thumbs-list"></div></aside>' +
          '<div class="book-stage">' +
          '<iframe class="book-frame" title="Book" src="/reader.html"></iframe>' +
          '<div class="book-loading"><div class="spinner"></div></div>' +
          '</div></div></div>',
      ),
    );
    this.toolbar = this.element.querySelector('.toolbar');
    this.thumbsList = this.element.querySelector('.thumbs-list');
    this.frame = this.element.querySelector('.book-frame');
    this.frame.addEventListener('load', () => this.#frameLoaded());
    this.element.classList.toggle('no-sidebar', !this.showsSidebar);

    this.#host = {
      info: () => ({
        pageCount: this.pageCount,
        width: this.book.pageSize.width,
        height: this.book.pageSize.height,
        initialPage: this.initialPage,
      }),
      // With a size, the book page asks for the image at the size it shows the page.
      pageURL: (page, side) => (side === undefined ? this.book.pageURL(page) : this.book.shownPageURL(page, side)),
      words: async (page, urgent) => {
        const words = await this.book.words(page, urgent);
        return isImageOnlyPage(words) ? [] : words;
      },
      imageWords: (page) => this.#features.imageWords(page),
      post: (message) => this.handleBookMessage(message),
      keydown: (event) => (this.#destroyed ? false : this.app.handleKey(event)),
      theme: () => this.app.resolvedTheme(),
    };
    window.flipHost = this.#host;

    this.#thumbnails = new ThumbnailColumn(this.element.querySelector('.thumbs'), this.thumbsList, {
      book,
      pageCount: this.pageCount,
      openingPage: this.#openingPage(),
      visiblePages: () => this.visiblePages,
      bookmarks: () => libraryStore.bookmarks(this.path),
      goTo: (page) => this.goTo(page),
    });
    this.renderToolbar();
    this.stopProgress = onModelProgress(({ file, loaded, total } = {}) => {
      if (!String(file ?? '').endsWith('.onnx')) return;
      this.#downloadProgress = total ? loaded / total : null;
      this.renderToolbar();
    });
    this.#features.run('setup');
    this.unsubscribe = [
      libraryStore.subscribe(() => {
        this.sendHighlights();
        this.renderToolbar();
        this.markBookmarkedThumbs();
      }),
      shortcutStore.subscribe(() => this.renderToolbar()),
    ];
  }

  // ---- Life ---------------------------------------------------------------------------------

  mount(container) {
    // Put back after another reader failed to take its place, the frame loads its book page
    // again: the page finds this reader's host and opens where the reader was.
    window.flipHost = this.#host;
    if (this.isReady) this.initialPage = this.currentPage;
    container.replaceChildren(this.element);
    if (!this.#clickAttached) {
      this.#clickAttached = true;
      this.toolbar.addEventListener('click', (event) => this.handleToolbarClick(event));
    }
    this.#thumbnails.mounted(this.currentPage);
    this.#drawFirstSpread();
  }

  #openingPage() {
    return Math.min(Math.max(Math.trunc(this.initialPage) || 0, 0), this.pageCount - 1);
  }

  // The pages the book page opens on are drawn while its frame loads, at the size it will ask for
  // them (the frame is its stage), so that it finds them made or under way.
  #drawFirstSpread() {
    const { width, height } = this.book.pageSize;
    const stageWidth = this.frame.clientWidth;
    const stageHeight = this.frame.clientHeight;
    if (this.isReady || !stageWidth || !stageHeight || !(width > 0) || !(height > 0)) return;
    const single = { onePage: this.pageCount === 1 };
    const shown = bookWidth(stageWidth, stageHeight, width, height, single);
    const onePage = shown < twoPageWidth || single.onePage;
    const last = this.pageCount - 1;
    const first = spreadStart(this.#openingPage(), onePage);
    const pages = !onePage && first > 0 && first < last ? [first, first + 1] : [first];
    const side = shownPageSide(shown, width, height, window.devicePixelRatio, single);
    for (const page of pages) {
      new Promise((resolve) => resolve(this.book.shownPageURL(page, side))).catch(() => {});
    }
  }

  get isDestroyed() {
    return this.#destroyed;
  }

  destroy() {
    if (this.#destroyed) return;
    this.#destroyed = true;
    clearTimeout(this.#warmUpTimer);
    this.#features.run('onDestroy');
    if (this.stopProgress) {
      Promise.resolve(this.stopProgress).then(
        (stop) => {
          if (typeof stop === 'function') stop();
        },
        () => {},
      );
    }
    for (const stop of this.unsubscribe) stop();
    this.unsubscribe = [];
    this.#thumbnails.destroy();
    if (this.#gotoForm?.isConnected) closeMenu();
    this.#gotoForm = null;
    this.frame.src = 'about:blank';
    this.element.remove();
    if (window.flipHost === this.#host) window.flipHost = null;
    libraryStore.flush().catch(logFailure('saving the library'));
    this.book.destroy();
    this.#features.run('onDestroyed');
  }

  // ---- What the features share --------------------------------------------------------------

  // The book is treated as manga: its picture pages are read as Japanese, and reading aloud is
  // off. The manga test gives its verdict with `setManga`; a book found to be manga tells the
  // features (`onManga`: a running reading stops) and shows the toolbar without Listen.
  get isManga() {
    return this.#isManga;
  }

  setManga(verdict) {
    this.#isManga = verdict === true;
    if (!this.#isManga) return;
    this.#features.run('onManga');
    this.renderToolbar();
  }

  // loaded / total of the last "model-progress" event of a model file (".onnx"), or null when
  // its total is not known: one subscription for every feature whose models download (reading
  // aloud's voices, translation's models). A feature that starts a load of its own forgets what
  // an earlier one reached, which is no guide to it.
  get downloadProgress() {
    return this.#downloadProgress;
  }

  forgetDownloadProgress() {
    this.#downloadProgress = null;
  }

  // The language of the book's text once found by `findBookLanguage`, else null.
  get bookLanguage() {
    return this.#language.found;
  }

  // The book's language, from its opening pages (see book-language.js), kept once found; also
  // tells whether one of those pages is a picture. An urgent search (the user waits for it)
  // hurries the pages it still needs.
  findBookLanguage(urgent = false) {
    return this.#language.find(urgent);
  }

  // The language of some of the book's text: its own when the text shows it plainly, else the
  // book's (the contents pages and code listings of a manual are in the book's language, whatever
  // their few short words suggest).
  async pageLanguage(text, urgent = false) {
    const guess = languageGuess(text);
    if (guess.sure) return guess.code;
    const { language } = await this.findBookLanguage(urgent);
    return language ?? guess.code;
  }

  // ---- State --------------------------------------------------------------------------------

  get bookWindow() {
    return this.frame.contentWindow;
  }

  get visiblePages() {
    const page = this.currentPage;
    return this.isSpread && page > 0 && page + 1 < this.pageCount ? [page, page + 1] : [page];
  }

  get canGoBack() {
    return this.currentPage > 0;
  }

  get canGoForward() {
    return this.visiblePages.at(-1) < this.pageCount - 1;
  }

  get pageLabel() {
    const [first, second] = this.visiblePages;
    const pages = second === undefined ? `${first + 1}` : `${first + 1}–${second + 1}`;
    return `${pages} of ${this.pageCount}`;
  }

  get isBookmarked() {
    const marks = libraryStore.bookmarks(this.path);
    return this.visiblePages.some((page) => marks.has(page));
  }

  get isFavorite() {
    return libraryStore.isFavorite(this.path);
  }

  // Every call into the book page: dropped until it has published `window.book`, and after the
  // close (the old document may still run while the frame navigates away).
  withBook(call) {
    if (this.#destroyed) return undefined;
    const book = this.bookWindow?.book;
    // Until the book page publishes its API, the frame's window names the element of id "book"
    // by that name: calls made then would land on the element.
    return typeof book?.goTo === 'function' ? call(book) : undefined;
  }

  // The book page starts while its document is parsed (its module runs before the document's
  // load event), so a load that ends without its "ready" and its API never starts: the page is
  // loaded once more, and when that fails too the reader says so instead of an empty stage.
  #frameLoaded() {
    if (this.#destroyed) return;
    let path = '';
    try {
      path = this.bookWindow?.location?.pathname ?? '';
    } catch {
      // not the book page
    }
    if (!path.endsWith('/reader.html')) return;
    const started = this.#bookStarted || typeof this.bookWindow?.book?.goTo === 'function';
    this.#bookStarted = false;
    if (started) {
      this.#failedLoads = 0;
      return;
    }
    this.#failedLoads += 1;
    console.error('the book page did not start');
    if (this.#failedLoads === 1) {
      this.bookWindow.location.reload();
      return;
    }
    this.#showFailure();
  }

  #showFailure() {
    if (this.element.querySelector('.book-failure')) return;
    this.element.classList.add('failed');
    this.element
      .querySelector('.book-stage')
      .append(htmlElement('<div class="book-failure" role="alert">The book could not be shown. Go back to the library and open it again.</div>'));
  }

  // ---- Actions ------------------------------------------------------------------------------

  next() {
    this.withBook((book) => book.next());
  }

  previous() {
    this.withBook((book) => book.prev());
  }

  goTo(page) {
    this.withBook((book) => book.goTo(page));
  }

  setTheme(theme) {
    this.withBook((book) => book.setTheme(theme));
  }

  toggleBookmark() {
    const marks = libraryStore.bookmarks(this.path);
    if (this.isBookmarked) {
      for (const page of this.visiblePages) marks.delete(page);
    } else {
      marks.add(this.currentPage);
    }
    libraryStore.setBookmarks(marks, this.path);
  }

  toggleFavorite() {
    libraryStore.setFavorite(!this.isFavorite, this.path);
  }

  setTool(tool) {
    let next = null;
    if (tool?.mode === 'erase') next = { mode: 'erase' };
    else if (tool?.mode === 'highlight') next = { mode: 'highlight', color: paletteColor(tool.color).name };
    this.tool = next;
    if (next?.mode === 'highlight') {
      this.lastColor = next.color;
      writeStored('highlightColor', next.color);
    }
    let sent = next;
    if (next?.mode === 'highlight') {
      const color = paletteColor(next.color);
      sent = { mode: 'highlight', color: color.hex, name: color.name };
    }
    this.withBook((book) => book.setTool(sent && { ...sent }));
    this.renderToolbar();
  }

  toggleHighlighter() {
    this.setTool(this.tool ? null : { mode: 'highlight', color: this.lastColor });
  }

  toggleSidebar() {
    this.showsSidebar = !this.showsSidebar;
    writeStored('showsSidebar', this.showsSidebar ? 'true' : 'false');
    this.element.classList.toggle('no-sidebar', !this.showsSidebar);
    if (this.showsSidebar) this.#thumbnails.centre(this.currentPage, false);
  }

  // The reader's side of the action table: its actions by id, for the menu, the shortcuts and the
  // toolbar. The features' actions are reached by the names of their methods.
  #actions = {
    nextPage: () => this.next(),
    previousPage: () => this.previous(),
    firstPage: () => this.goTo(0),
    lastPage: () => this.goTo(this.pageCount - 1),
    goToPage: () => this.showGoToPage(),
    toggleBookmark: () => this.toggleBookmark(),
    toggleHighlighter: () => this.toggleHighlighter(),
    toggleSidebar: () => this.toggleSidebar(),
    toggleFullScreen: () => toggleMaximize().catch(logFailure('maximizing the window')),
    toggleReadAloud: () => this.toggleReadAloud?.(),
    library: () => this.app.showLibrary(),
    history: () => this.app.showLibrary('history'),
    toggleFavorite: () => this.toggleFavorite(),
    toggleEraser: () => this.setTool(this.tool?.mode === 'erase' ? null : { mode: 'erase' }),
    revealInFolder: () => revealInFolder(this.path).catch(logFailure('revealing the file')),
    stopReadAloud: () => this.stopReadAloud?.(),
    showVoiceMenu: (anchor) => this.showVoiceMenu?.(anchor),
    showTranslateMenu: (anchor) => this.showTranslateMenu?.(anchor),
  };

  // Runs an action of the action table by its id; `anchor` is the button a menu opens at.
  perform(action, anchor) {
    if (Object.hasOwn(this.#actions, action)) this.#actions[action](anchor);
  }

  // ---- Toolbar ------------------------------------------------------------------------------

  renderToolbar() {
    // The toolbar is asked to redraw on every turn and feature change; replacing unchanged buttons
    // would drop a click pressed on the old button and released on its copy.
    const markup = readerToolbarMarkup(this, this.#features.controls());
    if (markup === this.#toolbarMarkup) return;
    this.#toolbarMarkup = markup;
    this.toolbar.innerHTML = markup;
  }

  handleToolbarClick(event) {
    const target = event.target?.closest?.('button');
    if (!target || target.disabled || !this.toolbar.contains(target)) return;
    const color = target.dataset.color;
    if (color) {
      const same = this.tool?.mode === 'highlight' && this.tool.color === color;
      this.setTool(same ? null : { mode: 'highlight', color });
      return;
    }
    const action = actionOfControl(target.dataset.action);
    if (action) this.perform(action, target);
  }

  // ---- Go to page ---------------------------------------------------------------------------

  showGoToPage() {
    const anchor = this.toolbar.querySelector(`[data-action="${controlOf('goToPage')}"]`);
    if (!anchor || this.#destroyed) return;
    this.#gotoForm = showGoToPopover(anchor, {
      pageCount: this.pageCount,
      currentPage: this.currentPage,
      // Left with Escape, the focus goes to the book, whose keys then turn its pages again.
      returnFocus: this.frame,
      go: (page) => {
        this.goTo(page);
        this.frame.focus();
      },
    });
  }

  // ---- Book page messages -------------------------------------------------------------------

  handleBookMessage(message) {
    if (this.#destroyed || !message) return;
    switch (message.type) {
      case 'ready':
        this.#bookReady();
        break;
      case 'page':
        this.#pageShown(message);
        break;
      case 'highlight':
        libraryStore.addHighlight(
          {
            id: message.id,
            page: message.page,
            start: message.start,
            end: message.end,
            rects: message.rects,
            text: message.text,
            color: paletteColor(message.color).name,
            created: nowTimestamp(),
          },
          this.path,
        );
        break;
      case 'highlightRects':
        libraryStore.setHighlightRects(message.id, message.rects, this.path);
        break;
      case 'removeHighlight':
        libraryStore.removeHighlight(message.id, this.path);
        break;
      default:
        break;
    }
  }

  #bookReady() {
    this.#bookStarted = true;
    this.#failedLoads = 0;
    this.element.classList.remove('failed');
    this.element.querySelector('.book-failure')?.remove();
    this.isReady = true;
    this.#features.run('onReady');
    this.#scheduleWarmUp();
    this.element.classList.add('ready');
    this.sendHighlights(true);
    if (this.tool) this.setTool(this.tool);
    if (this.initialPage > 0) this.goTo(this.initialPage);
    this.frame.focus();
  }

  // A moment after the book shows: the book's language is found before anyone asks for it (the
  // Translate menu, a page that does not show its language), and the features warm up.
  #scheduleWarmUp() {
    const warmUp = this.#features.has('warmUp');
    clearTimeout(this.#warmUpTimer);
    this.#warmUpTimer = setTimeout(() => {
      if (warmUp) {
        new Promise((resolve) => resolve(this.book.words(this.currentPage))).then(
          (words) => {
            if (this.#destroyed || this.isManga) return;
            this.#features.run('warmUp', words);
          },
          () => {},
        );
      }
      // Ahead of the thumbnails and the text of the pages around: a click on Translate may come
      // at any moment now, and the pages in view were drawn first.
      this.findBookLanguage(true).catch(() => {});
    }, WARM_UP_DELAY_MS);
  }

  #pageShown({ index, spread }) {
    const changed = Number.isInteger(index) && index !== this.currentPage;
    if (Number.isInteger(index)) this.currentPage = index;
    if (typeof spread === 'boolean') this.isSpread = spread;
    if (this.isReady) libraryStore.updatePage(this.#pageToKeep(), this.path);
    this.renderToolbar();
    this.markVisibleThumbs();
    if (!changed) return;
    this.#thumbnails.centre(this.currentPage, true);
    this.#features.run('onPageChange');
  }

  // The page the entry keeps as its last: the spread's first, but the last page of the book when
  // it is in view, so that the last spread of an odd-length book (which begins one page before the
  // end) counts as read to the end. Reopened there, the book shows the same spread.
  #pageToKeep() {
    const last = this.visiblePages.at(-1);
    return last === this.pageCount - 1 ? last : this.currentPage;
  }

  // Most library changes (the page kept at every turn) leave the book's highlights as they were;
  // the store replaces the list whenever one changes, so the book page, which repaints the marks of
  // every page it has made, is given the list only when it is another one (or when it starts).
  sendHighlights(force = false) {
    if (!this.isReady) return;
    const list = libraryStore.highlights(this.path);
    const sent = this.#sentHighlights;
    if (!force && sent && (list === sent || (list.length === 0 && sent.length === 0))) return;
    this.#sentHighlights = list;
    const shown = list.map((highlight) => ({
      id: highlight.id,
      page: highlight.page,
      start: highlight.start,
      end: highlight.end,
      rects: highlight.rects,
      color: paletteColor(highlight.color).hex,
    }));
    this.withBook((book) => book.setHighlights(shown));
  }

  // ---- Thumbnails ---------------------------------------------------------------------------

  // The thumbnails' visibility observer.
  get observer() {
    return this.#thumbnails.observer;
  }

  markVisibleThumbs() {
    this.#thumbnails.markVisible();
  }

  markBookmarkedThumbs() {
    this.#thumbnails.markBookmarked();
  }
}
