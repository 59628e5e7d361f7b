import { beforeEach, describe, expect, test } from 'vitest';
import {
  creditedVoiceNames,
  installedVoices,
  isVoiceInstalled,
  languageHasVoices,
  readAloudLanguages,
  voiceById,
  voiceCatalogue,
  voicesOfLanguage,
} from '../../src/readaloud/catalogue.js';
import { ReadAloudPrefs } from '../../src/readaloud/prefs.js';
import { installFakeShell } from '../shell/fake-shell.js';

const tally = (values) => values.reduce((counts, value) => ({ ...counts, [value]: (counts[value] ?? 0) + 1 }), {});

describe('voice catalogue', () => {
  test('129 voices in 53 languages, each language with a voice and each voice in a language', () => {
    expect(voiceCatalogue).toHaveLength(129);
    expect(new Set(voiceCatalogue.map((voice) => voice.id)).size).toBe(129);
    expect(readAloudLanguages).toHaveLength(53);
    const languages = readAloudLanguages.map((language) => language.id);
    expect(new Set(voiceCatalogue.map((voice) => voice.lang))).toEqual(new Set(languages));
    expect(languages.slice(0, 6)).toEqual(['en', 'fr', 'es', 'it', 'pt', 'de']);
    expect(readAloudLanguages.at(-1)).toEqual({ id: 'ko', name: '한국어' });
  });

  test('catalogue order is by language code', () => {
    const codes = voiceCatalogue.map((voice) => voice.lang);
    expect(codes).toEqual([...codes].sort());
  });

  test('qualities, genders, licence types and speakers as counted', () => {
    expect(tally(voiceCatalogue.map((voice) => voice.id.slice(voice.id.lastIndexOf('-') + 1)))).toEqual({
      medium: 100,
      high: 12,
      low: 10,
      x_low: 7,
    });
    expect(tally(voiceCatalogue.map((voice) => voice.gender ?? 'none'))).toEqual({ Male: 56, Female: 45, none: 28 });
    expect(tally(voiceCatalogue.map((voice) => voice.licenseType))).toEqual({
      commercial: 76,
      'non-commercial': 15,
      unclear: 38,
    });
    expect(voiceCatalogue.filter((voice) => 'speaker' in voice).map((voice) => [voice.id, voice.speaker])).toEqual([
      ['bn_BD-google-medium', 0],
      ['et_EE-news-medium', 0],
      ['ja_JP-hi_fi_captain-medium', 0],
      ['ku_TR-berfin_renas-medium', 0],
      ['mr_IN-google-medium', 0],
      ['sr_RS-serbski_institut-medium', 0],
    ]);
  });

  test.each([
    ['ar_JO-kareem-medium', { path: 'ar/ar_JO/kareem/medium/ar_JO-kareem-medium', name: 'Kareem', lang: 'ar', region: 'ar_JO', gender: 'Male' }],
    ['en_GB-northern_english_male-medium', { name: 'Northern', region: 'en_GB', gender: 'Male' }],
    ['sr_RS-serbski_institut-medium', { name: 'Serbski', speaker: 0 }],
    ['de_DE-eva_k-x_low', { path: 'de/de_DE/eva_k/x_low/de_DE-eva_k-x_low', name: 'Eva', gender: 'Female' }],
    ['en_US-ljspeech-high', { name: 'Linda', gender: 'Female' }],
    ['fa_IR-ganji_adabi-medium', { name: 'Ganji Adabi', licenseType: 'commercial' }],
    ['lt_LT-reginute1-medium', { name: 'Reginutė', gender: 'Female' }],
    ['vi_VN-25hours_single-low', { path: 'vi/vi_VN/25hours_single/low/vi_VN-25hours_single-low', name: 'Hours' }],
    ['sw_CD-lanfrica-medium', { lang: 'sw', region: 'sw_CD', licenseType: 'unclear' }],
    ['en_US-ryan-high', { licenseType: 'non-commercial' }],
  ])('%s', (id, fields) => {
    expect(voiceById(id)).toMatchObject({ id, ...fields });
  });

  test('every path has the five segments the back end takes', () => {
    for (const voice of voiceCatalogue) {
      const segments = voice.path.split('/');
      expect(segments).toHaveLength(5);
      expect(segments[0]).toBe(voice.lang);
      expect(segments[1]).toBe(voice.region);
      expect(segments[4]).toBe(voice.id);
    }
  });

  test('lookups by language', () => {
    const english = voicesOfLanguage('en');
    expect(english).toHaveLength(23);
    expect(english[0].id).toBe('en_GB-cori-high');
    expect(voicesOfLanguage('de')[0].id).toBe('de_DE-thorsten-high');
    expect(voicesOfLanguage('zh')[0].id).toBe('zh_CN-chaowen-medium');
    for (const code of ['hr', 'ja_JP', '', undefined]) {
      expect(voicesOfLanguage(code)).toEqual([]);
      expect(languageHasVoices(code)).toBe(false);
    }
    expect(voiceById('nope')).toBeNull();
  });

  test('the voices credited by name are the commercial ones whose licence asks for it', () => {
    expect(creditedVoiceNames()).toBe(
      'Ona, Pau, Kasandra, Alba, Northern, Southern, Daniela, News, Antton, Maider, Siwis, Serena, Iseke, Raya, ' +
        'Reginutė, Google, Edresson, Artur, Padmavathi, Venkatesh, Vais',
    );
  });
});

describe('installed voices', () => {
  let shell;
  beforeEach(() => {
    shell = installFakeShell({ piper_installed: ({ paths }) => paths.map((path) => path.includes('amy')) });
  });

  test('one call with the paths, answers in the same order', async () => {
    const answer = await installedVoices(['en_US-amy-medium', 'de_DE-thorsten-high', 'unknown']);
    expect([...answer]).toEqual([
      ['en_US-amy-medium', true],
      ['de_DE-thorsten-high', false],
      ['unknown', false],
    ]);
    expect(shell.callsOf('piper_installed').map((call) => call.payload)).toEqual([
      { paths: ['en/en_US/amy/medium/en_US-amy-medium', 'de/de_DE/thorsten/high/de_DE-thorsten-high', ''] },
    ]);
    expect(await isVoiceInstalled('en_US-amy-medium')).toBe(true);
  });

  test('an empty list still asks once and gives an empty map', async () => {
    expect((await installedVoices([])).size).toBe(0);
    expect(shell.callsOf('piper_installed').map((call) => call.payload)).toEqual([{ paths: [] }]);
  });
});

describe('read-aloud preferences', () => {
  beforeEach(() => localStorage.clear());

  test('defaults', () => {
    expect(ReadAloudPrefs.engine).toBe('auto');
    expect(ReadAloudPrefs.naturalVoice()).toBe('en_GB-cori-high');
    expect(ReadAloudPrefs.naturalVoice('hr')).toBeNull();
    expect(ReadAloudPrefs.systemVoice('en')).toBe('');
    expect(ReadAloudPrefs.speed).toBe(1);
    expect(ReadAloudPrefs.declined('en_GB-cori-high')).toBe(false);
    expect(ReadAloudPrefs.used).toBe(false);
  });

  test('values round trip under their keys', () => {
    ReadAloudPrefs.engine = 'system';
    ReadAloudPrefs.setNaturalVoice('de', 'de_DE-kerstin-low');
    ReadAloudPrefs.setSystemVoice('en', 'urn:voice');
    ReadAloudPrefs.speed = 1.25;
    ReadAloudPrefs.setDeclined('de_DE-kerstin-low', true);
    ReadAloudPrefs.used = true;
    expect({ ...localStorage }).toEqual({
      ttsEngine: 'system',
      'ttsVoice-de': 'de_DE-kerstin-low',
      'ttsSystemVoice-en': 'urn:voice',
      ttsSpeed: '1.25',
      'ttsDeclined-de_DE-kerstin-low': '1',
      ttsNaturalUsed: '1',
    });
    expect([ReadAloudPrefs.engine, ReadAloudPrefs.naturalVoice('de'), ReadAloudPrefs.speed]).toEqual(['system', 'de_DE-kerstin-low', 1.25]);
    ReadAloudPrefs.setDeclined('de_DE-kerstin-low', false);
    expect(ReadAloudPrefs.declined('de_DE-kerstin-low')).toBe(false);
  });

  test.each([
    ['a voice of another language', 'ttsVoice-de', 'en_GB-cori-high', () => ReadAloudPrefs.naturalVoice('de'), 'de_DE-thorsten-high'],
    ['an unknown voice', 'ttsVoice-en', 'gone', () => ReadAloudPrefs.naturalVoice('en'), 'en_GB-cori-high'],
    ['a speed that is no number', 'ttsSpeed', 'fast', () => ReadAloudPrefs.speed, 1],
    ['a speed of 0', 'ttsSpeed', '0', () => ReadAloudPrefs.speed, 1],
    ['an unknown engine', 'ttsEngine', 'other', () => ReadAloudPrefs.engine, 'auto'],
  ])('a stored value that does not fit: %s', (_, key, value, read, expected) => {
    localStorage.setItem(key, value);
    expect(read()).toBe(expected);
  });

  test('a storage that throws gives the defaults and swallows writes', () => {
    const refuse = () => {
      throw new Error('denied');
    };
    const real = Object.getOwnPropertyDescriptor(window, 'localStorage');
    Object.defineProperty(window, 'localStorage', { value: { getItem: refuse, setItem: refuse }, configurable: true });
    try {
      ReadAloudPrefs.speed = 2;
      expect(ReadAloudPrefs.speed).toBe(1);
      expect(ReadAloudPrefs.naturalVoice('fr')).toBe('fr_FR-siwis-medium');
    } finally {
      if (real) Object.defineProperty(window, 'localStorage', real);
      else delete window.localStorage;
    }
    expect(localStorage.getItem('ttsSpeed')).toBeNull();
  });
});
