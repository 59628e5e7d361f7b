import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { PDFDocument } from 'pdf-lib';
import { installFakeShell } from '../shell/fake-shell.js';
import { docxOf, epubOf, xhtml } from './creation-fixtures.js';
import { desktopFaces } from './desktop-fonts.js';

const { layoutService, progressIntervalMs } = await import('../../src/documents/pdf-layout.js');
const { contentSlices, layoutInWorker, renderPdf, sliceSize, withNamedLayouts } = await import('../../src/documents/pdf-layout-client.js');
const { createBookPdf, documentDefinition, textContent } = await import('../../src/documents/book-creation.js');
const { sheetsContent, sheetsDefinition } = await import('../../src/documents/sheets.js');

const loadMaker = async () => {
  const [maker, fonts] = await Promise.all([import('pdfmake/build/pdfmake.js'), import('pdfmake/build/vfs_fonts.js')]);
  return { maker: maker.default ?? maker, vfs: fonts.default ?? fonts };
};

// A clock for the service that moves on by the progress interval at every look, so that every
// step of the layout is posted.
const steppingClock = () => {
  let at = 0;
  return () => (at += progressIntervalMs);
};

// A layout worker in this thread: the real service behind a structured clone of every message
// each way, as a worker's port carries them, buffers transferred.
class InThreadWorker {
  static made = [];
  onmessage = null;
  onerror = null;
  onmessageerror = null;
  terminated = false;
  constructor() {
    InThreadWorker.made.push(this);
    this.handle = layoutService({
      load: loadMaker,
      now: steppingClock(),
      post: (message, transfer) => {
        const copy = structuredClone(message, { transfer });
        setTimeout(() => {
          if (!this.terminated) this.onmessage?.({ data: copy });
        }, 0);
      },
    });
  }
  postMessage(message) {
    this.received = [...(this.received ?? []), Object.keys(message).join()];
    const copy = structuredClone(message);
    setTimeout(() => this.handle(copy), 0);
  }
  terminate() {
    this.terminated = true;
  }
}

// Workers that fail outside the layout, each in its own way: none of them may pass for a
// finished file.
class FailingWorker {
  static how = null;
  static made = [];
  terminated = false;
  constructor() {
    FailingWorker.made.push(this);
    if (FailingWorker.how === 'throws') throw new Error('workers are not allowed here');
  }
  postMessage() {
    setTimeout(() => {
      const { how } = FailingWorker;
      if (how === 'error') this.onerror?.({ message: 'SyntaxError: Unexpected token', preventDefault() {} });
      if (how === 'messageerror') this.onmessageerror?.({});
      if (how === 'progress, then error') {
        this.onmessage?.({ data: { progress: 0.5 } });
        this.onerror?.({ message: '', preventDefault() {} });
      }
    }, 0);
  }
  terminate() {
    this.terminated = true;
  }
}

const longText = () => textContent(Array.from({ length: 400 }, (_, i) => `Line ${i} of a text long enough to fill some pages.`).join('\n'));
const sheet = () => sheetsDefinition(sheetsContent([{ name: 'S', rows: Array.from({ length: 200 }, (_, r) => [`r${r}`, 'x', 'y']) }]));
const refused = () => ({ content: [{ table: { body: [['a']] }, layout: { hLineWidth: 0.6 } }] });
const pageCount = async (bytes) => (await PDFDocument.load(bytes)).getPageCount();
const rejectionOf = (promise) => promise.then(() => null, (error) => error);

beforeEach(() => {
  InThreadWorker.made.length = 0;
  FailingWorker.made.length = 0;
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('the layout worker’s messages', () => {
  test.each([
    ['a long text', () => documentDefinition(longText())],
    ['a spreadsheet, its table layout named', () => withNamedLayouts(sheet())],
  ])('%s: progress that grows, then the file, its buffer transferred', async (_, definition) => {
    const posted = [];
    const handle = layoutService({ load: loadMaker, now: steppingClock(), post: (message, transfer) => posted.push({ message, transfer }) });
    await handle({ definition: structuredClone(definition()) });

    const fractions = posted.slice(0, -1).map(({ message }) => message.progress);
    expect(fractions.length).toBeGreaterThan(3);
    expect(fractions).toEqual([...fractions].sort((a, b) => a - b));
    expect(new Set(fractions).size).toBe(fractions.length);
    expect(fractions.every((fraction) => fraction > 0 && fraction <= 1)).toBe(true);
    // Measuring and placing move the figure, not only the drawing of the pages.
    expect(fractions[0]).toBeLessThan(0.4);

    const { message, transfer } = posted.at(-1);
    expect(new TextDecoder().decode(message.pdf.subarray(0, 5))).toBe('%PDF-');
    expect(transfer).toEqual([message.pdf.buffer]);
    // Watching the content changes nothing of the layout.
    expect(await pageCount(message.pdf)).toBe(await pageCount(await renderPdf(definition())));
  });

  test('a layout that throws answers with the message the page’s own layout gives', async () => {
    const posted = [];
    const handle = layoutService({ load: loadMaker, post: (message) => posted.push(message) });
    await handle({ definition: refused() });
    const here = await rejectionOf(renderPdf(refused()));
    expect(here).toBeInstanceOf(Error);
    expect(posted.at(-1)).toEqual({ error: here.message });
    expect(posted.slice(0, -1).every((message) => Object.keys(message).join() === 'progress')).toBe(true);
  });

  test('content carries the sheets’ table layout by name, as plain data', () => {
    const definition = withNamedLayouts(sheet());
    expect(definition.content[1].layout).toBe('sheetGrid');
    expect(structuredClone(definition)).toEqual(definition);
  });
});

describe('the page’s side', () => {
  test('the file and the progress come back, and the worker is ended', async () => {
    const progress = [];
    const bytes = await layoutInWorker(documentDefinition(longText()), (value) => progress.push(value), () => new InThreadWorker());
    expect(await pageCount(bytes)).toBeGreaterThan(1);
    expect(progress.length).toBeGreaterThan(3);
    expect(progress).toEqual([...progress].sort((a, b) => a - b));
    const [worker] = InThreadWorker.made;
    expect(worker.terminated).toBe(true);
    expect([worker.onmessage, worker.onerror, worker.onmessageerror]).toEqual([null, null, null]);
  });

  test('a long content goes over in slices, in order, and is laid out whole', async () => {
    const lines = Array.from({ length: sliceSize * 2 }, (_, i) => `line ${i}`).join('\n');
    const bytes = await layoutInWorker(documentDefinition(textContent(lines)), () => {}, () => new InThreadWorker());
    const [worker] = InThreadWorker.made;
    expect(worker.received.length).toBeGreaterThan(2);
    expect(worker.received).toEqual([...worker.received.slice(0, -1).map(() => 'content,depth'), 'definition']);
    expect(await pageCount(bytes)).toBe(await pageCount(await renderPdf(documentDefinition(textContent(lines)))));
  });

  test('content that is all inside one element goes over in slices too, and is laid out whole', async () => {
    const lines = Array.from({ length: sliceSize * 2 }, (_, i) => `line ${i}`).join('\n');
    const wrapped = () => documentDefinition([{ nodeName: 'DIV', stack: [{ stack: [{ text: 'Title' }, ...textContent(lines)] }] }]);
    const bytes = await layoutInWorker(wrapped(), () => {}, () => new InThreadWorker());
    const [worker] = InThreadWorker.made;
    expect(worker.received.length).toBeGreaterThan(3);
    expect(await pageCount(bytes)).toBe(await pageCount(await renderPdf(documentDefinition(textContent(`Title\n${lines}`)))));
    // Pieces go to the levels they came from.
    const slices = [...contentSlices(wrapped().content)];
    expect(slices.slice(0, 2).map(({ depth, items }) => [depth, items.length])).toEqual([[0, 1], [1, 1]]);
    expect(slices.slice(2).every(({ depth }) => depth === 2)).toBe(true);
    expect(slices.slice(2).reduce((sum, { items }) => sum + items.length, 0)).toBe(sliceSize * 2 + 1);
  });

  test.each([
    ['throws', 'workers are not allowed here'],
    ['error', 'the layout worker failed: SyntaxError: Unexpected token'],
    ['messageerror', 'the layout worker’s answer could not be read'],
    ['progress, then error', 'the layout worker failed: it did not start'],
  ])('a worker that %s fails the layout', async (how, message) => {
    FailingWorker.how = how;
    const error = await rejectionOf(layoutInWorker(documentDefinition(textContent('x')), () => {}, () => new FailingWorker()));
    expect(error?.message).toBe(message);
    // (A worker whose making threw was never had.)
    if (how !== 'throws') expect(FailingWorker.made.map((worker) => worker.terminated)).toEqual([true]);
  });

  test('the layout’s font questions go to the back end and their answers back; what no font has is reported', async () => {
    const faces = desktopFaces();
    const read = faces.read;
    // A face file that cannot be read leaves its characters unshown; the book is still made.
    faces.read = (name) => {
      if (name !== 'Symbola') return read(name);
      faces.calls.push({ read: name });
      return Promise.reject(new Error('Permission denied (os error 13)'));
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const report = {};
    const bytes = await layoutInWorker(documentDefinition(textContent('東京 😀 ሰላም')), () => {}, () => new InThreadWorker(), report, faces);
    expect(await pageCount(bytes)).toBe(1);
    expect(faces.calls.map((call) => call.read ?? 'find')).toEqual(['find', 'NotoSansCJKjp-Regular', 'Symbola']);
    expect(report).toEqual({ missingScripts: ['Emoji', 'Ethiopic'] });
    expect(InThreadWorker.made[0].terminated).toBe(true);
  });

  test('a definition that cannot be sent fails the layout and ends the worker', async () => {
    const definition = documentDefinition([{ text: 'x', onRender: () => {} }]);
    const error = await rejectionOf(layoutInWorker(definition, () => {}, () => new InThreadWorker()));
    expect(error?.name).toBe('DataCloneError');
    expect(InThreadWorker.made[0].terminated).toBe(true);
  });
});

describe('book creation through the worker', () => {
  let files;
  beforeEach(() => {
    files = new Map();
    installFakeShell({
      read_file: ({ path }) => {
        const bytes = files.get(path);
        return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
      },
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });

  const epub = () =>
    epubOf({
      title: 'Long',
      chapters: Array.from({ length: 12 }, (_, i) => ({
        id: `c${i}`,
        href: `c${i}.xhtml`,
        html: xhtml(`<h1>Chapter ${i}</h1>${'<p>The travellers went on along the river, talking of the road.</p>'.repeat(30)}`),
      })),
    });

  test('an EPUB’s progress moves while it is laid out, and the book is made', async () => {
    vi.stubGlobal('Worker', InThreadWorker);
    files.set('/in/long.epub', await epub());
    const progress = [];
    const bytes = await createBookPdf(['/in/long.epub'], (value) => progress.push(value), {});
    expect(await pageCount(bytes)).toBeGreaterThan(12);
    const during = progress.filter((value) => value > 0.6 && value < 1);
    expect(during.length).toBeGreaterThan(3);
    expect(progress).toEqual([...progress].sort((a, b) => a - b));
    expect(InThreadWorker.made.every((worker) => worker.terminated)).toBe(true);
  });

  test.each([
    ['/in/long.epub', epub, '“long.epub” could not be read.'],
    ['/in/letter.docx', () => docxOf(['Dear reader.']), '“letter.docx” could not be read.'],
  ])('%s: a worker that dies is the usual failure to read', async (path, bytes, message) => {
    FailingWorker.how = 'error';
    vi.stubGlobal('Worker', FailingWorker);
    files.set(path, await bytes());
    const error = await rejectionOf(createBookPdf([path], () => {}, {}));
    expect(error?.message).toBe(message);
    expect(FailingWorker.made.map((worker) => worker.terminated)).toEqual([true]);
  });
});
