// Closing the window or quitting right after a change: the page's pending history write still
// reaches the disk, because the shell lets the page finish it before the window goes.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { writeBookPdf } from './fixtures.mjs';
import { inPage, makeHome, pressKeys, startApp, waitForExit } from './harness.mjs';
import { focusWindow, readerReady } from './views.mjs';

for (const [how, key] of [
  ['Ctrl+Q', 'ctrl+q'],
  ['Close Window', 'ctrl+w'],
]) {
  test(`${how} at once after a page turn keeps the new page`, async () => {
    const homeDir = makeHome();
    const book = join(homeDir, 'Closing.pdf');
    await writeBookPdf(book, 8);
    const app = await startApp({ name: `closing-${key}`, homeDir, args: [book] });
    try {
      await readerReady(app, 'Closing');
      const pid = app.pid();
      await focusWindow('Closing');
      // The key follows the turn well within the history's own save delay.
      await inPage(app, `
        const reader = window.velumoraTesting.app.reader;
        reader.goTo(5);
        while (reader.currentPage !== 5) await new Promise((r) => setTimeout(r, 10));`);
      pressKeys(key);
      assert.equal(await waitForExit(pid, 8000), true, 'the program still runs');
      const history = join(app.dataDir, 'history.json');
      assert.equal(existsSync(history), true, 'no history was written');
      const [entry] = JSON.parse(readFileSync(history, 'utf8'));
      assert.equal(entry.lastPage, 5);
    } finally {
      await app.quit();
    }
  });
}
