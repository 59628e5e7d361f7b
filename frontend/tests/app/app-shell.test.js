import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBackEnd, unreadable } from '../shell/fake-shell.js';

// The views and the PDF engine are stood in for: these tests are about the routing between them.
// `views.failing` makes the next reader fail in its constructor or in `mount` (after it took the
// root's place, as a real mount replaces the root's children first).
const views = vi.hoisted(() => ({ readers: [], libraries: [], failing: null }));

vi.mock('../../src/library/library-view.js', () => ({
  LibraryView: class {
    selection = 'history';
    constructor(app) {
      this.app = app;
      this.element = document.createElement('div');
      this.element.className = 'library';
      this.renders = 0;
      this.left = 0;
      views.libraries.push(this);
    }
    mount(container) {
      container.replaceChildren(this.element);
      this.render();
    }
    render() {
      this.renders += 1;
    }
    select(section) {
      this.selection = section;
      this.render();
    }
    leave() {
      this.left += 1;
    }
  },
}));

vi.mock('../../src/reader/reader-view.js', () => ({
  ReaderView: class {
    constructor({ book, path, initialPage, app }) {
      if (views.failing === 'constructor') throw new Error('the reader could not be built');
      Object.assign(this, { book, path, initialPage, app });
      this.element = document.createElement('div');
      this.element.className = 'reader';
      this.performed = [];
      this.destroyed = false;
      views.readers.push(this);
    }
    mount(container) {
      container.replaceChildren(this.element);
      if (views.failing === 'mount') throw new Error('the reader could not be shown');
    }
    setTheme(theme) {
      this.theme = theme;
    }
    perform(id) {
      this.performed.push(id);
    }
    goTo(page) {
      this.performed.push(`goTo ${page}`);
    }
    destroy() {
      this.destroyed = true;
      this.element.remove();
      this.book.destroy();
    }
  },
}));

const engine = vi.hoisted(() => ({ failure: null, pageCount: 10, delay: null, destroyed: 0, booted: 0 }));
vi.mock('../../src/documents/pdf-book.js', () => ({
  openPdfBook: async () => {
    if (engine.delay) await engine.delay;
    if (engine.failure) throw new Error(engine.failure);
    return {
      pageCount: engine.pageCount,
      pageSize: { width: 600, height: 800 },
      cover: async () => null,
      destroy() {
        engine.destroyed += 1;
      },
    };
  },
  warmUpEngine() {},
  bootEngine() {
    engine.booted += 1;
  },
}));

const creation = vi.hoisted(() => ({ calls: [], result: null, failure: null, notice: null, held: null }));
vi.mock('../../src/documents/book-creation.js', async (importOriginal) => ({
  ...(await importOriginal()),
  createBookPdf: async (paths, progress, info) => {
    creation.calls.push(paths);
    progress(0.5);
    // A test holds the making of a book until it lets it go.
    if (creation.held) await creation.held();
    if (creation.failure) throw new Error(creation.failure);
    info.title = null;
    if (creation.notice) info.notice = creation.notice;
    return new Uint8Array([37, 80, 68, 70]);
  },
}));

let shell;
let AppShell;
let libraryStore;
let shortcutStore;

function keyEvent(code, { ctrl = false, alt = false, shift = false, meta = false, target = document.body } = {}) {
  const event = new KeyboardEvent('keydown', { code, ctrlKey: ctrl, altKey: alt, shiftKey: shift, metaKey: meta });
  Object.defineProperty(event, 'target', { value: target });
  return event;
}

// The library's files are read only once the returned function is called.
function holdLibraryLoad() {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const storeRead = shell.handlers.store_read;
  shell.handlers.store_read = async (payload) => {
    await held;
    return storeRead(payload);
  };
  return release;
}

async function startedApp(options = {}) {
  shell = installFakeBackEnd(options);
  shell.handlers.read_file = () => new Uint8Array([1, 2, 3]).buffer;
  shell.handlers['plugin:dialog|message'] = () => null;
  shell.handlers.write_book = () => '/home/u/Documents/Velumora/Made.pdf';
  const root = document.createElement('div');
  document.body.append(root);
  const app = new AppShell(root);
  await app.start();
  return { app, root };
}

beforeEach(async () => {
  vi.resetModules();
  views.readers.length = 0;
  views.libraries.length = 0;
  views.failing = null;
  Object.assign(engine, { failure: null, pageCount: 10, delay: null, destroyed: 0, booted: 0 });
  Object.assign(creation, { calls: [], failure: null, notice: null, held: null });
  localStorage.clear();
  document.body.replaceChildren();
  ({ AppShell } = await import('../../src/app/app-shell.js'));
  ({ libraryStore } = await import('../../src/library/store.js'));
  ({ shortcutStore } = await import('../../src/shell/shortcuts.js'));
});

// Every app of this file stays subscribed to the window; a store left with a pending write would
// write it into a later test's back end.
afterEach(async () => {
  await libraryStore.flush();
});

describe('start', () => {
  test('themes the page, takes the handed-over queue beside the library load, and listens to the menu after the first render', async () => {
    const { root } = await startedApp();
    const order = shell.log.filter((line) => /set_theme|store_read|listen |take_opened/.test(line));
    expect(order.slice(0, 3)).toEqual(['invoke plugin:window|set_theme', 'listen open-files', 'invoke store_read']);
    expect(order).toContain('invoke take_opened_files');
    expect(root.firstElementChild.className).toBe('library');
    expect(shell.log.indexOf('listen menu')).toBeGreaterThan(shell.log.lastIndexOf('invoke store_read'));
  });

  test('a PDF handed over before the start is read while the library loads and shown in place of the library', async () => {
    const history = [{ id: 'A', path: '/b/one.pdf', name: 'one', pageCount: 10, lastPage: 4 }];
    shell = installFakeBackEnd({ files: { 'history.json': JSON.stringify(history) }, existing: ['/b/one.pdf'] });
    const loaded = holdLibraryLoad();
    shell.handlers.take_opened_files = () => ['/b/one.pdf'];
    shell.handlers.read_file = () => new Uint8Array([1, 2, 3]).buffer;
    const root = document.createElement('div');
    const started = new AppShell(root).start();
    await vi.waitFor(() => expect(shell.log).toContain('invoke read_file'));
    expect(engine.booted).toBe(1);
    loaded();
    await started;
    expect(views.libraries).toHaveLength(0);
    expect(views.readers).toHaveLength(1);
    expect(views.readers[0].initialPage).toBe(4);
    expect(root.firstElementChild.className).toBe('reader');
    expect(shell.callsOf('read_file')).toHaveLength(1);
  });

  test('a handed-over PDF that cannot be opened is told over the library', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    engine.failure = 'This file is not a valid PDF or is damaged.';
    const messages = [];
    shell = installFakeBackEnd({ existing: ['/b/bad.pdf'] });
    const root = document.createElement('div');
    shell.handlers.take_opened_files = () => ['/b/bad.pdf'];
    shell.handlers['plugin:dialog|message'] = ({ message }) => {
      messages.push([message, root.firstElementChild?.className]);
      return null;
    };
    await new AppShell(root).start();
    await vi.waitFor(() => expect(messages).toHaveLength(1));
    expect(messages[0]).toEqual(['“bad.pdf” could not be opened.\n\nThis file is not a valid PDF or is damaged.', 'library']);
    expect(views.readers).toHaveLength(0);
  });

  test.each([
    ['two PDFs', ['/b/one.pdf', '/b/two.pdf']],
    ['an EPUB', ['/b/story.epub']],
  ])('%s handed over before the start go on after the library is shown', async (_, paths) => {
    shell = installFakeBackEnd();
    shell.handlers.take_opened_files = () => paths;
    shell.handlers.read_file = () => new Uint8Array([1, 2, 3]).buffer;
    shell.handlers.write_book = () => '/home/u/Documents/Velumora/Made.pdf';
    const root = document.createElement('div');
    const app = new AppShell(root);
    const created = vi.spyOn(app, 'createFrom').mockResolvedValue();
    await app.start();
    expect(views.libraries).toHaveLength(1);
    expect(shell.callsOf('read_file')).toHaveLength(0);
    expect(created).toHaveBeenCalledWith(paths);
  });

  test('a document handed over while the page starts is opened once the start is done', async () => {
    shell = installFakeBackEnd({ existing: ['/b/late.pdf'] });
    const loaded = holdLibraryLoad();
    shell.handlers.read_file = () => new Uint8Array([1, 2, 3]).buffer;
    const root = document.createElement('div');
    const started = new AppShell(root).start();
    await vi.waitFor(() => expect(shell.log).toContain('invoke take_opened_files'));
    shell.emit('open-files', ['/b/late.pdf']);
    await Promise.resolve();
    expect(shell.callsOf('read_file')).toHaveLength(0);
    loaded();
    await started;
    await vi.waitFor(() => expect(views.readers).toHaveLength(1));
    expect(views.readers[0].path).toBe('/b/late.pdf');
  });

  test('a damaged history is named once in a message, and the library starts empty', async () => {
    await startedApp({ files: { 'history.json': '[{"id": "A",' } });
    const messages = shell.callsOf('plugin:dialog|message').map((call) => call.payload.message);
    expect(messages).toHaveLength(1);
    expect(messages[0]).toMatch(/^“history\.json” could not be read\. It is kept as “history\.damaged-\d{8}T\d{6}Z\.json” in the data folder, and a new one was started\.$/);
    expect(shell.state.files.get('history.json')).toBe('[]');
  });

  test('a history that is no text, or cannot even be kept aside, is named in a message; the library starts', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell = installFakeBackEnd({ files: { 'history.json': unreadable(), 'collections.json': unreadable('Is a directory (os error 21)') } });
    const keepAside = shell.handlers.store_keep_aside;
    shell.handlers.store_keep_aside = (payload) => {
      if (payload.name === 'collections.json') throw 'Operation not permitted (os error 1)';
      return keepAside(payload);
    };
    shell.handlers['plugin:dialog|message'] = () => null;
    const root = document.createElement('div');
    await new AppShell(root).start();
    expect(root.firstElementChild.className).toBe('library');
    expect(shell.callsOf('plugin:dialog|message').map((call) => call.payload.message)).toEqual([
      expect.stringMatching(/^“history\.json” could not be read\. It is kept as “history\.damaged-\d{8}T\d{6}Z\.json” in the data folder, and a new one was started\.$/),
      '“collections.json” could not be read, and it could not be kept aside: Operation not permitted (os error 1). ' +
        'It is left as it is, and the library is saved again once it can be kept aside.',
    ]);
  });

  test('a library write that fails shows its error once for each kind of failure', async () => {
    const history = [{ id: 'A', path: '/b/one.pdf', name: 'one', pageCount: 10, lastPage: 0 }];
    await startedApp({ files: { 'history.json': JSON.stringify(history) }, existing: ['/b/one.pdf'] });
    const toasts = () => document.getElementById('app-toast')?.textContent ?? null;
    let failure = 'No space left on device (os error 28)';
    shell.handlers.store_write = () => {
      throw failure;
    };
    libraryStore.setFavorite(true, '/b/one.pdf');
    await libraryStore.flush();
    expect(toasts()).toBe('The library could not be saved: No space left on device (os error 28).');
    document.getElementById('app-toast').textContent = '';
    libraryStore.createCollection('Sea');
    await libraryStore.flush();
    expect(toasts()).toBe('');
    failure = 'Read-only file system (os error 30)';
    libraryStore.updatePage(3, '/b/one.pdf');
    await libraryStore.flush();
    expect(toasts()).toBe('The library could not be saved: Read-only file system (os error 30).');
  });

  test('a failed load leaves only the failure text', async () => {
    shell = installFakeBackEnd();
    shell.handlers.store_read = () => {
      throw 'Permission denied (os error 13)';
    };
    const root = document.createElement('div');
    const app = new AppShell(root);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await app.start();
    expect(root.textContent).toBe('Velumora could not start: Permission denied (os error 13)');
    expect(shell.listenerCount('menu')).toBe(0);
    shell.emit('open-files', ['/b/one.pdf']);
    await Promise.resolve();
    expect(views.readers).toHaveLength(0);
    expect(shell.callsOf('read_file')).toHaveLength(0);
  });
});

describe('opening books', () => {
  test('a handed-over PDF opens once at its stored page, and the same path again does nothing', async () => {
    const history = [{ id: 'A', path: '/b/one.pdf', name: 'one', pageCount: 10, lastPage: 4 }];
    const { app, root } = await startedApp({ files: { 'history.json': JSON.stringify(history) }, existing: ['/b/one.pdf'] });
    shell.emit('open-files', ['/b/one.pdf']);
    await vi.waitFor(() => expect(views.readers).toHaveLength(1));
    await app.openPath('/b/one.pdf');
    expect(views.readers).toHaveLength(1);
    expect(views.readers[0].initialPage).toBe(4);
    expect(root.firstElementChild.className).toBe('reader');
    expect(document.title).toBe('one');
  });

  test('a damaged PDF shows its reason and changes nothing stored', async () => {
    const { app } = await startedApp({ existing: ['/b/bad.pdf'] });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    engine.failure = 'This file is not a valid PDF or is damaged.';
    await app.openPath('/b/bad.pdf');
    const [alert] = shell.callsOf('plugin:dialog|message');
    expect(alert.payload.message).toBe('“bad.pdf” could not be opened.\n\nThis file is not a valid PDF or is damaged.');
    expect(alert.payload.title).toBe('Velumora');
    expect(views.readers).toHaveLength(0);
    expect(libraryStore.entries).toHaveLength(0);
    await libraryStore.flush();
    expect(shell.callsOf('store_write')).toHaveLength(0);
    expect(document.body.classList.contains('busy')).toBe(false);
  });

  test.each([
    ['built', 'constructor', 'the reader could not be built'],
    ['shown', 'mount', 'the reader could not be shown'],
  ])('a reader that cannot be %s leaves the open book in place', async (_, failing, message) => {
    const { app, root } = await startedApp({ existing: ['/b/one.pdf', '/b/two.pdf'] });
    await app.openPath('/b/one.pdf');
    await libraryStore.flush();
    const [first] = views.readers;
    const written = shell.callsOf('store_write').length;
    vi.spyOn(console, 'error').mockImplementation(() => {});
    views.failing = failing;
    await app.openPath('/b/two.pdf');
    const alerts = shell.callsOf('plugin:dialog|message').map((call) => call.payload.message);
    expect(alerts).toEqual([`“two.pdf” could not be opened.\n\n${message}`]);
    expect(app.reader).toBe(first);
    expect(first.destroyed).toBe(false);
    expect([...root.children]).toEqual([first.element]);
    expect(document.title).toBe('one');
    // The book that could not be shown is released; nothing stored changes.
    expect(engine.destroyed).toBe(1);
    expect(libraryStore.entries.map((entry) => entry.path)).toEqual(['/b/one.pdf']);
    await libraryStore.flush();
    expect(shell.callsOf('store_write')).toHaveLength(written);
    // The next open replaces it as usual.
    views.failing = null;
    await app.openPath('/b/two.pdf');
    expect(first.destroyed).toBe(true);
    expect([...root.children]).toEqual([app.reader.element]);
    expect(document.title).toBe('two');
  });

  test('a reader that cannot be shown from the library leaves the library', async () => {
    const { app, root } = await startedApp();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    views.failing = 'mount';
    await app.openPath('/b/one.pdf');
    expect(app.reader).toBe(null);
    expect(root.firstElementChild.className).toBe('library');
    expect(document.title).toBe('Velumora');
  });

  test('a reader that takes the library’s place tells the library it was left', async () => {
    const { app } = await startedApp({ existing: ['/b/one.pdf'] });
    const [library] = views.libraries;
    vi.spyOn(console, 'error').mockImplementation(() => {});
    views.failing = 'mount';
    await app.openPath('/b/one.pdf');
    expect(library.left).toBe(0);
    views.failing = null;
    await app.openPath('/b/one.pdf');
    expect(library.left).toBe(1);
  });

  test('a second open while one is under way is ignored', async () => {
    const { app } = await startedApp();
    let release;
    engine.delay = new Promise((resolve) => (release = resolve));
    const first = app.openPath('/b/one.pdf');
    await app.openPath('/b/two.pdf');
    release();
    await first;
    expect(views.readers.map((reader) => reader.path)).toEqual(['/b/one.pdf']);
  });

  test('a requested page of a library entry is where the book opens', async () => {
    const history = [{ id: 'A', path: '/b/one.pdf', name: 'one', pageCount: 10, lastPage: 1 }];
    const { app } = await startedApp({ files: { 'history.json': JSON.stringify(history) }, existing: ['/b/one.pdf'] });
    await app.openEntry(libraryStore.entries[0], 7);
    expect(views.readers[0].initialPage).toBe(7);
    await app.openEntry(libraryStore.entries[0], 2);
    expect(views.readers).toHaveLength(1);
    expect(views.readers[0].performed).toEqual(['goTo 2']);
  });
});

describe('making books', () => {
  test.each([
    ['one PDF opens', ['/d/a.pdf'], { opened: '/d/a.pdf', created: 0, notice: null }],
    ['only unsupported files: a notice', ['/d/a.xls'], { opened: null, created: 0, notice: 'Not supported: a.xls. Open old Excel files (.xls) in your spreadsheet app and save them as .xlsx.' }],
    ['a PDF and an old sheet: the PDF alone opens', ['/d/a.pdf', '/d/b.doc'], { opened: '/d/a.pdf', created: 0, notice: null }],
    ['two PDFs become one new book', ['/d/a.pdf', '/d/b.pdf'], { opened: '/home/u/Documents/Velumora/Made.pdf', created: 1, notice: null }],
  ])('%s', async (_, paths, expected) => {
    const { app } = await startedApp();
    await app.createFrom(paths);
    expect(views.readers[0]?.path ?? null).toBe(expected.opened);
    expect(creation.calls).toHaveLength(expected.created);
    expect(app.notice).toBe(expected.notice);
    expect(app.creating).toBe(null);
  });

  test('a converted EPUB reopens its PDF while it exists, and is converted again after it went', async () => {
    const { app } = await startedApp({ existing: ['/d/Old.pdf'] });
    localStorage.setItem('convertedBooks', JSON.stringify({ '/d/b.epub': '/d/Old.pdf' }));
    await app.createFrom(['/d/b.epub']);
    expect(views.readers[0].path).toBe('/d/Old.pdf');
    expect(creation.calls).toHaveLength(0);

    shell.state.existing.delete('/d/Old.pdf');
    app.showLibrary();
    await app.createFrom(['/d/b.epub']);
    expect(creation.calls).toEqual([['/d/b.epub']]);
    expect(JSON.parse(localStorage.getItem('convertedBooks'))).toEqual({ '/d/b.epub': '/home/u/Documents/Velumora/Made.pdf' });
  });

  test('a converted book is remembered even when the stored map holds a value nested too deep to write', async () => {
    const { app } = await startedApp({ existing: ['/d/Old.pdf'] });
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    localStorage.setItem('convertedBooks', `{"/d/a.epub": "/d/Old.pdf", "/d/x.epub": ${deep}}`);
    await app.createFrom(['/d/b.epub']);
    expect(JSON.parse(localStorage.getItem('convertedBooks'))).toEqual({
      '/d/a.epub': '/d/Old.pdf',
      '/d/b.epub': '/home/u/Documents/Velumora/Made.pdf',
    });
    app.showLibrary();
    await app.createFrom(['/d/a.epub']);
    expect(views.readers.at(-1).path).toBe('/d/Old.pdf');
  });

  test('a failed creation becomes the notice and remembers nothing', async () => {
    const { app } = await startedApp();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    creation.failure = '“b.epub” could not be read.';
    await app.createFrom(['/d/b.epub']);
    expect(app.notice).toBe('“b.epub” could not be read.');
    expect(app.creating).toBe(null);
    expect(localStorage.getItem('convertedBooks')).toBe(null);
    expect(document.getElementById('app-toast').textContent).toBe('“b.epub” could not be read.');
  });

  test('characters the made book could not show are told once it is open', async () => {
    const { app } = await startedApp();
    creation.notice = 'Some characters of “a.txt” could not be shown: no font for Thai is installed.';
    await app.createFrom(['/d/a.txt', '/d/b.txt']);
    expect(views.readers[0].path).toBe('/home/u/Documents/Velumora/Made.pdf');
    expect(app.notice).toBe(null);
    expect(document.getElementById('app-toast').textContent).toBe(creation.notice);
  });

  // Each book made holds until the test lets it go.
  function holdEachBook() {
    const waiting = [];
    creation.held = () => new Promise((resolve) => waiting.push(resolve));
    return async () => {
      await vi.waitFor(() => expect(waiting.length).toBeGreaterThan(0));
      waiting.shift()();
    };
  }

  test('books asked for while one is being made wait, are told, and are made in turn', async () => {
    const { app } = await startedApp();
    const letGo = holdEachBook();
    const written = ['/home/u/Documents/Velumora/One.pdf', '/home/u/Documents/Velumora/Two.pdf', '/home/u/Documents/Velumora/Three.pdf'];
    let made = 0;
    shell.handlers.write_book = () => written[made++];
    const first = app.createFrom(['/d/a.txt', '/d/b.txt']);
    await vi.waitFor(() => expect(creation.calls).toHaveLength(1));
    expect(app.creating).not.toBe(null);
    await app.createFrom(['/d/c.epub']);
    app.onDrop({ type: 'drop', paths: ['/d/d.png', '/d/e.png'] });
    expect(app.waitingBooks).toBe(2);
    expect(document.getElementById('app-toast').textContent).toBe('A book is being made. This one waits its turn.');
    expect(creation.calls).toHaveLength(1);

    await letGo();
    await vi.waitFor(() => expect(creation.calls).toHaveLength(2));
    expect(creation.calls[1]).toEqual(['/d/c.epub']);
    expect(app.waitingBooks).toBe(1);
    await letGo();
    await letGo();
    await first;
    expect(creation.calls).toEqual([['/d/a.txt', '/d/b.txt'], ['/d/c.epub'], ['/d/d.png', '/d/e.png']]);
    expect(app.creating).toBe(null);
    expect(app.waitingBooks).toBe(0);
    expect(views.readers.map((reader) => reader.path)).toEqual(written);
  });

  test('while a book is being made, one PDF still opens and unsupported files are told at once', async () => {
    const { app } = await startedApp();
    const letGo = holdEachBook();
    const making = app.createFrom(['/d/a.txt', '/d/b.txt']);
    await vi.waitFor(() => expect(creation.calls).toHaveLength(1));
    await app.createFrom(['/d/x.pdf']);
    expect(views.readers.map((reader) => reader.path)).toEqual(['/d/x.pdf']);
    await app.createFrom(['/d/a.xls']);
    expect(app.notice).toMatch(/^Not supported: a\.xls/);
    expect(app.waitingBooks).toBe(0);
    await letGo();
    await making;
    expect(creation.calls).toHaveLength(1);
  });

  test('a book that fails to be made lets the next one waiting be made', async () => {
    const { app } = await startedApp();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const letGo = holdEachBook();
    creation.failure = '“a.epub” could not be read.';
    const making = app.createFrom(['/d/a.epub']);
    await vi.waitFor(() => expect(creation.calls).toHaveLength(1));
    app.createFrom(['/d/b.epub']);
    await letGo();
    await vi.waitFor(() => expect(creation.calls).toHaveLength(2));
    creation.failure = null;
    await letGo();
    await making;
    expect(views.readers.map((reader) => reader.path)).toEqual(['/home/u/Documents/Velumora/Made.pdf']);
    expect(app.notice).toBe(null);
  });

  test('a drop shows the overlay while over the window and hands the files on', async () => {
    const { app } = await startedApp();
    app.onDrop({ type: 'over', paths: [] });
    app.onDrop({ type: 'over', paths: [] });
    expect(document.querySelectorAll('.drop-overlay')).toHaveLength(1);
    expect(document.querySelector('.drop-card').textContent).toBe('Drop a PDF, EPUB or CBZ to read it,or files to create a book');
    app.onDrop({ type: 'drop', paths: ['/d/a.pdf'] });
    expect(document.querySelector('.drop-overlay')).toBe(null);
    await vi.waitFor(() => expect(views.readers).toHaveLength(1));
  });
});

describe('keys and menu', () => {
  const input = () => document.body.appendChild(document.createElement('input'));
  const button = () => document.body.appendChild(document.createElement('button'));

  test.each([
    ['Ctrl+Shift+N opens the New Book dialog', () => keyEvent('KeyN', { ctrl: true, shift: true }), true, 'newBook'],
    ['Ctrl+O opens a book', () => keyEvent('KeyO', { ctrl: true }), true, 'open'],
    ['Ctrl+Shift+O does nothing', () => keyEvent('KeyO', { ctrl: true, shift: true }), false, null],
    ['Ctrl+Alt+O does nothing', () => keyEvent('KeyO', { ctrl: true, alt: true }), false, null],
    ['O alone does nothing', () => keyEvent('KeyO'), false, null],
  ])('%s', async (_, event, handled, action) => {
    const { app } = await startedApp();
    const seen = [];
    app.onMenuAction = (id) => seen.push(id);
    expect(app.handleKey(event())).toBe(handled);
    expect(seen).toEqual(action ? [action] : []);
  });

  test.each([
    ['Space on the page', () => keyEvent('Space'), ['toggleReadAloud']],
    ['Space typed in a field', () => keyEvent('Space', { target: input() }), []],
    ['Ctrl+ArrowUp in a field', () => keyEvent('ArrowUp', { ctrl: true, target: input() }), ['firstPage']],
    ['ArrowRight', () => keyEvent('ArrowRight'), ['nextPage']],
    ['Space on a focused button presses the button', () => keyEvent('Space', { target: button() }), []],
    ['ArrowRight on a focused button', () => keyEvent('ArrowRight', { target: button() }), ['nextPage']],
  ])('with a book open: %s', async (_, event, performed) => {
    const { app } = await startedApp();
    await app.openPath('/b/one.pdf');
    app.handleKey(event());
    expect(views.readers[0].performed).toEqual(performed);
  });

  test('a recording takes every key first', async () => {
    const { app } = await startedApp();
    shortcutStore.startRecording('goToPage');
    expect(app.handleKey(keyEvent('KeyG', { ctrl: true }))).toBe(true);
    expect(shortcutStore.shortcut('goToPage')).toMatchObject({ code: 'KeyG', mod: true });
    shortcutStore.resetAll();
  });

  test('reader actions and Back to Library do nothing without a book', async () => {
    const { app } = await startedApp();
    const library = views.libraries[0];
    const renders = library.renders;
    app.onMenuAction('library');
    app.onMenuAction('nextPage');
    expect(library.renders).toBe(renders);
    app.onMenuAction('settings');
    expect(library.selection).toBe('settings');
  });

  test('Contact Support opens a mail to the support address', async () => {
    const { app } = await startedApp();
    const { supportEmail } = await import('../../src/shell/config.js');
    shell.handlers['plugin:opener|open_url'] = () => null;
    app.onMenuAction('support');
    expect(shell.callsOf('plugin:opener|open_url')[0].payload.url).toBe(`mailto:${supportEmail}`);
  });
});

describe('closing', () => {
  test('the shell’s close request waits for the pending history write', async () => {
    const { app } = await startedApp({ existing: ['/b/one.pdf'] });
    await app.openPath('/b/one.pdf');
    const waits = [];
    window.dispatchEvent(new CustomEvent('velumora:before-close', { detail: { waitUntil: (p) => waits.push(p) } }));
    await Promise.all(waits);
    const written = JSON.parse(shell.state.files.get('history.json'));
    expect(written.map((entry) => entry.path)).toEqual(['/b/one.pdf']);
  });
});
