// The reader's keyboard shortcuts: the actions of the action table that have one, with their
// defaults, the combinations that can never be assigned, and the one store of the user's changes
// with the recorder of new ones.
import { actions, combo } from './actions.js';
import { captureKeys, isMac } from './bridge.js';
import { Listeners } from './listeners.js';
import { readStoredJSON, writeStoredJSON } from './local-store.js';

const STORAGE_KEY = 'customShortcuts';
const NOTICE_MS = 5000;

// The reader's actions that have a shortcut, in the action table's order, which is also the
// lookup order of actionFor and the order of the settings rows.
export const shortcutActions = Object.freeze(
  actions
    .filter((action) => action.shortcut)
    .map(({ id, title, navigation, shortcut }) => Object.freeze({ id, title, navigation, shortcut })),
);

const actionsById = new Map(shortcutActions.map((action) => [action.id, action]));

// The application menu's combinations (Quit and Close Window, then the app actions' keys) and the
// system's own.
export const reservedShortcuts = Object.freeze([
  ...['KeyQ', 'KeyW'].map((code) => combo(code, { mod: true })),
  ...actions.filter((action) => action.keys).map((action) => action.keys),
  ...(isMac
    ? [combo('KeyH', { mod: true }), combo('KeyM', { mod: true })]
    : [combo('F4', { alt: true })]),
]);

const modifierCodes = new Set([
  'ShiftLeft',
  'ShiftRight',
  'ControlLeft',
  'ControlRight',
  'AltLeft',
  'AltRight',
  'MetaLeft',
  'MetaRight',
  'CapsLock',
  'Fn',
]);

// ---- Combinations -------------------------------------------------------------------------

function normalize(value) {
  if (!value || typeof value !== 'object' || typeof value.code !== 'string') return null;
  return combo(value.code, {
    mod: Boolean(value.mod),
    ctrl: Boolean(value.ctrl),
    alt: Boolean(value.alt),
    shift: Boolean(value.shift),
  });
}

export function comboFromEvent(event) {
  return combo(event.code, {
    mod: Boolean(isMac ? event.metaKey : event.ctrlKey),
    ctrl: Boolean(isMac && event.ctrlKey),
    alt: Boolean(event.altKey),
    shift: Boolean(event.shiftKey),
  });
}

export function sameCombo(a, b) {
  if (!a || !b) return false;
  return (
    a.code === b.code &&
    Boolean(a.mod) === Boolean(b.mod) &&
    Boolean(a.ctrl) === Boolean(b.ctrl) &&
    Boolean(a.alt) === Boolean(b.alt) &&
    Boolean(a.shift) === Boolean(b.shift)
  );
}

export function hasModifier(value) {
  return Boolean(value && (value.mod || value.ctrl || value.alt));
}

function isBare(value) {
  return !value.mod && !value.ctrl && !value.alt && !value.shift;
}

const punctuation = {
  Comma: ',',
  Period: '.',
  Slash: '/',
  Backslash: '\\',
  Semicolon: ';',
  Quote: "'",
  BracketLeft: '[',
  BracketRight: ']',
  Minus: '-',
  Equal: '=',
  Backquote: '`',
};

const namedKeys = {
  ArrowLeft: ['←', '←'],
  ArrowRight: ['→', '→'],
  ArrowUp: ['↑', '↑'],
  ArrowDown: ['↓', '↓'],
  Space: ['Space', 'Space'],
  Enter: ['↩', 'Enter'],
  Tab: ['⇥', 'Tab'],
  Backspace: ['⌫', 'Backspace'],
  Delete: ['⌦', 'Del'],
  Escape: ['Esc', 'Esc'],
  Home: ['↖', 'Home'],
  End: ['↘', 'End'],
  PageUp: ['⇞', 'PgUp'],
  PageDown: ['⇟', 'PgDn'],
};

export function keyLabel(code) {
  if (Object.hasOwn(namedKeys, code)) return namedKeys[code][isMac ? 0 : 1];
  if (Object.hasOwn(punctuation, code)) return punctuation[code];
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  if (code.startsWith('Numpad')) return `Num ${code.slice(6)}`;
  return code;
}

export function formatShortcut(value) {
  if (!value) return 'None';
  const key = keyLabel(value.code);
  if (isMac) {
    return `${value.ctrl ? '⌃' : ''}${value.alt ? '⌥' : ''}${value.shift ? '⇧' : ''}${value.mod ? '⌘' : ''}${key}`;
  }
  const parts = [];
  if (value.mod) parts.push('Ctrl');
  if (value.alt) parts.push('Alt');
  if (value.shift) parts.push('Shift');
  parts.push(key);
  return parts.join('+');
}

// ---- The store ----------------------------------------------------------------------------

// Each override is rebuilt from the fields of a combination (anything else stored beside them is
// left out), so that what was read can always be written back.
function readCustom() {
  const parsed = readStoredJSON(STORAGE_KEY);
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  return Object.fromEntries(Object.entries(parsed).map(([id, value]) => [id, normalize(value)]));
}

export class ShortcutStore {
  custom = readCustom();
  recording = null;
  notice = null;
  #listeners = new Listeners();
  #noticeTimer = 0;

  // The window's own keys are held back exactly while a recording is armed, and a press or a
  // focus anywhere but on the armed recorder ends it: a recording left armed would turn the next
  // key typed elsewhere (a letter in the search field) into a shortcut.
  #armed = null;

  subscribe(listener) {
    return this.#listeners.subscribe(listener);
  }

  #notify() {
    this.#watchRecording();
    this.#listeners.notify();
  }

  #watchRecording() {
    const id = this.recording;
    if (this.#armed?.id === id) return;
    this.#armed?.stop();
    this.#armed = null;
    if (id === null) {
      captureKeys(false);
      return;
    }
    const elsewhere = (event) => {
      const recorder = event.target?.closest?.('[data-record]');
      if (recorder?.dataset.record === id) return;
      // A press on another recorder moves the recording there with its click.
      if (event.type === 'focusin' && recorder) return;
      this.cancelRecording();
    };
    const doc = globalThis.document;
    doc?.addEventListener('pointerdown', elsewhere, true);
    doc?.addEventListener('focusin', elsewhere, true);
    this.#armed = {
      id,
      stop: () => {
        doc?.removeEventListener('pointerdown', elsewhere, true);
        doc?.removeEventListener('focusin', elsewhere, true);
      },
    };
    captureKeys(true);
  }

  // Overrides that cannot be stored stay in force for this run.
  #save() {
    writeStoredJSON(STORAGE_KEY, this.custom);
    this.#notify();
  }

  shortcut(id) {
    const action = actionsById.get(id);
    if (!action) return null;
    if (Object.hasOwn(this.custom, id)) return normalize(this.custom[id]);
    return action.shortcut;
  }

  isDefault(id) {
    return !Object.hasOwn(this.custom, id);
  }

  actionFor(event) {
    const pressed = comboFromEvent(event);
    const action = shortcutActions.find(({ id }) => sameCombo(this.shortcut(id), pressed));
    return action ? action.id : null;
  }

  reset(id) {
    delete this.custom[id];
    this.#save();
  }

  resetAll() {
    this.custom = {};
    this.recording = null;
    this.#save();
    this.show('Default shortcuts restored.');
  }

  startRecording(id) {
    this.recording = id;
    this.notice = null;
    clearTimeout(this.#noticeTimer);
    this.#notify();
  }

  // Also for the settings page to call whenever it is left (another section, a book opened): a
  // recording that outlived its page would turn the next key typed anywhere into a shortcut.
  cancelRecording() {
    if (this.recording === null) return;
    this.recording = null;
    this.#notify();
  }

  show(text) {
    this.notice = text;
    clearTimeout(this.#noticeTimer);
    this.#noticeTimer = setTimeout(() => {
      this.notice = null;
      this.#notify();
    }, NOTICE_MS);
    this.#notify();
  }

  #assign(id, value) {
    const action = actionsById.get(id);
    if (value && action && sameCombo(value, action.shortcut)) delete this.custom[id];
    else this.custom[id] = value ? { ...value } : null;
  }

  record(event) {
    const target = this.recording;
    if (target === null) return;
    if (modifierCodes.has(event.code)) return;
    const pressed = comboFromEvent(event);
    const bare = isBare(pressed);
    if (bare && pressed.code === 'Escape') {
      this.cancelRecording();
      return;
    }
    if (bare && (pressed.code === 'Backspace' || pressed.code === 'Delete')) {
      this.#assign(target, null);
      this.recording = null;
      this.#save();
      return;
    }
    if (reservedShortcuts.some((reserved) => sameCombo(reserved, pressed))) {
      this.show(`${formatShortcut(pressed)} is reserved. Choose another combination.`);
      return;
    }
    for (const other of shortcutActions) {
      if (other.id === target || !sameCombo(this.shortcut(other.id), pressed)) continue;
      this.#assign(other.id, null);
      this.show(`${formatShortcut(pressed)} was used by “${other.title}”, which no longer has a shortcut.`);
    }
    this.#assign(target, pressed);
    this.recording = null;
    this.#save();
  }
}

export const shortcutStore = new ShortcutStore();

export function titleWithShortcut(title, id) {
  const current = shortcutStore.shortcut(id);
  return current ? `${title} (${formatShortcut(current)})` : title;
}
