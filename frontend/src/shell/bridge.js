// The page's one way to the back end and to the shell. Every other module goes through these
// wrappers; nothing else touches window.velumoraShell.
import { baseName, extension, fileManagerName, fileName, isMac, platform, samePath } from './paths.js';

// The shell object is looked up on every call rather than captured at load time, so the page
// keeps working however late the shell installs it (and tests can swap it).
function shell() {
  const object = globalThis.window?.velumoraShell;
  if (!object) throw new Error('the shell interface is not available');
  return object;
}

function invoke(command, payload, headers) {
  try {
    return headers === undefined ? shell().invoke(command, payload) : shell().invoke(command, payload, headers);
  } catch (error) {
    return Promise.reject(error);
  }
}

function listen(event, handler) {
  try {
    return shell().listen(event, handler);
  } catch (error) {
    return Promise.reject(error);
  }
}

// Commands that answer nothing still resolve to a value on the wire (null); callers see undefined.
async function invokeVoid(command, payload, headers) {
  await invoke(command, payload, headers);
}

// ---- Platform and paths (paths.js), handed on beside the commands ---------------------------

export { baseName, extension, fileManagerName, fileName, isMac, platform, samePath } from './paths.js';

// ---- Commands with JSON arguments ---------------------------------------------------------

export function readFile(path) {
  return invoke('read_file', { path });
}

export async function filesExist(paths) {
  if (!paths || paths.length === 0) return [];
  return invoke('files_exist', { paths: [...paths] });
}

export function storeRead(name) {
  return invoke('store_read', { name });
}

export function storeWrite(name, contents) {
  return invokeVoid('store_write', { name, contents });
}

export function storeDelete(name) {
  return invokeVoid('store_delete', { name });
}

// Moves a stored document that cannot be read to the free name `keptAs`, whole: the page may not
// be able to read its bytes at all.
export function storeKeepAside(name, keptAs) {
  return invokeVoid('store_keep_aside', { name, keptAs });
}

// A missing cover is the normal case for a new book, not an error.
export async function coverRead(id) {
  try {
    const bytes = await invoke('cover_read', { id });
    return bytes ?? null;
  } catch {
    return null;
  }
}

export async function coverDelete(ids) {
  if (!ids || ids.length === 0) return;
  await invoke('cover_delete', { ids: [...ids] });
}

export function piperLoad(path) {
  return invoke('piper_load', { path });
}

export function piperSpeak(path, phonemes, speed, speaker) {
  return invoke('piper_speak', { path, phonemes, speed, speaker });
}

export function piperInstalled(paths) {
  return invoke('piper_installed', { paths });
}

export function piperSample(path, speaker) {
  return invoke('piper_sample', { path, speaker: speaker ?? null });
}

export function piperDelete(path) {
  return invokeVoid('piper_delete', { path });
}

// An absent prefix must still reach the back end as a key: JSON drops undefined members.
export function translateTexts(model, texts, prefix) {
  return invoke('translate_texts', { model, texts, prefix: prefix ?? null });
}

export function translateDownload(model) {
  return invokeVoid('translate_download', { model });
}

export function translateInstalled(models) {
  return invoke('translate_installed', { models });
}

export function translateDelete(model) {
  return invokeVoid('translate_delete', { model });
}

export function translateLoad(model) {
  return invokeVoid('translate_load', { model });
}

export function mangaInstalled() {
  return invoke('manga_installed', {});
}

// The desktop's faces that cover the text's characters, for its language (a fontconfig language
// name such as "ja" or "zh-tw", or null) and style: {faces: [{name, covers}], missing}.
export function fontFind(text, { lang = null, bold = false, italic = false } = {}) {
  return invoke('font_find', { text, lang, bold, italic });
}

// The bytes of the file that holds the face of that name (a collection holds several).
export function fontRead(name) {
  return invoke('font_read', { name });
}

// ---- Commands with a raw body -------------------------------------------------------------

export function writeBook(title, bytes) {
  return invoke('write_book', bytes, { 'x-name': encodeURIComponent(String(title ?? '')) });
}

export function coverWrite(id, bytes) {
  return invokeVoid('cover_write', bytes, { 'x-id': String(id) });
}

function sizeHeaders(width, height) {
  return { 'x-width': String(width), 'x-height': String(height) };
}

export function mangaDetect(gray, width, height) {
  return invoke('manga_detect', gray, sizeHeaders(width, height));
}

// Frames go out with one decimal: the back end needs no more, and the header stays short.
function roundTenth(value) {
  return Math.round(value * 10) / 10;
}

export function mangaRead(gray, width, height, frames) {
  const rounded = frames.map((frame) => frame.map(roundTenth));
  return invoke('manga_read', gray, { ...sizeHeaders(width, height), 'x-frames': JSON.stringify(rounded) });
}

// ---- Dialogs, opener and window -----------------------------------------------------------

export async function chooseFiles({ multiple = false, extensions, title, filterName = 'Files' } = {}) {
  const filters = extensions ? [{ name: filterName, extensions: [...extensions] }] : [];
  const answer = await invoke('plugin:dialog|open', { multiple: Boolean(multiple), title, filters });
  if (answer == null) return [];
  return Array.isArray(answer) ? answer : [answer];
}

export async function confirmDialog(message, { title = 'Velumora', okLabel = 'OK', detail } = {}) {
  const text = detail ? `${message}\n\n${detail}` : message;
  const answer = await invoke('plugin:dialog|message', {
    message: text,
    title,
    kind: 'warning',
    okLabel,
    cancelLabel: 'Cancel',
  });
  return answer === true;
}

export async function alertDialog(message, { title = 'Velumora' } = {}) {
  await invoke('plugin:dialog|message', { message, title, kind: 'error' });
}

export function openURL(url) {
  return invokeVoid('plugin:opener|open_url', { url });
}

export function revealInFolder(path) {
  return invokeVoid('plugin:opener|reveal_item_in_dir', { path });
}

export async function setWindowTitle(title) {
  document.title = title;
  try {
    await invoke('plugin:window|set_title', { title });
  } catch {
    // The document title is what the page itself relies on; the native one is cosmetic.
  }
}

export async function setWindowTheme(theme) {
  try {
    await invoke('plugin:window|set_theme', { theme: theme ?? null });
  } catch {
    // The page is themed by its style sheet either way.
  }
}

export function toggleMaximize() {
  return invokeVoid('plugin:window|toggle_maximize', {});
}

// While a keyboard shortcut is recorded the page takes every key, also those of the window's menu
// (Ctrl+W would close the window, Ctrl+O open a dialog), so that the recorder can refuse them.
export async function captureKeys(capture) {
  try {
    await invoke('plugin:window|capture_keys', { capture: Boolean(capture) });
  } catch {
    // Without the shell's help the menu's keys act as before.
  }
}

// ---- Events -------------------------------------------------------------------------------

export async function onMenu(callback) {
  await listen('menu', (event) => callback(event.payload));
}

// Listening must be in place before the queue is taken: a document that arrives in between then
// comes as an event, and the back end never sends the same one both ways.
export async function onOpenFiles(callback) {
  await listen('open-files', (event) => callback(event.payload));
  const queued = await invoke('take_opened_files', {});
  if (Array.isArray(queued) && queued.length > 0) callback(queued);
}

export function onModelProgress(callback) {
  return listen('model-progress', (event) => callback(event.payload));
}

export async function onFileDrop(callback) {
  const pathsOf = (event) => (Array.isArray(event?.payload?.paths) ? event.payload.paths : []);
  const stops = await Promise.all([
    listen('velumora://drag-enter', (event) => callback({ type: 'over', paths: pathsOf(event) })),
    listen('velumora://drag-over', () => callback({ type: 'over', paths: [] })),
    listen('velumora://drop', (event) => callback({ type: 'drop', paths: pathsOf(event) })),
    listen('velumora://drag-leave', () => callback({ type: 'leave', paths: [] })),
  ]);
  return () => {
    for (const stop of stops) stop();
  };
}

// Debug calls may stay in the page's code: whatever they are given goes nowhere, neither to the
// back end nor into storage.
export function debugLog() {}

export const bridge = Object.freeze({
  platform,
  isMac,
  fileManagerName,
  fileName,
  baseName,
  extension,
  samePath,
  readFile,
  filesExist,
  storeRead,
  storeWrite,
  storeDelete,
  storeKeepAside,
  coverRead,
  coverDelete,
  piperLoad,
  piperSpeak,
  piperInstalled,
  piperSample,
  piperDelete,
  translateTexts,
  translateDownload,
  translateInstalled,
  translateDelete,
  translateLoad,
  mangaInstalled,
  fontFind,
  fontRead,
  writeBook,
  coverWrite,
  mangaDetect,
  mangaRead,
  chooseFiles,
  confirmDialog,
  alertDialog,
  openURL,
  revealInFolder,
  setWindowTitle,
  setWindowTheme,
  toggleMaximize,
  captureKeys,
  onMenu,
  onOpenFiles,
  onModelProgress,
  onFileDrop,
  debugLog,
});

export default bridge;
