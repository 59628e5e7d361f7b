// The dimmed dialog sheet the settings page and its features open over the window (credits,
// voices, translation languages). At most one is open: opening another replaces it.
import { escapeHtml, htmlElement, icon } from './ui.js';

let closeOpen = null;

// `content` is the markup below the header (a body, and for some sheets a search row above it);
// its dynamic parts must already be escaped. `onClose` runs once when the sheet goes away.
const FOCUSABLE = 'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea, a[href], [tabindex]:not([tabindex="-1"])';

export function showSheet({ title, label = title, className = '', content = '', onClose } = {}) {
  const opener = document.activeElement && document.activeElement !== document.body ? document.activeElement : null;
  closeOpen?.();
  for (const other of document.querySelectorAll('.sheet-backdrop')) other.remove();

  const classes = className ? `sheet ${escapeHtml(className)}` : 'sheet';
  const backdrop = htmlElement(
    `<div class="sheet-backdrop">` +
      `<div class="${classes}" role="dialog" aria-label="${escapeHtml(label)}">` +
      `<div class="sheet-header"><span>${escapeHtml(title)}</span>` +
      `<button type="button" class="icon-button" data-close title="Close">${icon('x', { size: 16 })}</button></div>` +
      content +
      `</div></div>`,
  );
  const sheet = backdrop.firstElementChild;

  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    window.removeEventListener('keydown', onKey, true);
    if (closeOpen === close) closeOpen = null;
    const hadFocus = backdrop.contains(document.activeElement);
    backdrop.remove();
    if (hadFocus && opener?.isConnected) opener.focus({ preventScroll: true });
    onClose?.();
  };
  // Tab and Shift+Tab go round the sheet's own controls while it is open: the page behind it is
  // dimmed and not to be reached.
  function keepTabInside(event) {
    const controls = [...sheet.querySelectorAll(FOCUSABLE)].filter((element) => !element.closest('[hidden]'));
    if (controls.length === 0) return;
    const at = controls.indexOf(document.activeElement);
    let next = null;
    if (at === -1) next = event.shiftKey ? controls.at(-1) : controls[0];
    else if (!event.shiftKey && at === controls.length - 1) next = controls[0];
    else if (event.shiftKey && at === 0) next = controls.at(-1);
    if (!next) return;
    event.preventDefault();
    next.focus();
  }
  // Captured on the window, before any other key handler of the page, so Escape closes the sheet
  // and does nothing else (no menu, reader or shortcut sees it).
  function onKey(event) {
    if (!backdrop.isConnected) {
      close();
      return;
    }
    if (event.key === 'Tab') {
      keepTabInside(event);
      return;
    }
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopImmediatePropagation();
    event.stopPropagation();
    close();
  }
  backdrop.addEventListener('click', (event) => {
    if (event.target === backdrop || event.target.closest?.('[data-close]')) close();
  });
  window.addEventListener('keydown', onKey, true);
  closeOpen = close;
  document.body.append(backdrop);
  // The sheet takes the focus (its close button first), so that the keyboard works in it at once.
  sheet.querySelector(FOCUSABLE)?.focus({ preventScroll: true });
  return { backdrop, sheet, close };
}
