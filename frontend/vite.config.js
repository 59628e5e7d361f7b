import { cpSync, existsSync, mkdirSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const root = dirname(fileURLToPath(import.meta.url));
const outDir = process.env.VELUMORA_DIST || resolve(root, '../dist');

// Library files that the pages load by fixed paths rather than through the bundle.
const fixedAssets = [
  ['node_modules/page-flip/dist/js/page-flip.browser.js', 'page-flip.browser.js'],
  ['node_modules/pdfjs-dist/cmaps', 'pdfjs/cmaps'],
  ['node_modules/pdfjs-dist/standard_fonts', 'pdfjs/standard_fonts'],
];

function copyFixedAssets() {
  return {
    name: 'velumora-fixed-assets',
    apply: 'build',
    closeBundle() {
      for (const [from, to] of fixedAssets) {
        const source = resolve(root, from);
        if (!existsSync(source)) throw new Error(`missing ${from}: run npm ci`);
        const target = resolve(outDir, to);
        mkdirSync(dirname(target), { recursive: true });
        cpSync(source, target, { recursive: true });
      }
    },
  };
}

export default defineConfig({
  root,
  base: '/',
  build: {
    outDir,
    emptyOutDir: true,
    target: 'safari16',
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      input: {
        main: resolve(root, 'index.html'),
        reader: resolve(root, 'reader.html'),
      },
    },
  },
  // The phonemizer runs as a module worker: the espeak-ng glue is an ES module.
  worker: { format: 'es' },
  plugins: [copyFixedAssets()],
  test: {
    environment: 'happy-dom',
    // The first use of a large library (pdfmake's fonts, pdf.js) takes seconds on a busy machine.
    testTimeout: 20000,
    include: ['tests/**/*.test.js'],
  },
});
