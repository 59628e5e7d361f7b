// Managing the natural voices: the Read Aloud rows of the settings page and the Voices sheet, where
// every voice can be heard, downloaded, chosen for its language and removed.
import { alertDialog, confirmDialog, piperDelete, piperSample } from '../shell/bridge.js';
import { messageOf } from '../shell/errors.js';
import { downloadWithProgress, isNetworkFailure } from '../shell/model-download.js';
import { showSheet } from '../shell/sheet.js';
import { escapeHtml, icon, settingsRow } from '../shell/ui.js';
import {
  installedVoices,
  isVoiceInstalled,
  readAloudLanguageName,
  readAloudLanguages,
  voiceById,
  voiceCatalogue,
  voiceDownloadSize,
  voicesOfLanguage,
} from './catalogue.js';
import { piperClient } from './piper-client.js';
import { ReadAloudPrefs, speedChoices, speedLabel } from './prefs.js';

// Kept while the page lives.
let download = null; // { id, progress }
let sample = null; // { id, audio, url }
let search = '';

export function voiceLabel(voice) {
  return voice.gender ? `${voice.name} · ${voice.gender}` : voice.name;
}

const percent = (progress) => {
  const value = Math.round(Number(progress) * 100);
  return Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : 0;
};


// ---- Rendering --------------------------------------------------------------------------------

function summaryText(installed) {
  if (download) return `Downloading ${voiceById(download.id)?.name ?? download.id}… ${percent(download.progress)}%`;
  const names = voiceCatalogue
    .filter((voice) => installed.get(voice.id))
    .map((voice) => `${voice.name} (${readAloudLanguageName(voice.lang)})`);
  return names.length > 0 ? names.join(', ') : 'None downloaded';
}

function stateCell(voice, installed) {
  const id = escapeHtml(voice.id);
  if (download?.id === voice.id) {
    const p = percent(download.progress);
    return (
      `<div class="voice-state"><div class="progress"><div class="progress-bar" style="width: ${p}%"></div></div>` +
      `<span class="progress-label">${p}%</span></div>`
    );
  }
  if (installed.get(voice.id)) {
    const inUse = ReadAloudPrefs.naturalVoice(voice.lang) === voice.id;
    const use = inUse
      ? `<span class="value voice-in-use">${icon('check', { size: 15 })}In use</span>`
      : `<button type="button" class="button" data-voice-use="${id}">Use</button>`;
    return (
      `<div class="voice-state">${use}` +
      `<button type="button" class="icon-button" data-voice-remove="${id}" title="Remove">${icon('trash', { size: 16 })}</button></div>`
    );
  }
  return (
    `<div class="voice-state"><button type="button" class="button" data-voice-download="${id}"${download ? ' disabled' : ''}>` +
    `${icon('plus', { size: 13 })}Download (${escapeHtml(voiceDownloadSize)})</button></div>`
  );
}

function voiceRow(voice, installed) {
  const playing = sample?.id === voice.id;
  return (
    `<div class="form-row voice-row">` +
    `<button type="button" class="play-button${playing ? ' playing' : ''}" data-voice-sample="${escapeHtml(voice.id)}" ` +
    `title="${playing ? 'Stop' : 'Listen to a sample'}">${icon(playing ? 'stop' : 'play', { size: 12 })}</button>` +
    `<span class="voice-name">${escapeHtml(voiceLabel(voice))}</span><span class="spacer"></span>` +
    stateCell(voice, installed) +
    `</div>`
  );
}

function listMarkup(installed) {
  const query = search.trim().toLocaleLowerCase();
  let html = '';
  for (const language of readAloudLanguages) {
    const languageName = language.name.toLocaleLowerCase();
    const voices = voicesOfLanguage(language.id).filter(
      (voice) => !query || voice.name.toLocaleLowerCase().includes(query) || languageName.includes(query),
    );
    if (voices.length === 0) continue;
    html += `<div class="voice-group">${escapeHtml(language.name)}</div>`;
    for (const voice of voices) html += voiceRow(voice, installed);
  }
  return html || '<div class="form-row voice-row"><span class="muted">No voice found</span></div>';
}

// Fills every voices summary and voices list under root.
export async function renderVoices(root = document) {
  const selector = '.voices-summary, .voices-list';
  if (!root.querySelector(selector)) return;
  const installed = await installedVoices(voiceCatalogue.map((voice) => voice.id));
  const summary = summaryText(installed);
  for (const element of root.querySelectorAll('.voices-summary')) element.textContent = summary;
  const lists = root.querySelectorAll('.voices-list');
  if (lists.length > 0) {
    const html = listMarkup(installed);
    for (const list of lists) list.innerHTML = html;
  }
}

// Everything shown of the voices changes together: the settings summary and the open sheet.
function renderAll() {
  renderVoices().catch((error) => console.error('showing the voices failed', error));
}

// ---- Samples ----------------------------------------------------------------------------------

function stopSample() {
  if (!sample) return;
  sample.audio.pause();
  if (sample.url) URL.revokeObjectURL(sample.url);
  sample = null;
}

export async function toggleVoiceSample(id) {
  const wasPlaying = sample?.id === id;
  stopSample();
  if (wasPlaying) {
    renderAll();
    return;
  }
  const voice = voiceById(id);
  if (!voice) return;
  const current = { id, audio: new Audio(), url: null };
  sample = current;
  renderAll();
  try {
    const bytes = await piperSample(voice.path, voice.speaker ?? null);
    // Another sample was started, or the sheet closed, meanwhile.
    if (sample !== current) return;
    current.url = URL.createObjectURL(new Blob([bytes], { type: 'audio/mpeg' }));
    current.audio.addEventListener('ended', () => {
      if (sample !== current) return;
      stopSample();
      renderAll();
    });
    current.audio.src = current.url;
    await current.audio.play();
  } catch (error) {
    if (sample !== current) return;
    stopSample();
    renderAll();
    const message = messageOf(error);
    await alertDialog(isNetworkFailure(message) ? 'The sample could not be loaded. Check your internet connection.' : message);
  }
}

// ---- Download and removal ---------------------------------------------------------------------

export async function downloadVoice(id) {
  const voice = voiceById(id);
  if (download || !voice) return;
  const shown = { id, progress: 0 };
  download = shown;
  ReadAloudPrefs.setDeclined(id, false);
  renderAll();
  await downloadWithProgress({
    networkFailureText: 'The voice could not be downloaded. Check your internet connection and try again.',
    async run(follow) {
      await follow(({ loaded, total }) => {
        shown.progress = loaded / total;
        renderAll();
      });
      await piperClient.load(id);
      const chosen = ReadAloudPrefs.naturalVoice(voice.lang);
      if (chosen !== id && !(chosen && (await isVoiceInstalled(chosen)))) ReadAloudPrefs.setNaturalVoice(voice.lang, id);
    },
    end() {
      download = null;
      renderAll();
    },
  });
}

export async function removeVoice(id) {
  const voice = voiceById(id);
  if (!voice) return;
  piperClient.forget(id);
  await piperDelete(voice.path);
}

export async function confirmRemoveVoice(id) {
  const voice = voiceById(id);
  if (!voice) return;
  const remove = await confirmDialog(`Remove the voice “${voice.name}”?`, {
    detail: 'You can download it again at any time.',
    okLabel: 'Remove',
  });
  if (!remove) return;
  await removeVoice(id);
  renderAll();
}

// ---- The sheet --------------------------------------------------------------------------------

const sheetClicks = {
  'data-voice-sample': (id) => toggleVoiceSample(id),
  'data-voice-download': (id) => downloadVoice(id),
  'data-voice-use': (id) => {
    const voice = voiceById(id);
    if (!voice) return;
    ReadAloudPrefs.setNaturalVoice(voice.lang, id);
    renderAll();
  },
  'data-voice-remove': (id) => confirmRemoveVoice(id),
};

export function showVoicesSheet() {
  const { sheet } = showSheet({
    title: 'Voices',
    className: 'voices-sheet',
    content:
      `<div class="sheet-search">${icon('search', { size: 14 })}` +
      `<input type="search" placeholder="Search a voice or a language" spellcheck="false" value="${escapeHtml(search)}"></div>` +
      `<div class="sheet-body"><div class="voices-list"><span class="muted">Loading…</span></div></div>`,
    onClose: () => {
      stopSample();
    },
  });
  sheet.addEventListener('click', (event) => {
    const button = event.target.closest?.('button');
    if (!button || button.disabled) return;
    for (const [attribute, action] of Object.entries(sheetClicks)) {
      if (button.hasAttribute(attribute)) {
        action(button.getAttribute(attribute))?.catch?.((error) => console.error('a voice action failed', error));
        return;
      }
    }
  });
  sheet.querySelector('.sheet-search input').addEventListener('input', (event) => {
    search = event.target.value;
    renderVoices(sheet).catch((error) => console.error('showing the voices failed', error));
  });
  const body = sheet.querySelector('.sheet-body');
  renderVoices(sheet).then(
    () => {
      body.scrollTop = 0;
    },
    (error) => console.error('showing the voices failed', error),
  );
}

// ---- The Read Aloud rows of the settings page -------------------------------------------------

function segmented(attribute, choices, selected) {
  const buttons = choices
    .map(
      ([value, label]) =>
        `<button type="button"${value === selected ? ' class="selected"' : ''} ${attribute}="${escapeHtml(value)}">` +
        `${escapeHtml(label)}</button>`,
    )
    .join('');
  return `<span class="segmented">${buttons}</span>`;
}

export const readAloudSettingsSection = {
  id: 'readAloud',
  title: 'Read Aloud',
  rows() {
    const engine = ReadAloudPrefs.engine === 'system' ? 'system' : 'auto';
    const speed = ReadAloudPrefs.speed;
    const rows = [
      settingsRow(
        'Voice type',
        segmented(
          'data-engine',
          [
            ['auto', 'Natural voice'],
            ['system', 'System voice'],
          ],
          engine,
        ),
      ),
    ];
    if (engine !== 'system') {
      rows.push(
        settingsRow(
          'Voices',
          '<span class="voices-cell"><span class="value voices-summary">…</span>' +
            '<button type="button" class="button" data-voices>Manage…</button></span>',
        ),
      );
    }
    const speeds = speedChoices.map((choice) => [String(choice), speedLabel(choice)]);
    rows.push(settingsRow('Speed', segmented('data-speed', speeds, String(speed))));
    return rows;
  },
  clicks: {
    'data-engine': (value, { rebuild }) => {
      ReadAloudPrefs.engine = value;
      rebuild();
    },
    'data-speed': (value, { rebuild }) => {
      ReadAloudPrefs.speed = Number(value);
      rebuild();
    },
    'data-voices': () => showVoicesSheet(),
  },
  fill: (page) => renderVoices(page),
};

