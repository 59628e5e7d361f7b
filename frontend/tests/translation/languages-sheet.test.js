import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { addSettingsSection, renderSettings } from '../../src/app/settings.js';
import {
  currentLanguageDownload,
  downloadLanguage,
  modelDownloadMB,
  removeLanguage,
  renderTranslationLanguages,
  showTranslationLanguages,
  translationSettingsSection,
} from '../../src/translation/languages-sheet.js';
import { installFakeShell } from '../shell/fake-shell.js';

// Translation alone on the settings page, joined the way the app joins it.
addSettingsSection(translationSettingsSection);

let shell;
let installed;
let dialogs;
let confirmAnswer;
let downloads; // model -> { resolve, reject } while a download is held

function backEnd({ hold = false } = {}) {
  downloads = new Map();
  dialogs = [];
  shell = installFakeShell({
    translate_installed: ({ models }) => models.map((model) => installed.has(model)),
    translate_download: ({ model }) => {
      if (!hold) {
        installed.add(model);
        return null;
      }
      return new Promise((resolve, reject) => {
        downloads.set(model, {
          resolve: () => {
            installed.add(model);
            resolve(null);
          },
          reject,
        });
      });
    },
    translate_delete: ({ model }) => {
      installed.delete(model);
      return null;
    },
    'plugin:dialog|message': (payload) => {
      dialogs.push(payload);
      return payload.cancelLabel ? confirmAnswer : null;
    },
  });
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const rowOf = (name, root = document) =>
  [...root.querySelectorAll('.translation-list .form-row')].find((row) => row.firstElementChild.textContent === name);
const cellText = (name) =>
  [...rowOf(name).querySelector('.model-cell').children].map((node) => node.textContent.trim()).join(' ');
const progressLabel = (name) => rowOf(name)?.querySelector('.progress-label')?.textContent;

function openSheet() {
  showTranslationLanguages();
  return vi.waitFor(() => expect(rowOf('English')).toBeDefined());
}

beforeEach(() => {
  installed = new Set();
  confirmAnswer = true;
  backEnd();
});

afterEach(async () => {
  // No download outlives its test.
  for (const { resolve } of downloads.values()) resolve();
  await vi.waitFor(() => expect(currentLanguageDownload()).toBeNull());
  document.body.replaceChildren();
  delete window.velumoraShell;
});

describe('settings row', () => {
  test('a Translation section after Appearance with the summary of the available languages', async () => {
    // Türkçe and Ελληνικά would need their models into English too.
    installed = new Set(['opus-mt-pl-en', 'opus-mt-en-mul', 'opus-mt-ko-en']);
    const container = document.createElement('div');
    document.body.append(container);
    renderSettings(container, { appearance: 'system', setAppearance() {} });
    const headers = [...container.querySelectorAll('.form-header')].map((node) => node.textContent);
    expect(headers.slice(0, 2)).toEqual(['Appearance', 'Translation']);
    const summary = container.querySelector('.value.translation-summary');
    expect(summary.textContent).toBe('…');
    await vi.waitFor(() => expect(summary.textContent).toBe('English, Polski, 한국어'));
    container.querySelector('[data-translation-languages]').click();
    await vi.waitFor(() => expect(document.querySelector('.sheet[aria-label="Translation Languages"]')).not.toBeNull());
  });
});

describe('the sheet', () => {
  test('rows and their download sizes follow the models installed now', async () => {
    await openSheet();
    expect(document.querySelectorAll('.translation-list .form-row')).toHaveLength(26);
    expect(cellText('English')).toBe('Included');
    expect(cellText('Polski')).toBe(`Download (${2 * modelDownloadMB} MB)`);
    installed = new Set(['opus-mt-pl-en', 'opus-mt-en-mul']);
    await renderTranslationLanguages();
    expect(cellText('Polski')).toBe('Downloaded Remove');
    expect(rowOf('Polski').querySelector('.value.ok svg')).not.toBeNull();
    expect(rowOf('Polski').querySelector('[data-pack-remove]').getAttribute('data-pack-remove')).toBe('pl');
    // Korean and Greek share the multi-target model: each misses one model.
    expect(cellText('한국어')).toBe('Download (110 MB)');
    expect(cellText('Ελληνικά')).toBe('Download (110 MB)');
    expect(cellText('Deutsch')).toBe('Download (220 MB)');
  });

  test('closes on Escape, on the backdrop and on its close button, never on a click inside', async () => {
    for (const close of [
      () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })),
      () => document.querySelector('.sheet-backdrop').click(),
      () => document.querySelector('.sheet [data-close] svg').dispatchEvent(new MouseEvent('click', { bubbles: true })),
    ]) {
      await openSheet();
      rowOf('English').click();
      expect(document.querySelector('.sheet')).not.toBeNull();
      close();
      expect(document.querySelector('.sheet-backdrop')).toBeNull();
    }
  });
});

describe('downloading a language', () => {
  const progress = (file, loaded, total) => shell.emit('model-progress', { file, loaded, total });

  test('progress by model and by encoder and decoder half', async () => {
    backEnd({ hold: true });
    await openSheet();
    rowOf('Deutsch').querySelector('[data-pack-download]').click();
    await vi.waitFor(() => expect(progressLabel('Deutsch')).toBe('1/2 · 0%'));
    expect(rowOf('Deutsch').querySelector('.progress-bar').style.width).toBe('0%');
    // Every other download button waits.
    expect(rowOf('Français').querySelector('[data-pack-download]').disabled).toBe(true);
    const seen = [];
    const step = async (file, loaded, total) => {
      progress(file, loaded, total);
      await settle();
      seen.push(progressLabel('Deutsch'));
    };
    await step('encoder_model_quantized.onnx', 50, 100);
    await step('tokenizer.json', 10, 10);
    await step('decoder_model_merged_quantized.onnx', 100, 100);
    await step('encoder_model_quantized.onnx', 5, 0);
    downloads.get('opus-mt-de-en').resolve();
    await vi.waitFor(() => expect(shell.callsOf('translate_download')).toHaveLength(2));
    await step('decoder_model_merged_quantized.onnx', 50, 100);
    expect(seen).toEqual(['1/2 · 13%', '1/2 · 13%', '1/2 · 50%', '1/2 · 50%', '2/2 · 88%']);
    expect(document.querySelector('.translation-summary')).toBeNull();
    downloads.get('opus-mt-en-de').resolve();
    await vi.waitFor(() => expect(cellText('Deutsch')).toBe('Downloaded Remove'));
    expect(shell.listenerCount('model-progress')).toBe(0);
  });

  test('one missing model shows the percentage alone; the summary tells the download', async () => {
    installed = new Set(['opus-mt-pl-en', 'opus-mt-en-mul']);
    backEnd({ hold: true });
    const summary = Object.assign(document.createElement('span'), { className: 'translation-summary' });
    document.body.append(summary);
    await openSheet();
    const running = downloadLanguage('ko');
    await vi.waitFor(() => expect(progressLabel('한국어')).toBe('0%'));
    expect(summary.textContent).toBe('Downloading 한국어… 0%');
    progress('decoder_model_merged_quantized.onnx', 1, 2);
    await vi.waitFor(() => expect(progressLabel('한국어')).toBe('75%'));
    expect(summary.textContent).toBe('Downloading 한국어… 75%');
    expect(shell.callsOf('translate_download').map((call) => call.payload.model)).toEqual(['opus-mt-ko-en']);
    downloads.get('opus-mt-ko-en').resolve();
    await running;
    await vi.waitFor(() => expect(summary.textContent).toBe('English, Polski, 한국어'));
  });

  test('one download at a time: the slot is taken before anything is awaited', async () => {
    backEnd({ hold: true });
    const first = downloadLanguage('de');
    await downloadLanguage('fr');
    expect(shell.callsOf('translate_installed')).toHaveLength(1);
    await vi.waitFor(() => expect(downloads.has('opus-mt-de-en')).toBe(true));
    downloads.get('opus-mt-de-en').resolve();
    await vi.waitFor(() => expect(downloads.has('opus-mt-en-de')).toBe(true));
    downloads.get('opus-mt-en-de').resolve();
    await first;
    expect(shell.callsOf('translate_download').map((call) => call.payload.model)).toEqual(['opus-mt-de-en', 'opus-mt-en-de']);
  });

  test.each([
    ['http 404', 'The language could not be downloaded. Check your internet connection and try again.'],
    [new Error('Network: could not resolve host'), 'The language could not be downloaded. Check your internet connection and try again.'],
    ['No space left on device (os error 28)', 'No space left on device (os error 28)'],
  ])('a failure (%s) is told once the row has its button back', async (error, message) => {
    backEnd({ hold: true });
    await openSheet();
    const running = downloadLanguage('de');
    await vi.waitFor(() => expect(downloads.has('opus-mt-de-en')).toBe(true));
    downloads.get('opus-mt-de-en').resolve();
    await vi.waitFor(() => expect(downloads.has('opus-mt-en-de')).toBe(true));
    downloads.get('opus-mt-en-de').reject(error);
    downloads.delete('opus-mt-en-de');
    await running;
    expect(dialogs).toEqual([{ message, title: 'Velumora', kind: 'error' }]);
    // The model fetched before the failure stays, so the language now announces less.
    await vi.waitFor(() => expect(cellText('Deutsch')).toBe('Download (110 MB)'));
    expect(shell.listenerCount('model-progress')).toBe(0);
  });

  test('a download goes on after the sheet is closed', async () => {
    backEnd({ hold: true });
    await openSheet();
    const running = downloadLanguage('de');
    await vi.waitFor(() => expect(downloads.has('opus-mt-de-en')).toBe(true));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    downloads.get('opus-mt-de-en').resolve();
    await vi.waitFor(() => expect(downloads.has('opus-mt-en-de')).toBe(true));
    downloads.get('opus-mt-en-de').resolve();
    await running;
    expect([...installed].sort()).toEqual(['opus-mt-de-en', 'opus-mt-en-de']);
  });
});

describe('removing a language', () => {
  const deleted = () => shell.callsOf('translate_delete').map((call) => call.payload.model);

  test.each([
    ['he', ['el', 'he'], []],
    ['pt', ['pt', 'ro'], ['opus-mt-en-ROMANCE']],
    ['pt', ['pt'], ['opus-mt-ROMANCE-en', 'opus-mt-en-ROMANCE']],
    ['fr', ['fr', 'pt', 'ro'], ['opus-mt-fr-en', 'opus-mt-en-fr']],
    ['pl', ['pl', 'ko'], ['opus-mt-pl-en']],
  ])('removing %s with %j installed deletes %j', async (id, languages, models) => {
    const needs = {
      el: ['opus-mt-mul-en', 'opus-mt-en-mul'],
      he: ['opus-mt-mul-en', 'opus-mt-en-mul'],
      pt: ['opus-mt-ROMANCE-en', 'opus-mt-en-ROMANCE'],
      ro: ['opus-mt-ROMANCE-en', 'opus-mt-en-ro'],
      fr: ['opus-mt-fr-en', 'opus-mt-en-fr'],
      pl: ['opus-mt-pl-en', 'opus-mt-en-mul'],
      ko: ['opus-mt-ko-en', 'opus-mt-en-mul'],
    };
    installed = new Set(languages.flatMap((language) => needs[language]));
    await openSheet();
    await removeLanguage(id);
    expect(deleted()).toEqual(models);
    const [question] = dialogs;
    expect(question).toMatchObject({ okLabel: 'Remove', cancelLabel: 'Cancel' });
    expect(question.message).toMatch(/^Remove .+\?\n\nYou can download it again at any time\.$/);
    if (id === 'he') expect(cellText('עברית')).toBe('Downloaded Remove');
  });

  test('the question names the language; cancelling changes nothing', async () => {
    installed = new Set(['opus-mt-de-en', 'opus-mt-en-de']);
    confirmAnswer = false;
    await openSheet();
    rowOf('Deutsch').querySelector('[data-pack-remove]').click();
    await vi.waitFor(() => expect(dialogs).toHaveLength(1));
    await settle();
    expect(dialogs[0].message).toBe('Remove Deutsch?\n\nYou can download it again at any time.');
    expect(deleted()).toEqual([]);
    expect(cellText('Deutsch')).toBe('Downloaded Remove');
  });
});
