import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeShell } from '../shell/fake-shell.js';
import { deferred, settle } from './fakes.js';

let sheetModule;
let Prefs;
let settings;
let shell;
let installed;
let container;

// The back end: which voices are on disk, and loads that download them.
beforeEach(async () => {
  vi.resetModules();
  localStorage.clear();
  installed = new Set();
  shell = installFakeShell({
    piper_installed: ({ paths }) => paths.map((path) => installed.has(path)),
    piper_delete: ({ path }) => {
      installed.delete(path);
      return null;
    },
  });
  settings = await import('../../src/app/settings.js');
  await import('../../src/app/features.js');
  sheetModule = await import('../../src/readaloud/voices-sheet.js');
  ({ ReadAloudPrefs: Prefs } = await import('../../src/readaloud/prefs.js'));
  container = document.createElement('div');
  document.body.replaceChildren(container);
});

afterEach(() => {
  for (const backdrop of document.querySelectorAll('.sheet-backdrop')) backdrop.remove();
  document.body.replaceChildren();
  vi.restoreAllMocks();
});

const pathOf = (id) => {
  const [region, ...rest] = id.split('-');
  const quality = rest.pop();
  return `${region.slice(0, 2)}/${region}/${rest.join('-')}/${quality}/${id}`;
};
const install = (...ids) => ids.forEach((id) => installed.add(pathOf(id)));
const rowOf = (id, root = document) => root.querySelector(`[data-voice-sample="${id}"]`)?.closest('.voice-row');
const stateOf = (id) => rowOf(id).lastElementChild.textContent.trim();
const render = async () => {
  settings.renderSettings(container, { appearance: 'system', setAppearance() {} });
  await settle();
};
const sectionRows = (title) => {
  const section = [...container.querySelectorAll('.form-section')].find(
    (node) => node.querySelector('.form-header').textContent === title,
  );
  return [...section.querySelectorAll('.form-row')];
};
const openSheet = async () => {
  sheetModule.showVoicesSheet();
  await settle();
  return document.querySelector('.voices-sheet');
};

describe('Read Aloud rows of the settings page', () => {
  test('after Appearance: voice type, voices and speed', async () => {
    install('en_GB-cori-high', 'fr_FR-siwis-medium');
    await render();
    expect([...container.querySelectorAll('.form-header')].map((node) => node.textContent).slice(0, 2)).toEqual([
      'Appearance',
      'Read Aloud',
    ]);
    const rows = sectionRows('Read Aloud');
    expect(rows.map((row) => row.firstElementChild.textContent)).toEqual(['Voice type', 'Voices', 'Speed']);
    const segments = (row) =>
      [...row.querySelectorAll('.segmented button')].map((b) => `${b.textContent}${b.classList.contains('selected') ? '*' : ''}`);
    expect(segments(rows[0])).toEqual(['Natural voice*', 'System voice']);
    expect(segments(rows[2])).toEqual(['0.75×', '1×*', '1.25×', '1.5×', '2×']);
    expect(rows[1].querySelector('.voices-summary').textContent).toBe('Cori (English), Siwis (Français)');
    expect(rows[1].querySelector('[data-voices]').textContent).toBe('Manage…');
  });

  test('the voices summary shows “…” until it is filled, and “None downloaded” without voices', async () => {
    const answer = deferred();
    shell.handlers.piper_installed = () => answer.promise;
    settings.renderSettings(container, { appearance: 'system', setAppearance() {} });
    expect(container.querySelector('.voices-summary').textContent).toBe('…');
    answer.resolve(Array(129).fill(false));
    await settle();
    expect(container.querySelector('.voices-summary').textContent).toBe('None downloaded');
  });

  test('System voice hides the Voices row, Natural voice brings it back; speed is stored', async () => {
    await render();
    container.querySelector('[data-engine="system"]').click();
    expect(Prefs.engine).toBe('system');
    expect(sectionRows('Read Aloud').map((row) => row.firstElementChild.textContent)).toEqual(['Voice type', 'Speed']);
    container.querySelector('[data-engine="auto"]').click();
    expect(sectionRows('Read Aloud')).toHaveLength(3);
    container.querySelector('[data-speed="1.5"]').click();
    expect(localStorage.getItem('ttsSpeed')).toBe('1.5');
    expect(container.querySelector('[data-speed="1.5"]').classList.contains('selected')).toBe(true);
    container.querySelector('[data-voices]').click();
    expect(document.querySelector('.voices-sheet')).not.toBeNull();
  });

  test('the Credits sheet names the voices under CC BY', async () => {
    settings.showCredits();
    expect(document.querySelector('.credits-list p').textContent).toBe(
      'Natural voices from the Piper project. Voices under CC BY: Ona, Pau, Kasandra, Alba, Northern, Southern, ' +
        'Daniela, News, Antton, Maider, Siwis, Serena, Iseke, Raya, Reginutė, Google, Edresson, Artur, Padmavathi, ' +
        'Venkatesh, Vais.',
    );
  });
});

describe('Voices sheet', () => {
  test('grouped by language, with the state of each voice', async () => {
    install('en_GB-cori-high', 'en_GB-alba-medium');
    const sheet = await openSheet();
    expect(sheet.getAttribute('aria-label')).toBe('Voices');
    expect(sheet.querySelector('.sheet-search input').placeholder).toBe('Search a voice or a language');
    const groups = [...sheet.querySelectorAll('.voice-group')].map((node) => node.textContent);
    expect(groups).toHaveLength(53);
    expect(groups.slice(0, 3)).toEqual(['English', 'Français', 'Español']);
    expect(sheet.querySelectorAll('.voice-row')).toHaveLength(129);
    expect(rowOf('en_GB-cori-high').querySelector('.voice-name').textContent).toBe('Cori · Female');
    expect(rowOf('en_US-sam-medium').querySelector('.voice-name').textContent).toBe('Sam');
    expect(stateOf('en_GB-cori-high')).toBe('In use');
    expect(stateOf('en_GB-alba-medium')).toBe('Use');
    expect(stateOf('en_US-amy-medium')).toBe('Download (60 MB)');
    expect(rowOf('en_GB-alba-medium').querySelector('[data-voice-remove]').title).toBe('Remove');
    expect(rowOf('en_US-amy-medium').querySelector('.play-button').title).toBe('Listen to a sample');
  });

  test.each([
    ['deu', (voice) => voice.lang === 'de', ['Deutsch']],
    ['reza', (voice) => voice.name === 'Reza', ['English', 'فارسی']],
    ['  SIWIS ', (voice) => voice.id === 'fr_FR-siwis-medium', ['Français']],
  ])('searching %s', async (query, expected, groups) => {
    const { voiceCatalogue } = await import('../../src/readaloud/catalogue.js');
    const sheet = await openSheet();
    const input = sheet.querySelector('input');
    input.value = query;
    input.dispatchEvent(new Event('input'));
    await settle();
    const shown = [...sheet.querySelectorAll('[data-voice-sample]')].map((b) => b.dataset.voiceSample);
    expect(shown).toEqual(voiceCatalogue.filter(expected).map((voice) => voice.id));
    expect([...sheet.querySelectorAll('.voice-group')].map((node) => node.textContent)).toEqual(groups);
  });

  test('a search with no match says so, and the search is kept when the sheet reopens', async () => {
    let sheet = await openSheet();
    const input = sheet.querySelector('input');
    input.value = 'zzz';
    input.dispatchEvent(new Event('input'));
    await settle();
    expect(sheet.querySelector('.voices-list').textContent).toBe('No voice found');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(document.querySelector('.voices-sheet')).toBeNull();
    sheet = await openSheet();
    expect(sheet.querySelector('input').value).toBe('zzz');
  });

  test('using another downloaded voice makes it the language’s voice', async () => {
    install('en_GB-cori-high', 'en_GB-alba-medium');
    await openSheet();
    rowOf('en_GB-alba-medium').querySelector('[data-voice-use]').click();
    await settle();
    expect(Prefs.naturalVoice('en')).toBe('en_GB-alba-medium');
    expect([stateOf('en_GB-alba-medium'), stateOf('en_GB-cori-high')]).toEqual(['In use', 'Use']);
  });

  test('a download shows its progress everywhere and disables the other downloads', async () => {
    const load = deferred();
    shell.handlers.piper_load = () => load.promise;
    Prefs.setDeclined('en_US-amy-medium', true);
    await render();
    await openSheet();
    rowOf('en_US-amy-medium').querySelector('[data-voice-download]').click();
    await settle();
    expect(Prefs.declined('en_US-amy-medium')).toBe(false);
    expect(container.querySelector('.voices-summary').textContent).toBe('Downloading Amy… 0%');
    expect(stateOf('en_US-amy-medium')).toBe('0%');
    expect(rowOf('en_GB-cori-high').querySelector('[data-voice-download]').disabled).toBe(true);
    // Only the model file's progress counts, and only with a known size.
    shell.emit('model-progress', { file: 'en_US-amy-medium.onnx', loaded: 10, total: 0 });
    shell.emit('model-progress', { file: 'en_US-amy-medium.onnx.json', loaded: 1, total: 2 });
    await settle();
    expect(container.querySelector('.voices-summary').textContent).toBe('Downloading Amy… 0%');
    shell.emit('model-progress', { file: 'en_US-amy-medium.onnx', loaded: 45, total: 100 });
    await settle();
    expect(container.querySelector('.voices-summary').textContent).toBe('Downloading Amy… 45%');
    expect(rowOf('en_US-amy-medium').querySelector('.progress-bar').style.width).toBe('45%');
    install('en_US-amy-medium');
    load.resolve({ sampleRate: 22050, espeakVoice: 'en-us' });
    await settle();
    await settle();
    expect(shell.listenerCount('model-progress')).toBe(0);
    expect(container.querySelector('.voices-summary').textContent).toBe('Amy (English)');
    // The language's chosen voice was not there, so the new one takes its place.
    expect(Prefs.naturalVoice('en')).toBe('en_US-amy-medium');
    expect(stateOf('en_US-amy-medium')).toBe('In use');
    expect(rowOf('en_GB-cori-high').querySelector('[data-voice-download]').disabled).toBe(false);
  });

  test('a second voice of a language whose chosen voice is there keeps the chosen voice', async () => {
    install('en_GB-cori-high');
    shell.handlers.piper_load = () => {
      install('en_US-amy-medium');
      return { sampleRate: 22050, espeakVoice: 'en-us' };
    };
    await sheetModule.downloadVoice('en_US-amy-medium');
    expect(Prefs.naturalVoice('en')).toBe('en_GB-cori-high');
  });

  test.each([
    ['network: could not resolve host', 'The voice could not be downloaded. Check your internet connection and try again.'],
    ['http 404', 'The voice could not be downloaded. Check your internet connection and try again.'],
    ['voice: missing phoneme map', 'voice: missing phoneme map'],
  ])('a download that fails with %s', async (error, alert) => {
    shell.handlers.piper_load = () => {
      throw error;
    };
    await openSheet();
    await sheetModule.downloadVoice('en_US-amy-medium');
    await settle();
    expect(shell.callsOf('plugin:dialog|message').map((call) => [call.payload.message, call.payload.kind])).toEqual([[alert, 'error']]);
    expect(stateOf('en_US-amy-medium')).toBe('Download (60 MB)');
  });

  test('removing asks first; the voice stays the language’s choice', async () => {
    install('en_GB-cori-high');
    let answer = false;
    shell.handlers['plugin:dialog|message'] = () => answer;
    await openSheet();
    rowOf('en_GB-cori-high').querySelector('[data-voice-remove]').click();
    await settle();
    expect(shell.callsOf('piper_delete')).toEqual([]);
    answer = true;
    rowOf('en_GB-cori-high').querySelector('[data-voice-remove]').click();
    await settle();
    await settle();
    expect(shell.callsOf('plugin:dialog|message').at(-1).payload).toMatchObject({
      message: 'Remove the voice “Cori”?\n\nYou can download it again at any time.',
      okLabel: 'Remove',
    });
    expect(shell.callsOf('piper_delete').map((call) => call.payload)).toEqual([{ path: 'en/en_GB/cori/high/en_GB-cori-high' }]);
    expect(stateOf('en_GB-cori-high')).toBe('Download (60 MB)');
    expect(Prefs.naturalVoice('en')).toBe('en_GB-cori-high');
  });
});

describe('samples', () => {
  let played;
  beforeEach(() => {
    played = [];
    vi.spyOn(window.HTMLMediaElement.prototype, 'play').mockImplementation(function play() {
      played.push(this);
      return Promise.resolve();
    });
    vi.spyOn(window.HTMLMediaElement.prototype, 'pause').mockImplementation(function pause() {
      this.pausedByTest = true;
    });
  });

  test('a sample plays; its button stops it; another voice’s button switches to that voice', async () => {
    shell.handlers.piper_sample = () => new Uint8Array([1, 2, 3]).buffer;
    await openSheet();
    rowOf('en_US-amy-medium').querySelector('.play-button').click();
    await settle();
    expect(shell.callsOf('piper_sample').map((call) => call.payload)).toEqual([
      { path: 'en/en_US/amy/medium/en_US-amy-medium', speaker: null },
    ]);
    const button = rowOf('en_US-amy-medium').querySelector('.play-button');
    expect([button.classList.contains('playing'), button.title]).toEqual([true, 'Stop']);
    expect(played).toHaveLength(1);
    rowOf('mr_IN-google-medium').querySelector('.play-button').click();
    await settle();
    expect(played[0].pausedByTest).toBe(true);
    expect(shell.callsOf('piper_sample').at(-1).payload.speaker).toBe(0);
    expect(document.querySelectorAll('.play-button.playing')).toHaveLength(1);
    rowOf('mr_IN-google-medium').querySelector('.play-button').click();
    await settle();
    expect(document.querySelectorAll('.play-button.playing')).toHaveLength(0);
    expect(shell.callsOf('piper_sample')).toHaveLength(2);
  });

  test('a sample ends by itself; closing the sheet stops it', async () => {
    shell.handlers.piper_sample = () => new Uint8Array([1]).buffer;
    await openSheet();
    await sheetModule.toggleVoiceSample('en_US-amy-medium');
    played[0].dispatchEvent(new Event('ended'));
    await settle();
    expect(document.querySelectorAll('.play-button.playing')).toHaveLength(0);
    await sheetModule.toggleVoiceSample('en_US-amy-medium');
    document.querySelector('.voices-sheet [data-close]').click();
    expect(played[1].pausedByTest).toBe(true);
  });

  test.each([
    ['network: timed out', 'The sample could not be loaded. Check your internet connection.'],
    ['HTTP 500', 'The sample could not be loaded. Check your internet connection.'],
    ['invalid voice', 'invalid voice'],
  ])('a sample that fails with %s', async (error, alert) => {
    shell.handlers.piper_sample = () => {
      throw error;
    };
    await openSheet();
    await sheetModule.toggleVoiceSample('en_US-amy-medium');
    expect(shell.callsOf('plugin:dialog|message').map((call) => call.payload.message)).toEqual([alert]);
    expect(document.querySelectorAll('.play-button.playing')).toHaveLength(0);
  });
});
