// Which Opus-MT models carry a text from one language to another, which of them are installed, and
// running a chain of them over a list of texts. Every route goes through English: a model into
// English, then a model out of English; no direct model between two other languages is used.
import { translateInstalled, translateTexts } from '../shell/bridge.js';

// The languages the user can install and translate into, in the order they are offered.
export const translationLanguages = Object.freeze(
  [
    ['en', 'English'],
    ['fr', 'Français'],
    ['es', 'Español'],
    ['de', 'Deutsch'],
    ['it', 'Italiano'],
    ['pt', 'Português'],
    ['nl', 'Nederlands'],
    ['ru', 'Русский'],
    ['uk', 'Українська'],
    ['pl', 'Polski'],
    ['ar', 'العربية'],
    ['zh', '中文'],
    ['ja', '日本語'],
    ['ko', '한국어'],
    ['hi', 'हिन्दी'],
    ['tr', 'Türkçe'],
    ['vi', 'Tiếng Việt'],
    ['id', 'Bahasa Indonesia'],
    ['sv', 'Svenska'],
    ['da', 'Dansk'],
    ['fi', 'Suomi'],
    ['cs', 'Čeština'],
    ['hu', 'Magyar'],
    ['ro', 'Română'],
    ['el', 'Ελληνικά'],
    ['he', 'עברית'],
  ].map(([id, name]) => Object.freeze({ id, name })),
);

// The codes with a model of their own into English ("opus-mt-<code>-en") and out of English
// ("opus-mt-en-<code>").
export const opusPairs = Object.freeze({
  toEnglish: Object.freeze(
    'af ar bat cs da de es et fi fr hi hu id it ja ko nl pl ru sv th tr uk vi zh'.split(' '),
  ),
  fromEnglish: Object.freeze('af ar cs da de es fi fr hi hu id it nl ro ru sv uk vi xh zh'.split(' ')),
});

// Served by "opus-mt-ROMANCE-en" and "opus-mt-en-ROMANCE".
export const romanceLanguages = Object.freeze(['fr', 'es', 'it', 'pt', 'ro', 'ca', 'gl']);

// The target tag of "opus-mt-en-mul" per language code.
export const mulTargetCodes = Object.freeze({
  pl: 'pol',
  ko: 'kor',
  tr: 'tur',
  el: 'ell',
  he: 'heb',
  ja: 'jpn',
  pt: 'por',
  no: 'nob',
  bg: 'bul',
  hr: 'hrv',
  sk: 'slk',
  sl: 'slv',
  lt: 'lit',
  lv: 'lav',
  et: 'est',
  th: 'tha',
  fa: 'pes',
  ur: 'urd',
  bn: 'ben',
  ta: 'tam',
  ms: 'zsm',
});

const toEnglish = new Set(opusPairs.toEnglish);
const fromEnglish = new Set(opusPairs.fromEnglish);
const romance = new Set(romanceLanguages);

export function languageName(id) {
  return translationLanguages.find((language) => language.id === id)?.name ?? id;
}

export function modelToEnglish(code) {
  if (toEnglish.has(code)) return { model: `opus-mt-${code}-en` };
  if (romance.has(code)) return { model: 'opus-mt-ROMANCE-en' };
  return { model: 'opus-mt-mul-en' };
}

export function modelFromEnglish(code) {
  // The Japanese model of the out-of-English pairs is published under "jap".
  if (code === 'ja') return { model: 'opus-mt-en-jap' };
  if (fromEnglish.has(code)) return { model: `opus-mt-en-${code}` };
  if (romance.has(code)) return { model: 'opus-mt-en-ROMANCE', prefix: `>>${code}<<` };
  if (Object.hasOwn(mulTargetCodes, code)) return { model: 'opus-mt-en-mul', prefix: `>>${mulTargetCodes[code]}<<` };
  return null;
}

// Zero, one or two steps; null when the target cannot be reached.
export function translationChain(source, target) {
  if (source === target) return [];
  const chain = [];
  if (source !== 'en') chain.push(modelToEnglish(source));
  if (target !== 'en') {
    const out = modelFromEnglish(target);
    if (!out) return null;
    chain.push(out);
  }
  return chain;
}

// The distinct models a language needs in both directions (none for English).
export function languageModels(id) {
  if (id === 'en') return [];
  const models = [modelToEnglish(id).model];
  const out = modelFromEnglish(id)?.model;
  if (out && !models.includes(out)) models.push(out);
  return models;
}

const knownModels = [...new Set(translationLanguages.flatMap((language) => languageModels(language.id)))];

// Asked anew every time: models come and go through the languages sheet and first uses.
export async function installedModels() {
  const answers = await translateInstalled(knownModels);
  return new Set(knownModels.filter((_, i) => answers?.[i] === true));
}

export function isLanguageInstalled(id, installed) {
  return languageModels(id).every((model) => installed.has(model));
}

export function reachableTargets(source, installed) {
  return translationLanguages.filter((language) => {
    if (language.id === source) return false;
    const chain = translationChain(source, language.id);
    return chain !== null && chain.every((step) => installed.has(step.model));
  });
}

// Each step's answers are the next step's texts.
export async function translateThrough(chain, texts) {
  let current = texts;
  for (const step of chain) current = await translateTexts(step.model, current, step.prefix ?? null);
  return current;
}
