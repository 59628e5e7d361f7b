import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  closeMenu,
  escapeHtml,
  htmlElement,
  icon,
  icons,
  relativeTime,
  showMenu,
  showPopover,
  showToast,
} from '../../src/shell/ui.js';

describe('escapeHtml', () => {
  test.each([
    ['<a href="x">it\'s & more</a>', '&lt;a href=&quot;x&quot;&gt;it&#39;s &amp; more&lt;/a&gt;'],
    ['plain text – ünïcode', 'plain text – ünïcode'],
    ['&amp;', '&amp;amp;'],
    [null, ''],
    [undefined, ''],
    [0, '0'],
    [42.5, '42.5'],
    [false, 'false'],
  ])('%j', (value, expected) => {
    expect(escapeHtml(value)).toBe(expected);
  });
});

describe('icon', () => {
  test('markup of a known icon', () => {
    const svg = htmlElement(icon('gear', { size: 20, className: 'side-icon' }));
    expect(svg.tagName.toLowerCase()).toBe('svg');
    expect(svg.getAttribute('class')).toBe('icon side-icon');
    expect(svg.getAttribute('width')).toBe('20');
    expect(svg.getAttribute('height')).toBe('20');
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
    expect(svg.getAttribute('fill')).toBe('none');
    expect(svg.getAttribute('stroke')).toBe('currentColor');
    expect(svg.getAttribute('stroke-width')).toBe('1.7');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.innerHTML).not.toBe('');
  });

  test('defaults to 18 px and the class icon alone', () => {
    const svg = htmlElement(icon('x'));
    expect(svg.getAttribute('class')).toBe('icon');
    expect(svg.getAttribute('width')).toBe('18');
  });

  test.each(['nope', 'toString', '__proto__'])('unknown name %s gives an empty icon of the size', (name) => {
    const svg = htmlElement(icon(name, { size: 12 }));
    expect(svg.innerHTML).toBe('');
    expect(svg.getAttribute('width')).toBe('12');
  });

  test('the set has the 34 drawings; filled variants are filled, outlines are not', () => {
    expect(Object.keys(icons)).toHaveLength(34);
    for (const name of ['starFill', 'bookmarkFill', 'highlighterFill', 'eraserFill', 'play', 'pause', 'stop', 'ellipsis']) {
      expect(icons[name]).toContain('fill="currentColor"');
    }
    for (const name of ['star', 'bookmark', 'highlighter', 'eraser', 'gear', 'x']) {
      expect(icons[name]).not.toContain('fill="currentColor"');
    }
  });
});

describe('htmlElement', () => {
  test('parses table parts outside a table and trims the text', () => {
    const row = htmlElement('  <tr><td>1</td></tr>\n');
    expect(row.tagName).toBe('TR');
    const first = htmlElement('<span>a</span><span>b</span>');
    expect(first.outerHTML).toBe('<span>a</span>');
  });
});

// happy-dom does no layout: give the menu and anchors sizes of our choosing.
function withSizes(menuSize) {
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function rect() {
    if (this.classList.contains('menu')) return { left: 0, top: 0, right: 0, bottom: 0, ...menuSize, x: 0, y: 0 };
    const r = this._rect ?? { left: 0, top: 0, width: 0, height: 0 };
    return { ...r, right: r.left + r.width, bottom: r.top + r.height, x: r.left, y: r.top };
  });
}

function anchorAt(left, top, width = 30, height = 26) {
  const button = document.createElement('button');
  button._rect = { left, top, width, height };
  document.body.append(button);
  return button;
}

const place = (element) => [parseFloat(element.style.left), parseFloat(element.style.top)];

describe('menus and popovers', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = '';
    window.innerWidth = 1000;
    window.innerHeight = 700;
    withSizes({ width: 200, height: 150 });
  });
  afterEach(() => {
    closeMenu();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  test('builds items, separators and headers; skips null and false', () => {
    const menu = showMenu(
      [
        { header: 'Sort <By>' },
        { label: 'Title & name', checked: true },
        null,
        false,
        'separator',
        { label: 'Yellow', swatch: '#FFE066', indent: true },
        { label: 'Delete', destructive: true, disabled: true },
      ],
      { x: 10, y: 10 },
    );
    expect(menu.getAttribute('role')).toBe('menu');
    const children = [...menu.children].map((child) => child.className);
    expect(children).toEqual(['menu-header', 'menu-item', 'menu-separator', 'menu-item indent', 'menu-item destructive']);
    expect(menu.children[0].innerHTML).toBe('Sort &lt;By&gt;');
    const [checked, , swatched, destructive] = [...menu.children].slice(1);
    expect(checked.querySelector('.menu-check').textContent).toBe('✓');
    expect(checked.querySelector('.menu-label').innerHTML).toBe('Title &amp; name');
    expect(checked.getAttribute('role')).toBe('menuitem');
    expect(swatched.querySelector('.menu-check').textContent).toBe('');
    expect(swatched.querySelector('.swatch').style.background).not.toBe('');
    expect(destructive.disabled).toBe(true);
  });

  test.each([
    ['right edges aligned under the anchor', [500, 100], [330, 130]],
    ['left edges aligned near the left edge', [20, 100], [20, 130]],
    ['clamped 8 px from the left when even that is too close', [2, 100], [8, 130]],
    ['above the anchor when it would pass the bottom', [500, 600], [330, 446]],
    ['never above 8 px from the top', [500, 100, 30, 560], [330, 8]],
  ])('element anchor: %s', (_, [left, top, width, height], expected) => {
    const menu = showMenu([{ label: 'Open' }], anchorAt(left, top, width, height));
    expect(place(menu)).toEqual(expected);
  });

  test.each([
    ['at the point', { x: 100, y: 100 }, [100, 100]],
    ['kept 8 px inside the right edge', { x: 950, y: 100 }, [792, 100]],
    ['ending at the point when it would pass the bottom', { x: 100, y: 600 }, [100, 450]],
    ['opening upward from a point near the bottom', { x: 100, y: 560 }, [100, 410]],
  ])('point anchor: %s', (_, point, expected) => {
    const menu = showMenu([{ label: 'Open' }], point);
    expect(place(menu)).toEqual(expected);
  });

  test('a tall menu at a low point stays 8 px from the top', () => {
    vi.restoreAllMocks();
    withSizes({ width: 200, height: 690 });
    expect(place(showMenu([{ label: 'a' }], { x: 100, y: 300 }))).toEqual([100, 8]);
  });

  test('the opening click does not close it; the next outside press does', () => {
    const outside = anchorAt(0, 0);
    const menu = showMenu([{ label: 'Open' }], { x: 10, y: 10 });
    outside.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    expect(menu.isConnected).toBe(true);
    vi.advanceTimersByTime(0);
    menu.firstElementChild.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    expect(menu.isConnected).toBe(true);
    outside.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    expect(menu.isConnected).toBe(false);
  });

  test('choosing an item closes the menu first, then runs its action', () => {
    const seen = [];
    const menu = showMenu([{ label: 'Open', action: () => seen.push(menu.isConnected) }], { x: 10, y: 10 });
    menu.querySelector('button').click();
    expect(seen).toEqual([false]);
  });

  test('Escape closes the menu and reaches no other key handler', () => {
    const reached = vi.fn();
    document.addEventListener('keydown', reached);
    window.addEventListener('keydown', reached);
    const menu = showMenu([{ label: 'Open' }], { x: 10, y: 10 });
    vi.advanceTimersByTime(0);
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(menu.isConnected).toBe(false);
    expect(reached).not.toHaveBeenCalled();
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(reached).toHaveBeenCalledTimes(2);
    document.removeEventListener('keydown', reached);
    window.removeEventListener('keydown', reached);
  });

  test('other keys pass through an open menu', () => {
    const reached = vi.fn();
    document.addEventListener('keydown', reached);
    const menu = showMenu([{ label: 'Open' }], { x: 10, y: 10 });
    vi.advanceTimersByTime(0);
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
    expect(menu.isConnected).toBe(true);
    expect(reached).toHaveBeenCalledTimes(1);
    document.removeEventListener('keydown', reached);
  });

  test('a menu closes when the window loses focus; a popover does not', () => {
    const menu = showMenu([{ label: 'Open' }], { x: 10, y: 10 });
    vi.advanceTimersByTime(0);
    window.dispatchEvent(new Event('blur'));
    expect(menu.isConnected).toBe(false);

    const content = document.createElement('form');
    showPopover(content, anchorAt(100, 100));
    vi.advanceTimersByTime(0);
    window.dispatchEvent(new Event('blur'));
    expect(content.isConnected).toBe(true);
  });

  test('focus moving within the page (a press on an item blurs the opening button) keeps the menu', () => {
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    const chosen = vi.fn();
    const menu = showMenu([{ label: 'Title', action: chosen }], opener);
    vi.advanceTimersByTime(0);
    const item = menu.querySelector('.menu-item');
    item.focus();
    opener.dispatchEvent(new FocusEvent('blur'));
    expect(menu.isConnected).toBe(true);
    item.click();
    expect(chosen).toHaveBeenCalledTimes(1);
    opener.remove();
  });

  test('from the keyboard: the menu takes the focus, arrows move, Enter chooses, Escape and Tab give the focus back', () => {
    const opener = anchorAt(500, 100);
    opener.focus();
    const chosen = [];
    const menu = showMenu(
      [
        { header: 'Show' },
        { label: 'One', action: () => chosen.push('one') },
        { label: 'Off', disabled: true },
        'separator',
        { label: 'Two', action: () => chosen.push('two') },
      ],
      opener,
    );
    vi.advanceTimersByTime(0);
    const focused = () => document.activeElement?.querySelector?.('.menu-label')?.textContent ?? document.activeElement;
    expect(focused()).toBe('One');
    // The page's other key handlers do not see the arrows.
    const page = vi.fn();
    document.addEventListener('keydown', page);
    const press = (key, options = {}) =>
      document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...options }));
    press('ArrowDown');
    expect(focused()).toBe('Two');
    press('ArrowDown');
    expect(focused()).toBe('One');
    press('ArrowUp');
    expect(focused()).toBe('Two');
    expect(page).not.toHaveBeenCalled();
    press('Escape');
    expect(menu.isConnected).toBe(false);
    expect(document.activeElement).toBe(opener);

    showMenu([{ label: 'One', action: () => chosen.push('one') }], opener);
    vi.advanceTimersByTime(0);
    document.activeElement.click();
    expect(chosen).toEqual(['one']);
    expect(document.activeElement).toBe(opener);

    const other = showMenu([{ label: 'One' }], opener);
    vi.advanceTimersByTime(0);
    press('Tab');
    expect(other.isConnected).toBe(false);
    expect(document.activeElement).toBe(opener);
    document.removeEventListener('keydown', page);
  });

  test('a popover left with Escape gives the focus to the element its opener names', () => {
    const book = document.body.appendChild(document.createElement('button'));
    const content = document.createElement('form');
    content.innerHTML = '<input>';
    showPopover(content, anchorAt(100, 100), { returnFocus: book });
    vi.advanceTimersByTime(0);
    content.querySelector('input').focus();
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(content.isConnected).toBe(false);
    expect(document.activeElement).toBe(book);
  });

  test('opening a popover closes the open menu; only one surface exists', () => {
    const menu = showMenu([{ label: 'Open' }], { x: 10, y: 10 });
    const content = document.createElement('form');
    const close = showPopover(content, anchorAt(100, 100));
    expect(menu.isConnected).toBe(false);
    expect(document.querySelectorAll('.menu')).toHaveLength(1);
    expect(content.parentElement.className).toBe('menu popover');
    close();
    expect(content.isConnected).toBe(false);
  });

  test('closing before the listeners are installed leaves none behind', () => {
    const reached = vi.fn();
    document.addEventListener('keydown', reached);
    showMenu([{ label: 'Open' }], { x: 10, y: 10 });
    closeMenu();
    vi.advanceTimersByTime(0);
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(reached).toHaveBeenCalledTimes(1);
    document.removeEventListener('keydown', reached);
  });

  test.each([
    ['centred under the anchor, 6 px below', [400, 100, 100, 30], [350, 136]],
    ['kept 8 px from the left', [0, 100, 40, 30], [8, 136]],
    ['kept 8 px from the right', [960, 100, 40, 30], [792, 136]],
    ['not moved upward at the bottom', [400, 680, 100, 30], [350, 716]],
  ])('popover placement: %s', (_, [left, top, width, height], expected) => {
    showPopover(document.createElement('div'), anchorAt(left, top, width, height));
    expect(place(document.querySelector('.popover'))).toEqual(expected);
  });
});

describe('showToast', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test('shows for 2.6 s; a second toast replaces the text and restarts the time', () => {
    showToast('Copied');
    const toast = document.getElementById('app-toast');
    expect(toast.className).toBe('toast visible');
    expect(toast.textContent).toBe('Copied');
    vi.advanceTimersByTime(2000);
    showToast('<b>Second</b>');
    expect(document.querySelectorAll('#app-toast')).toHaveLength(1);
    expect(toast.textContent).toBe('<b>Second</b>');
    vi.advanceTimersByTime(2599);
    expect(toast.classList.contains('visible')).toBe(true);
    vi.advanceTimersByTime(1);
    expect(toast.classList.contains('visible')).toBe(false);
    expect(toast.isConnected).toBe(true);
  });
});

describe('relativeTime', () => {
  const now = Date.parse('2024-06-15T12:00:00Z');
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(now);
  });
  afterEach(() => vi.useRealTimers());
  const at = (seconds) => new Date(now + seconds * 1000).toISOString();

  test.each([
    [0, 'now'],
    [-30, '30 seconds ago'],
    [-59, '59 seconds ago'],
    [-60, '1 minute ago'],
    [-90, '1 minute ago'],
    [90, 'in 2 minutes'],
    [-3 * 3600, '3 hours ago'],
    [-36 * 3600, 'yesterday'],
    [-2 * 86400, '2 days ago'],
    [8 * 86400, 'next week'],
    [-45 * 86400, 'last month'],
    [-400 * 86400, 'last year'],
    [3 * 31_536_000, 'in 3 years'],
  ])('%d s gives %s', (seconds, expected) => {
    expect(relativeTime(at(seconds))).toBe(expected);
  });

  test('an unreadable time gives an empty text', () => {
    expect(relativeTime('not a time')).toBe('');
  });
});
