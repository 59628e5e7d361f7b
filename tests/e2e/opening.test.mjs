// Opening a book always ends with its page on the screen, also when the machine is busy and the
// program starts with the book on its command line, several programs at once.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { flatTreePdf } from './fixtures.mjs';
import { frontendRequire, makeHome, sleep, startApp, inPage, waitFor } from './harness.mjs';

const { PDFDocument, StandardFonts } = frontendRequire('pdf-lib');

// A long text set one line a page.
async function oneLinePages(pages) {
  const pdf = await PDFDocument.create();
  const font = await pdf.embedFont(StandardFonts.Helvetica);
  for (let i = 0; i < pages; i += 1) pdf.addPage([420, 595]).drawText(`Line ${i + 1}`, { x: 50, y: 500, size: 14, font });
  return pdf.save();
}

// What the reader shows: a page of the book drawn with its image, or the reader's failure message.
const shown = `
  const reader = document.querySelector('.reader');
  const doc = reader?.querySelector('.book-frame')?.contentDocument;
  const drawn = [...(doc?.querySelectorAll('#book .page') ?? [])].some((page) => {
    const img = page.querySelector('img');
    return img?.complete && img.naturalWidth > 0 && page.getBoundingClientRect().width > 0 &&
      getComputedStyle(page).display !== 'none';
  });
  const failure = reader?.querySelector('.book-failure')?.textContent ?? null;
  return drawn || failure ? { drawn, failure } : null;`;

// Busy loops on every core, each ending by itself.
function busyMachine(seconds) {
  return Array.from({ length: availableParallelism() }, () =>
    spawn('timeout', [String(seconds), 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' }),
  );
}

test('books named on the command line show their page on a busy machine, several programs at once', async () => {
  const bytes = await oneLinePages(300);
  const load = busyMachine(150);
  try {
    for (let round = 0; round < 3; round += 1) {
      const outcomes = await Promise.all(
        [0, 1].map(async (n) => {
          const homeDir = makeHome();
          const path = join(homeDir, `Long ${round}-${n}.pdf`);
          writeFileSync(path, bytes);
          const app = await startApp({ name: `busy-${round}-${n}`, homeDir, args: [path] });
          try {
            const deadline = Date.now() + 60000;
            for (;;) {
              const seen = await inPage(app, shown);
              if (seen) return seen;
              if (Date.now() > deadline) {
                await app.screenshot(`opening-busy-${round}-${n}`);
                return { drawn: false, failure: 'nothing shown after 60 s' };
              }
              await sleep(250);
            }
          } finally {
            await app.quit();
          }
        }),
      );
      assert.deepEqual(outcomes, [{ drawn: true, failure: null }, { drawn: true, failure: null }], `round ${round}`);
    }
  } finally {
    for (const busy of load) busy.kill();
  }
});

// A book of 100,000 pages in one flat page tree takes seconds to open. All that time the page
// answers: every round trip to it (each waited for a bounded time) comes back while the book
// opens, and once it is open the book shows its first page and the reader closes at once.
test('the page answers all the while a book of 100,000 pages opens, and the reader closes', async () => {
  const homeDir = makeHome();
  const path = join(homeDir, 'Flat.pdf');
  writeFileSync(path, flatTreePdf(100000));
  const app = await startApp({ name: 'long-book', homeDir });
  try {
    await waitFor(app, `return Boolean(document.querySelector('.library .content-body')?.childElementCount);`, 'the library');
    await inPage(app, `window.velumoraTesting.app.openPath(args[0]); return true;`, path);
    let answers = 0;
    const deadline = Date.now() + 150000;
    for (;;) {
      // The driver waits as long as the page does not run the script: the wait is bounded here.
      let bound;
      const unanswered = new Promise((_, reject) => {
        bound = setTimeout(() => reject(new Error(`the page did not answer round trip ${answers + 1} while the book opened`)), 15000);
      });
      const state = await Promise.race([
        inPage(app, `return { ready: Boolean(window.velumoraTesting.app.reader?.isReady) };`),
        unanswered,
      ]).finally(() => clearTimeout(bound));
      answers += 1;
      if (state.ready) break;
      assert.ok(Date.now() < deadline, 'the book did not open');
      await sleep(100);
    }
    assert.ok(answers > 1, 'the book was open at the first round trip');
    const seen = await waitFor(app, shown, 'the first page', { timeout: 60000 });
    assert.deepEqual(seen, { drawn: true, failure: null });
    const counts = await inPage(app, `
      const doc = document.querySelector('.book-frame').contentDocument;
      return { pages: window.velumoraTesting.app.reader.pageCount, inBook: doc.querySelectorAll('#book .page').length,
               thumbs: document.querySelectorAll('.thumbs .thumb').length };`);
    assert.equal(counts.pages, 100000);
    assert.ok(counts.inBook < 100 && counts.thumbs < 100, `only the pages and thumbnails near the view are made: ${JSON.stringify(counts)}`);
    await app.screenshot('long-book-open');
    await inPage(app, `document.querySelector('.reader [data-action="library"]').click(); return true;`);
    await waitFor(app, `return !document.querySelector('.reader') && Boolean(document.querySelector('.library'));`, 'the library again');
  } finally {
    await app.quit();
  }
});
