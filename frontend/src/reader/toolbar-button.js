// A button of the reader's toolbar; the reader and its features build their controls with it.
import { escapeHtml } from '../shell/ui.js';

export function toolbarButton(action, title, content, { classes = '', disabled = false } = {}) {
  const className = classes ? `tb-button ${classes}` : 'tb-button';
  return (
    `<button type="button" class="${escapeHtml(className)}" data-action="${escapeHtml(action)}" ` +
    `title="${escapeHtml(title)}"${disabled ? ' disabled' : ''}>${content}</button>`
  );
}
