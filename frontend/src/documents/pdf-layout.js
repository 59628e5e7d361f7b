// The layout of a pdfmake document definition into a PDF file. It runs in the layout worker (see
// `layoutService`), so that a long book does not hold the window still; the page runs it itself
// only where it has no workers. The layout library and its fonts are handed in by the caller, so
// that this module stays small enough for the page to load with the sheets it describes. Text that
// Roboto cannot show is prepared first (pdf-layout-scripts.js), with faces the back end finds.
import { placeLinesBeforeDrawing, prepareScripts } from './pdf-layout-scripts.js';

// Once the layout has run, the finished file streams out; a stream that stops giving bytes for
// this long will not finish.
export const layoutStallMs = 30000;

export const robotoFonts = {
  Roboto: {
    normal: 'Roboto-Regular.ttf',
    bold: 'Roboto-Medium.ttf',
    italics: 'Roboto-Italic.ttf',
    bolditalics: 'Roboto-MediumItalic.ttf',
  },
};

// Table layouts that content names instead of carrying them: pdfmake reads line widths and
// paddings only through functions, and functions cannot be sent to a worker.
export const tableLayouts = {
  sheetGrid: {
    hLineColor: '#c7c7cc',
    vLineColor: '#c7c7cc',
    hLineWidth: () => 0.6,
    vLineWidth: () => 0.6,
    paddingLeft: () => 4,
    paddingRight: () => 4,
  },
};

// pdfmake says how far it is only while it draws the pages. Before that it goes over the content
// three times (expanding it, measuring it, placing it on pages), each time reading the length of
// the top-level list once and then its items in order, each item's own list (a stack, a list of
// items, a table's rows) while it is at that item. Watching those reads tells how far each pass
// has come. Shares of the whole time by pass, as measured on long books.
const passShares = [0.01, 0.34, 0.05];
const drawShare = 1 - passShares.reduce((sum, share) => sum + share, 0);

const innerList = (item) => {
  if (Array.isArray(item)) return item;
  if (!item || typeof item !== 'object') return null;
  for (const list of [item.stack, item.ul, item.ol, item.table?.body]) if (Array.isArray(list)) return list;
  return null;
};

const indexOf = (key) => (typeof key === 'string' && /^\d+$/.test(key) ? Number(key) : -1);

// The definition with its content watched; `report` is called with the fraction of the layout
// done before the drawing starts, growing only.
function watchPasses(definition, report) {
  const items = definition.content;
  if (!Array.isArray(items)) return definition;
  const offsets = [];
  let total = 0;
  for (const item of items) {
    offsets.push(total);
    total += 1 + (innerList(item)?.length ?? 0);
  }
  let pass = -1;
  let position = 0;
  const reached = (at) => {
    if (pass < 0 || at <= position) return;
    position = at;
    const done = passShares.slice(0, pass).reduce((sum, share) => sum + share, 0);
    report(done + passShares[pass] * (position / total));
  };
  const watchInner = (list, top) =>
    new Proxy(list, {
      get(target, key, receiver) {
        const index = indexOf(key);
        if (index >= 0) reached(offsets[top] + 1 + index);
        return Reflect.get(target, key, receiver);
      },
    });
  const watched = items.map((item, top) => {
    const list = innerList(item);
    if (!list) return item;
    if (list === item) return watchInner(item, top);
    const key = ['stack', 'ul', 'ol'].find((name) => item[name] === list);
    if (key) item[key] = watchInner(list, top);
    else item.table.body = watchInner(list, top);
    return item;
  });
  definition.content = new Proxy(watched, {
    get(target, key, receiver) {
      if (key === 'length') {
        pass = Math.min(pass + 1, passShares.length - 1);
        position = 0;
      } else {
        const index = indexOf(key);
        if (index >= 0) reached(offsets[index] ?? 0);
      }
      return Reflect.get(target, key, receiver);
    },
  });
  return definition;
}

function asError(thrown) {
  return thrown instanceof Error ? thrown : new Error(String(thrown));
}

// The PDF's bytes. `maker` is pdfmake, `vfs` its files (Roboto's, and the faces of `fonts`, the
// families beside Roboto); `progress`, when given, is called with the fraction of the layout done,
// growing only (the content is watched for it, which costs a little: the page, whose window cannot
// paint while it lays out, does without). With `placesLines`, the content holds prepared pieces
// whose lines are placed before they are drawn (see placeLine).
// pdfmake's own asynchronous build loses its errors (the callback is never called), so the
// document is built synchronously here, where a failure throws, and then streamed out.
export function layOut(definition, { maker, vfs, fonts = {}, placesLines = false, progress = null }) {
  let shown = 0;
  const report = (fraction) => {
    if (fraction <= shown) return;
    shown = fraction;
    progress(fraction);
  };
  return new Promise((resolve, reject) => {
    let timer = null;
    const settle = (finish, value) => {
      clearTimeout(timer);
      timer = null;
      finish(value);
    };
    const watch = () => {
      clearTimeout(timer);
      timer = setTimeout(() => settle(reject, new Error('the layout stopped before the file was finished')), layoutStallMs);
    };
    try {
      const allFonts = { ...robotoFonts, ...fonts };
      if (placesLines) placeLinesBeforeDrawing(maker, allFonts, vfs);
      const watched = progress ? watchPasses(definition, report) : definition;
      const options = progress ? { progressCallback: (drawn) => report(1 - drawShare + drawShare * drawn) } : {};
      const doc = maker.createPdf(watched, tableLayouts, allFonts, vfs).getStream(options);
      const chunks = [];
      doc.on('data', (chunk) => {
        chunks.push(chunk);
        watch();
      });
      doc.on('end', () => {
        const size = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
        const bytes = new Uint8Array(size);
        let at = 0;
        for (const chunk of chunks) {
          bytes.set(chunk, at);
          at += chunk.length;
        }
        settle(resolve, bytes);
      });
      doc.on('error', (error) => settle(reject, asError(error)));
      watch();
      doc.end();
    } catch (error) {
      settle(reject, asError(error));
    }
  });
}

// Progress goes to the page at most this often: each message redraws the creation's tile.
export const progressIntervalMs = 100;

// Prepares the definition's text (see pdf-layout-scripts.js) and lays it out: the PDF's bytes
// and the names of the scripts that no installed font could show. `faces` are the back end's
// font questions, {find(text, options), read(name)}.
export async function layOutScripts(definition, { maker, vfs, faces, progress = null }) {
  const prepared = await prepareScripts(definition, { findFaces: faces.find, readFace: faces.read });
  const pdf = await layOut(definition, {
    maker,
    vfs: { ...vfs, ...prepared.vfs },
    fonts: prepared.fonts,
    placesLines: prepared.placesLines,
    progress,
  });
  return { pdf, missing: prepared.missing };
}

// The layout worker's side of its messages (the worker only wires it to its port), one layout
// per worker:
//   {content, depth}  items of the content, in order, any number of times before: at depth 0
//                  top-level items, at each depth below them items of the stack of the last
//                  item of the list one level up
//   {definition}   a document definition, as plain data (table layouts by name), whose content
//                  is the items sent before it, when there were any
//   -> {font}      {id, find: {text, lang, bold, italic}} or {id, read: name}: a question for the
//                  back end's font_find or font_read, asked while the text is prepared
//   {font}         {id, value} or {id, error}: its answer (a face file's bytes transferred)
//   -> {progress}  the fraction of the layout done, now and then while it runs
//   -> {pdf}       the finished file's bytes (a Uint8Array whose buffer is transferred), and
//                  `missing`, the scripts that no installed font could show
//   -> {error}     the message of the failure instead
// `load()` answers a promise of {maker, vfs}; `post(message, transfer)` sends to the page.
export function layoutService({ load, post, now = () => performance.now() }) {
  const items = [];
  const asked = new Map();
  let questions = 0;
  const ask = (question) =>
    new Promise((resolve, reject) => {
      const id = ++questions;
      asked.set(id, { resolve, reject });
      post({ font: { id, ...question } });
    });
  const faces = {
    find: (text, options) => ask({ find: { text, ...options } }),
    read: (name) => ask({ read: name }),
  };
  return async function handle(message) {
    const { content, definition, font } = message ?? {};
    if (font && asked.has(font.id)) {
      const { resolve, reject } = asked.get(font.id);
      asked.delete(font.id);
      if (typeof font.error === 'string') reject(new Error(font.error));
      else resolve(font.value);
      return;
    }
    if (Array.isArray(content)) {
      let list = items;
      for (let level = 0; level < (message.depth ?? 0); level++) list = list.at(-1).stack;
      for (const item of content) list.push(item);
      return;
    }
    if (!definition) return;
    if (items.length > 0) definition.content = items;
    let last = -Infinity;
    const progress = (fraction) => {
      const at = now();
      if (at - last < progressIntervalMs) return;
      last = at;
      post({ progress: fraction });
    };
    try {
      const { pdf, missing } = await layOutScripts(definition, { ...(await load()), faces, progress });
      post({ pdf, missing }, [pdf.buffer]);
    } catch (error) {
      post({ error: String(error?.message ?? error) });
    }
  };
}
