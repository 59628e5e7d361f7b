// The platform the page runs on and the small helpers for the paths of the user's files. Plain
// functions of text, no command: the bridge hands them on beside its commands, and they may be
// used wherever a path is shown or compared.

function platformText() {
  const nav = globalThis.navigator;
  return (nav?.platform || nav?.userAgent || '').toString();
}

function platformOf(text) {
  if (text.includes('Mac')) return 'macos';
  if (text.includes('Win')) return 'windows';
  return 'linux';
}

export const platform = platformOf(platformText());
export const isMac = platform === 'macos';
export const fileManagerName = isMac ? 'Finder' : platform === 'windows' ? 'File Explorer' : 'Files';

export function fileName(path) {
  const text = String(path ?? '');
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  const last = text.slice(cut + 1);
  return last === '' ? text : last;
}

export function baseName(path) {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  return dot === -1 ? name : name.slice(0, dot);
}

export function extension(path) {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function samePath(a, b) {
  if (!a || !b) return false;
  if (platform === 'windows') return String(a).toLowerCase() === String(b).toLowerCase();
  return a === b;
}
