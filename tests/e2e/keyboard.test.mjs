// The keyboard in the real window: a shortcut being recorded takes the keys of the window's menu,
// and ends with a click or a focus elsewhere; a focused button takes its own keys; menus and
// sheets work from the keyboard.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { writeBookPdf } from './fixtures.mjs';
import { inPage, pressKeys, sleep, startApp, waitFor, windowsNamed } from './harness.mjs';
import { click, focusWindow, readerReady } from './views.mjs';

// What has the keyboard focus: the menu item's label, a control's data attribute, or the tag.
const focused = (app) =>
  inPage(
    app,
    `let active = document.activeElement;
     if (active?.classList.contains('menu-item')) return 'menu: ' + active.querySelector('.menu-label').textContent;
     if (active?.dataset?.action) return 'toolbar: ' + active.dataset.action;
     if (active?.classList.contains('card-more')) return 'card: ' + active.closest('.book-card').title;
     if (active?.closest?.('.sheet')) return 'sheet: ' + (active.title || active.tagName.toLowerCase());
     return active?.className || active?.tagName.toLowerCase();`,
  );

const recorder = (app, id) => inPage(app, `return document.querySelector('[data-record="' + args[0] + '"]').textContent;`, id);

test('while a shortcut is recorded the menu’s keys go to the recorder; a click elsewhere ends the recording', async () => {
  const app = await startApp({ name: 'recorder' });
  try {
    await click(app, '.settings-card');
    await waitFor(app, `return Boolean(document.querySelector('[data-record="nextPage"]'));`, 'the settings page');
    await click(app, '[data-record="nextPage"]');
    assert.equal(await recorder(app, 'nextPage'), 'Type shortcut…');
    await focusWindow('Velumora');
    const pid = app.pid();

    // Close Window and Open Book: refused by the recorder, which stays armed.
    pressKeys('ctrl+w');
    const notice = await waitFor(
      app,
      `const notice = document.querySelector('.notice');
       if (!notice) return null;
       const box = notice.getBoundingClientRect();
       return { text: notice.textContent, inView: box.top >= 0 && box.bottom <= window.innerHeight };`,
      'the reserved notice',
    );
    assert.deepEqual(notice, { text: 'Ctrl+W is reserved. Choose another combination.', inView: true });
    pressKeys('ctrl+o');
    await sleep(800);
    assert.deepEqual(windowsNamed('Open Book'), [], 'Ctrl+O opened the Open dialog');
    assert.doesNotThrow(() => process.kill(pid, 0), 'Ctrl+W closed the program');
    assert.equal(await recorder(app, 'nextPage'), 'Type shortcut…');

    // A click in the search field ends the recording; what is typed there goes to the field.
    await click(app, '.library .search input');
    assert.equal(await recorder(app, 'nextPage'), '→');
    pressKeys('a', 'b');
    await waitFor(app, `return document.querySelector('.library .search input').value === 'ab';`, 'the typed search');
    await click(app, '.settings-card');
    await waitFor(app, `return Boolean(document.querySelector('[data-record="nextPage"]'));`, 'the settings page');
    assert.equal(await recorder(app, 'nextPage'), '→');

    // Once it has ended, the menu's keys act again.
    await focusWindow('Velumora');
    pressKeys('ctrl+o');
    await waitFor(app, `return true;`, 'nothing');
    for (let i = 0; i < 30 && windowsNamed('Open Book').length === 0; i++) await sleep(100);
    assert.equal(windowsNamed('Open Book').length, 1, 'Ctrl+O no longer opens the Open dialog');
    pressKeys('Escape');
  } finally {
    await app.quit();
  }
});

test('a focused button takes Space; the book takes the reader’s keys again after Escape on Go to Page', async () => {
  const app = await startApp({ name: 'focused-button' });
  try {
    const book = await writeBookPdf(join(app.homeDir, 'Books', 'Keys.pdf'), 6);
    await inPage(app, `window.velumoraTesting.app.openPath(args[0]); return true;`, book);
    await readerReady(app, 'Keys');
    await focusWindow('Keys');
    await inPage(app, `document.querySelector('.reader-toolbar [data-action="bookmark"]').focus(); return true;`);
    pressKeys('space');
    await waitFor(app, `return document.querySelector('.reader-toolbar [data-action="bookmark"]').classList.contains('on');`, 'the bookmark set by Space');
    assert.equal(await inPage(app, `return Boolean(document.querySelector('.reader-toolbar .listen.active'));`), false, 'Space started reading aloud');

    // Go to Page (Ctrl+L), left with Escape: the focus is the book's, whose arrows turn the pages.
    await inPage(app, `document.querySelector('.book-frame').focus(); return true;`);
    pressKeys('ctrl+l');
    await waitFor(app, `return document.activeElement?.closest?.('.goto') !== null && document.activeElement?.tagName === 'INPUT';`, 'the Go to Page field');
    pressKeys('Escape');
    await waitFor(app, `return !document.querySelector('.goto');`, 'the popover closed');
    assert.equal(await focused(app), 'book-frame');
    pressKeys('Right');
    await waitFor(app, `return document.querySelector('.reader .page-label').textContent === '2–3 of 6';`, 'the turned page');
  } finally {
    await app.quit();
  }
});

test('menus and sheets from the keyboard', async () => {
  const app = await startApp({ name: 'menu-keys' });
  try {
    for (const name of ['First', 'Second']) {
      const book = await writeBookPdf(join(app.homeDir, 'Books', `${name}.pdf`), 2, { title: name });
      await inPage(app, `await window.velumoraTesting.app.openPath(args[0]); return true;`, book);
      await readerReady(app, name);
    }
    await inPage(app, `window.velumoraTesting.app.showLibrary('history'); return true;`);
    await waitFor(app, `return document.querySelectorAll('.book-card .card-more').length === 2;`, 'the two cards');
    await focusWindow('Velumora');

    // A card's menu: Enter opens it on its first item, the arrows move, Escape gives the focus back.
    await inPage(app, `document.querySelector('.book-card[title="First"] .card-more').focus(); return true;`);
    pressKeys('Return');
    await waitFor(app, `return document.activeElement?.classList.contains('menu-item');`, 'the menu’s focus');
    assert.equal(await focused(app), 'menu: Open');
    pressKeys('Down');
    assert.match(await focused(app), /^menu: Show in /);
    pressKeys('Down');
    assert.equal(await focused(app), 'menu: Add to Favorites');
    pressKeys('Escape');
    await waitFor(app, `return !document.querySelector('.menu');`, 'the menu closed');
    assert.equal(await focused(app), 'card: First');
    // Enter chooses.
    pressKeys('Return', 'Down', 'Down', 'Return');
    await waitFor(app, `return Boolean(document.querySelector('.book-card[title="First"] .fav'));`, 'the favourite chosen from the keyboard');
    // Tab closes the menu and goes on from its button.
    await inPage(app, `document.querySelector('.book-card[title="First"] .card-more').focus(); return true;`);
    pressKeys('Return');
    await waitFor(app, `return document.activeElement?.classList.contains('menu-item');`, 'the menu’s focus');
    pressKeys('Tab');
    await waitFor(app, `return !document.querySelector('.menu');`, 'the menu closed by Tab');

    // The Credits sheet takes the focus and keeps Tab inside.
    await click(app, '.settings-card');
    await waitFor(app, `return Boolean(document.querySelector('[data-credits]'));`, 'the settings page');
    await inPage(app, `document.querySelector('[data-credits]').focus(); return true;`);
    pressKeys('Return');
    await waitFor(app, `return Boolean(document.querySelector('.sheet'));`, 'the Credits sheet');
    assert.equal(await focused(app), 'sheet: Close');
    pressKeys('Tab', 'Tab', 'Tab');
    assert.equal(await focused(app), 'sheet: Close');
    pressKeys('Escape');
    await waitFor(app, `return !document.querySelector('.sheet');`, 'the sheet closed');
    assert.equal(await inPage(app, `return document.activeElement?.hasAttribute('data-credits');`), true);
  } finally {
    await app.quit();
  }
});
