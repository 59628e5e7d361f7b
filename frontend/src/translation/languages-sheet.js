// Managing translation: the Translation row of the settings page and the Translation Languages
// sheet, where each language can be downloaded (every model it needs) or removed. Which languages
// are installed is asked from the back end at every render; nothing about it is kept here.
import { alertDialog, confirmDialog, translateDelete, translateDownload } from '../shell/bridge.js';
import { messageOf } from '../shell/errors.js';
import { downloadWithProgress } from '../shell/model-download.js';
import { showSheet } from '../shell/sheet.js';
import { escapeHtml, icon, settingsRow } from '../shell/ui.js';
import { installedModels, isLanguageInstalled, languageModels, languageName, translationLanguages } from './routing.js';

// The size announced per missing model.
export const modelDownloadMB = 110;

// The running download, kept while the page lives: { lang, index (1-based), count, progress }.
let languageDownload = null;

export const currentLanguageDownload = () => languageDownload;

const percent = (progress) => Math.round(progress * 100);

function summaryText(installed) {
  if (languageDownload) {
    return `Downloading ${languageName(languageDownload.lang)}… ${percent(languageDownload.progress)}%`;
  }
  return translationLanguages
    .filter((language) => isLanguageInstalled(language.id, installed))
    .map((language) => language.name)
    .join(', ');
}

function modelCell(language, installed) {
  const id = escapeHtml(language.id);
  if (language.id === 'en') return '<span class="value">Included</span>';
  if (languageDownload?.lang === language.id) {
    const { index, count, progress } = languageDownload;
    const p = percent(progress);
    const label = count > 1 ? `${index}/${count} · ${p}%` : `${p}%`;
    return (
      `<div class="progress"><div class="progress-bar" style="width: ${Number(p)}%"></div></div>` +
      `<span class="value progress-label">${escapeHtml(label)}</span>`
    );
  }
  if (isLanguageInstalled(language.id, installed)) {
    return (
      `<span class="value ok">${icon('check', { size: 15 })} Downloaded</span>` +
      `<button type="button" class="button" data-pack-remove="${id}">Remove</button>`
    );
  }
  const missing = languageModels(language.id).filter((model) => !installed.has(model)).length;
  return (
    `<button type="button" class="button" data-pack-download="${id}"${languageDownload ? ' disabled' : ''}>` +
    `${icon('plus', { size: 13 })}Download (${missing * modelDownloadMB} MB)</button>`
  );
}

function listMarkup(installed) {
  return translationLanguages
    .map(
      (language) =>
        `<div class="form-row"><span>${escapeHtml(language.name)}</span>` +
        `<div class="model-cell">${modelCell(language, installed)}</div></div>`,
    )
    .join('');
}

// Renders overlap (every progress event starts one); an element shows only the newest render
// that was started for it, whatever order their answers come back in.
const newestRender = new WeakMap();
let renders = 0;

// Refreshes every translation summary and language list under root.
export async function renderTranslationLanguages(root = document) {
  const elements = [...root.querySelectorAll('.translation-summary, .translation-list')];
  if (elements.length === 0) return;
  const render = ++renders;
  for (const element of elements) newestRender.set(element, render);
  const installed = await installedModels();
  const current = elements.filter((element) => newestRender.get(element) === render);
  const summary = summaryText(installed);
  let list = null;
  for (const element of current) {
    if (element.classList.contains('translation-summary')) {
      element.textContent = summary;
    } else {
      list ??= listMarkup(installed);
      element.innerHTML = list;
    }
  }
}

// The settings summary and the open sheet change together.
function renderAll() {
  return renderTranslationLanguages().catch((error) => console.error('showing the translation languages failed', error));
}

export async function downloadLanguage(id) {
  if (languageDownload) return;
  // Taken before anything is awaited, so that a second request made meanwhile is refused too.
  const download = { lang: id, index: 1, count: 0, progress: 0 };
  languageDownload = download;
  await downloadWithProgress({
    networkFailureText: 'The language could not be downloaded. Check your internet connection and try again.',
    async run(follow) {
      const installed = await installedModels();
      const missing = languageModels(id).filter((model) => !installed.has(model));
      download.count = missing.length;
      renderAll();
      // The encoder fills the first half of a model's share and the decoder the second.
      await follow(({ file, loaded, total }) => {
        if (languageDownload !== download) return;
        const half = String(file).startsWith('decoder') ? 0.5 : 0;
        download.progress = (download.index - 1 + half + loaded / total / 2) / download.count;
        renderAll();
      });
      for (const [n, model] of missing.entries()) {
        download.index = n + 1;
        await translateDownload(model);
      }
    },
    end() {
      languageDownload = null;
      renderAll();
    },
  });
}

export async function removeLanguage(id) {
  const name = languageName(id);
  const remove = await confirmDialog(`Remove ${name}?`, {
    detail: 'You can download it again at any time.',
    okLabel: 'Remove',
  });
  if (!remove) return;
  // Models that another installed language needs stay.
  const installed = await installedModels();
  const keep = new Set(
    translationLanguages
      .filter((language) => language.id !== id && isLanguageInstalled(language.id, installed))
      .flatMap((language) => languageModels(language.id)),
  );
  try {
    for (const model of languageModels(id)) {
      if (!keep.has(model)) await translateDelete(model);
    }
  } catch (error) {
    // The removal stops at the model that could not be deleted.
    await alertDialog(messageOf(error));
    return;
  }
  await renderAll();
}

const sheetClicks = {
  'data-pack-download': (id) => downloadLanguage(id),
  'data-pack-remove': (id) => removeLanguage(id),
};

export function showTranslationLanguages() {
  const { sheet } = showSheet({
    title: 'Translation Languages',
    content:
      '<div class="sheet-body"><div class="translation-list">' +
      '<div class="form-row"><span class="muted">Loading…</span></div></div></div>',
  });
  sheet.addEventListener('click', (event) => {
    const button = event.target.closest?.('button');
    if (!button || button.disabled) return;
    const found = Object.keys(sheetClicks).find((attribute) => button.hasAttribute(attribute));
    if (!found) return;
    sheetClicks[found](button.getAttribute(found)).catch((error) =>
      console.error('a translation language action failed', error),
    );
  });
  const body = sheet.querySelector('.sheet-body');
  renderTranslationLanguages(sheet).then(
    () => {
      body.scrollTop = 0;
    },
    (error) => console.error('showing the translation languages failed', error),
  );
}

export const translationSettingsSection = {
  id: 'translation',
  title: 'Translation',
  rows: () => [
    settingsRow(
      'Languages',
      '<span class="translation-cell"><span class="value translation-summary">…</span>' +
        '<button type="button" class="button" data-translation-languages>Manage…</button></span>',
    ),
  ],
  clicks: { 'data-translation-languages': () => showTranslationLanguages() },
  fill: (page) => renderTranslationLanguages(page),
};
