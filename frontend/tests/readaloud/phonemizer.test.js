// @vitest-environment node
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import ESpeakNG from 'espeak-ng';
import { describe, expect, test } from 'vitest';
import { espeakRunner, normalizeText, phonemizeText } from '../../src/readaloud/phonemizer.js';

// A stand-in for espeak-ng that shows what it was given.
const bracket = async (stretch, voice) => `<${voice}:${stretch}>`;

describe('phonemizing around punctuation', () => {
  test.each([
    ['plain text goes through whole', 'Hello world', '<en:Hello world>'],
    ['typographic apostrophes become straight ones', 'it’s ‘fine’', "<en:it's 'fine'>"],
    ['whitespace runs collapse and the ends are trimmed', '  one \n\t two  ', '<en:one two>'],
    ['punctuation is kept out of espeak-ng with its spacing', 'Well, yes. No!', '<en:Well>, <en:yes>. <en:No>!'],
    ['a run of marks and spaces is one run', 'Wait … (really?) “yes”', '<en:Wait> … (<en:really>?) “<en:yes>”'],
    ['punctuation at the ends', '«Oui», dit-il.', '«<en:Oui>», <en:dit-il>.'],
    ['only punctuation', '?! …', '?! …'],
    ['an em dash between words', 'this—that', '<en:this>—<en:that>'],
    ['inverted marks and brackets', '¡Hola! [nota] {x}', '¡<en:Hola>! [<en:nota>] {<en:x>}'],
  ])('%s', async (_, text, phonemes) => {
    expect(await phonemizeText(text, 'en', bracket)).toBe(phonemes);
  });

  test('normalizeText', () => {
    expect(normalizeText(' ‘a’\u00a0 b ')).toBe("'a' b");
  });
});

describe('espeak-ng', () => {
  const wasm = createRequire(import.meta.url).resolve('espeak-ng/dist/espeak-ng.wasm');
  const compiled = WebAssembly.compile(readFileSync(wasm));
  const speak = espeakRunner(ESpeakNG, () => compiled);

  test('IPA for text in the voice asked for, punctuation passed through', { timeout: 30000 }, async () => {
    expect(await phonemizeText('Hello world', 'en-us', speak)).toBe('həlˈoʊ wˈɜːld');
    expect(await phonemizeText('Hello, world.', 'en-us', speak)).toBe('həlˈoʊ, wˈɜːld.');
    expect(await phonemizeText('Guten Tag', 'de', speak)).toBe('ɡˈuːtən tˈɑːk');
    // A stretch that begins with dashes is no command-line option.
    expect(await speak('--version', 'en-us')).toBe('vˈɜːʒən');
    expect(await speak('---', 'en-us')).toBe('');
  });
});
