// The program's one vocabulary of actions. Every custom item of the application menu, every
// reader action with a keyboard shortcut and every control of the reader's toolbar is an action of
// this table, named by its id; the menu's event, the shortcut store, the settings rows, the app
// shell and the reader's dispatch all speak these ids, and only this table knows how the toolbar
// names its buttons (`data-action`) and which keys are fixed.
//
// An action:
//   id          what the menu's event carries (the back end builds the menu with the same ids and
//               titles), what `perform` of the reader and the shortcut store take
//   title       the menu's and the settings page's text, and the tooltip of a toolbar button
//               that has no `tooltip` of its own
//   app         carried out by the app shell itself, with or without a book; the others are the
//               reader's and do nothing while no book is open
//   keys        the fixed combination of an app action (the menu's accelerator, which the page
//               answers itself where the menu does not); never assignable as a shortcut
//   shortcut    the default of a reader action's shortcut, which the user may change; these
//               actions, in table order, are the shortcut store's lookup order and the settings rows
//   navigation  with a shortcut: listed under Reading (true) or View (false) in the settings
//   toolbar     the `data-action` of its button in the reader's toolbar
//   tooltip     the button's title where it is not the action's title
import { isMac } from './bridge.js';

export function combo(code, { mod = false, ctrl = false, alt = false, shift = false } = {}) {
  return Object.freeze({ code, mod, ctrl, alt, shift });
}

const command = (code) => combo(code, { mod: true });

export const actions = Object.freeze(
  [
    { id: 'settings', title: 'Settings…', app: true, keys: command('Comma') },
    { id: 'open', title: 'Open Book…', app: true, keys: command('KeyO') },
    { id: 'newBook', title: 'New Book from Files…', app: true, keys: command('KeyN') },
    { id: 'history', title: 'Show History', app: true, keys: command('KeyY'), toolbar: 'history' },
    { id: 'library', title: 'Back to Library', app: true, keys: command('BracketLeft'), toolbar: 'library' },
    { id: 'support', title: 'Contact Support', app: true },

    { id: 'nextPage', title: 'Next Page', navigation: true, shortcut: combo('ArrowRight'), toolbar: 'next' },
    { id: 'previousPage', title: 'Previous Page', navigation: true, shortcut: combo('ArrowLeft'), toolbar: 'previous' },
    { id: 'firstPage', title: 'First Page', navigation: true, shortcut: combo('ArrowUp', { mod: true }) },
    { id: 'lastPage', title: 'Last Page', navigation: true, shortcut: combo('ArrowDown', { mod: true }) },
    {
      id: 'goToPage',
      title: 'Go to Page…',
      navigation: true,
      shortcut: command('KeyL'),
      toolbar: 'goto',
      tooltip: 'Go to Page',
    },
    {
      id: 'toggleBookmark',
      title: 'Add / Remove Bookmark',
      navigation: true,
      shortcut: command('KeyD'),
      toolbar: 'bookmark',
    },
    {
      id: 'toggleHighlighter',
      title: 'Highlighter',
      navigation: true,
      shortcut: combo('KeyH', { mod: true, shift: true }),
      toolbar: 'highlighter',
    },
    {
      id: 'toggleReadAloud',
      title: 'Listen / Pause Reading',
      navigation: true,
      shortcut: combo('Space'),
      toolbar: 'listen',
    },
    {
      id: 'toggleSidebar',
      title: 'Show / Hide Thumbnails',
      navigation: false,
      // Ctrl+Cmd on macOS; elsewhere Ctrl is already the command key, so Alt takes its place.
      shortcut: isMac ? combo('KeyS', { mod: true, ctrl: true }) : combo('KeyS', { mod: true, alt: true }),
      toolbar: 'sidebar',
    },
    { id: 'toggleFullScreen', title: 'Maximize Window', navigation: false, shortcut: combo('KeyF'), toolbar: 'fullscreen' },

    // The toolbar's own: no menu item and no shortcut, and titles that tell the button's state.
    { id: 'toggleFavorite', toolbar: 'favorite' },
    { id: 'toggleEraser', toolbar: 'eraser' },
    { id: 'revealInFolder', toolbar: 'reveal' },
    { id: 'stopReadAloud', toolbar: 'stopListening' },
    { id: 'showVoiceMenu', toolbar: 'voice' },
    { id: 'showTranslateMenu', toolbar: 'translate' },
  ].map((action) => Object.freeze(action)),
);

const byId = new Map(actions.map((action) => [action.id, action]));
const byToolbar = new Map(actions.filter((action) => action.toolbar).map((action) => [action.toolbar, action]));

export function actionById(id) {
  return byId.get(id) ?? null;
}

// The action of a toolbar button's `data-action`.
export function actionOfControl(name) {
  return byToolbar.get(name)?.id ?? null;
}

// The `data-action` of an action's toolbar button.
export function controlOf(id) {
  const control = byId.get(id)?.toolbar;
  if (!control) throw new TypeError(`action ${id} has no toolbar button`);
  return control;
}

// The app's own actions with fixed keys, by the code of their key.
export const appActionKeys = new Map(
  actions.filter((action) => action.app && action.keys).map((action) => [action.keys.code, action.id]),
);
