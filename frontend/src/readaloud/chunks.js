// Cutting page words into short reading chunks, and spreading a chunk's words over the sound made
// for it. Chunks are short so that the first sound comes quickly and a page turn wastes little.

const MAX_WORDS = 18;
const MAX_UNITS = 160;
const MIN_WORDS_AT_COMMA = 6;
const SILENCE = 0.012;

// A word ending with a letter and a hyphen, followed by one beginning in lower case, was split at
// the end of a line: the two are one word.
const hyphenated = /[a-zà-ÿ]-$/i;
const lowerStart = /^[a-zà-ÿ]/;
const sentenceEnd = /[.!?…:;。！？]["'»”)\]」』]*$/u;
const clauseEnd = /[,—]["'»”)\]]*$/u;
const pauseShort = /[,;:]["'»”)]*$/u;
const pauseLong = /[.!?…]["'»”)]*$/u;
const letterOrDigit = /[\p{L}\p{N}]/gu;

function closes(chunk, word) {
  if (sentenceEnd.test(word)) return true;
  if (clauseEnd.test(word) && chunk.words.length >= MIN_WORDS_AT_COMMA) return true;
  return chunk.words.length >= MAX_WORDS || chunk.text.length > MAX_UNITS;
}

// pages: [{page, words}] where a word's fifth element is its text. Chunks never span two pages.
export function chunkWords(pages) {
  const chunks = [];
  for (const { page, words } of pages ?? []) {
    let chunk = null;
    (words ?? []).forEach((word, index) => {
      const text = String(word?.[4] ?? '').trim();
      if (!text) return;
      chunk ??= { page, text: '', words: [] };
      if (hyphenated.test(chunk.text) && lowerStart.test(text)) chunk.text = chunk.text.slice(0, -1);
      else if (chunk.text) chunk.text += ' ';
      const start = chunk.text.length;
      chunk.text += text;
      chunk.words.push({ index, start, end: chunk.text.length, text });
      if (closes(chunk, text)) {
        chunks.push(chunk);
        chunk = null;
      }
    });
    if (chunk) chunks.push(chunk);
  }
  return chunks;
}

// How long each word of a chunk takes relative to the others: its letters, and the pause after
// punctuation.
export function wordWeights(chunk) {
  return chunk.words.map(({ text }) => {
    let weight = Math.max(2, text.match(letterOrDigit)?.length ?? 0) + 1.5;
    if (pauseShort.test(text)) weight += 4;
    if (pauseLong.test(text)) weight += 7;
    return weight;
  });
}

// The part of the sound between the leading and the trailing silence, in seconds.
export function voicedSpan(samples, rate) {
  let start = 0;
  let end = samples.length - 1;
  while (start < end && Math.abs(samples[start]) < SILENCE) start += 1;
  while (end > start && Math.abs(samples[end]) < SILENCE) end -= 1;
  return { start: start / rate, end: end / rate };
}

// When each word of the chunk begins, spread over the voiced span by weight.
export function wordStarts(chunk, span) {
  const weights = wordWeights(chunk);
  const total = weights.reduce((sum, weight) => sum + weight, 0);
  const starts = [];
  let before = 0;
  for (const weight of weights) {
    starts.push(span.start + ((span.end - span.start) * before) / total);
    before += weight;
  }
  return starts;
}

// The word being spoken at `elapsed` seconds: the last that has begun, the first before that.
export function wordAt(starts, elapsed) {
  let current = 0;
  for (let k = 1; k < starts.length; k += 1) {
    if (starts[k] <= elapsed) current = k;
    else break;
  }
  return current;
}
