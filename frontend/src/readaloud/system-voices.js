// The operating system's voices (speech synthesis of the web view), the fallback when no natural
// voice is wanted or there is none for the language.
import { ReadAloudPrefs } from './prefs.js';

const VOICES_WAIT_MS = 1500;

export function speechSynthesisOrNull() {
  return globalThis.speechSynthesis ?? null;
}

export function systemVoices() {
  return speechSynthesisOrNull()?.getVoices() ?? [];
}

// The list may still be empty right after the page loads; it arrives with "voiceschanged".
export async function loadSystemVoices() {
  const synthesis = speechSynthesisOrNull();
  if (!synthesis) return [];
  const now = synthesis.getVoices();
  if (now.length > 0) return now;
  await new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      synthesis.removeEventListener('voiceschanged', done);
      resolve();
    };
    const timer = setTimeout(done, VOICES_WAIT_MS);
    synthesis.addEventListener('voiceschanged', done);
  });
  return synthesis.getVoices();
}

const qualityWords = /premium|enhanced|natural|neural|siri/i;

function score(voice) {
  return (qualityWords.test(voice.name) ? 2 : 0) + (voice.localService ? 1 : 0) + (voice.default ? 0.5 : 0);
}

// What names a voice among the system's: its URI, unless another voice has the same one (the
// web view of this platform gives its voices all an empty URI), then the URI with the voice's name.
// The platform may hand out new voice objects on every call, so voices are compared by this.
export function systemVoiceKey(voice, voices = systemVoices()) {
  const uri = String(voice?.voiceURI ?? '');
  const shared = !uri || voices.some((other) => String(other?.voiceURI ?? '') === uri && other?.name !== voice?.name);
  return shared ? `${uri}#${voice?.name ?? ''}` : uri;
}

// The user's choice for the language when it is still there, else the best-sounding candidate.
export function pickSystemVoice(lang) {
  const code = String(lang ?? '').toLowerCase();
  const all = systemVoices();
  const candidates = all.filter((voice) => String(voice.lang ?? '').toLowerCase().startsWith(code));
  if (candidates.length === 0) return null;
  const chosen = ReadAloudPrefs.systemVoice(lang);
  const stored = chosen && candidates.find((voice) => systemVoiceKey(voice, all) === chosen);
  if (stored) return stored;
  let best = candidates[0];
  for (const voice of candidates) if (score(voice) > score(best)) best = voice;
  return best;
}
