// Reading aloud in the reader: the Listen, Stop and Voice controls, what is read (the visible
// pages, or their translation while one is shown), the spoken word marked on the book page, and
// the pages turning on by themselves while reading goes on.
//
//
// Its state is `reader.readAloud` (`listening`, `readSession`, `autoTurn`, `narrator`, `lastLang`,
// `readingTranslation`, ...). The translation side plugs in through the reader's methods: while
// `reader.translationTarget()` names a target, the translated blocks of a visible page come from
// `reader.pageTranslation(page, target)` (the cached page translation, started when needed). The
// book being manga and the voice download's progress are the reader's (`isManga`,
// `downloadProgress`).
import { titleWithShortcut } from '../shell/shortcuts.js';
import { icon, showMenu, showToast } from '../shell/ui.js';
import { toolbarButton } from '../reader/toolbar-button.js';
import { installedVoices, languageHasVoices, voicesOfLanguage } from './catalogue.js';
import { chunkWords } from './chunks.js';
import { chooseEngine, Narrator, preloadVoice, sharedAudioContext } from './narrator.js';
import { ReadAloudPrefs, speedChoices, speedLabel } from './prefs.js';
import { loadSystemVoices, pickSystemVoice, systemVoiceKey, systemVoices } from './system-voices.js';

const RESTART_DELAY_MS = 750;
const MAX_SKIPPED = 3;
const SYSTEM_VOICES_LISTED = 12;
const MANGA_TITLE = 'Reading aloud isn’t available for manga';

const textOf = (words) => (words ?? []).map((word) => word?.[4] ?? '').join(' ');

// The words of a page's translation, numbered as the book page numbers the translated words.
export function translationWords(blocks) {
  const words = [];
  for (const block of Array.isArray(blocks) ? blocks : []) {
    if (!block || block.pending || typeof block.text !== 'string' || !block.text) continue;
    for (const word of block.text.split(/\s+/)) if (word) words.push([0, 0, 0, 0, word]);
  }
  return words;
}

// A failed translation counts as none.
function translatedBlocks(reader, page, target) {
  return new Promise((resolve) => resolve(reader.pageTranslation?.(page, target))).then(
    (value) => (Array.isArray(value) ? value : null),
    () => null,
  );
}

function readFailureNotice(error) {
  const message = String(error?.message ?? error);
  return /network|http/i.test(message)
    ? 'The voice could not be downloaded. Check your internet connection.'
    : `Reading aloud stopped: ${message}`;
}

function languageDisplayName(lang) {
  let name = lang;
  try {
    name = new Intl.DisplayNames(['en'], { type: 'language' }).of(lang) || lang;
  } catch {
    // not a language the platform can name
  }
  return name.charAt(0).toUpperCase() + name.slice(1);
}

function browserLanguage() {
  const match = /^[a-z]{2}/i.exec(globalThis.navigator?.language ?? '');
  return match ? match[0].toLowerCase() : 'en';
}

// ---- Methods of the reader (bound to it) ------------------------------------------------------

const methods = {
  listenButtonContent() {
    const state = this.readAloud.narrator?.state ?? 'idle';
    if (this.readAloud.listening && (state === 'loading' || (state === 'idle' && this.readAloud.preparingRead))) {
      const progress = this.downloadProgress;
      const shown =
        progress != null && progress < 1 ? `<span class="tb-progress">${Math.round(Number(progress) * 100) || 0}%</span>` : '';
      return `<span class="spinner tiny"></span>${shown}`;
    }
    const symbol = this.readAloud.listening && state === 'playing' ? 'pause' : 'play';
    return `${icon(symbol)}<span class="listen-label">Listen</span>`;
  },

  listenButtonTitle() {
    const state = this.readAloud.narrator?.state ?? 'idle';
    if (this.readAloud.listening && state === 'idle' && this.readAloud.preparingRead) return 'Preparing the voice…';
    if (this.readAloud.listening && state === 'loading') {
      const progress = this.downloadProgress;
      return progress != null && progress < 1 ? 'Downloading the natural voice…' : 'Preparing the voice…';
    }
    if (this.readAloud.listening && state === 'playing') return titleWithShortcut('Pause Reading', 'toggleReadAloud');
    if (this.readAloud.listening && state === 'paused') return titleWithShortcut('Resume Reading', 'toggleReadAloud');
    return titleWithShortcut('Listen: read this page aloud', 'toggleReadAloud');
  },

  toggleReadAloud() {
    if (this.isManga) {
      showToast('Reading aloud isn’t available for manga.');
      return;
    }
    if (!this.readAloud.listening) {
      this.startReadAloud();
      return;
    }
    const state = this.readAloud.narrator.state;
    if (state === 'playing') this.readAloud.narrator.pause();
    else if (state === 'paused') this.readAloud.narrator.resume();
    else if (state === 'loading') this.stopReadAloud();
  },

  startReadAloud() {
    // Inside the user's click: the web view lets the audio context play from here on.
    try {
      sharedAudioContext();
    } catch (error) {
      console.error('the audio context could not be made', error);
    }
    this.readAloud.listening = true;
    // Until the narrator takes over, the button shows that the reading is being prepared: the
    // words, the language and the voice's question take a moment.
    this.readAloud.preparingRead = true;
    this.renderToolbar();
    this.readVisiblePages(0).finally(() => {
      if (!this.readAloud.preparingRead) return;
      this.readAloud.preparingRead = false;
      if (!this.isDestroyed) this.renderToolbar();
    });
  },

  stopReadAloud() {
    this.readAloud.listening = false;
    this.readAloud.preparingRead = false;
    this.readAloud.readSession += 1;
    clearTimeout(this.readAloud.restartTimer);
    this.readAloud.narrator.stop();
    this.renderToolbar();
  },

  async readVisiblePages(skipped = 0) {
    const session = ++this.readAloud.readSession;
    const pages = this.visiblePages;
    const current = () => session === this.readAloud.readSession && this.readAloud.listening && !this.isDestroyed;
    try {
      let sources = null;
      let lang = null;
      const target = this.translationTarget?.() ?? null;
      if (target) {
        const translated = await Promise.all(pages.map((page) => translatedBlocks(this, page, target)));
        if (!current()) return;
        if (translated.some((blocks) => blocks && blocks.length > 0)) {
          sources = pages.map((page, i) => ({ page, words: translationWords(translated[i]) }));
          lang = target;
        }
      }
      this.readAloud.readingTranslation = sources !== null;
      if (!sources) {
        // Asked ahead of background work: the reader waits for them.
        sources = await Promise.all(
          pages.map(async (page) => ({ page, words: await Promise.resolve(this.book.words(page, true)).catch(() => []) })),
        );
      }
      if (!current()) return;
      const chunks = chunkWords(sources);
      if (chunks.length === 0) {
        if (this.canGoForward && skipped < MAX_SKIPPED) {
          this.autoTurnPage(skipped + 1);
        } else {
          showToast('There is no text to read on this page.');
          this.stopReadAloud();
        }
        return;
      }
      lang ??= await this.pageLanguage(chunks.map((chunk) => chunk.text).join(' '), true);
      if (!current()) return;
      this.readAloud.lastLang = lang;
      const engine = await chooseEngine(lang);
      if (!current()) return;
      await this.readAloud.narrator.play(chunks, { engine, lang });
    } catch (error) {
      // The narrator reports its own failures; this is the choice of the engine failing.
      if (!current()) return;
      console.error('reading aloud failed', error);
      this.readAloud.listening = false;
      this.renderToolbar();
      showToast(readFailureNotice(error));
    }
  },

  continueOnNextPage() {
    if (!this.readAloud.listening) return;
    if (this.canGoForward) this.autoTurnPage(0);
    else this.stopReadAloud();
  },

  autoTurnPage(skipped) {
    this.readAloud.autoTurn = { skipped };
    this.next();
  },

  // Every page change while listening: a turn by the user silences the voice at once, and reading
  // starts again on the new pages a moment later unless another turn comes first.
  restartAfterPageTurn() {
    const turn = this.readAloud.autoTurn;
    this.readAloud.autoTurn = false;
    if (!turn) this.readAloud.narrator.stop();
    const session = ++this.readAloud.readSession;
    clearTimeout(this.readAloud.restartTimer);
    this.readAloud.restartTimer = setTimeout(() => {
      if (session === this.readAloud.readSession && this.readAloud.listening && !this.isDestroyed) this.readVisiblePages(turn ? turn.skipped : 0);
    }, RESTART_DELAY_MS);
  },

  restartReading() {
    if (!this.readAloud.listening) return;
    this.readAloud.narrator.stop();
    this.readVisiblePages(0);
  },

  async showVoiceMenu(anchor) {
    await loadSystemVoices();
    let lang = this.readAloud.lastLang;
    if (!lang) {
      const words = await Promise.resolve(this.book.words(this.currentPage)).catch(() => []);
      lang = words.length > 0 ? await this.pageLanguage(textOf(words)) : browserLanguage();
    }
    const header = `Voice · ${languageDisplayName(lang)}`;
    const items = [{ header }];
    if (ReadAloudPrefs.engine !== 'system' && languageHasVoices(lang)) {
      const voices = voicesOfLanguage(lang);
      const installed = await installedVoices(voices.map((voice) => voice.id)).catch(() => new Map());
      const chosen = ReadAloudPrefs.naturalVoice(lang);
      const present = voices.filter((voice) => installed.get(voice.id));
      for (const voice of present) {
        items.push({
          label: voice.gender ? `${voice.name} (${voice.gender})` : voice.name,
          indent: true,
          checked: voice.id === chosen,
          action: () => {
            ReadAloudPrefs.setNaturalVoice(lang, voice.id);
            ReadAloudPrefs.setDeclined(voice.id, false);
            this.restartReading();
          },
        });
      }
      if (present.length === 0) items.push({ label: 'No voice downloaded for this language', indent: true, disabled: true });
      items.push({
        label: present.length > 0 ? 'More Voices in Settings…' : 'Download Voices in Settings…',
        indent: true,
        action: () => this.app.showLibrary('settings'),
      });
    } else {
      const code = lang.toLowerCase();
      const all = systemVoices();
      const voices = all.filter((voice) => String(voice.lang ?? '').toLowerCase().startsWith(code)).slice(0, SYSTEM_VOICES_LISTED);
      const picked = pickSystemVoice(lang);
      const pickedKey = picked && systemVoiceKey(picked, all);
      for (const voice of voices) {
        items.push({
          label: voice.name,
          indent: true,
          checked: pickedKey !== null && systemVoiceKey(voice, all) === pickedKey,
          action: () => {
            ReadAloudPrefs.setSystemVoice(lang, systemVoiceKey(voice, all));
            this.restartReading();
          },
        });
      }
      if (voices.length === 0) items.push({ label: 'No voice installed for this language', indent: true, disabled: true });
    }
    const speed = ReadAloudPrefs.speed;
    items.push('separator', { header: 'Speed' });
    for (const choice of speedChoices) {
      items.push({
        label: speedLabel(choice),
        indent: true,
        checked: choice === speed,
        action: () => {
          ReadAloudPrefs.speed = choice;
          this.restartReading();
        },
      });
    }
    if (this.isDestroyed) return;
    showMenu(items, anchor);
  },
};

// ---- The feature ------------------------------------------------------------------------------

export const readAloudFeature = {
  name: 'read aloud',
  methods,

  stateKey: 'readAloud',
  makeState: () => ({
    listening: false,
    readSession: 0,
    autoTurn: false,
    // Made by `setup`.
    narrator: null,
    lastLang: undefined,
    readingTranslation: false,
    preparingRead: false,
    restartTimer: 0,
  }),

  setup(reader) {
    const state = reader.readAloud;
    state.narrator = new Narrator({
      onWord: (page, index) => {
        reader.withBook((book) => {
          if (index === null || index === undefined) {
            book.setSpoken(null);
            book.setSpokenTranslation(null);
          } else if (state.readingTranslation) {
            book.setSpokenTranslation({ page, index });
          } else {
            book.setSpoken({ page, start: index, end: index });
          }
        });
      },
      onEnd: () => reader.continueOnNextPage(),
      onState: (narrated) => {
        // Each load shows its own download: what an earlier, stopped one reached is no guide.
        if (narrated === 'loading') reader.forgetDownloadProgress();
        if (narrated !== 'idle') state.preparingRead = false;
        reader.renderToolbar();
      },
      onError: (error) => {
        state.listening = false;
        reader.renderToolbar();
        showToast(readFailureNotice(error));
      },
    });
  },

  toolbarControls(reader) {
    if (reader.isManga) {
      return (
        '<div class="tb-segment">' +
        toolbarButton('toggleReadAloud', MANGA_TITLE, `${icon('play')}<span class="listen-label">Listen</span>`, {
          classes: 'listen',
          disabled: true,
        }) +
        toolbarButton('showVoiceMenu', MANGA_TITLE, icon('speaker'), { disabled: true }) +
        '</div>'
      );
    }
    const listening = reader.readAloud.listening;
    return (
      '<div class="tb-segment">' +
      toolbarButton('toggleReadAloud', reader.listenButtonTitle(), reader.listenButtonContent(), {
        classes: listening ? 'listen active' : 'listen',
      }) +
      (listening ? toolbarButton('stopReadAloud', 'Stop Reading', icon('stop')) : '') +
      toolbarButton('showVoiceMenu', 'Voice and Speed', icon('speaker')) +
      '</div>'
    );
  },

  onPageChange(reader) {
    if (reader.readAloud.listening) reader.restartAfterPageTurn();
  },

  onManga(reader) {
    if (reader.readAloud.listening) reader.stopReadAloud();
  },

  async warmUp(reader, words) {
    return preloadVoice(await reader.pageLanguage(textOf(words)));
  },

  onDestroy(reader) {
    const state = reader.readAloud;
    state.listening = false;
    clearTimeout(state.restartTimer);
    state.narrator?.stop();
  },
};
