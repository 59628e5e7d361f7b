import { afterEach, describe, expect, test, vi } from 'vitest';
import { detectLanguage, isImageOnlyPage, languageGuess, pageLanguage } from '../../src/shell/text.js';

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

describe('how plainly a page shows its language', () => {
  // Pages of English manuals whose own words point elsewhere: a contents page, an index, a page of
  // formulas with Greek letters (text as the pages give it, dot leaders left out).
  const contents =
    'CONTENTS gnuplot 5.4 5 II Plotting styles 62 Arrows 62 Bee swarm plots 62 Boxerrorbars 62 Boxes 63 2D boxes 63 ' +
    '3D boxes 64 Boxplot 64 Boxxyerror 66 Candlesticks 66 Circles 67 Ellipses 68 Dots 68 Filledcurves 68 Fill ' +
    'properties 69 Financebars 70 Fsteps 71 Fillsteps 71 Histeps 71 Histograms 71 Newhistogram 73 Automated ' +
    'iteration over multiple columns 74 Image 74 Transparency 75 Image pixels 75 Impulses 76 Labels 76 Lines 77 ' +
    'Linespoints 77 Parallelaxes 77 Points 78 Polar 78 Spiderplot 79 Steps 80 Rgbalpha 81 Rgbimage 81 Vectors 81 ' +
    'Xerrorbars 82 Xerrorlines 82 Xyerrorbars 82 Xyerrorlines 82 Yerrorbars 83 Yerrorlines 83 3D plots 83 ' +
    'plot file.dat using 1:2 with lines d 84 set style data dots 84 an example 85 net 85';
  const index =
    'Appendix D: Function and variable index 104 O S optim 64 scan 34 order 9 sd 18 search 32 ordered 18 seq 10 outer 23 ' +
    'shapiro.test 39 sin 9 sink 6 solve 25 P sort 9 source 6 pairs 69 split 44 par 74 sqrt 9 paste 11 stem 37 pdf 80 ' +
    'step 59, 60 persp 70 sum 9 plot 59, 68 summary 37, 59 svd 25 pmax 9 pmin 9 png 80 T points 71 t 24 polygon 72 ' +
    't.test 40 a 7 v 9 s 12 z 13 je 30 to 5 a.b 6 s.e 7 v.x 8 z.y 9';
  const formulas =
    'A generalized linear model may be described in terms of the following sequence of assumptions: the stimulus ' +
    'variables influence the distribution of y through a single linear function, η = β1 x1 + β2 x2 + · · · + βp xp, ' +
    'hence xi has no influence on the distribution of y if and only if βi = 0. The mean μ is a smooth invertible ' +
    'function of the linear predictor: μ = m(η), η = m−1(μ) = ℓ(μ), with φ a scale parameter and λ, σ, ω, ψ.';
  const prose = 'The cat is in the house and it is warm, and the dog is on the mat with the children of the house.';
  const french = 'Le chat est dans la maison avec nous et il ne veut pas sortir, car il fait froid sur la terrasse.';
  const greek = 'Η γάτα είναι στο σπίτι και ο σκύλος είναι στον κήπο με τα παιδιά της γειτονιάς.';

  test.each([
    ['a contents page', contents, 'lb', false],
    ['an index', index, 'cs', false],
    ['formulas with Greek letters', formulas, 'el', false],
    ['English prose', prose, 'en', true],
    ['French prose', french, 'fr', true],
    ['Greek prose', greek, 'el', true],
    ['Japanese', 'これは日本語の文章です。猫は家の中にいます。', 'ja', true],
    ['a few words', 'the cat', 'en', false],
    ['digits and dots only', '1 . . . . 12 . . . 3.4', 'en', false],
  ])('%s', (_, text, code, sure) => {
    vi.stubGlobal('navigator', { language: 'en-US' });
    expect(languageGuess(text)).toEqual({ code, sure });
    expect(detectLanguage(text)).toBe(code);
    // A page without plain evidence takes the book's language; one with it keeps its own.
    expect(pageLanguage(text, 'en')).toBe(sure ? code : 'en');
    expect(pageLanguage(text, 'de')).toBe(sure ? code : 'de');
    expect(pageLanguage(text, null)).toBe(code);
    vi.unstubAllGlobals();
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
