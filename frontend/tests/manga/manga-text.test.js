import { describe, expect, test } from 'vitest';
import {
  cleanTranslation,
  countJapanese,
  hasJapanese,
  isMostlyJapanese,
  isSoundEffectText,
  looksLatin,
  splitJapaneseSentences,
} from '../../src/manga/manga-text.js';

describe('what counts as Japanese', () => {
  test.each([
    // text, Japanese characters, has any, looks Latin, mostly Japanese
    ['こんにちは', 5, true, false, true],
    ['カタカナと漢字', 7, true, false, true],
    ['ー・！', 0, false, false, false],
    ['THE END', 0, false, true, false],
    ['ＡＢＣ', 0, false, true, false],
    ['ab', 0, false, false, false],
    ['OK!はい', 2, true, false, true],
    ['Translated by someone 訳', 1, true, true, false],
    ['Scanlation ねこねこ', 4, true, true, false],
    ['Okay ねこねこ', 4, true, true, true],
    ['', 0, false, false, false],
  ])('%j', (text, japanese, any, latin, mostly) => {
    expect(countJapanese(text)).toBe(japanese);
    expect(hasJapanese(text)).toBe(any);
    expect(looksLatin(text)).toBe(latin);
    expect(isMostlyJapanese(text)).toBe(mostly);
  });
});

describe('splitJapaneseSentences', () => {
  test.each([
    ['「はい！」「いいえ…」', ['「はい！」', '「いいえ…」']],
    ['はい。「…」いいえ。', ['はい。', '「…」いいえ。']],
    ['…', ['…']],
    ['！？本当', ['本当']],
    ['待って！！行くな', ['待って！！', '行くな']],
    ['そうか...わかった', ['そうか...', 'わかった']],
    ['Mr.田中です。', ['Mr.田中です。']],
    ['行くぞ！』……', ['行くぞ！』']],
    ['はい。……', ['はい。……']],
    ['なに？！…』', ['なに？！…』']],
    ['', []],
    ['   ', []],
  ])('%j', (text, sentences) => {
    expect(splitJapaneseSentences(text)).toEqual(sentences);
  });
});

describe('cleanTranslation', () => {
  test.each([
    ['No no no no', 'No no'],
    ['Wait,', 'Wait…'],
    ['Really，', 'Really…'],
    ['Ha, ha, ha! Stop.', 'Ha, ha, Stop.'],
    ['I I I think so', 'I I think so'],
    ['... ... ...', '... ... ...'],
    ['go  go\ngo   home', 'go go home'],
    ['yes no yes no', 'yes no yes no'],
    ['', ''],
  ])('%j becomes %j', (text, cleaned) => {
    expect(cleanTranslation(text)).toBe(cleaned);
  });
});

test.each([
  ['ドドド', true],
  ['ガシャーン!!', true],
  ['ゴゴゴ…〜', true],
  ['どきどき', false],
  ['バカ野郎', false],
  ['', false],
])('sound-effect text %j: %s', (text, effect) => {
  expect(isSoundEffectText(text)).toBe(effect);
});
