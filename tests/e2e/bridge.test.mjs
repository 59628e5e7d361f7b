// The page's platform bridge against the real back end: stored documents, file checks, covers,
// created books, and the library store's loading over what is really on disk.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startApp } from './harness.mjs';

// Runs `body` in the page with the page's modules in scope (bridge, library, ...); the body's
// value (or rejection text) comes back as {ok, value} or {ok: false, error}.
function inPage(app, body, ...args) {
  return app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, -1);
     const { bridge, library } = window.velumoraTesting;
     (async () => { ${body} })()
       .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
    ...args,
  );
}

describe('platform bridge in the real program', () => {
  let app;
  before(async () => {
    app = await startApp({ name: 'bridge' });
    const ready = await app.driver.executeScript('return Boolean(window.velumoraTesting && window.velumoraTesting.bridge)');
    assert.equal(ready, true, 'the page publishes its modules under WebDriver');
  });
  after(async () => {
    await app?.quit();
  });

  test('storeWrite and storeRead round trip, byte for byte on disk', async () => {
    const text = '[\n {\n  "name": "Über – “quotes” & 日本語"\n }\n]';
    assert.deepEqual(await inPage(app, `return bridge.storeRead('roundtrip.json');`), { ok: true, value: null });
    assert.deepEqual(await inPage(app, `return bridge.storeWrite('roundtrip.json', args[0]);`, text), {
      ok: true,
      value: null,
    });
    assert.deepEqual(await inPage(app, `return bridge.storeRead('roundtrip.json');`), { ok: true, value: text });
    assert.equal(readFileSync(join(app.dataDir, 'roundtrip.json'), 'utf8'), text);
    assert.equal(existsSync(join(app.dataDir, 'roundtrip.tmp')), false);
  });

  test('a refused name reaches the caller as the command’s error text', async () => {
    assert.deepEqual(await inPage(app, `return bridge.storeWrite('../escape.json', 'x');`), {
      ok: false,
      error: 'invalid name: ../escape.json',
    });
  });

  test('filesExist answers one boolean per path, and [] for no paths', async () => {
    const file = join(app.homeDir, 'Book One.pdf');
    writeFileSync(file, '%PDF-1.4\n');
    const folder = join(app.homeDir, 'folder.pdf');
    mkdirSync(folder, { recursive: true });
    const answer = await inPage(app, `return bridge.filesExist(args[0]);`, [file, folder, join(app.homeDir, 'gone.pdf')]);
    assert.deepEqual(answer, { ok: true, value: [true, false, false] });
    assert.deepEqual(await inPage(app, `return bridge.filesExist([]);`), { ok: true, value: [] });
  });

  test('covers: write, read back as bytes, a missing one reads as null', async () => {
    const bytes = [0xff, 0xd8, 0xff, 0xe0, 0, 16, 74, 70];
    const result = await inPage(
      app,
      `await bridge.coverWrite('COVER-1', new Uint8Array(args[0]));
       const back = await bridge.coverRead('COVER-1');
       const missing = await bridge.coverRead('NO-SUCH-COVER');
       const invalid = await bridge.coverRead('../x');
       return { back: Array.from(new Uint8Array(back)), isBuffer: back instanceof ArrayBuffer, missing, invalid };`,
      bytes,
    );
    assert.deepEqual(result, { ok: true, value: { back: bytes, isBuffer: true, missing: null, invalid: null } });
    assert.deepEqual([...readFileSync(join(app.dataDir, 'Covers', 'COVER-1.jpg'))], bytes);
  });

  test('writeBook with a space, "&" and "/" in the title writes the right file under Documents/Velumora', async () => {
    const pdf = [...Buffer.from('%PDF-1.4\n%%EOF\n')];
    const first = await inPage(app, `return bridge.writeBook('Tom & Jerry/Vol 1', new Uint8Array(args[0]));`, pdf);
    const expected = join(app.documentsDir, 'Velumora', 'Tom & Jerry-Vol 1.pdf');
    assert.deepEqual(first, { ok: true, value: expected });
    assert.deepEqual([...readFileSync(expected)], pdf);
    const second = await inPage(app, `return bridge.writeBook('Tom & Jerry/Vol 1', new Uint8Array(args[0]));`, pdf);
    assert.deepEqual(second, { ok: true, value: join(app.documentsDir, 'Velumora', 'Tom & Jerry-Vol 1 2.pdf') });
  });

  test('the library store keeps an unreadable history file beside it and saves again', async () => {
    const damaged = '[{"id": "A", "path": "/books/a.pdf"'; // cut short
    mkdirSync(app.dataDir, { recursive: true });
    writeFileSync(join(app.dataDir, 'history.json'), damaged);
    writeFileSync(join(app.dataDir, 'collections.json'), '[]');
    const result = await inPage(
      app,
      `const store = new library.LibraryStore();
       await store.load();
       store.createCollection('Shelf');
       await store.flush();
       return { entries: store.entries.length, collections: store.collections.length, kept: store.keptDamaged };`,
    );
    assert.equal(result.ok, true, result.error);
    const [kept] = result.value.kept;
    assert.deepEqual(result.value, { entries: 0, collections: 1, kept: [{ name: 'history.json', keptAs: kept.keptAs }] });
    assert.match(kept.keptAs, /^history\.damaged-\d{8}T\d{6}Z\.json$/);
    assert.equal(readFileSync(join(app.dataDir, kept.keptAs), 'utf8'), damaged);
    assert.deepEqual(JSON.parse(readFileSync(join(app.dataDir, 'history.json'), 'utf8')), []);
    const collections = JSON.parse(readFileSync(join(app.dataDir, 'collections.json'), 'utf8'));
    assert.deepEqual(collections.map((c) => c.name), ['Shelf']);
  });

  test('the library store writes history through the real back end in the stored format', async () => {
    const file = join(app.homeDir, 'Stored Book.pdf');
    writeFileSync(file, '%PDF-1.4\n');
    mkdirSync(app.dataDir, { recursive: true });
    writeFileSync(join(app.dataDir, 'history.json'), '[]');
    const result = await inPage(
      app,
      `const store = new library.LibraryStore();
       await store.load();
       const cover = async () => new Uint8Array([0xff, 0xd8, 0xff]);
       await store.recordOpen(args[0], { pageCount: 3, pageSize: { width: 500, height: 1000 }, cover });
       store.updatePage(2, args[0]);
       await store.flush();
       return store.entries[0].id;`,
      file,
    );
    assert.equal(result.ok, true, result.error);
    const text = readFileSync(join(app.dataDir, 'history.json'), 'utf8');
    const [stored] = JSON.parse(text);
    assert.equal(stored.id, result.value);
    assert.match(stored.id, /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/);
    assert.deepEqual(Object.keys(stored), [
      'id', 'path', 'name', 'pageCount', 'lastPage', 'lastOpened', 'coverAspect', 'isFavorite', 'bookmarks', 'highlights',
    ]);
    assert.equal(stored.name, 'Stored Book');
    assert.equal(stored.lastPage, 2);
    assert.equal(stored.coverAspect, 0.5);
    assert.match(stored.lastOpened, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.ok(text.startsWith('[\n {\n  "id": '), text.slice(0, 40));
    assert.deepEqual([...readFileSync(join(app.dataDir, 'Covers', `${stored.id}.jpg`))], [0xff, 0xd8, 0xff]);
  });
});
