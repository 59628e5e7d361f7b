// The reader's go-to popover: a field for a page number under the page label, whose Go button is
// enabled only for a whole number within the book.
import { escapeHtml, htmlElement, showPopover } from '../shell/ui.js';

// The page number typed, or null when it is not a whole number from 1 to `pageCount`.
function pageEntry(text, pageCount) {
  const trimmed = String(text).trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const number = Number(trimmed);
  return number >= 1 && number <= pageCount ? number : null;
}

// Shows the popover at `anchor` with `currentPage` (0-based) filled in; a valid entry closes it
// and calls `go` with the page index. Left with Escape, the focus goes to `returnFocus`. Answers
// the popover's form.
export function showGoToPopover(anchor, { pageCount, currentPage, returnFocus, go }) {
  const form = htmlElement(
    '<form class="goto">' +
      '<div class="goto-title">Go to Page</div>' +
      '<div class="goto-row">' +
      `<input type="text" inputmode="numeric" autocomplete="off" placeholder="${escapeHtml(`1 – ${pageCount}`)}" ` +
      `value="${escapeHtml(currentPage + 1)}">` +
      '<button type="submit" class="button primary">Go</button>' +
      '</div></form>',
  );
  const input = form.querySelector('input');
  const button = form.querySelector('button');
  const check = () => {
    button.disabled = pageEntry(input.value, pageCount) === null;
  };
  check();
  const close = showPopover(form, anchor, { returnFocus });
  input.addEventListener('input', check);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const number = pageEntry(input.value, pageCount);
    if (number === null) return;
    close();
    go(number - 1);
  });
  input.focus();
  input.select();
  return form;
}
