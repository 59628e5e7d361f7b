import { afterEach, describe, expect, test, vi } from 'vitest';
import { detectLanguage, isImageOnlyPage } from '../../src/shell/text.js';

const times = (text, n) => Array(n).fill(text).join('');

describe('detectLanguage by script', () => {
  test.each([
    ['4 kana', 'ひらがなカ', 'ja'],
    ['3 kana and 10 kanji', `ひらが${times('漢', 10)}`, 'zh'],
    ['4 kana and 10 kanji', `ひらがな${times('漢', 10)}`, 'ja'],
    ['Hangul before kanji', `${times('한', 4)}${times('漢', 20)}`, 'ko'],
    ['3 Hangul only', '한국어 hello the and', 'en'],
    ['Thai', 'ภาษาไทย', 'th'],
    ['Hebrew', 'עברית', 'he'],
    ['Greek', 'Ελληνικά', 'el'],
    ['Georgian', 'ქართული', 'ka'],
    ['Armenian', 'Հայերեն', 'hy'],
    ['Bengali', 'বাংলা ভাষা', 'bn'],
    ['Malayalam', 'മലയാളം', 'ml'],
    ['Telugu', 'తెలుగు', 'te'],
  ])('%s', (_, text, code) => {
    expect(detectLanguage(text)).toBe(code);
  });

  test.each([
    ['plain Arabic', 'هذا كتاب جميل', 'ar'],
    ['one Persian letter and no Urdu letter', 'این کتاب پر است', 'ar'],
    ['two Persian letters', 'این کتاب پر چیز است', 'fa'],
    ['the same Persian letter twice', 'پدر پسر', 'fa'],
    ['an Urdu letter wins over Persian ones', 'یہ کتاب ہے پچ', 'ur'],
  ])('Arabic script: %s', (_, text, code) => {
    expect(detectLanguage(text)).toBe(code);
  });

  test.each([
    ['Hindi', 'यह एक किताब है', 'hi'],
    ['Marathi word आहे after a space', 'हे पुस्तक आहे', 'mr'],
    ['Marathi word मी at the start', 'मी पुस्तक वाचतो', 'mr'],
    ['Marathi आणि standing alone', 'पुस्तक,आणि,वही', 'mr'],
    ['मी inside a word is no marker', 'हमीद किताब पढ़ता', 'hi'],
    ['Nepali छ', 'यो किताब राम्रो छ', 'ne'],
    ['Nepali को with its space', 'नेपालको राजधानी काठमाडौं को शहर', 'ne'],
    ['a Nepali marker next to Hindi " है" is Hindi', 'राम और श्याम के घर है', 'hi'],
  ])('Devanagari: %s', (_, text, code) => {
    expect(detectLanguage(text)).toBe(code);
  });

  test.each([
    ['Russian', 'Это хорошая книга', 'ru'],
    ['Kazakh letter', 'Бұл жақсы кітап', 'kk'],
    ['Kazakh capital letter', 'ҚАЗАҚСТАН және', 'kk'],
    ['Kazakh letter beats a Ukrainian one', 'Бұл і кітап', 'kk'],
    ['one Ukrainian і', 'Це гарна книжка і все', 'uk'],
    ['Ukrainian capital Є', 'Європа велика', 'uk'],
    ['Serbian letter', 'Ово је њена књига', 'sr'],
    ['three ъ and neither ы nor э', 'Въпъл съм във', 'bg'],
    ['two ъ only', 'Въпъл сам', 'ru'],
    ['three ъ and one ы', 'Въпъл съм във мы', 'ru'],
    ['three ъ and one Э', 'Въпъл съм във Эх', 'ru'],
  ])('Cyrillic: %s', (_, text, code) => {
    expect(detectLanguage(text)).toBe(code);
  });

  test('a script needs more than 3 characters', () => {
    expect(detectLanguage('ひらが the cat')).toBe('en');
    expect(detectLanguage('Это')).not.toBe('ru');
  });
});

describe('detectLanguage by stop words', () => {
  afterEach(() => vi.unstubAllGlobals());

  test.each([
    ['English', 'The cat is in the house and it is warm', 'en'],
    ['English in capitals', 'THE CAT IS IN THE HOUSE', 'en'],
    ['French', 'Le chat est dans la maison avec nous', 'fr'],
    ['Spanish', 'El perro está en la casa con los niños', 'es'],
    ['German', 'Der Hund ist nicht in dem Haus und die Katze auch', 'de'],
    ['Italian', 'Questo è il libro della nonna che non legge', 'it'],
    ['Portuguese', 'Você não está em casa com os amigos', 'pt'],
    ['Dutch', 'Het is een mooi huis en ik ben er niet', 'nl'],
    ['Swedish', 'Jag har inte sett det och hon är på väg', 'sv'],
    ['Turkish', 've bir bu için çok gibi', 'tr'],
    ['Vietnamese', 'Đây là một cuốn sách của người', 'vi'],
    ['Kurdish', 'û li ji bi ev wê', 'ku'],
    ["apostrophes join a word: l'homme is no stop word", "l'homme l'arbre the", 'en'],
  ])('%s', (_, text, code) => {
    expect(detectLanguage(text)).toBe(code);
  });

  test('a tie goes to the earlier row: "de la" scores for fr, es, ca and ro, fr wins', () => {
    expect(detectLanguage('de la')).toBe('fr');
  });

  test('every occurrence counts, not distinct words', () => {
    // Counted as distinct words fr (de, la) would beat en (the).
    expect(detectLanguage('the the the de la')).toBe('en');
  });

  test.each([
    ['en-US', 'en'],
    ['de-DE', 'de'],
    ['pt', 'pt'],
    ['FR-ca', 'fr'],
    ['', 'en'],
    ['C', 'en'],
  ])('nothing found falls back to the system language %j → %s', (language, code) => {
    vi.stubGlobal('navigator', { language });
    expect(detectLanguage('')).toBe(code);
    expect(detectLanguage('123 456, 7.8 — !?')).toBe(code);
  });
});

describe('isImageOnlyPage', () => {
  const word = (text) => [0.1, 0.1, 0.05, 0.02, text, { size: 0.01 }];
  const page = (...texts) => texts.map(word);

  test.each([
    ['an empty page', [], true],
    ['5 real words and any number of others', page('one', 'two', 'three', 'four', 'five', 'a', '1', '23', '—', 'x', '42'), true],
    ['6 real words', page('one', 'two', 'three', 'four', 'five', 'six'), false],
    ['single letters and numbers only', page('a', 'b', 'c', 'd', 'e', 'f', 'g', '12', '345', '6.7'), true],
    ['words of any script count', page('漢字', 'ひら', 'Это', 'كتاب', 'עבר', 'Ελ'), false],
    ['two letters split by a digit do not count', page('a1', 'b2', 'c3', 'd4', 'e5', 'f6'), true],
    ['letters inside punctuation count', page('(ab)', '"cd"', 'e-fg', '12ab', 'x.yz.', '—no'), false],
    ['a letter and a combining mark are not two letters', page('e\u0301', 'a\u0308', 'o\u0302', 'u\u0308', 'i\u0301', 'n\u0303'), true],
  ])('%s', (_, words, expected) => {
    expect(isImageOnlyPage(words)).toBe(expected);
  });
});
