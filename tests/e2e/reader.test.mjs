// Reading in the real program: a book named on the command line, turning its pages by key, click
// and wheel, Go to Page, bookmarks, a highlighted phrase, a favourite, a second launch handing over
// another book, and everything still there after Ctrl+Q and a restart with the same home.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { writeBookPdf } from './fixtures.mjs';
import { binary, By, dragPointer, Key, inPage, makeHome, pressKeys, sleep, startApp, waitFor, waitForExit } from './harness.mjs';
import {
  bookOnScreen,
  click,
  clickText,
  focusWindow,
  pageLabel,
  pageTitle,
  readerReady,
  shelf,
  showSection,
  storedHistory,
  toolbarButton,
  waitForHistory,
  waitForLabel,
} from './views.mjs';

describe('reader', () => {
  let app;
  let homeDir;
  let moby;
  let second;

  before(async () => {
    homeDir = makeHome();
    const books = join(homeDir, 'Books');
    mkdirSync(books);
    moby = await writeBookPdf(join(books, 'Moby Dick.pdf'), 10, { title: 'Moby Dick' });
    second = await writeBookPdf(join(books, 'Second Book.pdf'), 4, { title: 'Second Book' });
    app = await startApp({ name: 'reader', homeDir, args: [moby] });
  });
  after(async () => {
    await app?.quit();
  });

  const entryOf = (history, path) => history.find((entry) => entry.path === path);

  test('a book named on the command line opens in the reader', async () => {
    await readerReady(app, 'Moby Dick');
    assert.equal(await pageLabel(app), '1 of 10');
    execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Moby Dick$'], { timeout: 5000 });
    const toolbar = await inPage(
      app,
      `const t = document.querySelector('.reader-toolbar');
       return { title: t.querySelector('.tb-title').title, library: t.querySelector('[data-action="library"]').title,
                next: t.querySelector('[data-action="next"]').title, reveal: t.querySelector('[data-action="reveal"]').title,
                previousDisabled: t.querySelector('[data-action="previous"]').disabled,
                thumbs: document.querySelectorAll('.thumbs .thumb').length };`,
    );
    assert.deepEqual(toolbar, {
      title: moby,
      library: 'Back to Library (Ctrl+[)',
      next: 'Next Page (→)',
      reveal: 'Show in Files',
      previousDisabled: true,
      thumbs: 10,
    });
    const [entry] = await waitForHistory(app, (h) => h.length === 1, 'the opened book');
    assert.equal(entry.path, moby);
    assert.equal(entry.pageCount, 10);
  });

  test('pages turn by key, by a click on the page and by the wheel', async () => {
    await focusWindow('Moby Dick');
    // The reader gives the book frame the keyboard focus once the book is ready.
    assert.equal(await inPage(app, `return document.activeElement?.classList.contains('book-frame');`), true);
    pressKeys('Right');
    await waitForLabel(app, '2–3 of 10');
    await sleep(200);
    pressKeys('Left');
    await waitForLabel(app, '1 of 10');
    await sleep(200);
    pressKeys('Right');
    await waitForLabel(app, '2–3 of 10');

    const book = await bookOnScreen(app, 'Moby Dick');
    const middleY = String(Math.round(book.y + book.height / 2));
    // A click on the right-hand page turns it over.
    execFileSync('xdotool', ['mousemove', String(Math.round(book.x + book.width * 0.75)), middleY, 'click', '1']);
    await waitForLabel(app, '4–5 of 10');
    await sleep(300);
    // Wheel down turns forward, wheel up back.
    execFileSync('xdotool', ['mousemove', String(Math.round(book.x + book.width / 2)), middleY, 'click', '5']);
    await waitForLabel(app, '6–7 of 10');
    await sleep(800);
    execFileSync('xdotool', ['click', '4']);
    await waitForLabel(app, '4–5 of 10');
    await sleep(800);
    execFileSync('xdotool', ['click', '5']);
    await waitForLabel(app, '6–7 of 10');
    const selected = await inPage(app, `return [...document.querySelectorAll('.thumb.selected')].map((t) => t.dataset.index);`);
    assert.deepEqual(selected, ['5', '6']);
    await waitForHistory(app, (h) => h[0].lastPage === 5, 'the last page 5');
  });

  test('a page turn, mid-curl', async () => {
    await focusWindow('Moby Dick');
    // StPageFlip clips the pages it folds with a polygon while a turn runs.
    const curling = `return Boolean(document.querySelector('.book-frame').contentDocument
      .querySelector('#book .page[style*="polygon"]'));`;
    assert.equal(await inPage(app, curling), false, 'a fold at rest');
    // The page is held half turned by the pointer, so the shot never races the animation; let go
    // past the spine, it turns over.
    const book = await bookOnScreen(app, 'Moby Dick');
    const corner = { x: Math.round(book.x + book.width - 12), y: Math.round(book.y + book.height - 12) };
    const held = { x: Math.round(book.x + book.width * 0.42), y: Math.round(book.y + book.height * 0.7) };
    await dragPointer(corner, [held]);
    try {
      await waitFor(app, curling, 'the fold', { timeout: 5000 });
      await sleep(200);
      await app.screenshot('reader-mid-curl');
      assert.equal(await inPage(app, curling), true, 'the fold went before the shot');
    } finally {
      execFileSync('xdotool', ['mouseup', '1']);
    }
    await waitForLabel(app, '8–9 of 10');
    await sleep(300);
  });

  test('Go to Page takes a page number within the book', async () => {
    await click(app, '.reader-toolbar [data-action="goto"]');
    const input = await app.driver.findElement(By.css('form.goto input'));
    assert.equal(await input.getAttribute('placeholder'), '1 – 10');
    assert.equal(await input.getAttribute('value'), '8');
    const goDisabled = () => inPage(app, `return document.querySelector('form.goto button').disabled;`);
    await input.sendKeys(Key.BACK_SPACE, '11');
    assert.equal(await goDisabled(), true);
    await input.sendKeys(Key.BACK_SPACE, Key.BACK_SPACE, '4');
    assert.equal(await goDisabled(), false);
    await input.sendKeys(Key.ENTER);
    await waitForLabel(app, '4–5 of 10');
    assert.equal(await inPage(app, `return document.querySelector('form.goto') === null;`), true);
  });

  test('bookmark and unbookmark, by the button and by Ctrl+D', async () => {
    const bookmarkState = async () => ({
      button: (await toolbarButton(app, 'bookmark')).classes.includes('on'),
      thumbs: await inPage(app, `return [...document.querySelectorAll('.thumb.bookmarked')].map((t) => t.dataset.index);`),
    });
    await click(app, '.reader-toolbar [data-action="bookmark"]');
    assert.deepEqual(await bookmarkState(), { button: true, thumbs: ['3'] });
    assert.equal((await toolbarButton(app, 'bookmark')).title, 'Remove Bookmark (Ctrl+D)');
    await waitForHistory(app, (h) => entryOf(h, moby).bookmarks.join() === '3', 'the bookmark of page 4');

    await focusWindow('Moby Dick');
    pressKeys('ctrl+d');
    await waitFor(app, `return !document.querySelector('.reader-toolbar [data-action="bookmark"]').classList.contains('on');`, 'no bookmark');
    assert.deepEqual(await bookmarkState(), { button: false, thumbs: [] });
    await waitForHistory(app, (h) => entryOf(h, moby).bookmarks.length === 0, 'no bookmark');
    pressKeys('ctrl+d');
    await waitFor(app, `return document.querySelector('.reader-toolbar [data-action="bookmark"]').classList.contains('on');`, 'the bookmark');
    await waitForHistory(app, (h) => entryOf(h, moby).bookmarks.join() === '3', 'the bookmark again');
  });

  test('favourite', async () => {
    await click(app, '.reader-toolbar [data-action="favorite"]');
    const star = await toolbarButton(app, 'favorite');
    assert.ok(star.classes.includes('on'));
    assert.equal(star.title, 'Remove from Favorites');
    await waitForHistory(app, (h) => entryOf(h, moby).isFavorite === true, 'the favourite');
  });

  test('a phrase highlighted on the first page goes to My Words', async () => {
    await focusWindow('Moby Dick');
    pressKeys('ctrl+Up');
    await waitForLabel(app, '1 of 10');
    await click(app, '.reader-toolbar [data-action="highlighter"]');
    const highlighter = await toolbarButton(app, 'highlighter');
    assert.ok(highlighter.classes.includes('active'));
    assert.equal(highlighter.title, 'Stop highlighting');
    assert.equal(await inPage(app, `return document.querySelector('.color-dot.selected').dataset.color;`), 'yellow');
    await waitFor(
      app,
      `return document.querySelector('.book-frame').contentDocument.querySelectorAll('.words[data-page="0"] .word').length >= 10;`,
      'the words of page 1',
    );
    const frame = await app.driver.findElement(By.css('iframe.book-frame'));
    await app.driver.switchTo().frame(frame);
    try {
      const word = (i) => app.driver.findElement(By.css(`.words[data-page="0"] .word[data-i="${i}"]`));
      await app.driver.actions().move({ origin: await word(3) }).press().move({ origin: await word(7), duration: 200 }).release().perform();
    } finally {
      await app.driver.switchTo().defaultContent();
    }
    const history = await waitForHistory(app, (h) => entryOf(h, moby).highlights.length === 1, 'the highlight');
    const [highlight] = entryOf(history, moby).highlights;
    assert.deepEqual(
      { page: highlight.page, start: highlight.start, end: highlight.end, text: highlight.text, color: highlight.color },
      { page: 0, start: 3, end: 7, text: 'four five six seven eight', color: 'yellow' },
    );
    assert.match(highlight.created, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    const shown = await inPage(
      app,
      `const d = document.querySelector('.book-frame').contentDocument;
       return { marks: d.querySelectorAll('.page .marks .mark').length, toast: d.getElementById('toast').textContent };`,
    );
    assert.ok(shown.marks >= 1, JSON.stringify(shown));
    assert.equal(shown.toast, 'Added to My Words');
    // Highlighter off again: clicks turn pages.
    await click(app, '.reader-toolbar [data-action="highlighter"]');
    assert.ok(!(await toolbarButton(app, 'highlighter')).classes.includes('active'));
    await focusWindow('Moby Dick');
    pressKeys('Right');
    await waitForLabel(app, '2–3 of 10');
    await sleep(200);
    pressKeys('Right');
    await waitForLabel(app, '4–5 of 10');
  });

  test('a second launch hands its book to the running reader', async () => {
    const launch = spawn(binary, [second], { env: app.env, stdio: 'ignore' });
    assert.equal(await new Promise((r) => launch.once('exit', r)), 0);
    await readerReady(app, 'Second Book');
    assert.equal(await pageLabel(app), '1 of 4');
    execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Second Book$'], { timeout: 5000 });
    const history = await waitForHistory(app, (h) => h.length === 2, 'two books');
    assert.equal(entryOf(history, moby).lastPage, 3);
  });

  test('back to the library: the books, the favourite and the phrase in My Words', async () => {
    await click(app, '.reader-toolbar [data-action="library"]');
    await waitFor(app, `return Boolean(document.querySelector('.library .shelf'));`, 'the library');
    assert.equal(await inPage(app, `return document.querySelector('.reader') === null && window.flipHost === null;`), true);
    assert.deepEqual(await shelf(app), [
      { name: 'Second Book', status: 'New', favorite: false, bookmarked: false },
      { name: 'Moby Dick', status: '33%', favorite: true, bookmarked: true },
    ]);
    await showSection(app, 'favorites');
    assert.deepEqual((await shelf(app)).map((card) => card.name), ['Moby Dick']);
    await showSection(app, 'myWords');
    const notes = await inPage(
      app,
      `return [...document.querySelectorAll('.notes .note')].map((n) => ({
         text: n.querySelector('.note-text').textContent, meta: n.querySelector('.note-meta').textContent, title: n.title,
         book: n.closest('.group').querySelector('h2').textContent }));`,
    );
    assert.equal(notes.length, 1);
    assert.deepEqual({ ...notes[0], meta: notes[0].meta.split(' · ')[0] }, {
      text: 'four five six seven eight',
      meta: 'Page 1',
      title: 'Open at page 1',
      book: 'Moby Dick',
    });
    await app.screenshot('my-words');
  });

  test('after Ctrl+Q and a restart: the history entry, bookmark, highlight and last page', async () => {
    const pid = app.pid();
    // A change still waiting for the history's save delay when the key comes.
    await showSection(app, 'history');
    await click(app, '.book-card[title="Second Book"] .card-more');
    await clickText(app, '.menu .menu-item', 'Add to Favorites');
    await focusWindow('Velumora');
    pressKeys('ctrl+q');
    assert.equal(await waitForExit(pid), true, 'the program still runs after Ctrl+Q');
    const stored = storedHistory(app);
    await app.quit();
    app = await startApp({ name: 'reader-again', homeDir });
    await waitFor(app, `return document.querySelectorAll('.library .shelf .book-card[data-entry]').length === 2;`, 'the two books');
    assert.deepEqual(storedHistory(app), stored);
    assert.deepEqual(await shelf(app), [
      { name: 'Second Book', status: 'New', favorite: true, bookmarked: false },
      { name: 'Moby Dick', status: '33%', favorite: true, bookmarked: true },
    ]);

    await showSection(app, 'bookmarks');
    const groups = await inPage(
      app,
      `return [...document.querySelectorAll('.groups .group')].map((g) => ({
         name: g.querySelector('h2').textContent, count: g.querySelector('.group-header .muted').textContent,
         pages: [...g.querySelectorAll('.bookmark-cell')].map((c) => c.textContent.trim()) }));`,
    );
    assert.deepEqual(groups, [{ name: 'Moby Dick', count: '1 bookmark', pages: ['Page 4'] }]);
    // The page's picture is drawn from the book file.
    await waitFor(app, `return Boolean(document.querySelector('.bookmark-cell img.loaded'));`, 'the bookmark thumbnail');

    await showSection(app, 'myWords');
    assert.deepEqual(await inPage(app, `return [...document.querySelectorAll('.note-text')].map((n) => n.textContent);`), [
      'four five six seven eight',
    ]);
    assert.equal(await pageTitle(app), 'My Words');

    // Opening the book from its card goes back to the page last read.
    await showSection(app, 'history');
    await click(app, '.shelf .book-card[title="Moby Dick"] .cover');
    await readerReady(app, 'Moby Dick');
    await waitForLabel(app, '4–5 of 10');
    assert.ok((await toolbarButton(app, 'bookmark')).classes.includes('on'));
    assert.ok((await toolbarButton(app, 'favorite')).classes.includes('on'));
    const marks = await waitFor(
      app,
      `const d = document.querySelector('.book-frame').contentDocument;
       return d.querySelectorAll('.page .marks .mark').length;`,
      'the stored highlight drawn on page 1',
    );
    assert.equal(marks, 1);
  });
});
