// Small DOM helpers every view of the main page shares: icons, escaping, template parsing, the
// settings page's row, the one open menu or popover, the toast line and relative times.

// Drawings on a 24 x 24 grid, stroked with the current colour unless marked as filled.
const FILL = 'fill="currentColor"';
const starPath = 'M12 3.5l2.6 5.3 5.8.8-4.2 4.1 1 5.8L12 16.8l-5.2 2.7 1-5.8-4.2-4.1 5.8-.8z';
const bookmarkPath = 'M6.5 3.5h11v17l-5.5-4-5.5 4z';
const markerBody = 'M15 3l6 6-9 9-6-6z';
const markerTip = 'M6 12l-2.5 5.5 3 3L12 18z';
const eraserBody = 'M8.5 17.5l-3.4-3.4a1.5 1.5 0 010-2.1l7.8-7.8a1.5 1.5 0 012.1 0l4.7 4.7a1.5 1.5 0 010 2.1l-6.5 6.5z';
const eraserBase = '<path d="M4 20.5h16"/>';

export const icons = Object.freeze({
  chevronLeft: '<path d="M15 5l-7 7 7 7"/>',
  chevronRight: '<path d="M9 5l7 7-7 7"/>',
  books: '<path d="M4 4.5h4v15H4zM9.5 4.5h4v15h-4z"/><path d="M15 5.6l3.8-1 3.8 14.6-3.8 1z"/>',
  star: `<path d="${starPath}"/>`,
  starFill: `<path d="${starPath}" ${FILL}/>`,
  bookmark: `<path d="${bookmarkPath}"/>`,
  bookmarkFill: `<path d="${bookmarkPath}" ${FILL}/>`,
  highlighter: `<path d="${markerBody}"/><path d="${markerTip}"/>`,
  highlighterFill: `<path d="${markerBody}" ${FILL}/><path d="${markerTip}" ${FILL}/>`,
  eraser: `<path d="${eraserBody}"/>${eraserBase}`,
  eraserFill: `<path d="${eraserBody}" ${FILL}/>${eraserBase}`,
  plus: '<path d="M12 5v14M5 12h14"/>',
  list: '<path d="M5 7h14M5 12h14M5 17h14"/>',
  history: '<path d="M4.5 12a7.5 7.5 0 102.2-5.3L4.5 9"/><path d="M4.5 4.5V9H9"/><path d="M12 8v4.5l3 2"/>',
  folder: '<path d="M3.5 7.5a2 2 0 012-2h4l2 2h7a2 2 0 012 2v8a2 2 0 01-2 2h-13a2 2 0 01-2-2z"/>',
  ellipsis: `<circle cx="6" cy="12" r="1.6" ${FILL} stroke="none"/><circle cx="12" cy="12" r="1.6" ${FILL} stroke="none"/><circle cx="18" cy="12" r="1.6" ${FILL} stroke="none"/>`,
  doc: '<path d="M7 3.5h7l4.5 4.5v12.5H7z"/><path d="M14 3.5V8h4.5"/><path d="M9.5 13h6M9.5 16.5h6"/>',
  copy: '<rect x="8.5" y="8.5" width="11" height="11" rx="2"/><path d="M15.5 8.5v-2a2 2 0 00-2-2h-7a2 2 0 00-2 2v7a2 2 0 002 2h2"/>',
  trash: '<path d="M4.5 6.5h15"/><path d="M9.5 6.5v-2h5v2"/><path d="M6.5 6.5l1 13h9l1-13"/><path d="M10.5 10.5v5.5M13.5 10.5v5.5"/>',
  restore: '<path d="M5 12a7 7 0 107-7 7 7 0 00-5.6 2.8"/><path d="M6 3.8v4h4"/>',
  info: '<circle cx="12" cy="12" r="8.5"/><path d="M12 11v5.5M12 7.7v.1"/>',
  warning: '<path d="M12 4l9 15.5H3z"/><path d="M12 10v4.5M12 17.3v.1"/>',
  expand: '<path d="M4.5 9V4.5H9M15 4.5h4.5V9M19.5 15v4.5H15M9 19.5H4.5V15"/>',
  play: `<path d="M8 5.7v12.6a1 1 0 001.5.9l9.8-6.3a1 1 0 000-1.8L9.5 4.8A1 1 0 008 5.7z" ${FILL}/>`,
  pause: `<rect x="6.5" y="5" width="4" height="14" rx="1.3" ${FILL}/><rect x="13.5" y="5" width="4" height="14" rx="1.3" ${FILL}/>`,
  stop: `<rect x="6" y="6" width="12" height="12" rx="2.2" ${FILL}/>`,
  speaker: '<path d="M4.5 9.5h3l4.5-4v13l-4.5-4h-3z"/><path d="M15 9.5a3.5 3.5 0 010 5"/><path d="M17.5 7a7 7 0 010 10"/>',
  translate: '<path d="M3.5 5.5h8M7.5 3.5v2M9.5 5.5c-.5 3-2.5 5.5-5.5 7M5.5 8.5c1 1.8 2.6 3.2 4.5 4"/><path d="M12.5 20.5l4-10 4 10M14 17h5"/>',
  gear: '<circle cx="12" cy="12" r="3"/><circle cx="12" cy="12" r="6.5"/><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"/>',
  search: '<circle cx="10.5" cy="10.5" r="6"/><path d="M15 15l5 5"/>',
  sidebar: '<rect x="3.5" y="5" width="17" height="14" rx="2.5"/><path d="M9.5 5v14"/>',
  x: '<path d="M6 6l12 12M18 6L6 18"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  book: '<path d="M12 6.5c-2-1.5-4.5-2-8-2v13c3.5 0 6 .5 8 2 2-1.5 4.5-2 8-2v-13c-3.5 0-6 .5-8 2z"/><path d="M12 6.5v13"/>',
});

const entities = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (ch) => entities[ch]);
}

export function icon(name, { size = 18, className = '' } = {}) {
  const drawing = Object.hasOwn(icons, name) ? icons[name] : '';
  const classes = className ? `icon ${escapeHtml(className)}` : 'icon';
  const px = escapeHtml(size);
  return (
    `<svg class="${classes}" width="${px}" height="${px}" viewBox="0 0 24 24" fill="none" ` +
    `stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" ` +
    `aria-hidden="true">${drawing}</svg>`
  );
}

// A template element parses table rows and other fragments in any context.
export function htmlElement(html) {
  const template = document.createElement('template');
  template.innerHTML = String(html).trim();
  return template.content.firstElementChild;
}

// A row of a form card (the settings page and the sections the features add to it): the label on
// the left, the control (markup) on the right.
export function settingsRow(label, control) {
  return `<div class="form-row"><span>${escapeHtml(label)}</span>${control}</div>`;
}

// ---- The one open menu or popover ---------------------------------------------------------

const EDGE = 8;
let open = null; // { element, installTimer, removers, returnFocus }

// `restoreFocus`: the surface was left from the keyboard or by a choice, so the focus goes back to
// where it was when the surface opened (or where its opener asked) instead of to the page's body.
export function closeMenu({ restoreFocus = false } = {}) {
  if (!open) return;
  const { element, installTimer, removers, returnFocus } = open;
  open = null;
  clearTimeout(installTimer);
  for (const remove of removers) remove();
  const hadFocus = element.contains(document.activeElement);
  element.remove();
  if ((restoreFocus || hadFocus) && returnFocus?.isConnected) returnFocus.focus({ preventScroll: true });
}

// The element that has the keyboard focus now, when it is one that can take it back.
function focusedElement() {
  const active = document.activeElement;
  return active && active !== document.body && typeof active.focus === 'function' ? active : null;
}

function listenUntilClosed(state, target, type, handler) {
  target.addEventListener(type, handler, true);
  state.removers.push(() => target.removeEventListener(type, handler, true));
}

// Deferred so that the press or click that opened the surface does not close it again.
function remember(element, { closeOnBlur, returnFocus }) {
  const state = { element, installTimer: 0, removers: [], returnFocus };
  open = state;
  state.installTimer = setTimeout(() => {
    if (open !== state) return;
    listenUntilClosed(state, document, 'pointerdown', (event) => {
      if (!element.contains(event.target)) closeMenu();
    });
    // Capture on the window runs before every other key handler of the page, so Escape only
    // closes the menu and never also reaches the reader or the app shell.
    listenUntilClosed(state, window, 'keydown', (event) => {
      if (event.key !== 'Escape') return;
      event.stopImmediatePropagation();
      event.stopPropagation();
      closeMenu({ restoreFocus: true });
    });
    // Only the window's own blur: in the capture phase the window also sees every element's
    // blur, and a press on a menu item blurs the button that opened the menu.
    if (closeOnBlur) {
      listenUntilClosed(state, window, 'blur', (event) => {
        if (event.target === event.currentTarget) closeMenu();
      });
    }
  }, 0);
}

function isElement(anchor) {
  return typeof anchor?.getBoundingClientRect === 'function';
}

function menuItemButton(item) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'menu-item';
  if (item.destructive) button.classList.add('destructive');
  if (item.indent) button.classList.add('indent');
  button.setAttribute('role', 'menuitem');
  const swatch = item.swatch ? `<span class="swatch" style="background: ${escapeHtml(item.swatch)}"></span>` : '';
  button.innerHTML =
    `<span class="menu-check">${item.checked ? '✓' : ''}</span>` +
    swatch +
    `<span class="menu-label">${escapeHtml(item.label)}</span>`;
  if (item.disabled) button.disabled = true;
  button.addEventListener('click', () => {
    closeMenu({ restoreFocus: true });
    item.action?.();
  });
  return button;
}

// Keys inside a menu: the arrows, Home and End move among its items (Enter and Space choose, as
// on any button); Tab leaves it, closed, from the control that opened it. None of them reaches the
// page's other key handlers (the reader's arrows turn pages).
function menuKeys(menu) {
  return (event) => {
    const items = [...menu.querySelectorAll('.menu-item:not(:disabled)')];
    const at = items.indexOf(document.activeElement);
    let next = null;
    if (event.key === 'ArrowDown') next = items[(at + 1) % items.length];
    else if (event.key === 'ArrowUp') next = items[at <= 0 ? items.length - 1 : at - 1];
    else if (event.key === 'Home') next = items[0];
    else if (event.key === 'End') next = items.at(-1);
    else if (event.key === 'Tab') {
      closeMenu({ restoreFocus: true });
      return;
    } else return;
    event.preventDefault();
    event.stopPropagation();
    next?.focus({ preventScroll: true });
  };
}

export function showMenu(items, anchor) {
  const returnFocus = isElement(anchor) && typeof anchor.focus === 'function' ? anchor : focusedElement();
  closeMenu();
  const menu = document.createElement('div');
  menu.className = 'menu';
  menu.setAttribute('role', 'menu');
  menu.tabIndex = -1;
  menu.addEventListener('keydown', menuKeys(menu));
  for (const item of items) {
    if (!item) continue;
    if (item === 'separator') {
      menu.append(Object.assign(document.createElement('div'), { className: 'menu-separator' }));
    } else if (item.header) {
      menu.append(htmlElement(`<div class="menu-header">${escapeHtml(item.header)}</div>`));
    } else {
      menu.append(menuItemButton(item));
    }
  }
  document.body.append(menu);

  const { width, height } = menu.getBoundingClientRect();
  let left;
  let top;
  let above;
  if (isElement(anchor)) {
    const r = anchor.getBoundingClientRect();
    left = r.right - width;
    if (left < EDGE) left = r.left;
    top = r.bottom + 4;
    above = r.top - 4;
  } else {
    left = anchor.x;
    top = anchor.y;
    above = anchor.y;
  }
  left = Math.max(EDGE, Math.min(left, window.innerWidth - width - EDGE));
  if (top + height > window.innerHeight - EDGE) top = Math.max(EDGE, above - height);
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  remember(menu, { closeOnBlur: true, returnFocus });
  // The menu takes the focus, on its first item, so that the keyboard works in it at once.
  (menu.querySelector('.menu-item:not(:disabled)') ?? menu).focus({ preventScroll: true });
  return menu;
}

// A popover holds a form or similar, so it survives the window losing focus (a dialog or the
// keyboard focus moving elsewhere must not throw away what the user typed). Closed from the
// keyboard, it gives the focus to `returnFocus`, else back to where it was.
export function showPopover(content, anchor, { returnFocus = focusedElement() } = {}) {
  closeMenu();
  const popover = document.createElement('div');
  popover.className = 'menu popover';
  popover.append(content);
  document.body.append(popover);
  const { width } = popover.getBoundingClientRect();
  const r = anchor.getBoundingClientRect();
  const left = Math.max(EDGE, Math.min(r.left + r.width / 2 - width / 2, window.innerWidth - width - EDGE));
  popover.style.left = `${left}px`;
  popover.style.top = `${r.bottom + 6}px`;
  remember(popover, { closeOnBlur: false, returnFocus });
  return closeMenu;
}

// ---- Toast --------------------------------------------------------------------------------

const TOAST_MS = 2600;
let toastTimer = 0;

export function showToast(text) {
  let toast = document.getElementById('app-toast');
  if (!toast) {
    toast = document.createElement('div');
    toast.id = 'app-toast';
    toast.className = 'toast';
    document.body.append(toast);
  }
  toast.textContent = text;
  toast.classList.add('visible');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => toast.classList.remove('visible'), TOAST_MS);
}

// ---- Relative times -----------------------------------------------------------------------

const units = [
  ['year', 31_536_000],
  ['month', 2_592_000],
  ['week', 604_800],
  ['day', 86_400],
  ['hour', 3_600],
  ['minute', 60],
];
let relativeFormat = null;

export function relativeTime(iso) {
  const seconds = (Date.parse(iso) - Date.now()) / 1000;
  if (!Number.isFinite(seconds)) return '';
  const [unit, size] = units.find(([, s]) => s <= Math.abs(seconds)) ?? ['second', 1];
  relativeFormat ??= new Intl.RelativeTimeFormat('en', { numeric: 'auto' });
  return relativeFormat.format(Math.round(seconds / size), unit);
}
