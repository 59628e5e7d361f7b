// The library window in the real program: the shelf with search, filters and orders, collections,
// the theme, a shortcut recorded in Settings and used in the reader, dropped files, a damaged
// PDF, a file name written like markup, and a long shelf scrolled through and shown again.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, linkSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { writeBookPdf, writeDamagedPdf } from './fixtures.mjs';
import {
  binary,
  By,
  dialogWindow,
  dragPointer,
  identifier,
  inPage,
  Key,
  mainWindowId,
  makeHome,
  pressIn,
  pressKeys,
  sleep,
  startApp,
  startDragSource,
  waitFor,
  windowGeometry,
  windowsNamed,
} from './harness.mjs';
import {
  click,
  clickText,
  contextClick,
  focusWindow,
  pageLabel,
  pageTitle,
  readerReady,
  shelf,
  shelfNames,
  showSection,
  toolbarButton,
  waitForLabel,
} from './views.mjs';

const hostile = '<img src=x onerror=alert(1)>';

describe('library', () => {
  let app;
  let books;

  // Opens a book the way a road into the reader does, leaves it at `page`, and goes back.
  async function readUpTo(path, name, page) {
    const covers = join(app.dataDir, 'Covers');
    const coverCount = existsSync(covers) ? readdirSync(covers).length : 0;
    await inPage(app, `await window.velumoraTesting.app.openPath(args[0]);`, path);
    await readerReady(app, name);
    // The cover is made after the first pages; a reader closed before that leaves none this time.
    for (let i = 0; i < 100 && !(existsSync(covers) && readdirSync(covers).length > coverCount); i++) await sleep(100);
    if (page > 0) {
      await inPage(app, `window.velumoraTesting.app.reader.goTo(args[0]);`, page);
      await waitFor(app, `return window.velumoraTesting.app.reader.currentPage === args[0];`, `page ${page}`, {
        args: [page],
      });
    }
    await inPage(app, `window.velumoraTesting.app.showLibrary();`);
    // Entries opened within one second would share their time of opening.
    await sleep(1000);
  }

  // Keys after a chord in the same call would still be typed with its modifier: one call each.
  const replaceText = async (field, ...keys) => {
    await field.sendKeys(Key.chord(Key.CONTROL, 'a'));
    await field.sendKeys(Key.BACK_SPACE, ...keys);
  };
  const typeSearch = async (text) => replaceText(await app.driver.findElement(By.css('.search input')), ...(text ? [text] : []));

  const libraryMenu = async (label) => {
    await click(app, '[data-library-menu]');
    await clickText(app, '.menu .menu-item', label);
  };

  const launchWith = async (path) => {
    const launch = spawn(binary, [path], { env: app.env, stdio: 'ignore' });
    assert.equal(await new Promise((r) => launch.once('exit', r)), 0);
  };

  before(async () => {
    app = await startApp({ name: 'library' });
    books = join(app.homeDir, 'Books');
    const made = {};
    for (const [name, pages] of [['Alpha', 6], ['Gamma', 4], ['beta volume 10', 4], ['Beta Volume 2', 5]]) {
      made[name] = await writeBookPdf(join(books, `${name}.pdf`), pages, { title: name });
    }
    await readUpTo(made.Alpha, 'Alpha', 0);
    await readUpTo(made.Gamma, 'Gamma', 3);
    await readUpTo(made['beta volume 10'], 'beta volume 10', 0);
    await readUpTo(made['Beta Volume 2'], 'Beta Volume 2', 1);
  });
  after(async () => {
    await app?.quit();
  });

  test('the shelf: every book with its status, the last opened first', async () => {
    await waitFor(app, `return document.querySelectorAll('.shelf .book-card.has-cover').length === 4;`, 'four covers');
    assert.equal(await pageTitle(app), 'All');
    assert.deepEqual(await shelf(app), [
      { name: 'Beta Volume 2', status: '25%', favorite: false, bookmarked: false },
      { name: 'beta volume 10', status: 'New', favorite: false, bookmarked: false },
      { name: 'Gamma', status: 'Finished', favorite: false, bookmarked: false },
      { name: 'Alpha', status: 'New', favorite: false, bookmarked: false },
    ]);
    assert.equal(await inPage(app, `return document.querySelector('.shelf > :last-child').matches('.add-tile');`), true);
    await app.screenshot('library-light');
  });

  test('search narrows the shelf; typed in Bookmarks it lands in All', async () => {
    await typeSearch('beta');
    assert.deepEqual(await shelfNames(app), ['Beta Volume 2', 'beta volume 10']);
    assert.equal(await inPage(app, `return document.querySelector('.add-tile') === null;`), true);
    await typeSearch('VOLUME 1');
    assert.deepEqual(await shelfNames(app), ['beta volume 10']);
    await typeSearch('zzz ');
    assert.deepEqual(
      await inPage(app, `const e = document.querySelector('.content-body .empty');
        return [e.querySelector('.empty-title').textContent, e.querySelector('.empty-text').textContent];`),
      ['No Results for “zzz”', 'Check the spelling or try a new search.'],
    );
    await typeSearch('');
    await showSection(app, 'bookmarks');
    await typeSearch('gam');
    assert.equal(await pageTitle(app), 'All');
    assert.deepEqual(await shelfNames(app), ['Gamma']);
    await typeSearch('');
    assert.equal((await shelfNames(app)).length, 4);
  });

  test('filters show their books and are kept', async () => {
    const cases = [
      ['Finished', 'finished', ['Gamma']],
      ['In Progress', 'inProgress', ['Beta Volume 2']],
      ['Not Started', 'notStarted', ['beta volume 10', 'Alpha']],
      ['All Books', 'all', ['Beta Volume 2', 'beta volume 10', 'Gamma', 'Alpha']],
    ];
    for (const [label, id, names] of cases) {
      await libraryMenu(label);
      assert.deepEqual(await shelfNames(app), names, label);
      assert.equal(await inPage(app, `return localStorage.getItem('libraryFilter');`), id);
    }
    await click(app, '[data-library-menu]');
    const checked = await inPage(
      app,
      `return [...document.querySelectorAll('.menu .menu-item')].filter((b) => b.querySelector('.menu-check').textContent)
         .map((b) => b.textContent.trim().replace('✓', ''));`,
    );
    assert.deepEqual(checked, ['All Books', 'Recent']);
    pressKeys('Escape');
  });

  test('orders: by title in the reader’s language, by progress, by recency', async () => {
    await libraryMenu('Title');
    // Numbers within names compare as numbers; case does not count.
    assert.deepEqual(await shelfNames(app), ['Alpha', 'Beta Volume 2', 'beta volume 10', 'Gamma']);
    assert.equal(await inPage(app, `return localStorage.getItem('librarySort');`), 'title');
    await libraryMenu('Progress');
    assert.deepEqual((await shelfNames(app)).slice(0, 2), ['Gamma', 'Beta Volume 2']);
    await libraryMenu('Recent');
    assert.deepEqual(await shelfNames(app), ['Beta Volume 2', 'beta volume 10', 'Gamma', 'Alpha']);
    assert.equal(await inPage(app, `return localStorage.getItem('librarySort');`), 'recent');
  });

  test('a collection: create, fill, rename, delete', async () => {
    const collections = () => JSON.parse(readFileSync(join(app.dataDir, 'collections.json'), 'utf8'));
    const sideCollections = () =>
      inPage(app, `return [...document.querySelectorAll('.side-row[data-collection]')].map((r) => r.textContent.trim());`);
    const nameField = async () => {
      await waitFor(app, `return document.activeElement?.matches('input.collection-name');`, 'the focused name field');
      return app.driver.switchTo().activeElement();
    };

    await click(app, '[data-new-collection]');
    let field = await nameField();
    assert.equal(await field.getAttribute('value'), 'Untitled Collection');
    await replaceText(field, 'Sea Stories', Key.ENTER);
    await waitFor(app, `return !document.querySelector('input.collection-name');`, 'the name saved');
    assert.deepEqual(await sideCollections(), ['Sea Stories']);
    assert.equal(await pageTitle(app), 'Sea Stories');
    assert.equal(await inPage(app, `return document.querySelector('.empty-title').textContent;`), 'This Collection Is Empty');

    await showSection(app, 'history');
    await click(app, '.book-card[title="Gamma"] .card-more');
    await clickText(app, '.menu .menu-item.indent', 'Sea Stories');
    await click(app, '.side-row[data-collection]');
    assert.equal(await pageTitle(app), 'Sea Stories');
    assert.deepEqual(await shelfNames(app), ['Gamma']);
    await sleep(100);
    const [stored] = collections();
    assert.equal(stored.name, 'Sea Stories');
    assert.equal(stored.entryIDs.length, 1);

    await contextClick(app, '.side-row[data-collection]');
    await clickText(app, '.menu .menu-item', 'Rename');
    field = await nameField();
    // A name written like markup is shown as it was typed.
    const tales = `Tales ${hostile}`;
    await replaceText(field, tales, Key.ENTER);
    await waitFor(app, `return !document.querySelector('input.collection-name');`, 'the new name saved');
    assert.deepEqual(await sideCollections(), [tales]);
    assert.equal(await pageTitle(app), tales);
    assert.equal(await inPage(app, `return document.querySelectorAll('img[src="x"]').length;`), 0);
    // Esc keeps the name.
    await contextClick(app, '.side-row[data-collection]');
    await clickText(app, '.menu .menu-item', 'Rename');
    field = await nameField();
    await replaceText(field, 'Thrown Away', Key.ESCAPE);
    await waitFor(app, `return !document.querySelector('input.collection-name');`, 'the edit cancelled');
    assert.deepEqual(await sideCollections(), [tales]);
    await sleep(100);
    assert.equal(collections()[0].name, tales);

    // Deleting the collection that is shown goes back to All; the book stays in the library.
    await contextClick(app, '.side-row[data-collection]');
    await clickText(app, '.menu .menu-item.destructive', 'Delete Collection…');
    await pressIn('Velumora', 'Return');
    await waitFor(app, `return document.querySelectorAll('.side-row[data-collection]').length === 0;`, 'the collection gone');
    assert.equal(await pageTitle(app), 'All');
    assert.equal((await shelfNames(app)).length, 4);
    await sleep(100);
    assert.deepEqual(collections(), []);
  });

  test('the theme follows the choice in Settings at once', async () => {
    await click(app, '.settings-card');
    assert.equal(await pageTitle(app), 'Settings');
    await app.screenshot('settings');
    const theme = () =>
      inPage(
        app,
        `return { page: document.documentElement.dataset.theme, stored: localStorage.getItem('appearance'),
                  selected: document.querySelector('[data-theme-choice].selected')?.dataset.themeChoice };`,
      );
    await click(app, '[data-theme-choice="dark"]');
    assert.deepEqual(await theme(), { page: 'dark', stored: 'dark', selected: 'dark' });
    await showSection(app, 'history');
    await waitFor(app, `return document.querySelectorAll('.shelf .book-card.has-cover').length === 4;`, 'four covers');
    await app.screenshot('library-dark');
    await click(app, '.settings-card');
    await click(app, '[data-theme-choice="light"]');
    assert.deepEqual(await theme(), { page: 'light', stored: 'light', selected: 'light' });
  });

  test('a shortcut recorded in Settings turns the reader’s pages', async () => {
    await showSection(app, 'settings');
    const recorder = () => inPage(app, `return document.querySelector('[data-record="nextPage"]').textContent;`);
    assert.equal(await recorder(), '→');
    await click(app, '[data-record="nextPage"]');
    assert.equal(await recorder(), 'Type shortcut…');
    await focusWindow('Velumora');
    pressKeys('n');
    await waitFor(app, `return document.querySelector('[data-record="nextPage"]').textContent === 'N';`, 'the recorded N');
    assert.equal(await inPage(app, `return document.querySelector('[data-reset="nextPage"]').classList.contains('hidden');`), false);
    const stored = JSON.parse(await inPage(app, `return localStorage.getItem('customShortcuts');`));
    assert.deepEqual(stored, { nextPage: { code: 'KeyN', mod: false, ctrl: false, alt: false, shift: false } });

    await showSection(app, 'history');
    await click(app, '.book-card[title="Alpha"] .cover');
    await readerReady(app, 'Alpha');
    assert.equal((await toolbarButton(app, 'next')).title, 'Next Page (N)');
    await focusWindow('Alpha');
    pressKeys('n');
    await waitForLabel(app, '2–3 of 6');
    // The old key no longer turns.
    pressKeys('Right');
    await sleep(900);
    assert.equal(await pageLabel(app), '2–3 of 6');

    await click(app, '.reader-toolbar [data-action="library"]');
    await showSection(app, 'settings');
    await click(app, '[data-reset-all]');
    assert.equal(await recorder(), '→');
    assert.equal(await inPage(app, `return document.querySelector('[data-reset-all]').disabled;`), true);
    await showSection(app, 'history');
  });

  test('dropped files: a PDF opens; an unsupported file is named in a notice, as text', async () => {
    const win = windowGeometry(mainWindowId());
    const drop = async (file) => {
      const source = await startDragSource(app, win.x + win.width + 20, win.y + 40, [file]);
      try {
        await dragPointer({ x: win.x + win.width + 60, y: win.y + 80 }, [{ x: win.x + 600, y: win.y + 400 }]);
        await waitFor(app, `return document.querySelector('.drop-overlay .drop-card')?.textContent;`, 'the drop overlay');
        execFileSync('xdotool', ['mouseup', '1']);
        await waitFor(app, `return document.querySelector('.drop-overlay') === null;`, 'the overlay gone');
      } finally {
        source.kill();
      }
    };

    const dropped = await writeBookPdf(join(books, 'Dropped Book.pdf'), 3);
    await drop(dropped);
    await readerReady(app, 'Dropped Book');
    await click(app, '.reader-toolbar [data-action="library"]');
    await waitFor(app, `return Boolean(document.querySelector('.library .add-tile'));`, 'the library');

    const unsupported = join(books, `${hostile}.doc`);
    writeFileSync(unsupported, 'not a document we read');
    await drop(unsupported);
    const notice = `Not supported: ${hostile}.doc. Save the document as .docx or PDF first.`;
    const shown = await waitFor(
      app,
      `const toast = document.getElementById('app-toast');
       return toast && { toast: toast.textContent, tile: document.querySelector('.add-tile .status').textContent,
                         missing: document.querySelector('.add-tile .status').classList.contains('missing') };`,
      'the notice',
    );
    assert.deepEqual(shown, { toast: notice, tile: notice, missing: true });
    assert.equal(await inPage(app, `return document.querySelectorAll('img[src="x"]').length;`), 0);
  });

  test('a damaged PDF: the error box with its reason, and nothing changes on disk', async () => {
    const stored = () =>
      Object.fromEntries(
        readdirSync(app.dataDir, { recursive: true }).map((name) => {
          const file = join(app.dataDir, name);
          const info = statSync(file);
          return [name, info.isFile() ? `${info.mtimeMs} ${readFileSync(file, 'base64')}` : 'folder'];
        }),
      );
    await sleep(600);
    const before = stored();
    assert.ok(before['history.json'], Object.keys(before).join());
    // The box's text is not readable from outside the program: the test reads what the page
    // hands to it.
    await inPage(
      app,
      `window.__messages = [];
       window.__fetch = window.fetch;
       window.fetch = function (resource, init) {
         if (String(resource).endsWith(encodeURIComponent('plugin:dialog|message'))) window.__messages.push(JSON.parse(init.body));
         return window.__fetch.apply(this, arguments);
       };`,
    );
    const windows = windowsNamed('Velumora').length;
    try {
      await launchWith(writeDamagedPdf(join(books, 'x.pdf')));
      const [message] = await waitFor(app, `return window.__messages.length > 0 && window.__messages;`, 'the error box');
      assert.deepEqual(message, {
        message: '“x.pdf” could not be opened.\n\nThis file is not a valid PDF or is damaged.',
        title: 'Velumora',
        kind: 'error',
      });
      for (let i = 0; i < 30 && windowsNamed('Velumora').length === windows; i++) await sleep(100);
      assert.equal(windowsNamed('Velumora').length, windows + 1);
      await pressIn('Velumora', 'Return');
      for (let i = 0; i < 30 && windowsNamed('Velumora').length > windows; i++) await sleep(100);
      assert.equal(windowsNamed('Velumora').length, windows);
    } finally {
      await inPage(app, `window.fetch = window.__fetch;`);
    }
    assert.equal(await inPage(app, `return document.querySelector('.reader') === null;`), true);
    assert.equal((await shelfNames(app)).length, 5);
    await sleep(600);
    assert.deepEqual(stored(), before);
  });

  test('a file named like markup shows as text in the reader and on its card', async () => {
    const path = await writeBookPdf(join(books, `${hostile}.pdf`), 2);
    const windows = windowsNamed('Velumora').length;
    await launchWith(path);
    await readerReady(app, hostile);
    const reader = await inPage(
      app,
      `const title = document.querySelector('.reader-toolbar .tb-title');
       return { text: title.textContent, tip: title.title, children: title.children.length,
                injected: document.querySelectorAll('img[src="x"]').length };`,
    );
    assert.deepEqual(reader, { text: hostile, tip: path, children: 0, injected: 0 });
    await dialogWindow('<img src=x onerror=alert\\(1\\)>');

    await click(app, '.reader-toolbar [data-action="library"]');
    await waitFor(app, `return Boolean(document.querySelector('.library .shelf'));`, 'the library');
    const card = await inPage(
      app,
      `const card = document.querySelector('.shelf .book-card[data-entry]');
       return { title: card.title, placeholder: card.querySelector('.cover-placeholder span').textContent,
                injected: document.querySelectorAll('img[src="x"]').length };`,
    );
    assert.deepEqual(card, { title: hostile, placeholder: hostile, injected: 0 });
    // No script ran: an alert would have opened a window of its own.
    assert.equal(windowsNamed('Velumora').length, windows);
  });
});

describe('a long library', () => {
  const count = 400;
  let app;

  // In the page: scrolls the shelf from top to bottom, half a view at a time, and checks each card
  // in view against a grid of stand-in cards laid out whole beside it (covers of the same aspect
  // ratios, footers of the same height): every book shows, in order, exactly where the whole shelf
  // puts it, and the shelf is as long as the whole one.
  const throughTheShelf = `
    const [aspects] = args;
    const body = document.querySelector('.library .content-body');
    const shelf = body.querySelector('.shelf');
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const whole = document.createElement('div');
    whole.className = 'shelf';
    whole.style.cssText = 'position: absolute; left: -20000px; top: 0; visibility: hidden; width: ' + shelf.clientWidth + 'px';
    whole.innerHTML = aspects
      .map((aspect) => '<div class="book-card"><button class="cover" style="aspect-ratio: ' + aspect + '"></button><div class="card-footer"></div></div>')
      .join('');
    document.body.append(whole);
    const wholeTop = whole.getBoundingClientRect().top;
    const places = [...whole.children].map((card) => {
      const box = card.getBoundingClientRect();
      return [box.left - whole.getBoundingClientRect().left, box.top - wholeTop];
    });
    const misplaced = [];
    const seen = new Set();
    const step = body.clientHeight / 2;
    for (let top = 0; ; top += step) {
      body.scrollTop = top;
      await frame();
      await frame();
      const origin = shelf.getBoundingClientRect();
      const view = body.getBoundingClientRect();
      const drawn = [...shelf.children];
      const index = (card) => (card.matches('.add-tile') ? aspects.length - 1 : Number(card.title.slice(5)) - 1);
      if (drawn.some((card, k) => k > 0 && index(card) !== index(drawn[k - 1]) + 1)) misplaced.push(['not in order', top]);
      for (const card of drawn) {
        const box = card.getBoundingClientRect();
        if (box.bottom <= view.top || box.top >= view.bottom) continue;
        const i = index(card);
        seen.add(i);
        const [left, y] = places[i];
        if (Math.abs(box.left - origin.left - left) > 0.01 || Math.abs(box.top - origin.top - y) > 0.01) misplaced.push([card.title, top]);
      }
      if (top >= body.scrollHeight - body.clientHeight) break;
    }
    const lengths = [shelf.getBoundingClientRect().height, whole.getBoundingClientRect().height];
    whole.remove();
    return { misplaced: misplaced.slice(0, 5), seen: seen.size, lengths };
  `;
  // Newest first, the order of the history; every seventh cover is landscape, so rows differ.
  const aspectOf = (i) => (i % 7 === 3 ? 1.5 : 0.7);
  const shelfAspects = [...Array.from({ length: count }, (_, i) => aspectOf(i)), aspectOf(0)];

  before(async () => {
    const homeDir = makeHome();
    const dataDir = join(homeDir, '.local/share', identifier);
    mkdirSync(dataDir, { recursive: true });
    const book = await writeBookPdf(join(homeDir, 'Books', 'Book.pdf'), 2);
    const history = Array.from({ length: count }, (_, i) => {
      const path = join(homeDir, 'Books', `Book ${i + 1}.pdf`);
      linkSync(book, path);
      return {
        id: `B00K-${i + 1}`,
        path,
        name: `Book ${i + 1}`,
        pageCount: 2,
        lastPage: 0,
        lastOpened: new Date(Date.UTC(2026, 0, 1) - i * 60e3).toISOString().replace(/\.\d+Z$/, 'Z'),
        coverAspect: aspectOf(i),
        isFavorite: false,
        bookmarks: [],
        highlights: [],
      };
    });
    writeFileSync(join(dataDir, 'history.json'), JSON.stringify(history, null, 1));
    app = await startApp({ name: 'long-library', homeDir });
    await waitFor(app, `return document.querySelector('.library .shelf .book-card');`, 'the shelf');
  });
  after(async () => {
    await app?.quit();
  });

  test('every book shows in order where the whole shelf puts it, also after the window’s size changed', async () => {
    const whole = { misplaced: [], seen: count + 1 };
    const first = await inPage(app, throughTheShelf, shelfAspects);
    assert.deepEqual({ misplaced: first.misplaced, seen: first.seen }, whole);
    assert.equal(first.lengths[0], first.lengths[1]);

    const win = mainWindowId();
    const { width, height } = windowGeometry(win);
    const columns = `getComputedStyle(document.querySelector('.shelf')).gridTemplateColumns.split(' ').length`;
    const narrow = await inPage(app, `return ${columns};`);
    execFileSync('xdotool', ['windowsize', '--sync', win, String(width + 400), String(height)]);
    await waitFor(app, `return ${columns} !== args[0];`, 'more columns', { args: [narrow] });
    const wider = await inPage(app, throughTheShelf, shelfAspects);
    assert.deepEqual({ misplaced: wider.misplaced, seen: wider.seen }, whole);
    assert.equal(wider.lengths[0], wider.lengths[1]);
    execFileSync('xdotool', ['windowsize', '--sync', win, String(width), String(height)]);
  });

  test('shown again while it is shown (Ctrl+Y in All, a book being made), the shelf stays where it was', async () => {
    const place = () =>
      inPage(
        app,
        `const body = document.querySelector('.library .content-body');
         const view = body.getBoundingClientRect();
         const shown = [...body.querySelectorAll('.book-card')].filter((card) => {
           const box = card.getBoundingClientRect();
           return box.bottom > view.top && box.top < view.bottom;
         });
         return { scrollTop: body.scrollTop, first: shown[0]?.title, top: shown[0]?.getBoundingClientRect().top };`,
      );
    // Marks the shelf drawn now: the next drawing makes a new one.
    const redrawn = () => waitFor(app, `return !document.querySelector('.shelf[data-before]');`, 'the library drawn again');
    const mark = () => inPage(app, `document.querySelector('.shelf').dataset.before = '';`);

    await inPage(app, `document.querySelector('.library .content-body').scrollTop = 5000;`);
    // The shelf draws the rows it is scrolled to a moment later, later still on a busy machine.
    let scrolled = await place();
    for (let i = 0; i < 100 && !scrolled.first; i += 1) {
      await sleep(100);
      scrolled = await place();
    }
    assert.equal(scrolled.scrollTop, 5000);
    await mark();
    await focusWindow('Velumora');
    pressKeys('ctrl+y');
    await redrawn();
    assert.deepEqual(await place(), scrolled);

    await mark();
    await inPage(app, `window.velumoraTesting.app.showLibrary('history');`);
    await redrawn();
    assert.deepEqual(await place(), scrolled);
  });
});
