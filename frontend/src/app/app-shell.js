// The main page's one application object: it starts the page, owns the library view and the open
// reader, and turns menu choices, keys, handed-over documents and drops into the two flows that
// bring a book in — opening a PDF, and making a new PDF book from other files.
import {
  alertDialog,
  baseName,
  chooseFiles,
  fileName,
  filesExist,
  isMac,
  onFileDrop,
  onMenu,
  onOpenFiles,
  openURL,
  readFile,
  samePath,
  setWindowTitle,
  writeBook,
} from '../shell/bridge.js';
import { messageOf } from '../shell/errors.js';
import { readStoredJSON, writeStoredJSON } from '../shell/local-store.js';
import { closeMenu, htmlElement, showToast } from '../shell/ui.js';
import { applyTheme, onSystemThemeChange, resolveTheme, storeAppearance, storedAppearance } from '../shell/theme.js';
import { shortcutStore } from '../shell/shortcuts.js';
import { actionById, appActionKeys } from '../shell/actions.js';
import { supportEmail } from '../shell/config.js';
import { libraryStore } from '../library/store.js';
import { LibraryView } from '../library/library-view.js';
import { ReaderView } from '../reader/reader-view.js';
import { renderSettings } from './settings.js';
import { bootEngine, openPdfBook, warmUpEngine } from '../documents/pdf-book.js';
import {
  bookTitle,
  createBookPdf,
  fileKind,
  supportedExtensions,
  unsupportedMessage,
} from '../documents/book-creation.js';

const CONVERTED_KEY = 'convertedBooks';
const WAITING_MESSAGE = 'A book is being made. This one waits its turn.';
const PRODUCT = 'Velumora';
// The PDF engine boots this long after the library is first shown, out of the way of its covers.
const ENGINE_WARM_UP_MS = 1500;


// Only pairs of paths: anything else stored there is left out, so that the map can always be
// written back with a new pair.
function readConverted() {
  const value = readStoredJSON(CONVERTED_KEY);
  if (!value || typeof value !== 'object' || Array.isArray(value)) return {};
  return Object.fromEntries(Object.entries(value).filter(([, pdf]) => typeof pdf === 'string'));
}

// Not remembered when the storage refuses it: the next request converts the file again.
function rememberConverted(source, pdf) {
  writeStoredJSON(CONVERTED_KEY, { ...readConverted(), [source]: pdf });
}

function isTypingTarget(target) {
  const element = target?.closest ? target : target?.parentElement;
  if (!element?.closest) return false;
  return Boolean(element.closest('input, textarea, [contenteditable]:not([contenteditable="false"])'));
}

// A focused control takes its own keys: Space and Enter press a button (or choose in a menu)
// rather than reading aloud, whatever shortcut the reader gives them.
function isPressKeyOfControl(target, event) {
  const element = target?.closest ? target : target?.parentElement;
  if (!element?.closest || !element.closest('button, select, a[href], summary, [role="menuitem"], [role="button"]')) return false;
  const bare = !event.ctrlKey && !event.altKey && !event.metaKey;
  return bare && (event.code === 'Space' || event.code === 'Enter' || event.code === 'NumpadEnter');
}

export class AppShell {
  reader = null;
  libraryView = null;
  creating = null;
  notice = null;
  // Requests to make a book that came while another was being made, oldest first.
  #waitingBooks = [];
  appearance = storedAppearance();

  #root;
  #opening = false;
  #dropOverlay = null;
  #startDone = false;
  // Lists of handed-over documents that arrived before the start was done; null once it failed.
  #handedOver = [];

  constructor(root = document.getElementById('app')) {
    this.#root = root;
  }

  async start() {
    try {
      this.applyAppearance();
      onSystemThemeChange(() => this.applyAppearance());
      document.addEventListener('keydown', (event) => {
        if (this.handleKey(event)) event.preventDefault();
      });
      document.addEventListener('contextmenu', (event) => {
        if (!event.target?.closest?.('input, textarea')) event.preventDefault();
      });
      window.addEventListener('focus', () => {
        libraryStore.refreshAvailability().catch(() => {});
      });
      window.addEventListener('beforeunload', () => {
        libraryStore.flush();
      });
      // The shell asks before the window goes (close button, Close Window, Quit): unload handlers
      // are not reliably run then, and the pending history change must reach the disk.
      window.addEventListener('velumora:before-close', (event) => {
        event.detail?.waitUntil?.(libraryStore.flush());
      });
      // A change that did not reach the disk stays pending and goes with the next write that works;
      // the reader hears of each kind of failure once, since a new book would otherwise land in
      // Documents but never in the library without a word.
      libraryStore.onSaveFailure((message) => showToast(`The library could not be saved: ${message.replace(/\.$/, '')}.`));
      // The documents handed over before the page was there (the command line's) are taken while
      // the library loads, and a single PDF among them is read and opened meanwhile: it is shown
      // once the library knows where it was left, in place of the library.
      const handedOver = this.#takeHandedOver();
      await libraryStore.load();
      shortcutStore.subscribe(() => {
        if (this.libraryView?.selection === 'settings' && !this.reader) this.libraryView.render();
      });
      const early = await handedOver;
      // Told while a handed-over book opens, as they would be over the library.
      if (early.book) this.#tellKeptDamaged();
      if (early.book) await this.#openHandedOver(early);
      if (!this.reader) this.render();
      if (!early.book) this.#tellKeptDamaged();
      if (early.failed) this.openPath(early.path, early.book);
      // The engine is booted already when a book opened.
      if (!this.reader) setTimeout(() => warmUpEngine(), ENGINE_WARM_UP_MS);
    } catch (error) {
      console.error(error);
      this.#root.textContent = `Velumora could not start: ${messageOf(error)}`;
      this.#handedOver = null;
      return;
    } finally {
      this.#startDone = true;
    }
    onMenu((id) => this.onMenuAction(id)).catch((error) => console.error(error));
    onFileDrop((event) => this.onDrop(event)).catch((error) => console.error(error));
    // What was handed over while the page started, other than the book opened above.
    for (const paths of this.#handedOver.splice(0)) this.openFiles(paths);
  }

  // Listens to handed-over documents, then takes those queued before: the lists that arrive until
  // the start is done wait for it. Resolves the single PDF to open at once, with its book being
  // read and opened ({ path, book }), or nothing; a failure to take the queue is logged.
  async #takeHandedOver() {
    try {
      // After a failed start (no list kept) nothing is opened over the failure text.
      await onOpenFiles((paths) => {
        if (!this.#handedOver) return;
        if (this.#startDone) this.openFiles(paths);
        else this.#handedOver.push(paths);
      });
    } catch (error) {
      console.error(error);
      return {};
    }
    if (!this.#handedOver) return {};
    const [first] = this.#handedOver;
    if (this.#handedOver.length !== 1 || first.length !== 1 || fileKind(first[0]) !== 'pdf') return {};
    this.#handedOver.length = 0;
    bootEngine();
    const book = this.#readBook(first[0]);
    book.catch(() => {});
    return { path: first[0], book };
  }

  // The handed-over book in place of the library; one that cannot be opened is told over the
  // library, once it is shown (marked `failed`).
  async #openHandedOver(early) {
    try {
      await early.book;
    } catch {
      early.failed = true;
      return;
    }
    await this.openPath(early.path, early.book);
  }

  async #readBook(path) {
    return openPdfBook(await readFile(path));
  }

  // Once, after the library shows: a damaged library file was put aside and started anew, or it
  // could not be put aside and is left as it is until a save can move it.
  #tellKeptDamaged() {
    const tell = (message) => alertDialog(message, { title: PRODUCT }).catch(() => {});
    for (const { name, keptAs } of libraryStore.keptDamaged) {
      tell(`“${name}” could not be read. It is kept as “${keptAs}” in the data folder, and a new one was started.`);
    }
    for (const { name, error } of libraryStore.unkeptDamaged) {
      tell(
        `“${name}” could not be read, and it could not be kept aside: ${error.replace(/\.$/, '')}. ` +
          'It is left as it is, and the library is saved again once it can be kept aside.',
      );
    }
  }

  // ---- Views ----------------------------------------------------------------------------------

  render() {
    closeMenu();
    if (this.reader) {
      if (!this.reader.element.isConnected) this.reader.mount(this.#root);
      return;
    }
    this.libraryView ??= new LibraryView(this);
    this.libraryView.mount(this.#root);
    setWindowTitle(PRODUCT);
  }

  showLibrary(section) {
    if (this.reader) {
      this.reader.destroy();
      this.reader = null;
    }
    if (section && this.libraryView) this.libraryView.selection = section;
    this.render();
    if (section && this.libraryView) this.libraryView.select(section);
  }

  // The library's Settings section: the settings page sits above the library, which draws it
  // through its app.
  renderSettings(container) {
    return renderSettings(container, this);
  }

  resolvedTheme() {
    return resolveTheme(this.appearance);
  }

  applyAppearance() {
    const theme = applyTheme(this.appearance);
    this.reader?.setTheme(theme);
  }

  setAppearance(appearance) {
    this.appearance = appearance;
    storeAppearance(appearance);
    this.applyAppearance();
    this.libraryView?.render();
  }

  // ---- Opening books --------------------------------------------------------------------------

  async openEntry(entry, page) {
    if (!libraryStore.isAvailable(entry)) return;
    if (this.reader && samePath(this.reader.path, entry.path)) {
      if (page !== undefined && page !== null) this.reader.goTo(page);
      return;
    }
    if (page !== undefined && page !== null) libraryStore.requestPage(page, entry.path);
    await this.openPath(entry.path);
  }

  // `opening` (optional): the promise of the book, already being read and opened.
  async openPath(path, opening) {
    if (!path || this.#opening || (this.reader && samePath(this.reader.path, path))) return;
    this.#opening = true;
    document.body.classList.add('busy');
    try {
      const book = await (opening ?? this.#readBook(path));
      // The previous view goes only once the new reader is in its place: a reader that cannot be
      // built or shown leaves the book (or the library) that was open.
      let reader;
      try {
        const initialPage = Math.min(libraryStore.openingPage(path, book.pageCount), book.pageCount - 1);
        shortcutStore.cancelRecording();
        reader = new ReaderView({ book, path, initialPage, app: this });
        closeMenu();
        reader.mount(this.#root);
      } catch (error) {
        if (reader) reader.destroy();
        else book.destroy();
        // A mount that failed may already have taken the previous view's place.
        if (!(this.reader ?? this.libraryView)?.element?.isConnected) this.render();
        throw error;
      }
      this.reader?.destroy();
      this.reader = reader;
      this.libraryView?.leave();
      reader.setTheme(this.resolvedTheme());
      setWindowTitle(baseName(path));
      libraryStore.recordOpen(path, book).catch((error) => console.error(error));
    } catch (error) {
      console.error(error);
      await alertDialog(`“${fileName(path)}” could not be opened.\n\n${messageOf(error)}`, { title: PRODUCT });
    } finally {
      this.#opening = false;
      document.body.classList.remove('busy');
    }
  }

  async openPanel() {
    const paths = await chooseFiles({
      title: 'Open Book',
      filterName: 'PDF, EPUB, CBZ',
      extensions: ['pdf', 'epub', 'cbz'],
    });
    if (paths.length > 0) await this.openFiles(paths.slice(0, 1));
  }

  async openFiles(paths) {
    const list = Array.isArray(paths) ? paths : [];
    if (list.length === 1 && fileKind(list[0]) === 'pdf') await this.openPath(list[0]);
    else await this.createFrom(list);
  }

  // ---- Making books ---------------------------------------------------------------------------

  // Not while a book is being made: the Add Book tile shows its progress and is disabled meanwhile.
  // What is handed over or dropped then waits for its turn (createFrom).
  async chooseAndCreate() {
    if (this.creating) return;
    const paths = await chooseFiles({
      title: 'Choose a PDF, an EPUB, a Word or Excel file, or a set of images',
      multiple: true,
      filterName: 'PDF, EPUB, CBZ, Word, Excel, images',
      extensions: supportedExtensions,
    });
    if (paths.length > 0) await this.createFrom(paths);
  }

  // Books are made one at a time. A request that comes while one is being made waits for its turn
  // (the library's tile says how many wait), and the waiting ones are made in the order they came.
  async createFrom(paths) {
    const list = Array.isArray(paths) ? [...paths] : [];
    if (this.creating) {
      await this.#waitForTurn(list);
      return;
    }
    await this.#createNow(list);
    while (!this.creating && this.#waitingBooks.length > 0) await this.#createNow(this.#waitingBooks.shift());
  }

  get waitingBooks() {
    return this.#waitingBooks.length;
  }

  // Files that make no book (one PDF, or nothing supported) need no turn: opening books stays
  // possible while one is made.
  async #waitForTurn(paths) {
    const supported = paths.filter((path) => fileKind(path));
    if (supported.length === 0 || (supported.length === 1 && fileKind(supported[0]) === 'pdf')) {
      await this.#createNow(paths);
      return;
    }
    this.#waitingBooks.push(paths);
    showToast(WAITING_MESSAGE);
    this.libraryView?.render();
  }

  async #createNow(paths) {
    const supported = paths.filter((path) => fileKind(path));
    const rejected = paths.filter((path) => !fileKind(path)).map(fileName);
    this.notice = rejected.length > 0 ? unsupportedMessage(rejected) : null;
    if (this.notice) showToast(this.notice);
    if (supported.length === 0) {
      this.libraryView?.render();
      return;
    }
    const kind = supported.length === 1 ? fileKind(supported[0]) : null;
    if (kind === 'pdf') {
      this.notice = null;
      await this.openPath(supported[0]);
      return;
    }
    if (kind === 'ebook' || kind === 'comic') {
      const earlier = readConverted()[supported[0]];
      if (typeof earlier === 'string' && earlier && (await this.#exists(earlier))) {
        this.notice = null;
        await this.openPath(earlier);
        return;
      }
    }

    this.creating = { progress: 0 };
    this.showLibrary('history');
    let written;
    const info = {};
    try {
      const bytes = await createBookPdf(
        supported,
        (progress) => {
          if (!this.creating) return;
          this.creating = { progress: Math.max(this.creating.progress, progress) };
          this.libraryView?.render();
        },
        info,
      );
      written = await writeBook(bookTitle(supported, info.title), bytes);
      if (kind === 'ebook' || kind === 'comic') rememberConverted(supported[0], written);
    } catch (error) {
      console.error(error);
      this.creating = null;
      this.notice = messageOf(error);
      showToast(this.notice);
      this.libraryView?.render();
      return;
    }
    this.creating = null;
    this.notice = null;
    await this.openPath(written);
    // The book is made and open; what it could not show is told once, over it.
    if (info.notice) showToast(info.notice);
  }

  async #exists(path) {
    try {
      const [exists] = await filesExist([path]);
      return exists === true;
    } catch {
      return false;
    }
  }

  // ---- Drops ----------------------------------------------------------------------------------

  onDrop(event) {
    if (event?.type === 'over') {
      if (this.#dropOverlay) return;
      this.#dropOverlay = htmlElement(
        '<div class="drop-overlay"><div class="drop-card">Drop a PDF, EPUB or CBZ to read it,<br>or files to create a book</div></div>',
      );
      document.body.append(this.#dropOverlay);
      return;
    }
    this.#dropOverlay?.remove();
    this.#dropOverlay = null;
    if (event?.type === 'drop' && event.paths?.length > 0) this.createFrom(event.paths);
  }

  // ---- Menu and keys --------------------------------------------------------------------------

  // The app's own actions of the action table; every other id is the open reader's.
  #appActions = {
    support: () => openURL(`mailto:${supportEmail}`).catch(() => {}),
    open: () => this.openPanel(),
    newBook: () => this.chooseAndCreate(),
    history: () => this.showLibrary('history'),
    settings: () => this.showLibrary('settings'),
    library: () => {
      if (this.reader) this.showLibrary();
    },
  };

  onMenuAction(id) {
    if (actionById(id)?.app) this.#appActions[id]();
    else this.reader?.perform(id);
  }

  handleKey(event) {
    if (shortcutStore.recording !== null) {
      shortcutStore.record(event);
      return true;
    }
    if (this.reader) {
      const action = shortcutStore.actionFor(event);
      const typing = isTypingTarget(event.target);
      const held = event.ctrlKey || event.altKey || (isMac && event.metaKey);
      if (action && (!typing || held) && !isPressKeyOfControl(event.target, event)) {
        this.reader.perform(action);
        return true;
      }
    }
    // The app actions' keys where the application menu has no key equivalents.
    if (isMac || !event.ctrlKey || event.altKey) return false;
    const id = appActionKeys.get(event.code);
    if (!id || (event.shiftKey && id !== 'newBook')) return false;
    this.onMenuAction(id);
    return true;
  }
}
