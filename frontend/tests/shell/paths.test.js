import { describe, expect, test } from 'vitest';
import * as paths from '../../src/shell/paths.js';
import { importOnPlatform } from './fake-shell.js';

describe('platform', () => {
  test.each([
    ['MacIntel', 'macos', 'Finder'],
    ['Win32', 'windows', 'File Explorer'],
    ['Linux x86_64', 'linux', 'Files'],
    ['Darwin Mac Win', 'macos', 'Finder'],
  ])('%s gives %s', async (text, platform, fileManager) => {
    const fresh = await importOnPlatform(text, '../../src/shell/paths.js');
    expect(fresh.platform).toBe(platform);
    expect(fresh.isMac).toBe(platform === 'macos');
    expect(fresh.fileManagerName).toBe(fileManager);
  });

  test('an empty platform text falls back to the user agent', async () => {
    const agent = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(navigator), 'userAgent');
    Object.defineProperty(navigator, 'userAgent', { value: 'Mozilla/5.0 (Windows NT 10.0)', configurable: true });
    try {
      const fresh = await importOnPlatform('', '../../src/shell/paths.js');
      expect(fresh.platform).toBe('windows');
    } finally {
      delete navigator.userAgent;
      expect(Object.getOwnPropertyDescriptor(Object.getPrototypeOf(navigator), 'userAgent')).toEqual(agent);
    }
  });

  test('this web view is linux', () => {
    expect(paths.platform).toBe('linux');
  });
});

describe('path helpers', () => {
  test.each([
    ['/home/me/Books/Moby Dick.pdf', 'Moby Dick.pdf', 'Moby Dick', 'pdf'],
    ['C:\\Users\\me\\A.PDF', 'A.PDF', 'A', 'pdf'],
    ['/home/me/notes.tar.gz', 'notes.tar.gz', 'notes.tar', 'gz'],
    ['/home/me/.profile', '.profile', '', ''],
    ['/home/me/README', 'README', 'README', ''],
    ['/home/me/folder/', '/home/me/folder/', '/home/me/folder/', ''],
    ['plain.epub', 'plain.epub', 'plain', 'epub'],
  ])('%s', (path, name, base, ext) => {
    expect(paths.fileName(path)).toBe(name);
    expect(paths.baseName(path)).toBe(base);
    expect(paths.extension(path)).toBe(ext);
  });

  test.each([
    ['linux', '/a/Book.pdf', '/a/book.pdf', false],
    ['linux', '/a/Book.pdf', '/a/Book.pdf', true],
    ['linux', '', '', false],
    ['linux', undefined, '/a', false],
    ['macos', '/a/Book.pdf', '/a/book.pdf', false],
    ['windows', 'C:\\A\\Book.pdf', 'c:\\a\\BOOK.PDF', true],
    ['windows', '', '', false],
  ])('samePath on %s: %s vs %s', async (platform, a, b, same) => {
    const text = { linux: 'Linux x86_64', macos: 'MacIntel', windows: 'Win32' }[platform];
    const fresh = await importOnPlatform(text, '../../src/shell/paths.js');
    expect(fresh.samePath(a, b)).toBe(same);
  });
});
