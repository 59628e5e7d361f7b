import { describe, expect, test } from 'vitest';
import { chunkWords, voicedSpan, wordAt, wordStarts, wordWeights } from '../../src/readaloud/chunks.js';

// Page words as the PDF gives them: a box and the text.
const page = (page, texts) => ({ page, words: texts.map((text, i) => [i, 0, 1, 1, text]) });
const texts = (chunks) => chunks.map((chunk) => chunk.text);
const counts = (chunks) => chunks.map((chunk) => chunk.words.length);
const threeLetters = (n) => Array.from({ length: n }, (_, i) => `w${String(i).padStart(2, '0')}`);

describe('chunkWords', () => {
  test.each([
    ['a hyphen at a line end joins the next lower-case word', ['exam-', 'ple', 'text.'], ['example text.']],
    ['accented letters join too', ['déjà-', 'vu.'], ['déjàvu.']],
    ['a capital after the hyphen keeps both words', ['Exam-', 'Ple'], ['Exam- Ple']],
    ['a hyphen after a digit keeps both words', ['1990-', 'ies'], ['1990- ies']],
    ['a full stop closes', ['One', 'two.', 'Three'], ['One two.', 'Three']],
    ['a question mark with closing quotes closes', ['Why?”', 'Because'], ['Why?”', 'Because']],
    ['。 followed by 」 closes', ['「はい。」', 'つぎ'], ['「はい。」', 'つぎ']],
    ['a comma closes from the sixth word on', ['a', 'b', 'c', 'd', 'e', 'f,', 'g'], ['a b c d e f,', 'g']],
    ['a comma before the sixth word does not', ['a', 'b', 'c', 'd', 'e,', 'f'], ['a b c d e, f']],
    ['a dash with a closing bracket counts as a comma', ['a', 'b', 'c', 'd', 'e', 'f—)', 'g'], ['a b c d e f—)', 'g']],
    ['」 after a comma is no closer', ['a', 'b', 'c', 'd', 'e', 'f,」', 'g'], ['a b c d e f,」 g']],
    ['words that are empty once trimmed are skipped', ['  ', 'one', '', ' two. '], ['one two.']],
  ])('%s', (_, words, expected) => {
    expect(texts(chunkWords([page(0, words)]))).toEqual(expected);
  });

  test('forty three-letter words give chunks of 18, 18 and 4', () => {
    expect(counts(chunkWords([page(0, threeLetters(40))]))).toEqual([18, 18, 4]);
  });

  test('a chunk closes after the word that takes it past 160 code units', () => {
    const long = 'x'.repeat(50);
    const chunks = chunkWords([page(0, [long, long, long, long, long])]);
    // 50 + 1 + 50 + 1 + 50 = 152, the fourth word takes it to 203.
    expect(counts(chunks)).toEqual([4, 1]);
    expect(chunks[0].text.length).toBe(203);
  });

  test('words keep their index in the page list and their place in the text', () => {
    const [chunk] = chunkWords([page(3, ['', 'exam-', 'ple', 'now.'])]);
    expect(chunk).toEqual({
      page: 3,
      text: 'example now.',
      words: [
        { index: 1, start: 0, end: 5, text: 'exam-' },
        { index: 2, start: 4, end: 7, text: 'ple' },
        { index: 3, start: 8, end: 12, text: 'now.' },
      ],
    });
  });

  test('chunks never span pages, and a page without words gives none', () => {
    const chunks = chunkWords([page(0, ['end', 'of']), page(1, []), page(2, ['next', 'page'])]);
    expect(chunks.map((chunk) => [chunk.page, chunk.text])).toEqual([
      [0, 'end of'],
      [2, 'next page'],
    ]);
  });
});

describe('word timing', () => {
  const chunkOf = (...words) => ({ words: words.map((text) => ({ text })) });

  test.each([
    ['a', 3.5],
    ['word', 5.5],
    ['42', 3.5],
    ['word,', 9.5],
    ['word;»', 9.5],
    ['word.', 12.5],
    ['word?”', 12.5],
    ['word…', 12.5],
    ['word。', 5.5],
    ['—', 3.5],
  ])('the weight of %s is %d', (word, weight) => {
    expect(wordWeights(chunkOf(word))).toEqual([weight]);
  });

  test.each([
    ['leading and trailing silence', [0, 0.001, 0.5, -0.3, 0.2, 0.005, 0], { start: 2 / 10, end: 4 / 10 }],
    ['all silence: both ends at the last sample', [0, 0.001, -0.011, 0], { start: 3 / 10, end: 3 / 10 }],
    ['a NaN sample counts as voiced', [0, NaN, 0, 0.5, 0], { start: 1 / 10, end: 3 / 10 }],
    ['exactly the threshold is voiced', [0.012, 0, -0.012], { start: 0, end: 2 / 10 }],
  ])('voicedSpan: %s', (_, samples, span) => {
    expect(voicedSpan(Float32Array.from(samples), 10)).toEqual({
      start: expect.closeTo(span.start, 6),
      end: expect.closeTo(span.end, 6),
    });
  });

  test('words start over the voiced span in proportion to their weights', () => {
    // Weights 3.5, 5.5 and 11.5: 20.5 in all over 2.05 s from 0.5 s.
    const starts = wordStarts(chunkOf('a', 'word', 'end.'), { start: 0.5, end: 2.55 });
    expect(starts.map((s) => Number(s.toFixed(6)))).toEqual([0.5, 0.85, 1.4]);
    expect([-1, 0.5, 0.84, 0.85, 1.39, 1.4, 9].map((t) => wordAt(starts, t))).toEqual([0, 0, 0, 1, 1, 2, 2]);
  });
});
