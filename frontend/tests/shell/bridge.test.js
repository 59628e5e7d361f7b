import { beforeEach, describe, expect, test } from 'vitest';
import * as bridge from '../../src/shell/bridge.js';
import { installFakeShell } from './fake-shell.js';

let shell;
beforeEach(() => {
  shell = installFakeShell();
});

describe('platform and paths', () => {
  test('are handed on from paths.js, also in the namespace object', async () => {
    const paths = await import('../../src/shell/paths.js');
    for (const name of ['platform', 'isMac', 'fileManagerName', 'fileName', 'baseName', 'extension', 'samePath']) {
      expect(bridge[name]).toBe(paths[name]);
      expect(bridge.bridge[name]).toBe(paths[name]);
    }
  });
});

describe('JSON commands', () => {
  test.each([
    ['readFile', ['/b.pdf'], 'read_file', { path: '/b.pdf' }],
    ['filesExist', [['/a', '/b']], 'files_exist', { paths: ['/a', '/b'] }],
    ['storeRead', ['history.json'], 'store_read', { name: 'history.json' }],
    ['storeWrite', ['history.json', '[]'], 'store_write', { name: 'history.json', contents: '[]' }],
    ['storeDelete', ['history.json'], 'store_delete', { name: 'history.json' }],
    ['coverRead', ['ID1'], 'cover_read', { id: 'ID1' }],
    ['coverDelete', [['ID1', 'ID2']], 'cover_delete', { ids: ['ID1', 'ID2'] }],
    ['piperLoad', ['en/x/y/z/v'], 'piper_load', { path: 'en/x/y/z/v' }],
    [
      'piperSpeak',
      ['en/x/y/z/v', 'həlˈoʊ', 1.2, 3],
      'piper_speak',
      { path: 'en/x/y/z/v', phonemes: 'həlˈoʊ', speed: 1.2, speaker: 3 },
    ],
    ['piperInstalled', [['a/b/c/d/e']], 'piper_installed', { paths: ['a/b/c/d/e'] }],
    ['piperSample', ['a/b/c/d/e'], 'piper_sample', { path: 'a/b/c/d/e', speaker: null }],
    ['piperSample', ['a/b/c/d/e', 0], 'piper_sample', { path: 'a/b/c/d/e', speaker: 0 }],
    ['piperDelete', ['a/b/c/d/e'], 'piper_delete', { path: 'a/b/c/d/e' }],
    ['translateTexts', ['opus-mt-de-en', ['Hallo']], 'translate_texts', { model: 'opus-mt-de-en', texts: ['Hallo'], prefix: null }],
    [
      'translateTexts',
      ['opus-mt-en-ROMANCE', ['Hi'], '>>pt<<'],
      'translate_texts',
      { model: 'opus-mt-en-ROMANCE', texts: ['Hi'], prefix: '>>pt<<' },
    ],
    ['translateDownload', ['m'], 'translate_download', { model: 'm' }],
    ['translateInstalled', [['m', 'n']], 'translate_installed', { models: ['m', 'n'] }],
    ['translateDelete', ['m'], 'translate_delete', { model: 'm' }],
    ['translateLoad', ['m'], 'translate_load', { model: 'm' }],
    ['mangaInstalled', [], 'manga_installed', {}],
    ['fontFind', ['ا'], 'font_find', { text: 'ا', lang: null, bold: false, italic: false }],
    ['fontFind', ['一', { lang: 'ja', bold: true }], 'font_find', { text: '一', lang: 'ja', bold: true, italic: false }],
    ['fontRead', ['NotoSansCJKjp-Regular'], 'font_read', { name: 'NotoSansCJKjp-Regular' }],
  ])('%s sends %s', async (name, args, command, payload) => {
    await bridge[name](...args);
    expect(shell.calls).toHaveLength(1);
    expect(shell.calls[0].command).toBe(command);
    // Exact keys, in JSON form: an undefined member would be lost on the way.
    expect(JSON.parse(JSON.stringify(shell.calls[0].payload))).toEqual(payload);
    expect(shell.calls[0].headers).toBeUndefined();
  });

  test('answers pass through, commands without one resolve to nothing', async () => {
    shell.handlers.store_read = () => 'text';
    shell.handlers.store_write = () => null;
    shell.handlers.translate_texts = () => ['a', 'b'];
    expect(await bridge.storeRead('x')).toBe('text');
    expect(await bridge.storeWrite('x', 'y')).toBeUndefined();
    expect(await bridge.translateTexts('m', ['1', '2'])).toEqual(['a', 'b']);
  });

  test('empty lists make no call', async () => {
    expect(await bridge.filesExist([])).toEqual([]);
    expect(await bridge.coverDelete([])).toBeUndefined();
    expect(shell.calls).toEqual([]);
  });

  test('a failing command rejects with its error text unchanged', async () => {
    shell.handlers.store_write = () => {
      throw 'invalid name: ../x';
    };
    await expect(bridge.storeWrite('../x', '')).rejects.toBe('invalid name: ../x');
  });

  test('coverRead answers null on any failure', async () => {
    const bytes = new Uint8Array([0xff, 0xd8]).buffer;
    shell.handlers.cover_read = ({ id }) => {
      if (id === 'HAS') return bytes;
      throw 'No such file or directory (os error 2)';
    };
    expect(await bridge.coverRead('HAS')).toBe(bytes);
    expect(await bridge.coverRead('NONE')).toBeNull();
    expect(await bridge.coverRead('../bad')).toBeNull();
  });

  test('a missing shell rejects instead of throwing', async () => {
    delete window.velumoraShell;
    await expect(bridge.storeRead('history.json')).rejects.toThrow();
  });
});

describe('raw-body commands', () => {
  test('writeBook percent-encodes the title with the URI-component rules', async () => {
    shell.handlers.write_book = () => '/home/me/Documents/Velumora/A & B-C.pdf';
    const pdf = new Uint8Array([37, 80, 68, 70]);
    const path = await bridge.writeBook('A & B/C', pdf);
    expect(path).toBe('/home/me/Documents/Velumora/A & B-C.pdf');
    expect(shell.calls[0]).toEqual({ command: 'write_book', payload: pdf, headers: { 'x-name': 'A%20%26%20B%2FC' } });
  });

  test('coverWrite sends the id unchanged', async () => {
    const jpeg = new Uint8Array([1, 2]);
    expect(await bridge.coverWrite('ABC-1', jpeg)).toBeUndefined();
    expect(shell.calls[0]).toEqual({ command: 'cover_write', payload: jpeg, headers: { 'x-id': 'ABC-1' } });
  });

  test('mangaDetect sends the sizes as decimal text', async () => {
    const gray = new Uint8Array(6);
    await bridge.mangaDetect(gray, 3, 2);
    expect(shell.calls[0]).toEqual({ command: 'manga_detect', payload: gray, headers: { 'x-width': '3', 'x-height': '2' } });
  });

  test.each([
    [[[12.34, 56.78, 90, 4]], '[[12.3,56.8,90,4]]'],
    [[[0.25, 0.05, 1.15, 2.45, 7]], '[[0.3,0.1,1.2,2.5,7]]'],
    [[[-1.25, 3, 4, 5]], '[[-1.2,3,4,5]]'],
    [[], '[]'],
  ])('mangaRead frames %j go as %s', async (frames, header) => {
    await bridge.mangaRead(new Uint8Array(4), 2, 2, frames);
    expect(shell.calls[0].command).toBe('manga_read');
    expect(shell.calls[0].headers).toEqual({ 'x-width': '2', 'x-height': '2', 'x-frames': header });
  });
});

describe('dialogs, opener and window', () => {
  test.each([
    [null, []],
    ['/a.pdf', ['/a.pdf']],
    [['/a.pdf', '/b.png'], ['/a.pdf', '/b.png']],
  ])('chooseFiles answer %j resolves %j', async (answer, expected) => {
    shell.handlers['plugin:dialog|open'] = () => answer;
    expect(await bridge.chooseFiles({ title: 'Open Book' })).toEqual(expected);
  });

  test('chooseFiles sends one filter only when extensions are given', async () => {
    await bridge.chooseFiles({ multiple: true, extensions: ['pdf', 'epub'], title: 'Open Book', filterName: 'PDF, EPUB' });
    await bridge.chooseFiles({ extensions: ['png'] });
    await bridge.chooseFiles();
    expect(shell.calls.map((call) => call.payload)).toEqual([
      { multiple: true, title: 'Open Book', filters: [{ name: 'PDF, EPUB', extensions: ['pdf', 'epub'] }] },
      { multiple: false, title: undefined, filters: [{ name: 'Files', extensions: ['png'] }] },
      { multiple: false, title: undefined, filters: [] },
    ]);
  });

  test.each([
    [true, true],
    [false, false],
    [null, false],
  ])('confirmDialog answer %j resolves %j', async (answer, expected) => {
    shell.handlers['plugin:dialog|message'] = () => answer;
    expect(await bridge.confirmDialog('Sure?')).toBe(expected);
  });

  test('confirmDialog defaults and detail', async () => {
    await bridge.confirmDialog('Clear History?');
    await bridge.confirmDialog('Clear History?', { detail: 'Favorites are kept.', okLabel: 'Clear History', title: 'T' });
    expect(shell.calls.map((call) => [call.command, call.payload])).toEqual([
      [
        'plugin:dialog|message',
        { message: 'Clear History?', title: 'Velumora', kind: 'warning', okLabel: 'OK', cancelLabel: 'Cancel' },
      ],
      [
        'plugin:dialog|message',
        {
          message: 'Clear History?\n\nFavorites are kept.',
          title: 'T',
          kind: 'warning',
          okLabel: 'Clear History',
          cancelLabel: 'Cancel',
        },
      ],
    ]);
  });

  test('alertDialog is one-button (no cancel label) of kind error', async () => {
    shell.handlers['plugin:dialog|message'] = () => true;
    expect(await bridge.alertDialog('“x.pdf” could not be opened.')).toBeUndefined();
    expect(shell.calls[0].payload).toEqual({ message: '“x.pdf” could not be opened.', title: 'Velumora', kind: 'error' });
  });

  test('opener and maximise map onto the shell services', async () => {
    await bridge.openURL('mailto:help@example.org');
    await bridge.revealInFolder('/a/b.pdf');
    await bridge.toggleMaximize();
    expect(shell.calls.map((call) => [call.command, call.payload])).toEqual([
      ['plugin:opener|open_url', { url: 'mailto:help@example.org' }],
      ['plugin:opener|reveal_item_in_dir', { path: '/a/b.pdf' }],
      ['plugin:window|toggle_maximize', {}],
    ]);
  });

  test('opener and maximise failures reach the caller', async () => {
    shell.handlers['plugin:opener|open_url'] = () => {
      throw 'Operation not supported';
    };
    shell.handlers['plugin:window|toggle_maximize'] = () => {
      throw 'no window';
    };
    await expect(bridge.openURL('https://example.org')).rejects.toBe('Operation not supported');
    await expect(bridge.toggleMaximize()).rejects.toBe('no window');
  });

  test('title and theme ignore native failures; the document title is set anyway', async () => {
    shell.handlers['plugin:window|set_title'] = () => {
      throw 'no window';
    };
    shell.handlers['plugin:window|set_theme'] = () => {
      throw 'no window';
    };
    await bridge.setWindowTitle('Moby Dick');
    expect(document.title).toBe('Moby Dick');
    await bridge.setWindowTheme(null);
    await bridge.setWindowTheme('dark');
    expect(shell.calls.map((call) => [call.command, call.payload])).toEqual([
      ['plugin:window|set_title', { title: 'Moby Dick' }],
      ['plugin:window|set_theme', { theme: null }],
      ['plugin:window|set_theme', { theme: 'dark' }],
    ]);
  });
});

describe('events', () => {
  test('onMenu passes each payload', async () => {
    const ids = [];
    await bridge.onMenu((id) => ids.push(id));
    shell.emit('menu', 'open');
    shell.emit('menu', 'nextPage');
    expect(ids).toEqual(['open', 'nextPage']);
  });

  test('onOpenFiles listens before it takes the queue, and delivers the queue once', async () => {
    shell.handlers.take_opened_files = () => ['/q/a.pdf', '/q/b.epub'];
    const got = [];
    await bridge.onOpenFiles((paths) => got.push(paths));
    expect(shell.log).toEqual(['listen open-files', 'invoke take_opened_files']);
    shell.emit('open-files', ['/later.pdf']);
    expect(got).toEqual([['/q/a.pdf', '/q/b.epub'], ['/later.pdf']]);
  });

  test('a document that arrives while the queue is being taken comes once, as an event', async () => {
    const got = [];
    shell.handlers.take_opened_files = () => {
      shell.emit('open-files', ['/between.pdf']);
      return [];
    };
    await bridge.onOpenFiles((paths) => got.push(paths));
    expect(got).toEqual([['/between.pdf']]);
  });

  test('onModelProgress resolves to the function that stops listening', async () => {
    const seen = [];
    const stop = await bridge.onModelProgress((progress) => seen.push(progress));
    shell.emit('model-progress', { file: 'model.onnx', loaded: 5, total: 10 });
    stop();
    shell.emit('model-progress', { file: 'model.onnx', loaded: 10, total: 10 });
    expect(seen).toEqual([{ file: 'model.onnx', loaded: 5, total: 10 }]);
  });

  test('a drag over the window, then leaving it, then a drop', async () => {
    const events = [];
    const stop = await bridge.onFileDrop((event) => events.push(event));
    shell.emit('velumora://drag-enter', { paths: ['/a.pdf'] });
    shell.emit('velumora://drag-over', {});
    shell.emit('velumora://drag-leave', {});
    shell.emit('velumora://drag-enter', {});
    shell.emit('velumora://drop', { paths: ['/a.pdf', '/b.docx'] });
    expect(events).toEqual([
      { type: 'over', paths: ['/a.pdf'] },
      { type: 'over', paths: [] },
      { type: 'leave', paths: [] },
      { type: 'over', paths: [] },
      { type: 'drop', paths: ['/a.pdf', '/b.docx'] },
    ]);
    stop();
    expect(shell.listenerCount('velumora://drop')).toBe(0);
  });

  test('debugLog sends nothing', () => {
    expect(bridge.debugLog('x', 1, { a: 2 })).toBeUndefined();
    expect(shell.calls).toEqual([]);
  });
});

test('the namespace object is frozen and holds every export', () => {
  const { bridge: namespace, default: fallback, ...exports } = bridge;
  expect(Object.isFrozen(namespace)).toBe(true);
  expect(fallback).toBe(namespace);
  expect(Object.keys(namespace).sort()).toEqual(Object.keys(exports).sort());
  for (const [name, value] of Object.entries(exports)) expect(namespace[name]).toBe(value);
});
