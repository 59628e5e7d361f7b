// The read-aloud preferences, kept in the page's local storage. A read gives the default when the
// key is missing or the storage cannot be read; a write that fails is dropped.
import { readStored as read, writeStored as write } from '../shell/local-store.js';
import { voiceById, voicesOfLanguage } from './catalogue.js';

export const speedChoices = Object.freeze([0.75, 1, 1.25, 1.5, 2]);

export function speedLabel(speed) {
  return `${speed}×`;
}

export const ReadAloudPrefs = {
  get engine() {
    return read('ttsEngine') === 'system' ? 'system' : 'auto';
  },
  set engine(value) {
    write('ttsEngine', value === 'system' ? 'system' : 'auto');
  },

  // The stored voice only while the catalogue still has it for that language; otherwise the
  // language's first voice, or null for a language without voices.
  naturalVoice(lang = 'en') {
    const stored = read(`ttsVoice-${lang}`);
    if (stored && voiceById(stored)?.lang === lang) return stored;
    return voicesOfLanguage(lang)[0]?.id ?? null;
  },
  setNaturalVoice(lang, id) {
    write(`ttsVoice-${lang}`, String(id));
  },

  systemVoice(lang) {
    return read(`ttsSystemVoice-${lang}`) ?? '';
  },
  setSystemVoice(lang, uri) {
    write(`ttsSystemVoice-${lang}`, String(uri ?? ''));
  },

  get speed() {
    const value = Number(read('ttsSpeed') ?? '');
    return Number.isFinite(value) && value !== 0 ? value : 1;
  },
  set speed(value) {
    write('ttsSpeed', String(value));
  },

  declined(id) {
    return read(`ttsDeclined-${id}`) === '1';
  },
  setDeclined(id, flag) {
    write(`ttsDeclined-${id}`, flag ? '1' : '');
  },

  get used() {
    return read('ttsNaturalUsed') === '1';
  },
  set used(flag) {
    write('ttsNaturalUsed', flag ? '1' : '');
  },
};
