import { expect, test, vi } from 'vitest';

// A layout whose output stream never finishes, as pdfmake's asynchronous build does when an error
// is lost inside it.
vi.mock('pdfmake/build/pdfmake.js', () => ({
  default: {
    createPdf: () => ({
      getStream: () => ({ on() {}, end() {} }),
    }),
  },
}));
vi.mock('pdfmake/build/vfs_fonts.js', () => ({ default: {} }));

const { layoutStallMs, renderPdf } = await import('../../src/documents/book-creation.js');

test('a layout that stops giving bytes ends with an error after the stall time', async () => {
  vi.useFakeTimers();
  try {
    const result = renderPdf({ content: ['x'] }).then(
      () => 'finished',
      (error) => error.message,
    );
    // The libraries load first; the stall time counts from the layout's start.
    for (let waited = 0; waited <= layoutStallMs; waited += 1000) await vi.advanceTimersByTimeAsync(1000);
    expect(await result).toBe('the layout stopped before the file was finished');
  } finally {
    vi.useRealTimers();
  }
});
