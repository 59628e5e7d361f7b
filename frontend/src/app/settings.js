// The settings page of the library window and its Credits sheet. The page keeps no state of its
// own: it is rebuilt from the app shell and the stores whenever something it shows changes.
//
// The page is a list of sections. Each one names its rows, the click attributes of its buttons
// and, when it shows values that must be fetched, a filler that completes them on the new page:
//
//   { id, title,
//     rows(context)   -> array of row markup (see settingsRow in ui.js), every dynamic part escaped,
//     clicks          -> optional { 'data-…': (value, context, button) => … },
//     fill(page)      -> optional promise; not awaited, a failure leaves the placeholder }
//
// where context is { app, rebuild } and rebuild() builds the page again in the same container.
// The features' sections are added with addSettingsSection (features.js joins them); by default a
// section goes in front of the keyboard shortcuts, after Appearance and after the sections added
// before it.
import { creditedVoiceNames } from '../readaloud/catalogue.js';
import { openURL } from '../shell/bridge.js';
import { supportEmail } from '../shell/config.js';
import { showSheet } from '../shell/sheet.js';
import { formatShortcut, shortcutActions, shortcutStore } from '../shell/shortcuts.js';
import { escapeHtml, htmlElement, icon, settingsRow } from '../shell/ui.js';

export const themeChoices = Object.freeze(
  [
    { id: 'system', title: 'System' },
    { id: 'light', title: 'Light' },
    { id: 'dark', title: 'Dark' },
  ].map((choice) => Object.freeze(choice)),
);

function appearanceRows({ app }) {
  const buttons = themeChoices
    .map(
      ({ id, title }) =>
        `<button type="button"${id === app.appearance ? ' class="selected"' : ''} ` +
        `data-theme-choice="${escapeHtml(id)}">${escapeHtml(title)}</button>`,
    )
    .join('');
  return [settingsRow('Theme', `<span class="segmented">${buttons}</span>`)];
}

function shortcutRow(action) {
  const current = shortcutStore.shortcut(action.id);
  const recording = shortcutStore.recording === action.id;
  const isDefault = shortcutStore.isDefault(action.id);
  const id = escapeHtml(action.id);
  const recorderClass = `recorder${recording ? ' recording' : ''}${current ? '' : ' none'}`;
  const recorderText = recording ? 'Type shortcut…' : formatShortcut(current);
  const recorderTip = recording ? 'Press Esc to cancel' : 'Click to change the shortcut';
  const cell =
    `<span class="shortcut-cell">` +
    `<button type="button" class="${recorderClass}" data-record="${id}" title="${recorderTip}">` +
    `${escapeHtml(recorderText)}</button>` +
    `<button type="button" class="icon-button${isDefault ? ' hidden' : ''}" data-reset="${id}" ` +
    `title="Restore default shortcut"${isDefault ? ' disabled' : ''}>${icon('restore', { size: 16 })}</button>` +
    `</span>`;
  return settingsRow(action.title, cell);
}

function shortcutRows(navigation) {
  return shortcutActions.filter((action) => action.navigation === navigation).map(shortcutRow);
}

function restoreAllRow() {
  const { notice } = shortcutStore;
  const left = notice ? `<span class="notice">${icon('info', { size: 15 })}${escapeHtml(notice)}</span>` : '<span></span>';
  const allDefault = shortcutActions.every((action) => shortcutStore.isDefault(action.id));
  return (
    `<div class="form-row">${left}` +
    `<button type="button" class="button" data-reset-all${allDefault ? ' disabled' : ''}>Restore Default Shortcuts</button>` +
    `</div>`
  );
}

const shortcutClicks = {
  'data-record': (id) => {
    if (shortcutStore.recording === id) shortcutStore.cancelRecording();
    else shortcutStore.startRecording(id);
  },
  'data-reset': (id) => shortcutStore.reset(id),
};

export const settingsSections = [
  {
    id: 'appearance',
    title: 'Appearance',
    rows: appearanceRows,
    clicks: { 'data-theme-choice': (value, { app }) => app.setAppearance(value) },
  },
  {
    id: 'shortcutsReading',
    title: 'Keyboard Shortcuts: Reading',
    rows: () => shortcutRows(true),
    clicks: shortcutClicks,
  },
  {
    id: 'shortcutsView',
    title: 'Keyboard Shortcuts: View',
    rows: () => [...shortcutRows(false), restoreAllRow()],
    clicks: { ...shortcutClicks, 'data-reset-all': () => shortcutStore.resetAll() },
  },
  {
    id: 'help',
    title: 'Help',
    rows: () => [
      settingsRow('Support', '<button type="button" class="button" data-support>Contact Support</button>'),
      settingsRow('Credits', '<button type="button" class="button" data-credits>View</button>'),
    ],
    clicks: {
      // The opener's failure is not shown: there is nothing the user could do about it here.
      'data-support': () => openURL(`mailto:${supportEmail}`).catch(() => {}),
      'data-credits': () => showCredits(),
    },
  },
];

export function addSettingsSection(section, { before = 'shortcutsReading' } = {}) {
  const at = settingsSections.findIndex((other) => other.id === before);
  settingsSections.splice(at === -1 ? settingsSections.length : at, 0, section);
}

function sectionMarkup(section, context) {
  return (
    `<section class="form-section"><div class="form-header">${escapeHtml(section.title)}</div>` +
    `<div class="form-card">${section.rows(context).join('')}</div></section>`
  );
}

// The nearest button decides, by the first click attribute (in section order) that it carries.
function clickHandler(context) {
  const handlers = [];
  for (const section of settingsSections) {
    for (const [attribute, handler] of Object.entries(section.clicks ?? {})) handlers.push([attribute, handler]);
  }
  return (event) => {
    const button = event.target.closest?.('button');
    if (!button || !event.currentTarget.contains(button)) return;
    const found = handlers.find(([attribute]) => button.hasAttribute(attribute));
    if (found) found[1](button.getAttribute(found[0]), context, button);
  };
}

export function renderSettings(container, app) {
  const context = { app, rebuild: () => renderSettings(container, app) };
  const sections = [...settingsSections];
  const page = htmlElement(`<div class="form">${sections.map((section) => sectionMarkup(section, context)).join('')}</div>`);
  page.addEventListener('click', clickHandler(context));
  // Started, not awaited: the page shows its placeholders until each filler is done, and a filler
  // that ends after a newer rebuild only touches this detached page.
  for (const section of sections) {
    if (section.fill) Promise.resolve().then(() => section.fill(page)).catch(() => {});
  }
  container.replaceChildren(page);
  container.classList.add('settings-body');
  showNewNotice(page);
  return page;
}

// A new shortcut notice is brought into view: it stands in the last row of the page, below the
// window's lower edge when the recorder is near the top. Once the library has put back its
// scroll position after this render.
let shownNotice = null;
function showNewNotice(page) {
  const { notice } = shortcutStore;
  if (notice === shownNotice) return;
  shownNotice = notice;
  if (!notice) return;
  queueMicrotask(() => page.querySelector('.notice')?.scrollIntoView?.({ block: 'nearest' }));
}

// ---- Credits ------------------------------------------------------------------------------

// The catalogue of natural voices belongs to read aloud, which hands it over when it loads; until
// then the sheet has no voices to credit and leaves their paragraph out.
let voiceCatalogue = null;

export function setVoiceCatalogue(catalogue) {
  voiceCatalogue = Array.isArray(catalogue) ? catalogue : null;
}

function creditsParagraphs() {
  return [
    voiceCatalogue &&
      `<p><strong>Natural voices</strong> from the Piper project. Voices under CC BY: ` +
        `${escapeHtml(creditedVoiceNames(voiceCatalogue))}.</p>`,
    '<p><strong>Translation</strong> with the Opus-MT models by Helsinki-NLP (CC BY 4.0).</p>',
    '<p><strong>Manga text reading</strong> with PP-OCRv4 from PaddleOCR and manga-ocr (Apache 2.0).</p>',
    '<p><strong>Manga lettering</strong> in the Comic Neue font (SIL Open Font License 1.1).</p>',
  ].filter(Boolean);
}

export function showCredits() {
  showSheet({
    title: 'Credits',
    content: `<div class="sheet-body credits-list">${creditsParagraphs().join('')}</div>`,
  });
}
