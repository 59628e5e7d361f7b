import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, test } from 'vitest';
import { actionById, actionOfControl, actions, appActionKeys, controlOf } from '../../src/shell/actions.js';

// The custom items of the application menu as the back end builds them: id, title and
// accelerator, in menu order.
function backEndMenuItems() {
  const here = dirname(fileURLToPath(import.meta.url));
  const source = readFileSync(resolve(here, '../../../src/lib/menu.cpp'), 'utf8');
  const items = [];
  for (const match of source.matchAll(/custom\("([^"]+)", "([^"]+)"(?:, "([^"]+)")?\)/g)) {
    const title = match[2].replace(/\\u([0-9a-fA-F]{4})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)));
    items.push({ id: match[1], title, accelerator: match[3] ?? null });
  }
  return items;
}

const keyOfAccelerator = { ',': 'Comma', '[': 'BracketLeft' };

function accelerator(keys) {
  if (!keys) return null;
  expect(keys).toMatchObject({ mod: true, ctrl: false, alt: false, shift: false });
  const key = Object.entries(keyOfAccelerator).find(([, code]) => code === keys.code)?.[0] ?? keys.code.replace(/^Key/, '');
  return `CmdOrCtrl+${key}`;
}

describe('the action table', () => {
  test('the menu the back end builds has one item per app action and per reader action with a shortcut, by the same ids and titles', () => {
    const menu = backEndMenuItems();
    expect(menu).toHaveLength(16);
    const inMenu = actions.filter((action) => action.app || action.shortcut);
    expect(new Set(menu.map((item) => item.id))).toEqual(new Set(inMenu.map((action) => action.id)));
    for (const item of menu) {
      const action = actionById(item.id);
      expect([item.id, item.title, item.accelerator]).toEqual([action.id, action.title, accelerator(action.keys)]);
    }
  });

  test('ids are unique; every toolbar button names one action, and back', () => {
    expect(new Set(actions.map((action) => action.id)).size).toBe(actions.length);
    const buttons = actions.filter((action) => action.toolbar);
    expect(new Set(buttons.map((action) => action.toolbar)).size).toBe(buttons.length);
    for (const action of buttons) {
      expect(actionOfControl(action.toolbar)).toBe(action.id);
      expect(controlOf(action.id)).toBe(action.toolbar);
    }
    expect([actionOfControl('nextPage'), actionOfControl('constructor'), actionById('toString')]).toEqual([null, null, null]);
    expect(() => controlOf('firstPage')).toThrow('action firstPage has no toolbar button');
  });

  test('the toolbar names the reader gives its buttons', () => {
    expect(Object.fromEntries(actions.filter((action) => action.toolbar).map((action) => [action.toolbar, action.id]))).toEqual({
      history: 'history',
      library: 'library',
      next: 'nextPage',
      previous: 'previousPage',
      goto: 'goToPage',
      bookmark: 'toggleBookmark',
      highlighter: 'toggleHighlighter',
      listen: 'toggleReadAloud',
      sidebar: 'toggleSidebar',
      fullscreen: 'toggleFullScreen',
      favorite: 'toggleFavorite',
      eraser: 'toggleEraser',
      reveal: 'revealInFolder',
      stopListening: 'stopReadAloud',
      voice: 'showVoiceMenu',
      translate: 'showTranslateMenu',
    });
  });

  test('the keys the app answers itself are its actions\' fixed keys', () => {
    expect(Object.fromEntries(appActionKeys)).toEqual({
      Comma: 'settings',
      KeyO: 'open',
      KeyN: 'newBook',
      KeyY: 'history',
      BracketLeft: 'library',
    });
  });
});
