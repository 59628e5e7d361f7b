import { afterEach, describe, expect, test } from 'vitest';
import { showSheet } from '../../src/shell/sheet.js';

afterEach(() => document.body.replaceChildren());

describe('a sheet and the keyboard', () => {
  test('takes the focus, keeps Tab among its own controls, and gives the focus back when closed', () => {
    document.body.innerHTML = '<button class="opener">Manage…</button><button class="behind">Behind</button>';
    const opener = document.querySelector('.opener');
    opener.focus();
    const { sheet } = showSheet({
      title: 'Voices',
      content: '<div class="sheet-search"><input></div><div class="sheet-body"><button class="a">A</button><button class="b" disabled>B</button><button class="c">C</button></div>',
    });
    const tab = (shiftKey = false) => {
      const event = new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true });
      document.activeElement.dispatchEvent(event);
      // What the browser does with a Tab that nothing prevented.
      if (!event.defaultPrevented) {
        const all = [...document.querySelectorAll('button:not(:disabled), input')];
        all[(all.indexOf(document.activeElement) + (shiftKey ? all.length - 1 : 1)) % all.length].focus();
      }
      return document.activeElement;
    };
    const close = sheet.querySelector('[data-close]');
    expect(document.activeElement).toBe(close);
    expect(tab()).toBe(sheet.querySelector('input'));
    expect(tab()).toBe(sheet.querySelector('.a'));
    expect(tab()).toBe(sheet.querySelector('.c'));
    expect(tab()).toBe(close);
    expect(tab(true)).toBe(sheet.querySelector('.c'));
    // Focus that found its way behind the sheet is brought back by the next Tab.
    document.querySelector('.behind').focus();
    expect(tab()).toBe(close);
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(sheet.isConnected).toBe(false);
    expect(document.activeElement).toBe(opener);
  });
});
