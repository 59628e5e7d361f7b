import { vi } from 'vitest';

// A stand-in for pdf.js, for the tests of what the page asks of the engine: `engine` records every
// document asked for (`calls`, with its loading `tasks`) and every worker made (`workers`), and
// `engine.next` answers the next document's promise. The real engine is exercised end to end.
//   const engine = vi.hoisted(() => ({ calls: [], workers: [], tasks: [], next: null }));
//   vi.mock('pdfjs-dist', async () => (await import('./fake-pdfjs.js')).fakePdfjs(engine));
export function fakePdfjs(engine) {
  return {
    GlobalWorkerOptions: {},
    PDFWorker: class {
      constructor(options) {
        this.options = options;
        this.destroyed = false;
        engine.workers.push(this);
      }
      destroy() {
        this.destroyed = true;
      }
    },
    getDocument(options) {
      engine.calls.push(options);
      const outcome = engine.next;
      const task = { promise: outcome(), destroy: vi.fn(async () => {}) };
      engine.tasks.push(task);
      return task;
    },
  };
}

// A document of pages of these sizes, which draws nothing.
export const docOf = (sizes) => ({
  numPages: sizes.length,
  getPage: async (n) => ({
    getViewport: ({ scale = 1 } = {}) => ({ width: sizes[n - 1].width * scale, height: sizes[n - 1].height * scale, scale }),
    render: () => ({ promise: Promise.resolve() }),
    cleanup() {},
  }),
  destroy: vi.fn(async () => {}),
});
