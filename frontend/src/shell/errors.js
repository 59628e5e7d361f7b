// The text of a failure as the page tells it (in a dialog, a toast or a notice): an Error's
// message, or the failure itself as text. Commands reject with their error text, a plain string.
export function messageOf(error) {
  return error?.message || String(error);
}
