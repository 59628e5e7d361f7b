import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { applyTheme, onSystemThemeChange, resolveTheme, storedAppearance } from '../../src/shell/theme.js';
import { installFakeShell } from './fake-shell.js';

function fakeColorScheme(dark) {
  const listeners = new Set();
  const query = {
    matches: dark,
    addEventListener: (_, fn) => listeners.add(fn),
    removeEventListener: (_, fn) => listeners.delete(fn),
  };
  vi.spyOn(window, 'matchMedia').mockImplementation((text) => {
    expect(text).toBe('(prefers-color-scheme: dark)');
    return query;
  });
  return {
    change(next) {
      query.matches = next;
      for (const fn of [...listeners]) fn();
    },
    listeners,
  };
}

describe('theme rule', () => {
  let shell;
  beforeEach(() => {
    shell = installFakeShell();
    localStorage.clear();
  });
  afterEach(() => vi.restoreAllMocks());

  test.each([
    ['system', false, 'light', null],
    ['system', true, 'dark', null],
    ['light', true, 'light', 'light'],
    ['dark', false, 'dark', 'dark'],
  ])('%s with the system dark=%s resolves %s, window theme %j', async (appearance, dark, resolved, windowTheme) => {
    fakeColorScheme(dark);
    expect(resolveTheme(appearance)).toBe(resolved);
    expect(applyTheme(appearance)).toBe(resolved);
    expect(document.documentElement.getAttribute('data-theme')).toBe(resolved);
    await Promise.resolve();
    expect(shell.calls.map((call) => [call.command, call.payload])).toEqual([['plugin:window|set_theme', { theme: windowTheme }]]);
  });

  test('a change of the system scheme is reported until stopped', () => {
    const scheme = fakeColorScheme(false);
    const seen = [];
    const stop = onSystemThemeChange(() => seen.push(resolveTheme('system')));
    scheme.change(true);
    stop();
    scheme.change(false);
    expect(seen).toEqual(['dark']);
    expect(scheme.listeners.size).toBe(0);
  });

  test.each([
    [null, 'system'],
    ['dark', 'dark'],
    ['light', 'light'],
    ['purple', 'system'],
  ])('stored appearance %j reads as %s', (value, expected) => {
    if (value !== null) localStorage.setItem('appearance', value);
    expect(storedAppearance()).toBe(expected);
  });

  test('unreadable storage reads as system', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(storedAppearance()).toBe('system');
  });
});

describe('style sheet themes', () => {
  const css = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../src/style.css'), 'utf8');
  const block = (selector) => {
    const start = css.indexOf(`${selector} {`);
    expect(start).toBeGreaterThanOrEqual(0);
    const body = css.slice(start, css.indexOf('}', start));
    return Object.fromEntries([...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
  };

  test('the dark theme redefines every themed colour, so one attribute re-themes the page', () => {
    const light = block(':root');
    const dark = block(':root[data-theme="dark"]');
    const shared = ['--font', '--serif', '--mono', '--action', '--action-text'];
    for (const name of shared) expect(light[name]).toBeDefined();
    const themed = Object.keys(light).filter((name) => !shared.includes(name));
    expect(themed.length).toBeGreaterThanOrEqual(19);
    for (const name of themed) {
      expect(dark[name], name).toBeDefined();
      expect(dark[name], name).not.toBe(light[name]);
    }
    expect(Object.keys(dark).every((name) => name in light)).toBe(true);
  });

  test('native controls follow the theme', () => {
    expect(css).toMatch(/:root\s*\{[^}]*color-scheme:\s*light;/);
    expect(css).toMatch(/:root\[data-theme="dark"\]\s*\{[^}]*color-scheme:\s*dark;/);
  });
});
