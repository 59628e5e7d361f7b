import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { readStored, readStoredJSON, writeStored, writeStoredJSON } from '../../src/shell/local-store.js';

const realStorage = Object.getOwnPropertyDescriptor(window, 'localStorage');

beforeEach(() => localStorage.clear());
afterEach(() => {
  if (realStorage) Object.defineProperty(window, 'localStorage', realStorage);
  else delete window.localStorage;
});

// A storage that refuses every read and write, as a web view with storage turned off does.
function refuseStorage() {
  const refuse = () => {
    throw new DOMException('refused', 'SecurityError');
  };
  Object.defineProperty(window, 'localStorage', { value: { getItem: refuse, setItem: refuse }, configurable: true });
}

describe('text', () => {
  test('round trip; missing reads as null', () => {
    expect(readStored('appearance')).toBe(null);
    writeStored('appearance', 'dark');
    expect(readStored('appearance')).toBe('dark');
  });

  test('a refused read gives null and a refused write is dropped', () => {
    localStorage.setItem('appearance', 'dark');
    refuseStorage();
    expect(readStored('appearance')).toBe(null);
    expect(() => writeStored('appearance', 'light')).not.toThrow();
  });
});

describe('JSON', () => {
  test('round trip', () => {
    writeStoredJSON('customShortcuts', { toggleBookmark: { code: 'KeyB', mod: true } });
    expect(localStorage.getItem('customShortcuts')).toBe('{"toggleBookmark":{"code":"KeyB","mod":true}}');
    expect(readStoredJSON('customShortcuts')).toEqual({ toggleBookmark: { code: 'KeyB', mod: true } });
  });

  test.each([
    ['missing', null],
    ['no JSON', '{"a":'],
  ])('a value %s reads as null', (_, stored) => {
    if (stored !== null) localStorage.setItem('convertedBooks', stored);
    expect(readStoredJSON('convertedBooks')).toBe(null);
  });

  test('a refused read gives null and a refused write is dropped', () => {
    localStorage.setItem('convertedBooks', '{}');
    refuseStorage();
    expect(readStoredJSON('convertedBooks')).toBe(null);
    expect(() => writeStoredJSON('convertedBooks', {})).not.toThrow();
  });
});
