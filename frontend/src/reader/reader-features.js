// The reader's optional features (reading aloud, translation and manga), in the order in which
// their controls appear in the toolbar's right group (after Bookmark / Favourite, before History)
// and in which their hooks run. A feature module exports one plain object, and the app adds it with
// addReaderFeature before the first book opens (app/features.js); neither this seam nor the reader
// view names a feature.
//
// Every member of a feature is optional; `name` labels its log lines, and any other member name
// is refused (a misspelt hook would otherwise be silently never called). Hooks receive the ReaderView as their first argument and
// reach the book page only through `reader.withBook`. A hook that throws or rejects is logged and
// skipped, so one feature can never stop the reader or another feature (least of all its close).
//
//   stateKey, makeState()
//                      The feature's own state: `makeState()` gives a fresh object, made first
//                      thing in the reader's constructor and kept for the reader's life as the
//                      reader member named `stateKey` (`reader.readAloud.listening`,
//                      `reader.translation.translateTo`, `reader.manga.mangaReads`). Only the
//                      feature's own code reads or writes it; what another feature needs of it,
//                      it asks through the feature's methods.
//
//   methods            An object of functions that become methods of the reader (bound to it),
//                      installed first thing in the constructor, so that toolbar markup and other
//                      features can call them: e.g. `toggleReadAloud`, `startReadAloud`,
//                      `stopReadAloud`, `showVoiceMenu`, `restartReading`, `readVisiblePages`,
//                      `showTranslateMenu`, `translateInto`, `showOriginal`,
//                      `translateVisiblePages`, ... A name the reader already has is an error.
//                      The reader's own dispatch (`perform`, and through it the toolbar, the menu
//                      and the shortcuts) calls them by these names when they exist:
//                        'toggleReadAloud'    -> reader.toggleReadAloud()
//                        'stopReadAloud'      -> reader.stopReadAloud()
//                        'showVoiceMenu'      -> reader.showVoiceMenu(button)
//                        'showTranslateMenu'  -> reader.showTranslateMenu(button)
//                      Without them these do nothing.
//
//   setup(reader)      Construction, after the first `renderToolbar` and before the reader
//                      subscribes to the stores: what the feature starts for the reader (the
//                      narrator, ...).
//
//   toolbarControls(reader)
//                      HTML text of the feature's controls, every dynamic value escaped; called
//                      by every `renderToolbar`, the first time before `setup`. Buttons are made
//                      with toolbar-button.js, by the ids of the action table.
//
//   onReady(reader)    The book page sent "ready"; runs right after `isReady` became true and
//                      before highlights, tool and start page are sent (the manga test starts).
//
//   warmUp(reader, words)
//                      1500 ms after "ready", with the words of `currentPage` (a failed request
//                      skips it), unless `reader.isManga` is true by then. Not after the close.
//
//   onPageChange(reader)
//                      A "page" message moved to another page, after the toolbar, thumbnails and
//                      library were updated (`restartAfterPageTurn` while listening,
//                      `translateVisiblePages` while translating).
//
//   onManga(reader)    The book was found to be manga (`reader.setManga(true)`), before the
//                      toolbar is rebuilt (a running reading stops).
//
//   imageWords(reader, page)
//                      Answers `flipHost.imageWords`: promise of five-entry tuples (x, y, w, h,
//                      text). The first feature that has it answers; without one the answer is [].
//
//   onDestroy(reader)  First step of the close, before anything is torn down (listening off,
//                      narrator stopped). `reader.isDestroyed` is already true, so awaited work
//                      of the feature can check it and show nothing.
//
//   onDestroyed(reader)
//                      Last step of the close, after the book was released (object URLs of the
//                      "page" translation blocks revoked once each translation settles).
//
// What two features truly share is the reader's own, each a documented member of ReaderView:
// `isManga` (with `setManga`, which the manga test calls), and the one "model-progress"
// subscription with the progress it reports, `downloadProgress` (with `forgetDownloadProgress`
// for a load that starts anew). The book's language (`bookLanguage`, `findBookLanguage`,
// `pageLanguage`) is the reader's too.

// The features every new reader gets, in the order they were added.
export const readerFeatures = [];

const featureHooks = new Set([
  'makeState',
  'setup',
  'toolbarControls',
  'onReady',
  'warmUp',
  'onPageChange',
  'onManga',
  'imageWords',
  'onDestroy',
  'onDestroyed',
]);

// Throws for a member that is neither a hook, `methods`, `stateKey` nor `name`, a hook that is
// not a function, or a state without both its key and its maker.
export function checkFeature(feature) {
  for (const [key, value] of Object.entries(feature)) {
    if (key === 'name') continue;
    if (key === 'methods') {
      for (const [method, fn] of Object.entries(value)) {
        if (typeof fn !== 'function') throw new TypeError(`reader feature method ${method} is not a function`);
      }
      continue;
    }
    if (key === 'stateKey') {
      if (typeof value !== 'string' || !value) throw new TypeError('reader feature stateKey is not a name');
      continue;
    }
    if (!featureHooks.has(key)) throw new TypeError(`unknown reader feature member ${key}`);
    if (typeof value !== 'function') throw new TypeError(`reader feature hook ${key} is not a function`);
  }
  if (('stateKey' in feature) !== ('makeState' in feature)) {
    throw new TypeError('reader feature stateKey and makeState go together');
  }
  return feature;
}

export function addReaderFeature(feature) {
  readerFeatures.push(checkFeature(feature));
}

function logFailure(what) {
  return (error) => console.error(`${what} failed`, error);
}

// The features of one reader: their states and methods installed on it, and their hooks run.
export class ReaderFeatureSet {
  #reader;
  #features;

  constructor(reader, features) {
    this.#reader = reader;
    this.#features = features.map(checkFeature);
    const claim = (name, what) => {
      if (name in reader) throw new TypeError(`reader ${what} ${name} is already defined`);
    };
    for (const feature of this.#features) {
      if (feature.stateKey) {
        claim(feature.stateKey, 'member');
        Object.defineProperty(reader, feature.stateKey, { value: feature.makeState(), enumerable: true });
      }
      for (const [name, method] of Object.entries(feature.methods ?? {})) {
        claim(name, 'method');
        Object.defineProperty(reader, name, { value: method.bind(reader), configurable: true, writable: true });
      }
    }
  }

  #logHookFailure(feature, hook) {
    return logFailure(`reader feature ${feature.name ?? '(unnamed)'} ${hook}`);
  }

  has(hook) {
    return this.#features.some((feature) => feature[hook]);
  }

  // Runs one hook of every feature in list order; a failure of one is logged and skipped.
  run(hook, ...args) {
    for (const feature of this.#features) {
      if (!feature[hook]) continue;
      try {
        const result = feature[hook](this.#reader, ...args);
        if (typeof result?.then === 'function') result.then(undefined, this.#logHookFailure(feature, hook));
      } catch (error) {
        this.#logHookFailure(feature, hook)(error);
      }
    }
  }

  // The features' toolbar controls, in list order; one that fails is left out.
  controls() {
    let html = '';
    for (const feature of this.#features) {
      if (!feature.toolbarControls) continue;
      try {
        html += feature.toolbarControls(this.#reader) ?? '';
      } catch (error) {
        this.#logHookFailure(feature, 'toolbarControls')(error);
      }
    }
    return html;
  }

  imageWords(page) {
    const feature = this.#features.find((candidate) => candidate.imageWords);
    if (!feature || this.#reader.isDestroyed) return Promise.resolve([]);
    return new Promise((resolve) => resolve(feature.imageWords(this.#reader, page)));
  }
}
