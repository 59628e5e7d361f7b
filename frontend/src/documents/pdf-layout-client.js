// The page's side of the layout. A long book takes pdfmake tens of seconds in one piece, so each
// document definition is laid out by a worker of its own, ended as soon as the file is back:
// the window keeps answering meanwhile, and nothing of the layout stays in the page's memory.
import { fontFind, fontRead } from '../shell/bridge.js';
import { layOutScripts, tableLayouts } from './pdf-layout.js';

export function layoutWorker() {
  return new Worker(new URL('./pdf-layout-worker.js', import.meta.url), { type: 'module' });
}

// The item's table layouts of `tableLayouts` replaced by their names, in place, so that it is
// plain data; the number of records and lists it holds.
function nameLayouts(item, names) {
  let count = 0;
  const pending = [item];
  while (pending.length > 0) {
    const node = pending.pop();
    if (!node || typeof node !== 'object') continue;
    count += 1;
    if (Array.isArray(node)) {
      for (const child of node) if (child && typeof child === 'object') pending.push(child);
      continue;
    }
    if (names.has(node.layout)) node.layout = names.get(node.layout);
    for (const value of Object.values(node)) if (value && typeof value === 'object') pending.push(value);
  }
  return count;
}

const layoutNames = () => new Map(Object.entries(tableLayouts).map(([name, layout]) => [layout, name]));

export function withNamedLayouts(definition) {
  nameLayouts(definition.content, layoutNames());
  return definition;
}

// Copying a long book's content for the worker in one go held the window for a third of a
// second: a content list goes over in slices of about this many records and lists together, the
// page's other work between them.
export const sliceSize = 4000;

// The pieces of one item of content, each [depth, item, size], named as they are taken. A large
// plain stack (a chapter, or a page whose text is all inside one element) goes as itself without its
// items, then its items one level deeper, so that no slice holds much more than `sliceSize`.
function* piecesOf(item, depth, names) {
  const size = nameLayouts(item, names);
  const stack = item && !Array.isArray(item) && Array.isArray(item.stack) ? item.stack : null;
  if (size <= sliceSize || !stack) {
    yield [depth, item, size];
    return;
  }
  yield [depth, { ...item, stack: [] }, 1];
  for (const child of stack) yield* piecesOf(child, depth + 1, names);
}

// The content in slices {depth, items}: items to add, in order, to the list `depth` levels down
// (the top-level list at 0; at each level down, the stack of the last item of the list above).
export function* contentSlices(content) {
  const names = layoutNames();
  let slice = [];
  let depth = 0;
  let size = 0;
  for (const item of content) {
    for (const [level, piece, count] of piecesOf(item, 0, names)) {
      if (slice.length > 0 && (level !== depth || size + count > sliceSize)) {
        yield { depth, items: slice };
        slice = [];
        size = 0;
      }
      depth = level;
      slice.push(piece);
      size += count;
    }
  }
  if (slice.length > 0) yield { depth, items: slice };
}

// Lets the page's other work (painting, input, progress) run before the next piece of a long job.
export const yieldToPage = () => new Promise((resolve) => setTimeout(resolve, 0));

// A function to await between the steps of a long job: it lets the page paint once the job has
// run for `ms` since it last did, and costs nothing before.
export function pacer(ms = 30) {
  let since = performance.now();
  return async () => {
    if (performance.now() - since < ms) return;
    await yieldToPage();
    since = performance.now();
  };
}

// The back end's answers to the layout's font questions (see layoutService).
export const backEndFaces = {
  find: (text, options) => fontFind(text, options),
  read: (name) => fontRead(name),
};

// The answer to one font question of the worker, sent back to it (a face file's bytes moved, not
// copied); a failed question is answered with its message.
async function answerFontQuestion(worker, { id, find, read }, faces) {
  try {
    const value = find ? await faces.find(find.text, find) : await faces.read(read);
    worker()?.postMessage({ font: { id, value } }, value instanceof ArrayBuffer ? [value] : []);
  } catch (error) {
    worker()?.postMessage({ font: { id, error: String(error?.message ?? error) } });
  }
}

// The PDF's bytes from a worker made by `createWorker`; `progress` gets the fraction of the
// layout done while it runs, and `report.missingScripts` the names of the scripts that no
// installed font could show (when there are any). A worker that cannot start, fails outside the
// layout or sends what cannot be read fails the promise as a failed layout does.
export function layoutInWorker(definition, progress = () => {}, createWorker = layoutWorker, report = {}, faces = backEndFaces) {
  return new Promise((resolve, reject) => {
    let worker = null;
    const end = (finish, value) => {
      if (worker) {
        worker.onmessage = worker.onerror = worker.onmessageerror = null;
        worker.terminate();
        worker = null;
      }
      finish(value);
    };
    const fail = (error) => end(reject, error instanceof Error ? error : new Error(String(error)));
    const send = async () => {
      if (!Array.isArray(definition.content)) {
        withNamedLayouts(definition);
        worker.postMessage({ definition });
        return;
      }
      const { content, ...rest } = definition;
      for (const { depth, items } of contentSlices(content)) {
        worker.postMessage({ content: items, depth });
        await yieldToPage();
        if (!worker) return;
      }
      if (worker) worker.postMessage({ definition: { ...rest, content: [] } });
    };
    try {
      worker = createWorker();
      worker.onmessage = ({ data }) => {
        if (data?.pdf instanceof Uint8Array) {
          if (Array.isArray(data.missing) && data.missing.length > 0) report.missingScripts = data.missing;
          end(resolve, data.pdf);
        } else if (data?.font && typeof data.font.id === 'number') answerFontQuestion(() => worker, data.font, faces);
        else if (typeof data?.error === 'string') end(reject, new Error(data.error));
        else if (typeof data?.progress === 'number') progress(data.progress);
      };
      worker.onerror = (event) => {
        event?.preventDefault?.();
        end(reject, new Error(`the layout worker failed: ${event?.message || 'it did not start'}`));
      };
      worker.onmessageerror = () => end(reject, new Error('the layout worker’s answer could not be read'));
      send().catch(fail);
    } catch (error) {
      fail(error);
    }
  });
}

// Where there are no workers the page lays the document out itself, without progress: its window
// could not show any until the layout ends.
async function layOutHere(definition, report) {
  const [maker, fonts] = await Promise.all([import('pdfmake/build/pdfmake.js'), import('pdfmake/build/vfs_fonts.js')]);
  const { pdf, missing } = await layOutScripts(definition, {
    maker: maker.default ?? maker,
    vfs: fonts.default ?? fonts,
    faces: backEndFaces,
  });
  if (missing.length > 0) report.missingScripts = missing;
  return pdf;
}

// `report.missingScripts` is set to the names of the scripts that no installed font could show,
// when there are any.
export async function renderPdf(definition, progress = () => {}, report = {}) {
  if (typeof Worker !== 'undefined') return layoutInWorker(definition, progress, layoutWorker, report);
  return layOutHere(withNamedLayouts(definition), report);
}
