// A book of one page (a picture, a sheet of a spreadsheet) in the real reader: shown alone,
// centred and as large as the stage allows.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { frontendRequire, inPage, startApp } from './harness.mjs';
import { readerReady, readerShot } from './views.mjs';

const { PDFDocument, StandardFonts, rgb } = frontendRequire('pdf-lib');

// One page of a table: rows of small text between rules, landscape or portrait.
async function tablePage([width, height]) {
  const pdf = await PDFDocument.create();
  const font = await pdf.embedFont(StandardFonts.Helvetica);
  const page = pdf.addPage([width, height]);
  for (let row = 0; row < 20; row += 1) {
    const y = height - 60 - row * 24;
    page.drawLine({ start: { x: 40, y: y - 6 }, end: { x: width - 40, y: y - 6 }, thickness: 0.5, color: rgb(0.6, 0.6, 0.6) });
    for (let column = 0; column < 5; column += 1) {
      page.drawText(row === 0 ? `Column ${column + 1}` : `Cell ${row}.${column + 1}`, { x: 50 + column * ((width - 100) / 5), y, size: 10, font });
    }
  }
  return pdf.save();
}

// The page on the stage, in the book page's pixels, and the stage.
const placed = `
  const doc = document.querySelector('.book-frame').contentDocument;
  const stage = doc.getElementById('stage').getBoundingClientRect();
  const pages = [...doc.querySelectorAll('#book .page')].filter((page) => getComputedStyle(page).display !== 'none');
  if (pages.length === 0) return { shown: 0, loaded: false };
  const box = pages[0].getBoundingClientRect();
  const img = pages[0].querySelector('img');
  return { shown: pages.length, loaded: Boolean(img?.complete && img.naturalWidth > 0), stage: { width: stage.width, height: stage.height },
    page: { left: box.left, top: box.top, width: box.width, height: box.height } };`;

test('a book of one page is shown alone, centred and as large as the stage allows', async () => {
  const app = await startApp({ name: 'single-page' });
  try {
    for (const [name, size] of [['Landscape Table', [842, 595]], ['Portrait Table', [595, 842]]]) {
      const path = join(app.homeDir, 'Books', `${name}.pdf`);
      mkdirSync(join(app.homeDir, 'Books'), { recursive: true });
      writeFileSync(path, await tablePage(size));
      await inPage(app, `await window.velumoraTesting.app.openPath(args[0]); return true;`, path);
      await readerReady(app, name);
      let at;
      for (let i = 0; i < 100; i += 1) {
        at = await inPage(app, placed);
        if (at.loaded) break;
        await new Promise((r) => setTimeout(r, 100));
      }
      await readerShot(app, `single-page-${name.split(' ')[0].toLowerCase()}`);
      const { stage, page } = at;
      assert.equal(at.shown, 1, `${name}: pages shown`);
      // Centred on the stage.
      assert.ok(Math.abs(page.left + page.width / 2 - stage.width / 2) <= 2, `${name}: not centred: ${JSON.stringify(at)}`);
      assert.ok(Math.abs(page.top + page.height / 2 - stage.height / 2) <= 2, `${name}: not centred: ${JSON.stringify(at)}`);
      // As large as the margins of the stage let it be (64 px at the sides, 56 px above and below).
      const scale = Math.min((stage.width - 128) / size[0], (stage.height - 112) / size[1]);
      assert.ok(Math.abs(page.width - size[0] * scale) <= 2, `${name}: ${page.width} px wide, not ${size[0] * scale}`);
      assert.ok(Math.abs(page.height - size[1] * scale) <= 2, `${name}: ${page.height} px high, not ${size[1] * scale}`);
      assert.equal(await inPage(app, `return document.querySelector('.reader .page-label').textContent;`), '1 of 1');
    }
  } finally {
    await app.quit();
  }
});
