// The keyboard in the real window: a shortcut being recorded takes the keys of the window's menu,
// and ends with a click or a focus elsewhere.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { inPage, pressKeys, sleep, startApp, waitFor, windowsNamed } from './harness.mjs';
import { click, focusWindow } from './views.mjs';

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
