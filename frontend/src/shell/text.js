// Language detection by script and stop words, and the test for pages that are only a picture.

// Scripts that name one language by themselves, in priority order: Korean before Chinese, and
// kana before kanji so that Japanese with a few kana is not taken for Chinese.
const scripts = [
  ['ja', 0x3040, 0x30ff],
  ['ko', 0xac00, 0xd7af],
  ['zh', 0x4e00, 0x9fff],
  ['th', 0x0e00, 0x0e7f],
  ['he', 0x0590, 0x05ff],
  ['el', 0x0370, 0x03ff],
  ['ka', 0x10a0, 0x10ff],
  ['hy', 0x0530, 0x058f],
  ['bn', 0x0980, 0x09ff],
  ['ml', 0x0d00, 0x0d7f],
  ['te', 0x0c00, 0x0c7f],
];
const ARABIC = [0x0600, 0x06ff];
const DEVANAGARI = [0x0900, 0x097f];
const CYRILLIC = [0x0400, 0x04ff];
const SCRIPT_THRESHOLD = 3;

// The table order breaks ties.
const stopWordLists = [
  ['en', 'the and of to is in that it with for you this was are be on not he she they have'],
  ['fr', 'le la les de des et est un une du que pour dans qui pas au sur il elle ce nous vous avec'],
  ['es', 'el los las del de la en que y es por con un una no lo para como pero su se muy está'],
  ['it', 'il di che e la per non una sono con gli del della è anche questo'],
  ['pt', 'o os que e do da em um uma para com não por mais você são está'],
  ['de', 'der die das und ist nicht ein eine zu den mit sich auf für ich auch wir'],
  ['nl', 'de het een en van is dat niet ik je zijn met voor op ook maar'],
  ['pl', 'i w nie się na jest to że z do jak ale co tak czy jestem'],
  ['cs', 'a je v se na to že s jsem z do jak ale tak co jsou které'],
  ['sk', 'a je v sa na to že s som z do ako ale tak čo sú ktoré'],
  ['sl', 'in je v se na da so z ki pa za to tudi kot'],
  ['hu', 'a az és egy hogy nem is van meg de csak már mint vagy'],
  ['ro', 'și de la în cu nu pe un o este că pentru mai din'],
  ['sv', 'och att det som en på är av för med till den inte jag har'],
  ['da', 'og at det en den til er som på de med for ikke jeg har'],
  ['no', 'og i det som en på er av for med til ikke jeg har de'],
  ['fi', 'ja on ei se että hän oli ovat mutta kuin myös tämä'],
  ['et', 'ja on ei see et ta oli nad kui ka mis aga'],
  ['lv', 'un ir ka ar uz no par bet kā tas viņš'],
  ['lt', 'ir yra kad su į iš bet kaip tai jis o'],
  ['is', 'og að er í á það sem við ekki með um'],
  ['ca', 'el la els les de i que és en un una per amb no del'],
  ['eu', 'eta da ez bat du dira baina ere hau zen'],
  ['cy', 'a y yr o i yn ar mae ei ac roedd'],
  ['lb', 'an den d de ass net mat ech dat fir och'],
  ['sq', 'dhe në të një është për me nga që nuk'],
  ['sr', 'i je u da se na za su sa od ali kao'],
  ['tr', 've bir bu da de için ile çok ne gibi ama'],
  ['vi', 'và của là có không được những một cho người'],
  ['id', 'dan yang di ini itu dengan untuk tidak dari ada'],
  ['sw', 'na ya wa kwa ni katika la za hii kuwa'],
  ['ku', 'û de li ji bi ku ev wê ew'],
];
const stopWords = stopWordLists.map(([code, words]) => [code, new Set(words.split(' '))]);

const urduLetters = new Set(['\u0679', '\u0688', '\u0691', '\u06ba', '\u06d2']);
const persianLetters = new Set(['\u067e', '\u0686', '\u0698', '\u06af']);
const kazakhLetters = /[\u04d9\u0493\u049b\u04a3\u04e9\u04b1\u04af\u04bb]/;
const ukrainianLetters = /[\u0456\u0457\u0454\u0491]/;
const serbianLetters = /[\u0452\u045b\u045f\u0459\u045a]/;
// A Marathi marker word counts only when no letter or combining mark touches it.
const marathiWord = /(?<![\p{L}\p{M}])(?:आहे|आणि|मी)(?![\p{L}\p{M}])/u;
const nepaliMarkers = ['छ', 'हुन्छ', 'र ', 'को '];

function countIn(text, [from, to]) {
  let count = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (cp >= from && cp <= to) count += 1;
  }
  return count;
}

function countOf(text, letters) {
  let count = 0;
  for (const ch of text) if (letters.has(ch)) count += 1;
  return count;
}

function arabicScript(text) {
  if (countOf(text, urduLetters) > 0) return 'ur';
  if (countOf(text, persianLetters) >= 2) return 'fa';
  return 'ar';
}

function devanagariScript(text) {
  if (marathiWord.test(text) || text.includes(' आहे')) return 'mr';
  if (nepaliMarkers.some((marker) => text.includes(marker)) && !text.includes(' है')) return 'ne';
  return 'hi';
}

function cyrillicScript(text) {
  const lower = text.toLowerCase();
  if (kazakhLetters.test(lower)) return 'kk';
  if (ukrainianLetters.test(lower)) return 'uk';
  if (serbianLetters.test(lower)) return 'sr';
  const hardSigns = countOf(lower, new Set(['\u044a']));
  if (hardSigns > 2 && !lower.includes('\u044b') && !lower.includes('\u044d')) return 'bg';
  return 'ru';
}

// The stop-word winner, with what it won by: its count, the runner-up's and the number of words.
function byStopWords(text) {
  const words = text.toLowerCase().match(/[\p{L}']+/gu) ?? [];
  let best = null;
  let bestCount = 0;
  let second = 0;
  for (const [code, set] of stopWords) {
    let count = 0;
    const found = new Set();
    for (const word of words) {
      if (!set.has(word)) continue;
      count += 1;
      found.add(word);
    }
    if (count > bestCount) {
      best = { code, distinct: found.size };
      second = bestCount;
      bestCount = count;
    } else if (count > second) {
      second = count;
    }
  }
  return { code: best?.code ?? null, distinct: best?.distinct ?? 0, count: bestCount, second, words: words.length };
}

// The web view reports "C" when the process has no locale; that is no language.
function systemLanguage() {
  const tag = globalThis.navigator?.language ?? '';
  const match = /^[a-z]{2}/i.exec(tag);
  return match ? match[0].toLowerCase() : 'en';
}

// How plainly a text shows its language. A script that names its language must make up a good
// share of the letters: a few Greek letters in formulas do not make a page Greek. Stop words must
// be several and of several kinds, a fair share of the words (running text is a quarter or more
// stop words), and clearly ahead of the next language's: the contents pages, indexes and code
// listings of a manual score a handful of short words (an "y" axis, a ".dat" file, an "a"
// variable) for whichever language lists them.
const SCRIPT_SHARE = 0.3;
const MIN_STOP_WORDS = 5;
const MIN_DISTINCT_STOP_WORDS = 3;
const STOP_WORD_SHARE = 0.1;
const STOP_WORD_LEAD = 0.25;

const eastAsian = [
  [0x3040, 0x30ff],
  [0xac00, 0xd7af],
  [0x4e00, 0x9fff],
];

function letterCount(text) {
  return text.match(/\p{L}/gu)?.length ?? 0;
}

// The text's language and whether the text says so plainly (see above).
export function languageGuess(text) {
  const value = String(text ?? '');
  const scriptGuess = (code, count) => ({ code, sure: count >= SCRIPT_SHARE * letterCount(value) });
  for (const [code, from, to] of scripts) {
    if (countIn(value, [from, to]) > SCRIPT_THRESHOLD) {
      const family = ['ja', 'ko', 'zh'].includes(code) ? eastAsian : [[from, to]];
      return scriptGuess(code, family.reduce((sum, range) => sum + countIn(value, range), 0));
    }
  }
  for (const [range, named] of [
    [ARABIC, arabicScript],
    [DEVANAGARI, devanagariScript],
    [CYRILLIC, cyrillicScript],
  ]) {
    const count = countIn(value, range);
    if (count > SCRIPT_THRESHOLD) return scriptGuess(named(value), count);
  }
  const { code, distinct, count, second, words } = byStopWords(value);
  if (!code) return { code: systemLanguage(), sure: false };
  const sure =
    count >= MIN_STOP_WORDS &&
    distinct >= MIN_DISTINCT_STOP_WORDS &&
    count >= STOP_WORD_SHARE * words &&
    count - second >= Math.max(2, STOP_WORD_LEAD * count);
  return { code, sure };
}

export function detectLanguage(text) {
  return languageGuess(text).code;
}

// The language of one page: its own when its text says so plainly, else the book's (when known).
export function pageLanguage(text, bookLanguage) {
  const guess = languageGuess(text);
  return guess.sure || !bookLanguage ? guess.code : bookLanguage;
}

const MIN_TEXT_WORDS = 6;
const twoLetters = /\p{L}{2,}/u;

// Words are PageWord tuples; the fifth element is the word's text.
export function isImageOnlyPage(words) {
  let count = 0;
  for (const word of words ?? []) {
    if (twoLetters.test(String(word?.[4] ?? ''))) count += 1;
    if (count >= MIN_TEXT_WORDS) return false;
  }
  return true;
}
