// The theme rule: one attribute on the document element switches every colour of the style
// sheet, and the native window follows the same choice.
import { setWindowTheme } from './bridge.js';
import { readStored, writeStored } from './local-store.js';

export const appearances = Object.freeze(['system', 'light', 'dark']);
const STORAGE_KEY = 'appearance';
const DARK_QUERY = '(prefers-color-scheme: dark)';

export function storedAppearance() {
  const value = readStored(STORAGE_KEY);
  return appearances.includes(value) ? value : 'system';
}

// A choice that cannot be stored still applies for this run.
export function storeAppearance(appearance) {
  writeStored(STORAGE_KEY, appearance);
}

function systemPrefersDark() {
  try {
    return Boolean(window.matchMedia?.(DARK_QUERY).matches);
  } catch {
    return false;
  }
}

export function resolveTheme(appearance) {
  if (appearance === 'light' || appearance === 'dark') return appearance;
  return systemPrefersDark() ? 'dark' : 'light';
}

// Returns the resolved theme so that the caller can hand it to an open book page.
export function applyTheme(appearance) {
  const theme = resolveTheme(appearance);
  document.documentElement.setAttribute('data-theme', theme);
  // null lets the window follow the system by itself, also while the page is busy.
  setWindowTheme(appearance === 'light' || appearance === 'dark' ? appearance : null);
  return theme;
}

export function onSystemThemeChange(callback) {
  const query = window.matchMedia?.(DARK_QUERY);
  if (!query) return () => {};
  const handler = () => callback();
  query.addEventListener('change', handler);
  return () => query.removeEventListener('change', handler);
}
