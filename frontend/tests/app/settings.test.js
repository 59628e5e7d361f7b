import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { creditedVoiceNames } from '../../src/readaloud/catalogue.js';
import {
  addSettingsSection,
  renderSettings,
  setVoiceCatalogue,
  settingsSections,
  showCredits,
} from '../../src/app/settings.js';
import { shortcutActions, shortcutStore } from '../../src/shell/shortcuts.js';
import { installFakeShell } from '../shell/fake-shell.js';

let shell;
let container;
let app;
let stopRerender;

const texts = (selector, root = container) => [...root.querySelectorAll(selector)].map((node) => node.textContent);
const button = (selector) => container.querySelector(selector);
const rowLabels = (title) => {
  const section = [...container.querySelectorAll('.form-section')].find(
    (node) => node.querySelector('.form-header').textContent === title,
  );
  return [...section.querySelectorAll('.form-row')].map((row) => row.firstElementChild.textContent);
};

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  Object.assign(shortcutStore, { custom: {}, recording: null, notice: null });
  shell = installFakeShell();
  container = document.createElement('div');
  document.body.replaceChildren(container);
  app = { appearance: 'system', setAppearance: vi.fn() };
  // The app shell rebuilds the page on every change of the shortcut store while it is shown.
  stopRerender = shortcutStore.subscribe(() => renderSettings(container, app));
  renderSettings(container, app);
});

afterEach(() => {
  stopRerender();
  setVoiceCatalogue(null);
  document.body.replaceChildren();
  vi.useRealTimers();
});

describe('page frame', () => {
  test('groups, rows and the container class', () => {
    expect(container.classList.contains('settings-body')).toBe(true);
    expect(container.firstElementChild.className).toBe('form');
    expect(texts('.form-section > .form-header')).toEqual([
      'Appearance',
      'Keyboard Shortcuts: Reading',
      'Keyboard Shortcuts: View',
      'Help',
    ]);
    expect(container.querySelectorAll('.form-section > .form-card > .form-row').length).toBe(14);
    expect(rowLabels('Appearance')).toEqual(['Theme']);
    expect(rowLabels('Keyboard Shortcuts: Reading')).toEqual(
      shortcutActions.filter((action) => action.navigation).map((action) => action.title),
    );
    expect(rowLabels('Keyboard Shortcuts: View')).toEqual(['Show / Hide Thumbnails', 'Maximize Window', '']);
    expect(rowLabels('Help')).toEqual(['Support', 'Credits']);
    expect(texts('[data-support], [data-credits]')).toEqual(['Contact Support', 'View']);
  });

  test('theme choices show the current appearance and set a new one', () => {
    app.appearance = 'light';
    renderSettings(container, app);
    const choices = [...container.querySelectorAll('.segmented [data-theme-choice]')];
    expect(choices.map((node) => [node.dataset.themeChoice, node.textContent, node.classList.contains('selected')])).toEqual([
      ['system', 'System', false],
      ['light', 'Light', true],
      ['dark', 'Dark', false],
    ]);
    choices[2].click();
    expect(app.setAppearance).toHaveBeenCalledWith('dark');
  });

  test('Contact Support opens a mail to the support address', async () => {
    button('[data-support]').click();
    await vi.waitFor(() => expect(shell.callsOf('plugin:opener|open_url').length).toBe(1));
    expect(shell.callsOf('plugin:opener|open_url')[0].payload).toEqual({ url: 'mailto:support@velumora.app' });
  });
});

describe('shortcut rows', () => {
  const recorder = (id) => button(`[data-record="${id}"]`);

  test('the recorder starts, cancels on a second click and moves to another action', () => {
    expect([recorder('goToPage').textContent, recorder('goToPage').title]).toEqual([
      'Ctrl+L',
      'Click to change the shortcut',
    ]);
    recorder('goToPage').click();
    expect(shortcutStore.recording).toBe('goToPage');
    expect([recorder('goToPage').textContent, recorder('goToPage').title, recorder('goToPage').className]).toEqual([
      'Type shortcut…',
      'Press Esc to cancel',
      'recorder recording',
    ]);
    recorder('lastPage').click();
    expect(shortcutStore.recording).toBe('lastPage');
    expect(recorder('goToPage').classList.contains('recording')).toBe(false);
    recorder('lastPage').click();
    expect(shortcutStore.recording).toBe(null);
    expect(container.querySelectorAll('.recorder.recording').length).toBe(0);
  });

  test('at the defaults every restore button is hidden and Restore Default Shortcuts is disabled', () => {
    const resets = [...container.querySelectorAll('[data-reset]')];
    expect(resets.length).toBe(10);
    expect(resets.every((node) => node.classList.contains('hidden') && node.disabled)).toBe(true);
    expect(button('[data-reset-all]').disabled).toBe(true);
  });

  test('a changed or cleared shortcut shows its restore button, which restores it', () => {
    shortcutStore.custom = { goToPage: { code: 'KeyG', mod: true }, toggleBookmark: null };
    renderSettings(container, app);
    expect(recorder('goToPage').textContent).toBe('Ctrl+G');
    expect([recorder('toggleBookmark').textContent, recorder('toggleBookmark').classList.contains('none')]).toEqual([
      'None',
      true,
    ]);
    const visible = [...container.querySelectorAll('[data-reset]:not(.hidden)')].map((node) => node.dataset.reset);
    expect(visible).toEqual(['goToPage', 'toggleBookmark']);
    expect(button('[data-reset-all]').disabled).toBe(false);

    button('[data-reset="goToPage"]').click();
    expect(shortcutStore.isDefault('goToPage')).toBe(true);
    expect(recorder('goToPage').textContent).toBe('Ctrl+L');
    button('[data-reset-all]').click();
    expect(shortcutStore.isDefault('toggleBookmark')).toBe(true);
    expect(button('[data-reset-all]').disabled).toBe(true);
  });

  test('the notice stands left of Restore Default Shortcuts, escaped', () => {
    const lastRow = () => button('[data-reset-all]').closest('.form-row');
    expect(lastRow().firstElementChild.outerHTML).toBe('<span></span>');
    shortcutStore.show('<b>Ctrl+Q</b> is reserved.');
    const notice = lastRow().querySelector('.notice');
    expect(notice.textContent).toBe('<b>Ctrl+Q</b> is reserved.');
    expect(notice.querySelector('b')).toBe(null);
    expect(notice.querySelector('svg.icon')).not.toBe(null);
  });
});

describe('sections added by other modules', () => {
  test('go between Appearance and the shortcuts, with their clicks and fillers', async () => {
    const clicked = vi.fn();
    const fill = vi.fn(async (page) => {
      page.querySelector('.extra-summary').textContent = 'filled';
    });
    const failing = { id: 'failing', title: 'Failing', rows: () => [], fill: () => Promise.reject(new Error('offline')) };
    const extra = {
      id: 'extra',
      title: 'Extra',
      rows: () => [
        '<div class="form-row"><span>Summary</span><span class="value extra-summary">…</span></div>',
        '<div class="form-row"><span>Action</span><button data-extra="7">Go</button></div>',
      ],
      clicks: { 'data-extra': (value, context) => clicked(value, context.app) },
      fill,
    };
    addSettingsSection(extra);
    addSettingsSection(failing);
    try {
      const page = renderSettings(container, app);
      expect(texts('.form-section > .form-header').slice(0, 4)).toEqual([
        'Appearance',
        'Extra',
        'Failing',
        'Keyboard Shortcuts: Reading',
      ]);
      expect(texts('.extra-summary')).toEqual(['…']);
      await vi.waitFor(() => expect(texts('.extra-summary')).toEqual(['filled']));
      expect(fill).toHaveBeenCalledWith(page);
      button('[data-extra]').click();
      expect(clicked).toHaveBeenCalledWith('7', app);
    } finally {
      settingsSections.splice(settingsSections.indexOf(extra), 1);
      settingsSections.splice(settingsSections.indexOf(failing), 1);
    }
  });

  test('a section can rebuild the page in place', () => {
    const extra = {
      id: 'rebuilding',
      title: 'Rebuilding',
      rows: () => ['<div class="form-row"><span>Again</span><button data-again>Again</button></div>'],
      clicks: { 'data-again': (value, { rebuild }) => rebuild() },
    };
    addSettingsSection(extra);
    try {
      const before = renderSettings(container, app);
      button('[data-again]').click();
      expect(container.firstElementChild).not.toBe(before);
      expect(container.querySelectorAll('.form').length).toBe(1);
    } finally {
      settingsSections.splice(settingsSections.indexOf(extra), 1);
    }
  });
});

describe('credits', () => {
  test.each([
    ['CC BY 4.0', 'commercial', true],
    ['CC-BY-SA 4.0', 'commercial', true],
    ['Creative Commons Attribution', 'commercial', true],
    ['cc by', 'commercial', true],
    ['MIT', 'commercial', false],
    ['Public domain, made nearby', 'commercial', false],
    ['CC BY-NC 4.0', 'non-commercial', false],
    [undefined, 'commercial', false],
  ])('licence %j of type %s credited: %s', (license, licenseType, credited) => {
    expect(creditedVoiceNames([{ name: 'Ona', license, licenseType }])).toBe(credited ? 'Ona' : '');
  });

  test('credited names keep catalogue order, joined by commas', () => {
    const catalogue = [
      { name: 'Ona', license: 'CC BY 4.0', licenseType: 'commercial' },
      { name: 'Ryan', license: 'CC BY-NC', licenseType: 'non-commercial' },
      { name: 'Alba', license: 'Attribution required', licenseType: 'commercial' },
    ];
    expect(creditedVoiceNames(catalogue)).toBe('Ona, Alba');
  });

  const sheet = () => document.querySelector('.sheet-backdrop');
  const paragraphs = () => texts('.credits-list p', document);

  test('the sheet opens from the page; without a voice catalogue it leaves out the voices', () => {
    button('[data-credits]').click();
    const dialog = sheet().querySelector('.sheet');
    expect([dialog.getAttribute('role'), dialog.getAttribute('aria-label')]).toEqual(['dialog', 'Credits']);
    expect(dialog.querySelector('.sheet-header').textContent).toBe('Credits');
    expect(paragraphs()).toEqual([
      'Translation with the Opus-MT models by Helsinki-NLP (CC BY 4.0).',
      'Manga text reading with PP-OCRv4 from PaddleOCR and manga-ocr (Apache 2.0).',
      'Manga lettering in the Comic Neue font (SIL Open Font License 1.1).',
    ]);
  });

  test('with a voice catalogue the first paragraph names the credited voices, escaped', () => {
    setVoiceCatalogue([
      { name: 'Ona', license: 'CC BY 4.0', licenseType: 'commercial' },
      { name: '<i>Pau</i>', license: 'CC BY 4.0', licenseType: 'commercial' },
    ]);
    showCredits();
    expect(paragraphs()[0]).toBe('Natural voices from the Piper project. Voices under CC BY: Ona, <i>Pau</i>.');
    expect(document.querySelector('.credits-list i')).toBe(null);
    expect(document.querySelector('.credits-list p strong').textContent).toBe('Natural voices');
  });

  test('Escape closes it and reaches no other key handler', () => {
    const others = vi.fn();
    document.addEventListener('keydown', others, true);
    window.addEventListener('keydown', others);
    try {
      showCredits();
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      expect(sheet()).toBe(null);
      expect(others).not.toHaveBeenCalled();
      // Closed: later keys are the page's again.
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      expect(others).toHaveBeenCalledTimes(2);
    } finally {
      document.removeEventListener('keydown', others, true);
      window.removeEventListener('keydown', others);
    }
  });

  test.each([
    ['the text inside the sheet', () => document.querySelector('.credits-list p'), true],
    ['the sheet header', () => document.querySelector('.sheet-header'), true],
    ['the backdrop', () => sheet(), false],
    ['the close button', () => document.querySelector('[data-close]'), false],
    ['the close icon', () => document.querySelector('[data-close] svg'), false],
  ])('a click on %s keeps it open: %s', (_, target, staysOpen) => {
    showCredits();
    target().dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(sheet() !== null).toBe(staysOpen);
  });

  test('opening it again replaces the open sheet and it survives a rebuild of the page', () => {
    showCredits();
    showCredits();
    expect(document.querySelectorAll('.sheet-backdrop').length).toBe(1);
    renderSettings(container, app);
    expect(sheet()).not.toBe(null);
  });
});
