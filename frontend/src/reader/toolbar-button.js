// A button of the reader's toolbar for one action of the action table (shell/actions.js), which
// gives the button its `data-action`; the reader and its features build their controls with it.
import { actionById, controlOf } from '../shell/actions.js';
import { formatShortcut, titleWithShortcut } from '../shell/shortcuts.js';
import { escapeHtml } from '../shell/ui.js';

export function toolbarButton(id, title, content, { classes = '', disabled = false } = {}) {
  const className = classes ? `tb-button ${classes}` : 'tb-button';
  return (
    `<button type="button" class="${escapeHtml(className)}" data-action="${escapeHtml(controlOf(id))}" ` +
    `title="${escapeHtml(title)}"${disabled ? ' disabled' : ''}>${content}</button>`
  );
}

// The tooltip of an action's button: its title with its current shortcut, or with the fixed keys
// of an app action.
export function toolbarTitle(id) {
  const action = actionById(id);
  const title = action.tooltip ?? action.title;
  return action.keys ? `${title} (${formatShortcut(action.keys)})` : titleWithShortcut(title, id);
}
