// Speaking reading chunks one after another, with a natural voice (synthesised by the back end and
// played on the page's audio context) or with a system voice, and telling which word is being
// spoken. The reader decides what is read and when; the narrator does everything in between.
import { confirmDialog } from '../shell/bridge.js';
import { isVoiceInstalled, languageHasVoices, voiceById, voiceDownloadSize } from './catalogue.js';
import { voicedSpan, wordAt, wordStarts } from './chunks.js';
import { piperClient as sharedClient } from './piper-client.js';
import { ReadAloudPrefs } from './prefs.js';
import { loadSystemVoices, pickSystemVoice, speechSynthesisOrNull } from './system-voices.js';

const START_DELAY_S = 0.02;
const FIRST_MARK_MS = 150;

// ---- The page's audio context -----------------------------------------------------------------

let audioContext = null;
let watchingDevices = false;

// A new output device gets a new context at the next call. Starting to watch the devices holds
// the page up for about a second in this web view, so the warm-up does it ahead of the first
// Listen.
function watchOutputDevices() {
  if (watchingDevices) return;
  watchingDevices = true;
  globalThis.navigator?.mediaDevices?.addEventListener?.('devicechange', () => {
    audioContext = null;
  });
}

// Made on first use and resumed when suspended: called inside the click that starts reading, so
// that the web view lets it play.
export function sharedAudioContext() {
  audioContext ??= new AudioContext();
  watchOutputDevices();
  if (audioContext.state === 'suspended') audioContext.resume().catch(() => {});
  return audioContext;
}

// ---- Choosing the engine ----------------------------------------------------------------------

export async function chooseEngine(lang, client = sharedClient) {
  if (!languageHasVoices(lang) || ReadAloudPrefs.engine === 'system') return 'system';
  const voice = voiceById(ReadAloudPrefs.naturalVoice(lang));
  if (!voice) return 'system';
  // Its download is already under way (from the voices sheet, or a reading stopped while it
  // loaded): the reading joins it. Asking again would offer a download that is running, and a
  // Cancel would refuse a voice that is installed a moment later.
  if (client.isLoading(voice.id)) return 'natural';
  if (await isVoiceInstalled(voice.id)) return 'natural';
  if (ReadAloudPrefs.declined(voice.id)) return 'system';
  const download = await confirmDialog(`Download the voice “${voice.name}” (about ${voiceDownloadSize})?`, {
    detail:
      'It sounds like a real person and works offline once downloaded. You can also manage voices in Settings › Read Aloud.',
    okLabel: 'Download',
  });
  if (download) return 'natural';
  ReadAloudPrefs.setDeclined(voice.id, true);
  return 'system';
}

// A voice used before is loaded into the back end's memory before the first Listen, and the
// phonemizer made ready for it.
export async function preloadVoice(lang = 'en', client = sharedClient) {
  try {
    if (ReadAloudPrefs.engine === 'system' || !ReadAloudPrefs.used || !languageHasVoices(lang)) return;
    const id = ReadAloudPrefs.naturalVoice(lang);
    if (!id || !(await isVoiceInstalled(id))) return;
    // The voice's load and the phonemizer's start are under way while the devices hold the page.
    const prepared = client.prepare(id);
    watchOutputDevices();
    await prepared;
  } catch {
    // A warm-up only: the reading itself reports what fails.
  }
}

// ---- Narrator ---------------------------------------------------------------------------------

export class Narrator {
  state = 'idle';
  onWord;
  onEnd;
  onStateChange;
  onError;

  #client;
  #generation = 0;
  #playback = null; // { context, source, frame }
  #systemReading = false;
  #endUtterance = null;

  constructor({ onWord, onEnd, onState, onError, client = sharedClient } = {}) {
    this.onWord = onWord;
    this.onEnd = onEnd;
    this.onStateChange = onState;
    this.onError = onError;
    this.#client = client;
  }

  #setState(state) {
    this.state = state;
    this.onStateChange?.(state);
  }

  #current(g) {
    return g === this.#generation;
  }

  // Settles when the reading ends, is superseded or fails; never rejects.
  async play(chunks, { engine, lang } = {}) {
    if (engine === 'natural') sharedAudioContext();
    this.stop();
    const g = ++this.#generation;
    if (!chunks || chunks.length === 0) {
      this.onEnd?.();
      return;
    }
    this.#systemReading = engine === 'system';
    try {
      if (this.#systemReading) await this.#readWithSystem(chunks, g, lang);
      else await this.#readNatural(chunks, g, lang);
    } catch (error) {
      if (!this.#current(g)) return;
      console.error('reading aloud failed', error);
      this.stop();
      this.onError?.(error);
      return;
    }
    if (!this.#current(g)) return;
    this.#playback = null;
    this.onWord?.(null, null);
    this.#setState('idle');
    this.onEnd?.();
  }

  pause() {
    if (this.state !== 'playing') return;
    if (this.#systemReading) speechSynthesisOrNull()?.pause();
    else this.#playback?.context.suspend().catch(() => {});
    this.#setState('paused');
  }

  resume() {
    if (this.state !== 'paused') return;
    if (this.#systemReading) speechSynthesisOrNull()?.resume();
    else this.#playback?.context.resume().catch(() => {});
    this.#setState('playing');
  }

  stop() {
    this.#generation += 1;
    this.#client.cancelPending();
    speechSynthesisOrNull()?.cancel();
    this.#endUtterance?.();
    const playback = this.#playback;
    if (playback) {
      cancelAnimationFrame(playback.frame);
      try {
        playback.source?.stop();
      } catch {
        // never started, or already stopped
      }
      // The context is shared: it is never left suspended by a paused reading.
      if (playback.context.state === 'suspended') playback.context.resume().catch(() => {});
      this.#playback = null;
    }
    if (this.state !== 'idle') {
      this.onWord?.(null, null);
      this.#setState('idle');
    }
  }

  // ---- Natural voice ----------------------------------------------------------------------

  async #readNatural(chunks, g, lang) {
    this.#setState('loading');
    const id = ReadAloudPrefs.naturalVoice(lang);
    await this.#client.load(id);
    ReadAloudPrefs.used = true;
    if (!this.#current(g)) return;
    const speed = ReadAloudPrefs.speed;
    await this.#playChunks(chunks, g, (chunk) => this.#client.synthesize(chunk.text, id, speed));
  }

  // The chunk being played and the two after it are asked for; the client makes them in order.
  async #playChunks(chunks, g, synthesize) {
    const context = sharedAudioContext();
    this.#playback = { context, source: null, frame: 0 };
    const requested = new Map();
    const request = (a) => {
      if (a >= chunks.length || requested.has(a)) return requested.get(a);
      const audio = synthesize(chunks[a]);
      // Observed now: a chunk that fails ahead of playback and is never played is no unhandled
      // rejection.
      audio.catch(() => {});
      requested.set(a, audio);
      return audio;
    };
    for (let a = 0; a < chunks.length; a += 1) {
      const audio = request(a);
      request(a + 1);
      request(a + 2);
      const { samples, rate } = await audio;
      requested.set(a, null);
      if (!this.#current(g)) return;
      // A reading paused between two chunks stays paused; the next buffer waits on the
      // suspended context.
      if (this.state !== 'paused') this.#setState('playing');
      await this.#playBuffer(context, samples, rate, chunks[a], g);
      if (!this.#current(g)) return;
    }
  }

  #playBuffer(context, samples, rate, chunk, g) {
    // An empty answer has nothing to play (and a buffer cannot be empty).
    if (samples.length === 0) return Promise.resolve();
    const playback = this.#playback;
    return new Promise((resolve) => {
      const buffer = context.createBuffer(1, samples.length, rate);
      buffer.getChannelData(0).set(samples);
      const source = context.createBufferSource();
      source.buffer = buffer;
      source.connect(context.destination);
      playback.source = source;

      const starts = wordStarts(chunk, voicedSpan(samples, rate));
      const startTime = context.currentTime + START_DELAY_S;
      let reported = -1;
      const mark = () => {
        if (!this.#current(g)) return;
        const k = wordAt(starts, context.currentTime - startTime);
        if (k !== reported) {
          reported = k;
          this.onWord?.(chunk.page, chunk.words[k].index);
        }
        playback.frame = requestAnimationFrame(mark);
      };
      source.addEventListener('ended', () => {
        cancelAnimationFrame(playback.frame);
        resolve();
      });
      source.start(startTime);
      mark();
    });
  }

  // ---- System voice -----------------------------------------------------------------------

  async #readWithSystem(chunks, g, lang) {
    const voices = await loadSystemVoices();
    const voice = pickSystemVoice(lang) ?? voices[0];
    if (!voice) throw new Error('No voice is installed on this computer for reading aloud.');
    if (!this.#current(g)) return;
    this.#setState('playing');
    for (const chunk of chunks) {
      if (!this.#current(g)) return;
      await this.#speak(chunk, voice, g);
    }
  }

  #speak(chunk, voice, g) {
    const synthesis = speechSynthesisOrNull();
    return new Promise((resolve, reject) => {
      const utterance = new SpeechSynthesisUtterance(chunk.text);
      utterance.voice = voice;
      utterance.lang = voice.lang;
      utterance.rate = ReadAloudPrefs.speed;
      let boundaries = false;
      let timer = 0;
      const finish = (error) => {
        clearTimeout(timer);
        if (this.#endUtterance === end) this.#endUtterance = null;
        if (error) reject(error);
        else resolve();
      };
      // `stop` ends the wait even where cancelling sends no event.
      const end = () => finish();
      this.#endUtterance = end;
      utterance.addEventListener('start', () => {
        // Voices that report no word boundaries still mark the chunk's first word.
        timer = setTimeout(() => {
          if (!boundaries && this.#current(g)) this.onWord?.(chunk.page, chunk.words[0].index);
        }, FIRST_MARK_MS);
      });
      utterance.addEventListener('boundary', (event) => {
        if (event.name && event.name !== 'word') return;
        boundaries = true;
        const at = event.charIndex;
        const word =
          chunk.words.find((w) => w.start <= at && at < w.end + 1) ?? chunk.words.findLast((w) => w.start <= at);
        if (word && this.#current(g)) this.onWord?.(chunk.page, word.index);
      });
      utterance.addEventListener('end', () => finish());
      utterance.addEventListener('error', (event) => {
        if (event.error === 'interrupted' || event.error === 'canceled') finish();
        else finish(new Error(String(event.error)));
      });
      synthesis.speak(utterance);
    });
  }
}
