import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import {
  installedModels,
  isLanguageInstalled,
  languageModels,
  languageName,
  modelFromEnglish,
  modelToEnglish,
  reachableTargets,
  translateThrough,
  translationChain,
  translationLanguages,
} from '../../src/translation/routing.js';
import { installFakeShell } from '../shell/fake-shell.js';

let shell;

// A back end that knows which models are installed and translates by tagging each text with the
// model (and prefix) that handled it.
function installModels(installed = []) {
  const present = new Set(installed);
  shell = installFakeShell({
    translate_installed: ({ models }) => models.map((model) => present.has(model)),
    translate_texts: ({ model, texts, prefix }) => texts.map((text) => `${text}>${model}${prefix ? ` ${prefix}` : ''}`),
  });
  return shell;
}

beforeEach(() => installModels());
afterEach(() => {
  delete window.velumoraShell;
});

describe('routes', () => {
  test.each([
    ['de', 'de', []],
    ['de', 'en', [{ model: 'opus-mt-de-en' }]],
    ['en', 'pt', [{ model: 'opus-mt-en-ROMANCE', prefix: '>>pt<<' }]],
    ['ja', 'ko', [{ model: 'opus-mt-ja-en' }, { model: 'opus-mt-en-mul', prefix: '>>kor<<' }]],
    ['en', 'ja', [{ model: 'opus-mt-en-jap' }]],
    ['th', 'fr', [{ model: 'opus-mt-th-en' }, { model: 'opus-mt-en-fr' }]],
    ['ca', 'he', [{ model: 'opus-mt-ROMANCE-en' }, { model: 'opus-mt-en-mul', prefix: '>>heb<<' }]],
    ['de', 'xx', null],
    ['en', 'ca', [{ model: 'opus-mt-en-ROMANCE', prefix: '>>ca<<' }]],
  ])('%s to %s', (source, target, chain) => {
    expect(translationChain(source, target)).toEqual(chain);
  });

  test.each([
    ['ca', 'opus-mt-ROMANCE-en'],
    ['no', 'opus-mt-mul-en'],
    ['tr', 'opus-mt-tr-en'],
    ['pt', 'opus-mt-ROMANCE-en'],
    ['ja', 'opus-mt-ja-en'],
  ])('into English from %s', (code, model) => {
    expect(modelToEnglish(code)).toEqual({ model });
  });

  test('out of English: "ja" first, then own models, Romance, the multi-target model, else none', () => {
    expect(modelFromEnglish('ja')).toEqual({ model: 'opus-mt-en-jap' });
    expect(modelFromEnglish('ro')).toEqual({ model: 'opus-mt-en-ro' });
    expect(modelFromEnglish('gl')).toEqual({ model: 'opus-mt-en-ROMANCE', prefix: '>>gl<<' });
    expect(modelFromEnglish('no')).toEqual({ model: 'opus-mt-en-mul', prefix: '>>nob<<' });
    expect(modelFromEnglish('ka')).toBeNull();
  });

  test.each([
    ['en', []],
    ['pl', ['opus-mt-pl-en', 'opus-mt-en-mul']],
    ['el', ['opus-mt-mul-en', 'opus-mt-en-mul']],
    ['he', ['opus-mt-mul-en', 'opus-mt-en-mul']],
    ['pt', ['opus-mt-ROMANCE-en', 'opus-mt-en-ROMANCE']],
    ['ro', ['opus-mt-ROMANCE-en', 'opus-mt-en-ro']],
    ['ja', ['opus-mt-ja-en', 'opus-mt-en-jap']],
  ])('models of %s', (id, models) => {
    expect(languageModels(id)).toEqual(models);
  });

  test('the offered languages need 44 distinct models', () => {
    expect(translationLanguages.map((language) => language.id).join(' ')).toBe(
      'en fr es de it pt nl ru uk pl ar zh ja ko hi tr vi id sv da fi cs hu ro el he',
    );
    expect(new Set(translationLanguages.flatMap((language) => languageModels(language.id))).size).toBe(44);
  });

  test('names come from the table, else the id itself', () => {
    expect(languageName('ko')).toBe('한국어');
    expect(languageName('th')).toBe('th');
  });
});

describe('installed models', () => {
  test('one call for the 44 models of the table; the answer is the set of those answered true', async () => {
    installModels(['opus-mt-pl-en', 'opus-mt-en-mul', 'opus-mt-th-en']);
    const installed = await installedModels();
    const [call] = shell.callsOf('translate_installed');
    expect(shell.callsOf('translate_installed')).toHaveLength(1);
    expect(call.payload.models).toHaveLength(44);
    expect(call.payload.models.slice(0, 4)).toEqual(['opus-mt-fr-en', 'opus-mt-en-fr', 'opus-mt-es-en', 'opus-mt-en-es']);
    // A source model outside the table is never asked about, so never reported.
    expect([...installed].sort()).toEqual(['opus-mt-en-mul', 'opus-mt-pl-en']);
    expect(isLanguageInstalled('pl', installed)).toBe(true);
    expect(isLanguageInstalled('ko', installed)).toBe(false);
    expect(isLanguageInstalled('en', installed)).toBe(true);
  });

  test.each([
    ['pl', ['English', '한국어', 'Türkçe', 'Ελληνικά', 'עברית']],
    ['en', ['Polski', '한국어', 'Türkçe', 'Ελληνικά', 'עברית']],
    ['ko', []],
    ['de', []],
  ])('with only the Polish models, from %s', (source, names) => {
    const installed = new Set(['opus-mt-pl-en', 'opus-mt-en-mul']);
    expect(reachableTargets(source, installed).map((language) => language.name)).toEqual(names);
  });

  test('with the Korean models too, Korean reaches Polish through English', () => {
    const installed = new Set(['opus-mt-pl-en', 'opus-mt-en-mul', 'opus-mt-ko-en']);
    expect(reachableTargets('ko', installed).map((language) => language.id)).toEqual(['en', 'pl', 'tr', 'el', 'he']);
  });
});

describe('translating through a chain', () => {
  test('each step gets the answers of the one before, with its prefix or null', async () => {
    const chain = translationChain('ja', 'ko');
    expect(await translateThrough(chain, ['a', 'b'])).toEqual([
      'a>opus-mt-ja-en>opus-mt-en-mul >>kor<<',
      'b>opus-mt-ja-en>opus-mt-en-mul >>kor<<',
    ]);
    expect(shell.callsOf('translate_texts').map((call) => call.payload)).toEqual([
      { model: 'opus-mt-ja-en', texts: ['a', 'b'], prefix: null },
      { model: 'opus-mt-en-mul', texts: ['a>opus-mt-ja-en', 'b>opus-mt-ja-en'], prefix: '>>kor<<' },
    ]);
  });

  test('the empty chain answers the texts unchanged without a call', async () => {
    expect(await translateThrough([], ['x'])).toEqual(['x']);
    expect(shell.callsOf('translate_texts')).toEqual([]);
  });

  test('a failing step rejects with its error and stops the chain', async () => {
    shell.handlers.translate_texts = ({ model }) => {
      if (model === 'opus-mt-ja-en') throw 'http 404';
      return [];
    };
    await expect(translateThrough(translationChain('ja', 'ko'), ['a'])).rejects.toBe('http 404');
    expect(shell.callsOf('translate_texts')).toHaveLength(1);
  });
});
