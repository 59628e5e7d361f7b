import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { importOnPlatform, installFakeShell } from './fake-shell.js';

const MAC = 'MacIntel';
const WINDOWS = 'Win32';
const LINUX = 'Linux x86_64';

// Each platform gets its own fresh module (the platform is fixed when the bridge loads).
const load = (platformText) => importOnPlatform(platformText, '../../src/shell/shortcuts.js');

// A key event as the page sees it; `mod` stands for the platform's command key.
function key(mac, code, { mod, ctrl, alt, shift } = {}) {
  return {
    code,
    metaKey: mac ? Boolean(mod) : false,
    ctrlKey: mac ? Boolean(ctrl) : Boolean(mod),
    altKey: Boolean(alt),
    shiftKey: Boolean(shift),
  };
}

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('formatted defaults per platform', () => {
  test.each([
    [MAC, ['→', '←', '⌘↑', '⌘↓', '⌘L', '⌘D', '⇧⌘H', 'Space', '⌃⌘S', 'F']],
    [WINDOWS, ['→', '←', 'Ctrl+↑', 'Ctrl+↓', 'Ctrl+L', 'Ctrl+D', 'Ctrl+Shift+H', 'Space', 'Ctrl+Alt+S', 'F']],
    [LINUX, ['→', '←', 'Ctrl+↑', 'Ctrl+↓', 'Ctrl+L', 'Ctrl+D', 'Ctrl+Shift+H', 'Space', 'Ctrl+Alt+S', 'F']],
  ])('%s', async (platform, labels) => {
    const { shortcutActions, shortcutStore, formatShortcut } = await load(platform);
    expect(shortcutActions.map((action) => formatShortcut(shortcutStore.shortcut(action.id)))).toEqual(labels);
  });

  test('action table order, titles and groups', async () => {
    const { shortcutActions } = await load(LINUX);
    expect(shortcutActions.map((action) => [action.id, action.title, action.navigation])).toEqual([
      ['nextPage', 'Next Page', true],
      ['previousPage', 'Previous Page', true],
      ['firstPage', 'First Page', true],
      ['lastPage', 'Last Page', true],
      ['goToPage', 'Go to Page…', true],
      ['toggleBookmark', 'Add / Remove Bookmark', true],
      ['toggleHighlighter', 'Highlighter', true],
      ['toggleReadAloud', 'Listen / Pause Reading', true],
      ['toggleSidebar', 'Show / Hide Thumbnails', false],
      ['toggleFullScreen', 'Maximize Window', false],
    ]);
  });

  test('all flags together, in their fixed order', async () => {
    const mac = await load(MAC);
    const linux = await load(LINUX);
    const all = { code: 'KeyK', mod: true, ctrl: true, alt: true, shift: true };
    expect(mac.formatShortcut(all)).toBe('⌃⌥⇧⌘K');
    expect(linux.formatShortcut({ ...all, ctrl: false })).toBe('Ctrl+Alt+Shift+K');
    expect(linux.formatShortcut(null)).toBe('None');
  });
});

describe('keyLabel', () => {
  test.each([
    ['Enter', '↩', 'Enter'],
    ['Tab', '⇥', 'Tab'],
    ['Backspace', '⌫', 'Backspace'],
    ['Delete', '⌦', 'Del'],
    ['Escape', 'Esc', 'Esc'],
    ['Home', '↖', 'Home'],
    ['End', '↘', 'End'],
    ['PageUp', '⇞', 'PgUp'],
    ['PageDown', '⇟', 'PgDn'],
    ['Space', 'Space', 'Space'],
    ['ArrowDown', '↓', '↓'],
    ['Backslash', '\\', '\\'],
    ['Quote', "'", "'"],
    ['Backquote', '`', '`'],
    ['BracketRight', ']', ']'],
    ['KeyZ', 'Z', 'Z'],
    ['Digit7', '7', '7'],
    ['Numpad5', 'Num 5', 'Num 5'],
    ['NumpadAdd', 'Num Add', 'Num Add'],
    ['F4', 'F4', 'F4'],
    ['KeyAB', 'KeyAB', 'KeyAB'],
    ['IntlBackslash', 'IntlBackslash', 'IntlBackslash'],
  ])('%s', async (code, onMac, elsewhere) => {
    expect((await load(MAC)).keyLabel(code)).toBe(onMac);
    expect((await load(WINDOWS)).keyLabel(code)).toBe(elsewhere);
  });
});

describe('combinations from key events', () => {
  test('the command key is Meta on macOS and Ctrl elsewhere; ctrl counts on macOS only', async () => {
    const mac = await load(MAC);
    expect(mac.comboFromEvent({ code: 'KeyS', metaKey: true, ctrlKey: true, altKey: false, shiftKey: false })).toEqual({
      code: 'KeyS',
      mod: true,
      ctrl: true,
      alt: false,
      shift: false,
    });
    const linux = await load(LINUX);
    expect(linux.comboFromEvent({ code: 'KeyS', metaKey: true, ctrlKey: true, altKey: true, shiftKey: true })).toEqual({
      code: 'KeyS',
      mod: true,
      ctrl: false,
      alt: true,
      shift: true,
    });
  });

  test('sameCombo and hasModifier', async () => {
    const { sameCombo, hasModifier } = await load(LINUX);
    expect(sameCombo({ code: 'KeyA' }, { code: 'KeyA', mod: false, ctrl: false, alt: false, shift: false })).toBe(true);
    expect(sameCombo({ code: 'KeyA', shift: true }, { code: 'KeyA' })).toBe(false);
    expect(sameCombo(null, null)).toBe(false);
    expect(hasModifier({ code: 'KeyA', shift: true })).toBe(false);
    expect(hasModifier({ code: 'KeyA', alt: true })).toBe(true);
  });

  test('actionFor: no match gives null; with duplicates in storage the earlier action wins', async () => {
    localStorage.setItem(
      'customShortcuts',
      JSON.stringify({ toggleFullScreen: { code: 'KeyG', mod: true }, goToPage: { code: 'KeyG', mod: true } }),
    );
    const { shortcutStore } = await load(LINUX);
    expect(shortcutStore.actionFor(key(false, 'KeyG', { mod: true }))).toBe('goToPage');
    expect(shortcutStore.actionFor(key(false, 'KeyG'))).toBeNull();
    expect(shortcutStore.actionFor(key(false, 'ArrowRight'))).toBe('nextPage');
    expect(shortcutStore.actionFor(key(false, 'ArrowRight', { shift: true }))).toBeNull();
  });
});

describe('stored overrides', () => {
  test.each([
    ['not JSON', '{oops'],
    ['an array', '[1,2]'],
    ['a number', '5'],
  ])('an unreadable value (%s) starts with no overrides', async (_, stored) => {
    localStorage.setItem('customShortcuts', stored);
    const { shortcutStore } = await load(LINUX);
    expect(shortcutStore.custom).toEqual({});
    expect(shortcutStore.isDefault('goToPage')).toBe(true);
  });

  test('null (cleared) and absent (default) stay apart, and unknown ids are never used', async () => {
    localStorage.setItem('customShortcuts', JSON.stringify({ nextPage: null, bogus: { code: 'KeyB' } }));
    const { shortcutStore } = await load(LINUX);
    expect(shortcutStore.shortcut('nextPage')).toBeNull();
    expect(shortcutStore.isDefault('nextPage')).toBe(false);
    expect(shortcutStore.shortcut('previousPage')).toMatchObject({ code: 'ArrowLeft' });
    expect(shortcutStore.shortcut('bogus')).toBeNull();
    expect(shortcutStore.actionFor(key(false, 'KeyB'))).toBeNull();
    expect(shortcutStore.actionFor(key(false, 'ArrowRight'))).toBeNull();
    shortcutStore.resetAll();
    expect(localStorage.getItem('customShortcuts')).toBe('{}');
  });

  // A value nested this deep reads, but cannot be turned into text again.
  test('a stored override is kept from the fields of a combination, so that the next change is saved', async () => {
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    localStorage.setItem('customShortcuts', `{"nextPage": {"code": "KeyN", "mod": true, "note": ${deep}}, "lastPage": ${deep}, "firstPage": null}`);
    const { shortcutStore } = await load(LINUX);
    expect(shortcutStore.shortcut('nextPage')).toEqual({ code: 'KeyN', mod: true, ctrl: false, alt: false, shift: false });
    shortcutStore.startRecording('goToPage');
    shortcutStore.record(key(false, 'KeyG', { mod: true }));
    expect(JSON.parse(localStorage.getItem('customShortcuts'))).toEqual({
      nextPage: { code: 'KeyN', mod: true, ctrl: false, alt: false, shift: false },
      lastPage: null,
      firstPage: null,
      goToPage: { code: 'KeyG', mod: true, ctrl: false, alt: false, shift: false },
    });
  });

  test('a recorded override is stored in its normalised form and survives a restart', async () => {
    const { shortcutStore } = await load(WINDOWS);
    shortcutStore.startRecording('goToPage');
    shortcutStore.record(key(false, 'KeyG', { mod: true }));
    expect(JSON.parse(localStorage.getItem('customShortcuts'))).toEqual({
      goToPage: { code: 'KeyG', mod: true, ctrl: false, alt: false, shift: false },
    });
    const restarted = await load(WINDOWS);
    expect(restarted.formatShortcut(restarted.shortcutStore.shortcut('goToPage'))).toBe('Ctrl+G');
  });

  test('a failed write keeps the override for this run', async () => {
    const { shortcutStore } = await load(LINUX);
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('full');
    });
    shortcutStore.startRecording('goToPage');
    shortcutStore.record(key(false, 'KeyG', { mod: true }));
    expect(shortcutStore.shortcut('goToPage')).toMatchObject({ code: 'KeyG', mod: true });
    vi.restoreAllMocks();
  });
});

describe('recording', () => {
  async function recorder(platform, actionId) {
    const module = await load(platform);
    const notified = vi.fn();
    module.shortcutStore.subscribe(notified);
    module.shortcutStore.startRecording(actionId);
    return { ...module, store: module.shortcutStore, notified, label: (id) => module.formatShortcut(module.shortcutStore.shortcut(id)) };
  }

  test('a modifier alone is ignored; the next combination is assigned (macOS)', async () => {
    const { store, label, notified } = await recorder(MAC, 'toggleReadAloud');
    notified.mockClear();
    store.record(key(true, 'ShiftLeft', { shift: true }));
    expect(store.recording).toBe('toggleReadAloud');
    expect(notified).not.toHaveBeenCalled();
    store.record(key(true, 'KeyK', { mod: true, shift: true }));
    expect(store.recording).toBeNull();
    expect(label('toggleReadAloud')).toBe('⇧⌘K');
  });

  test.each([
    [MAC, key(true, 'KeyQ', { mod: true }), '⌘Q'],
    [MAC, key(true, 'KeyH', { mod: true }), '⌘H'],
    [MAC, key(true, 'KeyM', { mod: true }), '⌘M'],
    [WINDOWS, key(false, 'F4', { alt: true }), 'Alt+F4'],
    [LINUX, key(false, 'BracketLeft', { mod: true }), 'Ctrl+['],
    [LINUX, key(false, 'Comma', { mod: true }), 'Ctrl+,'],
  ])('a reserved combination on %s (%s) keeps the recorder waiting', async (platform, event, shown) => {
    const { store, label } = await recorder(platform, 'goToPage');
    const before = label('goToPage');
    store.record(event);
    expect(store.notice).toBe(`${shown} is reserved. Choose another combination.`);
    expect(store.recording).toBe('goToPage');
    expect(label('goToPage')).toBe(before);
  });

  test.each([
    [LINUX, key(false, 'KeyN', { mod: true, shift: true })],
    [LINUX, key(false, 'KeyH', { mod: true })],
    [MAC, key(true, 'F4', { alt: true })],
  ])('on %s only the whole combination is reserved: %j is assigned', async (platform, event) => {
    const { store } = await recorder(platform, 'goToPage');
    store.record(event);
    expect(store.recording).toBeNull();
    expect(store.notice).toBeNull();
  });

  test('taking another action’s combination clears that action and says so', async () => {
    const { store, label } = await recorder(MAC, 'goToPage');
    store.record(key(true, 'KeyD', { mod: true }));
    expect(label('goToPage')).toBe('⌘D');
    expect(label('toggleBookmark')).toBe('None');
    expect(store.notice).toBe('⌘D was used by “Add / Remove Bookmark”, which no longer has a shortcut.');
    expect(JSON.parse(localStorage.getItem('customShortcuts'))).toEqual({
      goToPage: { code: 'KeyD', mod: true, ctrl: false, alt: false, shift: false },
      toggleBookmark: null,
    });
  });

  test('recording the default combination makes the action default again', async () => {
    const { store, shortcutActions } = await recorder(LINUX, 'goToPage');
    store.record(key(false, 'KeyG', { mod: true }));
    expect(store.isDefault('goToPage')).toBe(false);
    store.startRecording('goToPage');
    store.record(key(false, 'KeyL', { mod: true }));
    expect(store.isDefault('goToPage')).toBe(true);
    expect(shortcutActions.every((action) => store.isDefault(action.id))).toBe(true);
    expect(localStorage.getItem('customShortcuts')).toBe('{}');
  });

  test.each(['Backspace', 'Delete'])('bare %s removes the shortcut; reset brings the default back', async (code) => {
    const { store, label } = await recorder(LINUX, 'nextPage');
    store.record(key(false, code));
    expect(store.recording).toBeNull();
    expect(label('nextPage')).toBe('None');
    expect((await load(LINUX)).shortcutStore.shortcut('nextPage')).toBeNull();
    store.reset('nextPage');
    expect(label('nextPage')).toBe('→');
  });

  test('bare Escape cancels and the action keeps its shortcut; Shift+Escape is assigned', async () => {
    const { store, label } = await recorder(LINUX, 'nextPage');
    store.record(key(false, 'Escape'));
    expect(store.recording).toBeNull();
    expect(label('nextPage')).toBe('→');
    store.startRecording('nextPage');
    store.record(key(false, 'Escape', { shift: true }));
    expect(label('nextPage')).toBe('Shift+Esc');
  });

  test('Ctrl+Backspace is an ordinary combination, not a removal', async () => {
    const { store, label } = await recorder(LINUX, 'nextPage');
    store.record(key(false, 'Backspace', { mod: true }));
    expect(label('nextPage')).toBe('Ctrl+Backspace');
  });

  test('resetAll stops recording, restores every default and shows its notice', async () => {
    const { store, shortcutActions } = await recorder(LINUX, 'goToPage');
    store.custom.nextPage = null;
    store.resetAll();
    expect(store.recording).toBeNull();
    expect(shortcutActions.every((action) => store.isDefault(action.id))).toBe(true);
    expect(store.notice).toBe('Default shortcuts restored.');
  });

  test('starting a recording clears the notice; moving to another action moves the recording', async () => {
    const { store } = await recorder(LINUX, 'goToPage');
    store.show('hello');
    store.startRecording('nextPage');
    expect(store.notice).toBeNull();
    expect(store.recording).toBe('nextPage');
  });

  test('leaving the settings page ends a recording, so the next key is no shortcut', async () => {
    const { store, label, notified } = await recorder(LINUX, 'goToPage');
    notified.mockClear();
    store.cancelRecording();
    expect(store.recording).toBeNull();
    expect(notified).toHaveBeenCalledTimes(1);
    store.record(key(false, 'KeyT'));
    expect(label('goToPage')).toBe('Ctrl+L');
    expect(store.actionFor(key(false, 'KeyT'))).toBeNull();
    store.cancelRecording();
    expect(notified).toHaveBeenCalledTimes(1);
  });
});

describe('an armed recording', () => {
  // The settings page's recorders, a field and a button elsewhere on the page.
  function page() {
    document.body.innerHTML =
      '<button data-record="nextPage">→</button><button data-record="goToPage">Ctrl+L</button>' +
      '<input class="search"><button class="other">Other</button>';
    return (css) => document.querySelector(css);
  }
  const press = (element) => element.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
  afterEach(() => {
    document.body.replaceChildren();
    delete window.velumoraShell;
  });

  test('asks the window for every key exactly while it is armed', async () => {
    const shell = installFakeShell({ 'plugin:window|capture_keys': () => null });
    const { shortcutStore: store } = await load(LINUX);
    const captures = () => shell.callsOf('plugin:window|capture_keys').map(({ payload }) => payload.capture);
    store.startRecording('nextPage');
    store.startRecording('goToPage');
    expect(captures()).toEqual([true, true]);
    // A reserved combination is refused and the recording stays armed.
    store.record(key(false, 'KeyW', { mod: true }));
    expect(captures()).toEqual([true, true]);
    store.record(key(false, 'KeyG', { mod: true }));
    expect(captures()).toEqual([true, true, false]);
  });

  test.each([
    ['a press on a button elsewhere', (at) => press(at('.other')), null],
    ['a press in the search field', (at) => press(at('.search')), null],
    ['the focus moving to the search field', (at) => at('.search').focus(), null],
    ['a press on its own recorder (whose click then ends it)', (at) => press(at('[data-record="nextPage"]')), 'nextPage'],
    ['a press on another recorder (whose click moves it there)', (at) => press(at('[data-record="goToPage"]')), null],
  ])('%s', async (_, act, after) => {
    installFakeShell({ 'plugin:window|capture_keys': () => null });
    const { shortcutStore: store, formatShortcut } = await load(LINUX);
    const at = page();
    store.startRecording('nextPage');
    act(at);
    expect(store.recording).toBe(after);
    // What is typed afterwards is no shortcut.
    store.record(key(false, 'KeyA'));
    expect(formatShortcut(store.shortcut('nextPage'))).toBe(after ? 'A' : '→');
  });
});

describe('notices', () => {
  test('a notice lasts 5 s; a newer one restarts the time; listeners hear both changes', async () => {
    const { shortcutStore: store } = await load(LINUX);
    const seen = [];
    store.subscribe(() => seen.push(store.notice));
    store.show('first');
    vi.advanceTimersByTime(4000);
    store.show('second');
    vi.advanceTimersByTime(4999);
    expect(store.notice).toBe('second');
    vi.advanceTimersByTime(1);
    expect(store.notice).toBeNull();
    expect(seen).toEqual(['first', 'second', null]);
  });

  test('unsubscribing stops the calls', async () => {
    const { shortcutStore: store } = await load(LINUX);
    const listener = vi.fn();
    const stop = store.subscribe(listener);
    stop();
    store.show('x');
    expect(listener).not.toHaveBeenCalled();
  });
});

test('titleWithShortcut follows the current shortcut', async () => {
  const { shortcutStore, titleWithShortcut } = await load(LINUX);
  expect(titleWithShortcut('Next Page', 'nextPage')).toBe('Next Page (→)');
  shortcutStore.startRecording('nextPage');
  shortcutStore.record(key(false, 'Delete'));
  expect(titleWithShortcut('Next Page', 'nextPage')).toBe('Next Page');
  expect(titleWithShortcut('Show History', 'unknown')).toBe('Show History');
});
