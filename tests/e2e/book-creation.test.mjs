// Making PDF books from other files in the real program: dropped files, a comic named on the
// command line, an EPUB handed over by a second launch (twice), and inputs that end with a
// message. Every book made is checked by poppler (pdfinfo, pdfimages, pdftotext) and opened by the
// program's own reader.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  binary,
  dragPointer,
  frontendRequire,
  inPage,
  mainWindowId,
  makeHome,
  repoRoot,
  sleep,
  startApp,
  startDragSource,
  waitFor,
  windowGeometry,
} from './harness.mjs';

const fixtures = await import(join(repoRoot, 'frontend/tests/documents/creation-fixtures.js'));
const { docxOf, epubOf, lyingZip, pngOf, xhtml, xlsxOf, zipOf } = fixtures;
const { filteredSvg, nestedListsHtml, nestedTablesDocx, runningText, styledCellsXlsx, useChainSvg } = fixtures;
const { PDFDocument, StandardFonts } = frontendRequire('pdf-lib');

// ---- Fixtures ----------------------------------------------------------------------------------

async function textPdf(pages) {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  for (const [width, height, text] of pages) {
    doc.addPage([width, height]).drawText(text, { x: 20, y: height / 2, size: 24, font });
  }
  return doc.save();
}

function jpeg(file, width, height, draw = 'gradient:navy-gold') {
  execFileSync('convert', ['-size', `${width}x${height}`, draw, '-quality', '85', file]);
  return file;
}

// The JPEG with an EXIF block whose orientation is 6 (shown turned a quarter clockwise).
function withExifOrientation6(bytes) {
  const tiff = Buffer.from([
    0x49, 0x49, 0x2a, 0x00, 0x08, 0x00, 0x00, 0x00, // little-endian TIFF header, first IFD at 8
    0x01, 0x00, // one entry
    0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, // Orientation = 6
    0x00, 0x00, 0x00, 0x00, // no next IFD
  ]);
  const payload = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
  const segment = Buffer.alloc(4);
  segment.writeUInt16BE(0xffe1, 0);
  segment.writeUInt16BE(payload.length + 2, 2);
  return Buffer.concat([bytes.subarray(0, 2), segment, payload, bytes.subarray(2)]);
}

function pdfinfo(file) {
  const run = spawnSync('pdfinfo', ['-f', '1', '-l', '9999', file], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stderr, '', `pdfinfo reports problems in ${file}:\n${run.stderr}`);
  const pages = Number(/^Pages:\s+(\d+)/m.exec(run.stdout)[1]);
  const sizes = [...run.stdout.matchAll(/^Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts/gm)].map((m) => [
    Math.round(Number(m[1]) * 10) / 10,
    Math.round(Number(m[2]) * 10) / 10,
  ]);
  return { pages, sizes };
}

// pdfimages -list: one [page, width, height, encoding] per picture drawn, and its horizontal
// pixels per inch as placed (72 for a picture shown at its own size in points).
function pictures(file) {
  const out = execFileSync('pdfimages', ['-list', file], { encoding: 'utf8' });
  return out
    .split('\n')
    .slice(2)
    .filter((line) => line.trim())
    .map((line) => line.trim().split(/\s+/))
    .filter((cols) => cols[2] === 'image')
    .map((cols) => ({ drawn: [Number(cols[0]), Number(cols[3]), Number(cols[4]), cols[8]], ppi: Number(cols[12]) }));
}
const drawn = (file) => pictures(file).map((picture) => picture.drawn);

const pageText = (file, page) =>
  execFileSync('pdftotext', ['-f', String(page), '-l', String(page), '-layout', file, '-'], { encoding: 'utf8' });

// The share of dark pixels on a page drawn small by poppler.
function inkOf(file, page) {
  const pgm = execFileSync('pdftoppm', ['-f', String(page), '-l', String(page), '-r', '50', '-gray', file]);
  const header = /^P5\s+(\d+)\s+(\d+)\s+255\s/.exec(pgm.toString('latin1', 0, 40));
  const pixels = pgm.subarray(header[0].length);
  return pixels.filter((value) => value < 160).length / pixels.length;
}

// ---- The program -------------------------------------------------------------------------------

const booksOf = (app) => {
  const folder = join(app.documentsDir, 'Velumora');
  return existsSync(folder) ? readdirSync(folder).sort() : [];
};

// Runs the creation road with the given paths and waits for its end: the opened book, or the notice.
async function createFrom(app, paths) {
  return inPage(
    app,
    `const shell = window.velumoraTesting.app;
     await shell.createFrom(args[0]);
     return { notice: shell.notice, creating: shell.creating, path: shell.reader?.path ?? null,
              pageCount: shell.reader?.book?.pageCount ?? null };`,
    paths,
  );
}

// Waits until the reader shows a book other than `previous`; its path and page count.
async function openedBook(app, previous = null, timeout = 60000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const state = await inPage(
      app,
      `const shell = window.velumoraTesting.app;
       return { path: shell.reader?.path ?? null, pageCount: shell.reader?.book?.pageCount ?? null, notice: shell.notice,
                creating: shell.creating };`,
    );
    if (state.path && state.path !== previous && !state.creating) return state;
    if (Date.now() > deadline) throw new Error(`no book opened: ${JSON.stringify(state)}`);
    await sleep(200);
  }
}

async function libraryPaths(app) {
  return inPage(app, 'return window.velumoraTesting.library.libraryStore.entries.map((entry) => entry.path);');
}

async function toLibrary(app) {
  await inPage(app, 'window.velumoraTesting.app.showLibrary("history");');
}

// A made book: open in the reader with every page, and sound to poppler.
function assertMade(opened, file, expectedSizes) {
  assert.equal(opened.notice, null);
  const info = pdfinfo(file);
  assert.equal(opened.path, file);
  assert.equal(opened.pageCount, info.pages);
  if (expectedSizes) assert.deepEqual(info.sizes, expectedSizes);
  return info;
}

// ---- Tests -------------------------------------------------------------------------------------

describe('book creation', () => {
  let app;
  let inputs;
  before(async () => {
    app = await startApp({ name: 'book-creation' });
    inputs = join(app.homeDir, 'Inputs');
    mkdirSync(inputs);
  });
  after(async () => {
    await app?.quit();
  });

  test('a dropped PDF, DOCX and two JPEGs become one book that opens, pages in order', async () => {
    const pdf = join(inputs, 'Trip Notes.pdf');
    writeFileSync(pdf, await textPdf([[300, 400, 'PDF page one'], [400, 300, 'PDF page two']]));
    const docx = join(inputs, 'letter.docx');
    writeFileSync(docx, await docxOf(['Dear reader, this came from Word.', 'Ünïcode line – with dashes.']));
    const wide = jpeg(join(inputs, 'wide.jpg'), 1600, 1200);
    const turned = join(inputs, 'turned.jpg');
    writeFileSync(turned, withExifOrientation6(execFileSync('convert', ['-size', '200x100', 'xc:red', 'jpeg:-'])));

    // The creation tile's label, as it changes.
    await app.driver.executeScript(`
      window.__labels = [];
      new MutationObserver(() => {
        const label = document.querySelector('.add-label')?.textContent;
        if (label && label !== window.__labels.at(-1)) window.__labels.push(label);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
    const win = windowGeometry(mainWindowId());
    const source = await startDragSource(app, win.x + win.width + 20, win.y + 40, [pdf, docx, wide, turned]);
    try {
      await dragPointer({ x: win.x + win.width + 60, y: win.y + 80 }, [{ x: win.x + 500, y: win.y + 350 }]);
      execFileSync('xdotool', ['mouseup', '1']);
      const opened = await openedBook(app);
      const file = join(app.documentsDir, 'Velumora', 'Trip Notes.pdf');
      const info = assertMade(opened, file);
      assert.deepEqual(info.sizes.slice(0, 2), [[300, 400], [400, 300]]);
      assert.deepEqual(info.sizes.slice(2, -2), Array(info.pages - 4).fill([595, 842]));
      assert.deepEqual(info.sizes.slice(-2), [[842, 631.5], [421, 842]]);
      assert.match(pageText(file, 1), /PDF page one/);
      assert.match(pageText(file, 3), /Dear reader, this came from Word\./);
      assert.match(pageText(file, 3), /Ünïcode line – with dashes\./);
      // Pictures are redrawn as JPEG at their own size (under 2400 pixels), the EXIF turn applied.
      assert.deepEqual(drawn(file).filter(([page]) => page > info.pages - 2), [
        [info.pages - 1, 1600, 1200, 'jpeg'],
        [info.pages, 100, 200, 'jpeg'],
      ]);
      assert.ok((await libraryPaths(app)).includes(file));
      const labels = await app.driver.executeScript('return window.__labels');
      const percents = labels.filter((l) => l.startsWith('Creating… ')).map((l) => Number(/(\d+)%/.exec(l)[1]));
      assert.ok(percents.length > 0, labels.join(' | '));
      assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
    } finally {
      source.kill();
    }
    await toLibrary(app);
  });

  test('pictures: a wide PNG is scaled to 2400 pixels; TIFF and HEIC cannot be read here', async () => {
    const png = join(inputs, 'panorama.png');
    writeFileSync(png, pngOf(4000, 1000));
    const opened = await createFrom(app, [png]);
    const file = join(app.documentsDir, 'Velumora', 'panorama.pdf');
    assertMade(opened, file, [[842, 210.5]]);
    assert.deepEqual(drawn(file), [[1, 2400, 600, 'jpeg']]);
    await toLibrary(app);

    const tiff = join(inputs, 'scan.tiff');
    execFileSync('convert', ['-size', '40x30', 'xc:blue', tiff]);
    const heic = join(inputs, 'photo.heic');
    writeFileSync(heic, Buffer.from('\0\0\0\x18ftypheic\0\0\0\0mif1heic', 'latin1'));
    for (const [paths, message] of [
      [[png, tiff], '“scan.tiff” could not be read.'],
      [[heic], '“photo.heic” could not be read.'],
    ]) {
      const before = booksOf(app);
      const result = await createFrom(app, paths);
      assert.deepEqual(result, { notice: message, creating: null, path: null, pageCount: null });
      assert.deepEqual(booksOf(app), before);
    }
  });

  test('documents and spreadsheets: text, Markdown, HTML, CSV and XLSX', async () => {
    const paths = [
      ['notes.txt', Buffer.from('Price: caf\xe9 \x80 5\r\nsecond line', 'latin1')],
      ['readme.md', '# Heading stays\n\n*marks* stay'],
      ['page.html', '<html><head><script>document.title="x"</script></head><body><h1>Web page</h1><p>Body text</p></body></html>'],
      ['table.csv', 'name;price\napple;1,20\n"pear\nsoft";0,90\n'],
      ['book.xlsx', await xlsxOf({
        sheets: [{ name: 'Wide', xml: `<row>${Array.from({ length: 20 }, (_, c) => `<c r="${String.fromCharCode(65 + c)}1" t="inlineStr"><is><t>H${c}</t></is></c>`).join('')}</row>` }],
      })],
    ].map(([name, data]) => {
      const path = join(inputs, name);
      writeFileSync(path, data);
      return path;
    });
    const opened = await createFrom(app, paths);
    const file = join(app.documentsDir, 'Velumora', 'notes.pdf');
    const info = assertMade(opened, file);
    assert.deepEqual(info.sizes, [[595, 842], [595, 842], [595, 842], [841.9, 595.3], [841.9, 595.3]]);
    assert.match(pageText(file, 1), /Price: café € 5/);
    assert.match(pageText(file, 2), /# Heading stays/);
    assert.match(pageText(file, 3), /Web page/);
    assert.match(pageText(file, 4), /pear/);
    assert.match(pageText(file, 5), /H0\s+H1/);
    await toLibrary(app);
  });

  test('an encrypted PDF is drawn into the book; one that needs its password is refused by name', async () => {
    const plain = join(inputs, 'plain.pdf');
    writeFileSync(plain, await textPdf([[300, 300, 'Open page'], [300, 300, 'Another open page']]));
    const locked = join(inputs, 'locked.pdf');
    execFileSync('qpdf', ['--encrypt', '', 'owner-secret', '256', '--', plain, locked]);
    const secret = join(inputs, 'secret.pdf');
    execFileSync('qpdf', ['--encrypt', 'user-secret', 'owner-secret', '256', '--', plain, secret]);

    const opened = await createFrom(app, [plain, locked]);
    const file = join(app.documentsDir, 'Velumora', 'plain.pdf');
    assertMade(opened, file, Array(4).fill([300, 300]));
    // The drawn pages carry the text as ink, as much of it as the copied originals.
    for (const page of [3, 4]) {
      const original = inkOf(file, page - 2);
      assert.ok(original > 0);
      assert.ok(inkOf(file, page) >= 0.5 * original, `page ${page} is blank`);
    }
    assert.deepEqual(drawn(file).map(([page]) => page), [3, 4]);
    await toLibrary(app);

    const before = booksOf(app);
    const refused = await createFrom(app, [plain, secret]);
    assert.equal(refused.notice, '“secret.pdf” is protected by a password.');
    assert.deepEqual(booksOf(app), before);
  });

  test('a zip bomb and a damaged DOCX end with their messages and write nothing', async () => {
    // One page that inflates to 300 MiB while declaring a few bytes.
    const bomb = join(inputs, 'bomb.cbz');
    writeFileSync(bomb, lyingZip([{ name: '001.jpg', data: Buffer.alloc(300 * 1024 * 1024), declaredSize: 1000 }]));
    const broken = join(inputs, 'broken.docx');
    writeFileSync(broken, Buffer.concat([(await docxOf(['x'])).subarray(0, 200), Buffer.alloc(100, 7)]));
    const docBomb = join(inputs, 'huge.docx');
    writeFileSync(docBomb, lyingZip([{ name: 'word/document.xml', data: Buffer.alloc(300 * 1024 * 1024, 0x20) }]));
    const before = booksOf(app);
    for (const [paths, message] of [
      [[bomb], '“bomb.cbz” is too large to unpack.'],
      [[broken], '“broken.docx” could not be read.'],
      [[docBomb], '“huge.docx” is too large to unpack.'],
    ]) {
      const result = await createFrom(app, paths);
      assert.deepEqual(result, { notice: message, creating: null, path: null, pageCount: null });
      const toast = await inPage(app, 'return document.getElementById("app-toast")?.textContent;');
      assert.equal(toast, message);
    }
    assert.deepEqual(booksOf(app), before);
    const convertedBooks = await inPage(app, 'return localStorage.getItem("convertedBooks");');
    assert.equal(convertedBooks, null);
  });

  test('an EPUB with SVG figures, a broken inline picture, a repeated id and an empty table', async () => {
    const chart =
      '<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 600 400">' +
      '<rect x="20" y="120" width="120" height="260" fill="#3465a4"/><rect x="240" y="40" width="120" height="340" fill="#cc0000"/>' +
      '<rect x="460" y="220" width="120" height="160" fill="#4e9a06"/><text x="300" y="30" font-size="28" text-anchor="middle">Chart</text></svg>';
    const sized = '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80"><circle cx="60" cy="40" r="35" fill="#f57900"/></svg>';
    const inline = Buffer.from(pngOf(40, 30)).toString('base64');
    const epub = join(inputs, 'Figures.epub');
    writeFileSync(
      epub,
      await epubOf({
        title: 'Figures',
        chapters: [
          {
            id: 'c1',
            href: 'Text/one.xhtml',
            html: xhtml(
              '<h1 id="index-0">Figures</h1><p>A chart drawn as SVG follows.</p>' +
                '<div><img src="../Images/chart.svg" alt="chart"/><p>Figure 1: a chart</p></div>' +
                `<p><img src="data:image/png;base64,${inline}"/><img src="data:image/png;base64,AAAA"/></p>`,
            ),
          },
          {
            id: 'c2',
            href: 'Text/two.xhtml',
            html: xhtml('<h1 id="index-0">Again</h1><table></table><p><img src="../Images/sized.svg"/></p><p>Figure 2: a circle</p>'),
          },
        ],
        files: { 'OEBPS/Images/chart.svg': chart, 'OEBPS/Images/sized.svg': sized },
      }),
    );
    const opened = await createFrom(app, [epub]);
    const file = join(app.documentsDir, 'Velumora', 'Figures.pdf');
    const info = assertMade(opened, file);
    assert.match(pageText(file, 1), /Figure 1: a chart/);
    // The SVG figures redrawn at their viewBox's and their own size; the inline PNG as it is; the
    // broken picture left out.
    assert.deepEqual(
      drawn(file).map(([, width, height]) => [width, height]),
      [[600, 400], [40, 30], [120, 80]],
    );
    assert.ok(inkOf(file, 1) > 0.02, 'the chart is drawn');
    assert.ok(info.pages >= 2);
    await app.screenshot('book-creation-svg-figures');
    await toLibrary(app);
  });

  test('pictures inside documents are drawn at most at the page’s width at the book’s resolution', async () => {
    // A drawing of 4000² and a photo of 4000 × 3000 with transparency: the page shows them 1412
    // (EPUB) or 1413 (A4) pixels wide at the resolution its pages are drawn at.
    const gif = join(inputs, 'big.gif');
    execFileSync('convert', ['-size', '4000x4000', 'gradient:navy-gold', '-colors', '16', gif]);
    const png = join(inputs, 'clear.png');
    execFileSync('convert', ['-size', '4000x3000', 'gradient:red-blue', '-alpha', 'set', '-channel', 'A', '-evaluate', 'set', '60%', png]);
    const pngUrl = `data:image/png;base64,${readFileSync(png).toString('base64')}`;
    const epub = join(inputs, 'Big Drawing.epub');
    writeFileSync(
      epub,
      await epubOf({
        title: 'Big Drawing',
        chapters: [{ id: 'c1', href: 'Text/c1.xhtml', html: xhtml('<h1>Drawing</h1><p><img src="../Images/big.gif"/></p>') }],
        files: { 'OEBPS/Images/big.gif': readFileSync(gif) },
      }),
    );
    const html = join(inputs, 'Clear Photo.html');
    writeFileSync(html, `<html><body><h1>Photo</h1><p><img src="${pngUrl}"></p><p>After the photo</p></body></html>`);
    for (const [input, name, size] of [[epub, 'Big Drawing.pdf', [1412, 1412]], [html, 'Clear Photo.pdf', [1413, 1060]]]) {
      const opened = await createFrom(app, [input]);
      const file = join(app.documentsDir, 'Velumora', name);
      assertMade(opened, file);
      // The picture (and, for the photo, its transparency) at that size.
      const sizes = drawn(file).map(([, width, height]) => [width, height]);
      assert.deepEqual(sizes[0], size);
      assert.ok(sizes.every(([width]) => width <= size[0]), JSON.stringify(sizes));
      await toLibrary(app);
    }
  });

  // Each of the next three took minutes and gigabytes before: here they only have to end within
  // the test's time, the book made or refused with the budget's message. One creation may take
  // longer than a page script usually may.
  const writeInput = async (name, data) => {
    const path = join(inputs, name);
    writeFileSync(path, await data);
    return path;
  };
  const patiently = (run) => async () => {
    await app.driver.manage().setTimeouts({ script: 290000 });
    try {
      await run();
    } finally {
      await app.driver.manage().setTimeouts({ script: 30000 });
    }
  };

  test('a DOCX of 810,000 nested cells and an HTML page of 100,000 nested lists are refused at once', patiently(async () => {
    const before = booksOf(app);
    for (const [name, data] of [
      ['cells.docx', nestedTablesDocx(30, 30)],
      ['lists.html', nestedListsHtml(100000)],
    ]) {
      const result = await createFrom(app, [await writeInput(name, data)]);
      assert.deepEqual(result, { notice: `“${name}” is too large to make into a book.`, creating: null, path: null, pageCount: null });
    }
    assert.deepEqual(booksOf(app), before);
  }));

  test('20 million empty styled cells and figures of 10⁸ squares or costly filters are passed over', patiently(async () => {
    // Beside the empty cells, one number: the sheet is that number.
    const sheet = await createFrom(app, [await writeInput('styled.xlsx', styledCellsXlsx(2000, 10000))]);
    assertMade(sheet, join(app.documentsDir, 'Velumora', 'styled.pdf'), [[841.9, 595.3]]);
    assert.match(pageText(sheet.path, 1), /^\s*Styled\s+1\s*$/);
    await toLibrary(app);

    // The costly figures are left out; a small one and the text stay.
    const small = '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80"><rect width="120" height="80" fill="#3465a4"/></svg>';
    const epub = epubOf({
      title: 'Costly Figures',
      chapters: [
        {
          id: 'c1',
          href: 'c1.xhtml',
          html: xhtml(
            '<p>Before the figures.</p><p><img src="chain.svg"/><img src="filters.svg"/><img src="small.svg"/></p>' +
              `<div>${useChainSvg(8, 10)}</div><p>After the figures.</p>`,
          ),
        },
      ],
      files: { 'OEBPS/chain.svg': useChainSvg(8, 10), 'OEBPS/filters.svg': filteredSvg(40), 'OEBPS/small.svg': small },
    });
    const figures = await createFrom(app, [await writeInput('figures.epub', epub)]);
    assertMade(figures, join(app.documentsDir, 'Velumora', 'Costly Figures.pdf'));
    assert.match(pageText(figures.path, 1), /Before the figures\.[\s\S]*After the figures\./);
    assert.deepEqual(drawn(figures.path).map(([, width, height]) => [width, height]), [[120, 80]]);
    await toLibrary(app);
  }));

  // Its 500 pages take a busy machine minutes (before, the line breaking alone took longer:
  // 1 MB took two minutes, and the time grew with the square of the length).
  test('a paragraph of 2 MB is made into pages that read as it was written', { timeout: 300000 }, patiently(async () => {
    const text = runningText(2e6);
    const made = await createFrom(app, [await writeInput('paragraph.txt', text)]);
    const file = join(app.documentsDir, 'Velumora', 'paragraph.pdf');
    assert.ok(assertMade(made, file).pages > 400);
    const words = (value) => value.split(/\s+/).filter(Boolean).join(' ');
    const read = execFileSync('pdftotext', [file, '-'], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
    assert.ok(words(read) === words(text), 'every word read back in its place');
    await app.screenshot('book-creation-long-paragraph');
    await toLibrary(app);
  }));

  // An EPUB of 200 chapters of one sentence said over and over: seconds to lay out.
  const longEpub = async (title, sentence) => {
    const epub = join(inputs, `${title}.epub`);
    writeFileSync(
      epub,
      await epubOf({
        title,
        chapters: Array.from({ length: 200 }, (_, i) => ({
          id: `c${i}`,
          href: `Text/c${i}.xhtml`,
          html: xhtml(`<h2>Chapter ${i + 1}</h2>${`<p>${sentence.repeat(3)}</p>`.repeat(6)}`),
        })),
      }),
    );
    return epub;
  };

  test('the window keeps answering while a long EPUB is laid out', async () => {
    const epub = await longEpub('Long Road', 'The travellers went on along the river, talking of the weather and the road ahead. ');
    // Frames are counted while the creation runs; the creation is not waited for here.
    await app.driver.executeScript(`
      const shell = window.velumoraTesting.app;
      window.__frames = 0;
      window.__made = null;
      const tick = () => {
        window.__frames += 1;
        if (!window.__made) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      shell.createFrom(arguments[0]).then(() => {
        window.__made = { notice: shell.notice, path: shell.reader?.path ?? null };
      });`, [epub]);
    // The chapters are read first (up to 60 %), then laid out in one piece; the page is asked how
    // far it is until the book is made. Each answer while the progress is between the two is an
    // answer while the layout runs.
    const during = [];
    let made = null;
    while (!made) {
      const state = await inPage(
        app,
        'return { progress: window.velumoraTesting.app.creating?.progress ?? null, frames: window.__frames, made: window.__made };',
      );
      made = state.made;
      if (state.progress > 0.6 && state.progress < 1) during.push(state);
      await sleep(50);
    }
    const file = join(app.documentsDir, 'Velumora', 'Long Road.pdf');
    assert.deepEqual(made, { notice: null, path: file });
    assert.ok(pdfinfo(file).pages >= 200);
    const shown = new Set(during.map((state) => state.progress));
    assert.ok(shown.size >= 3, `answers while the layout ran: ${JSON.stringify(during)}`);
    assert.ok(during.at(-1).frames > during[0].frames, `frames while the layout ran: ${JSON.stringify(during)}`);
    await toLibrary(app);
  });

  // Frames are counted while a creation runs, and the page is asked how far it is meanwhile; each
  // answer while the book is being made is an answer while its conversion runs.
  async function answersWhileMaking(paths) {
    await app.driver.executeScript(`
      const shell = window.velumoraTesting.app;
      window.__frames = 0;
      window.__made = null;
      const tick = () => {
        window.__frames += 1;
        if (!window.__made) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      shell.createFrom(arguments[0]).then(() => {
        window.__made = { notice: shell.notice, path: shell.reader?.path ?? null };
      });`, paths);
    const during = [];
    let made = null;
    while (!made) {
      const state = await inPage(app, 'return { creating: window.velumoraTesting.app.creating, frames: window.__frames, made: window.__made };');
      made = state.made;
      if (state.creating && !made) during.push(state.frames);
      await sleep(50);
    }
    return { made, during };
  }

  test('the window keeps answering while a large photo and a long HTML page are made into books', async () => {
    const photo = join(inputs, 'Large Photo.jpg');
    jpeg(photo, 6000, 6000, 'plasma:fractal');
    const html = join(inputs, 'Long Page.html');
    const sentence = 'The travellers went on along the river, talking of the weather and the road ahead. ';
    writeFileSync(html, `<html><body><div class="document">${`<p>${sentence.repeat(6)}</p>\n`.repeat(1500)}</div></body></html>`);
    for (const [input, name] of [[photo, 'Large Photo.pdf'], [html, 'Long Page.pdf']]) {
      const { made, during } = await answersWhileMaking([input]);
      assert.deepEqual(made, { notice: null, path: join(app.documentsDir, 'Velumora', name) });
      assert.ok(during.length >= 3, `answers while ${name} was made: ${JSON.stringify(during)}`);
      assert.ok(during.at(-1) > during[0], `frames while ${name} was made: ${JSON.stringify(during)}`);
      await toLibrary(app);
    }
  });

  test('a book asked for while another is being made waits, the library says so, and it is made next', async () => {
    const epub = await longEpub('Long Way', 'The boat went on down the river, past the mill and the old stone bridge. ');
    const second = [await writeInput('after one.txt', 'Made after the other one.'), await writeInput('after two.txt', 'And this too.')];
    await app.driver.executeScript(`
      const shell = window.velumoraTesting.app;
      window.__opened = [];
      shell.createFrom(arguments[0]).then(() => window.__opened.push(shell.reader?.path ?? null));`, [epub]);
    await waitFor(app, 'return window.velumoraTesting.app.creating !== null;', 'the first book being made');
    const asked = await inPage(
      app,
      `const shell = window.velumoraTesting.app;
       shell.createFrom(args[0]);
       await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
       return { waiting: shell.waitingBooks, creating: shell.creating !== null, toast: document.getElementById('app-toast')?.textContent ?? null,
                tile: document.querySelector('.add-tile .status')?.textContent ?? null };`,
      second,
    );
    await app.screenshot('book-creation-waiting');
    assert.deepEqual(asked, { waiting: 1, creating: true, toast: 'A book is being made. This one waits its turn.', tile: '1 more book waits' });
    const last = join(app.documentsDir, 'Velumora', 'after one.pdf');
    await waitFor(app, `return window.velumoraTesting.app.reader?.path === args[0] && !window.velumoraTesting.app.creating;`, 'the second book open', { timeout: 120000, args: [last] });
    assert.ok(existsSync(join(app.documentsDir, 'Velumora', 'Long Way.pdf')));
    assert.match(pageText(last, 1), /Made after the other one\./);
    await toLibrary(app);
  });
});

describe('handed-over books', () => {
  test('a CBZ named on the command line opens as a book, its pictures as they are', async () => {
    const homeDir = makeHome();
    const cbz = join(homeDir, 'Comic 7.cbz');
    const dir = join(homeDir, 'pages');
    mkdirSync(dir);
    writeFileSync(
      cbz,
      await zipOf({
        'p10.jpg': readFileSync(jpeg(join(dir, 'a.jpg'), 300, 300)),
        'p2.jpg': readFileSync(jpeg(join(dir, 'b.jpg'), 200, 100)),
        'p1.jpg': readFileSync(jpeg(join(dir, 'c.jpg'), 100, 200)),
        'p3.png': pngOf(4000, 1000),
        '__MACOSX/._p1.jpg': 'resource fork',
      }),
    );
    const app = await startApp({ name: 'cbz-cmdline', homeDir, args: [cbz] });
    try {
      const opened = await openedBook(app);
      const file = join(app.documentsDir, 'Velumora', 'Comic 7.pdf');
      assertMade(opened, file, [[421, 842], [842, 421], [842, 210.5], [842, 842]]);
      // JPEGs keep their own size and encoding; the PNG keeps its pixels (no JPEG redraw).
      assert.deepEqual(drawn(file), [
        [1, 100, 200, 'jpeg'],
        [2, 200, 100, 'jpeg'],
        [3, 4000, 1000, 'image'],
        [4, 300, 300, 'jpeg'],
      ]);
      const map = JSON.parse(await inPage(app, 'return localStorage.getItem("convertedBooks");'));
      assert.deepEqual(map, { [realpathSync(cbz)]: file });
    } finally {
      await app.quit();
    }
  });

  test('an EPUB handed over twice by a second launch is converted once', async () => {
    const app = await startApp({ name: 'epub-handover' });
    try {
      const epub = join(app.homeDir, 'Tales.epub');
      const cover = readFileSync(jpeg(join(app.homeDir, 'cover.jpg'), 300, 450));
      const gif = execFileSync('convert', ['-size', '16x16', 'xc:green', 'gif:-']);
      const svg =
        '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 300 450">' +
        '<image width="300" height="450" xlink:href="../Images/plate.jpg"/></svg>';
      writeFileSync(
        epub,
        await epubOf({
          title: 'Tales/Old &amp; New',
          chapters: [
            { id: 'c1', href: 'Text/one.xhtml', html: xhtml('<h1>Chapter One</h1><p>It was a dark night.</p><p><img src="../Images/orn%20ament.gif#x"/></p>') },
            { id: 'c2', href: 'Text/two.xhtml', html: '<html><body><h2>Chapter Two<p>Not well-formed, read as HTML.</body></html>' },
            { id: 'c3', href: 'Text/three.xhtml', html: xhtml(`<div>${svg}</div>`) },
          ],
          manifestExtra: '<item id="cov" href="Images/cover.jpg" media-type="image/jpeg" properties="cover-image"/>',
          files: { 'OEBPS/Images/cover.jpg': cover, 'OEBPS/Images/plate.jpg': cover, 'OEBPS/Images/orn ament.gif': gif },
        }),
      );
      const handOver = async () => {
        const second = spawn(binary, [epub], { env: app.env, stdio: 'ignore' });
        assert.equal(await new Promise((r) => second.once('exit', r)), 0);
      };

      await handOver();
      const opened = await openedBook(app);
      const file = join(app.documentsDir, 'Velumora', 'Tales Old & New.pdf');
      const info = assertMade(opened, file);
      assert.ok(info.sizes.every(([w, h]) => w === 420 && h === 595), JSON.stringify(info.sizes));
      assert.match(pageText(file, 2), /Chapter One/);
      assert.ok(info.pages >= 4, `cover, three chapters: ${info.pages} pages`);
      // The cover and the SVG-wrapped plate; the ornament (a GIF, redrawn as PNG) at its own size,
      // not enlarged to the page's width.
      const found = pictures(file);
      assert.deepEqual(found.filter(({ drawn: [, w] }) => w === 300).map(({ drawn: [page] }) => page), [1, info.pages]);
      const ornament = found.find(({ drawn: [page, w, h] }) => page === 2 && w === 16 && h === 16);
      assert.ok(ornament, JSON.stringify(found));
      assert.equal(ornament.ppi, 72);
      assert.match(pageText(file, 3), /Not well-formed/);

      await toLibrary(app);
      await handOver();
      const again = await openedBook(app);
      assert.equal(again.path, file);
      assert.deepEqual(booksOf(app), ['Tales Old & New.pdf']);
    } finally {
      await app.quit();
    }
  });
});
