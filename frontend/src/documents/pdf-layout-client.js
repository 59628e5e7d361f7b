// The page's side of the layout. A long book takes pdfmake tens of seconds in one piece, so each
// document definition is laid out by a worker of its own, ended as soon as the file is back:
// the window keeps answering meanwhile, and nothing of the layout stays in the page's memory.
import { layOut, tableLayouts } from './pdf-layout.js';

export function layoutWorker() {
  return new Worker(new URL('./pdf-layout-worker.js', import.meta.url), { type: 'module' });
}

// The content's table layouts of `tableLayouts` replaced by their names, in place, so that the
// definition is plain data.
export function withNamedLayouts(definition) {
  const names = new Map(Object.entries(tableLayouts).map(([name, layout]) => [layout, name]));
  const pending = [definition.content];
  while (pending.length > 0) {
    const node = pending.pop();
    if (!node || typeof node !== 'object') continue;
    if (Array.isArray(node)) {
      for (const item of node) if (item && typeof item === 'object') pending.push(item);
      continue;
    }
    if (names.has(node.layout)) node.layout = names.get(node.layout);
    for (const value of Object.values(node)) if (value && typeof value === 'object') pending.push(value);
  }
  return definition;
}

// The PDF's bytes from a worker made by `createWorker`; `progress` gets the fraction of the
// layout done while it runs. A worker that cannot start, fails outside the layout or sends what
// cannot be read fails the promise as a failed layout does.
export function layoutInWorker(definition, progress = () => {}, createWorker = layoutWorker) {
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
    try {
      worker = createWorker();
      worker.onmessage = ({ data }) => {
        if (data?.pdf instanceof Uint8Array) end(resolve, data.pdf);
        else if (typeof data?.error === 'string') end(reject, new Error(data.error));
        else if (typeof data?.progress === 'number') progress(data.progress);
      };
      worker.onerror = (event) => {
        event?.preventDefault?.();
        end(reject, new Error(`the layout worker failed: ${event?.message || 'it did not start'}`));
      };
      worker.onmessageerror = () => end(reject, new Error('the layout worker’s answer could not be read'));
      worker.postMessage({ definition });
    } catch (error) {
      end(reject, error instanceof Error ? error : new Error(String(error)));
    }
  });
}

// Where there are no workers the page lays the document out itself, without progress: its window
// could not show any until the layout ends.
async function layOutHere(definition) {
  const [maker, fonts] = await Promise.all([import('pdfmake/build/pdfmake.js'), import('pdfmake/build/vfs_fonts.js')]);
  return layOut(definition, { maker: maker.default ?? maker, vfs: fonts.default ?? fonts });
}

export async function renderPdf(definition, progress = () => {}) {
  withNamedLayouts(definition);
  return typeof Worker === 'undefined' ? layOutHere(definition) : layoutInWorker(definition, progress);
}
