// Text tests and clean-up for manga pages: what counts as Japanese among the recognised text,
// how a balloon's text is cut into sentences for the translation models, and how a model's
// answer is tidied before it is lettered.

const japaneseChars = /[\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Han}]/gu;
const latinChars = /[A-Za-zＡ-Ｚａ-ｚ]/g;
const letters = /\p{L}/gu;
const hasLetter = /\p{L}/u;

const count = (text, pattern) => String(text ?? '').match(pattern)?.length ?? 0;

export function countJapanese(text) {
  return count(text, japaneseChars);
}

export function hasJapanese(text) {
  return countJapanese(text) > 0;
}

export function looksLatin(text) {
  return count(text, latinChars) >= 3;
}

export function isMostlyJapanese(text) {
  const japanese = countJapanese(text);
  return japanese >= 2 && japanese >= 0.3 * count(text, letters);
}

// A piece is either the shortest run up to its terminators (and the closing brackets after them)
// or the unterminated rest of the text. A single "." is no terminator: it stands in
// abbreviations and in the recogniser's "・".
const sentencePieces = /[^。！？!?…]+?(?:[。！？!?…]|\.{2,})+[」』）]*|[^。！？!?…]+$/gu;

// Punctuation-only pieces (an ellipsis of silence, a lone bracket) are no sentence for a model:
// they ride along with the sentence that follows them, or the one before them at the end.
export function splitJapaneseSentences(text) {
  const value = String(text ?? '');
  const matches = [...value.matchAll(sentencePieces)].map((match) => match[0]);
  const pieces = (matches.length > 0 ? matches : [value]).map((piece) => piece.trim()).filter(Boolean);
  const sentences = [];
  let carried = '';
  for (const piece of pieces) {
    if (hasLetter.test(piece)) {
      sentences.push(carried + piece);
      carried = '';
    } else {
      carried += piece;
    }
  }
  if (carried) {
    if (sentences.length > 0) sentences[sentences.length - 1] += carried;
    else sentences.push(carried);
  }
  return sentences;
}

const punctuation = /\p{P}/gu;
const wordForm = (word) => word.toLowerCase().replace(punctuation, '');

// Small models tend to stutter ("No no no no no"): a word that repeats the two before it is
// dropped, so a run keeps its first two. A sentence cut off at a comma trails off instead.
export function cleanTranslation(text) {
  const words = String(text ?? '')
    .split(/\s+/)
    .filter(Boolean);
  const forms = words.map(wordForm);
  const kept = words.filter((_, i) => i < 2 || forms[i] === '' || forms[i] !== forms[i - 1] || forms[i] !== forms[i - 2]);
  const joined = kept.join(' ');
  return /[,，]$/.test(joined) ? `${joined.slice(0, -1)}…` : joined;
}

// Drawn sound effects (ドドド, ガシャーン!!) stay on the page as the artist lettered them.
const soundEffectText = /^[\p{Script=Katakana}ー・！？!?.…〜~]+$/u;

export function isSoundEffectText(text) {
  return soundEffectText.test(String(text ?? ''));
}
