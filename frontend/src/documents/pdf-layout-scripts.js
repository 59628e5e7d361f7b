// Text in every script for the layout. pdfmake draws each character in the one font its text
// names (Roboto), so a character Roboto lacks comes out as an empty box, and it sets every line
// left to right. Before a document is laid out, each run of characters that Roboto lacks is given
// a face of the desktop's that has them (the back end finds it with fontconfig, for the text's
// language and style, and hands over its bytes), decomposed text is composed where that gives
// Roboto a character, and paragraphs that hold right-to-left text get their embedding levels.
// After pdfmake has broken the lines (in logical order), each such line's runs are placed in
// visual order (`placeLine`). A paragraph that Roboto covers whole is not touched at all, so a
// book in Latin, Greek or Cyrillic is laid out exactly as before.
import bidiFactory from 'bidi-js';

import { detectLanguage } from '../shell/text.js';

// The characters of the layout's four Roboto faces (they have the same ones), as ranges of code
// points; a test holds this list against the font files.
export const robotoRanges = [
  [0x0000, 0x0000], [0x0002, 0x0002], [0x000d, 0x000d], [0x0020, 0x007e], [0x00a0, 0x017f],
  [0x018f, 0x018f], [0x0192, 0x0192], [0x01a0, 0x01a1], [0x01af, 0x01b0], [0x01f0, 0x01f0],
  [0x01fa, 0x01ff], [0x0218, 0x021b], [0x0237, 0x0237], [0x0259, 0x0259], [0x02bc, 0x02bc],
  [0x02c6, 0x02c7], [0x02c9, 0x02c9], [0x02d8, 0x02dd], [0x02f3, 0x02f3], [0x0300, 0x0301],
  [0x0303, 0x0303], [0x0309, 0x0309], [0x030f, 0x030f], [0x0323, 0x0323], [0x0384, 0x038a],
  [0x038c, 0x038c], [0x038e, 0x03a1], [0x03a3, 0x03ce], [0x03d1, 0x03d2], [0x03d6, 0x03d6],
  [0x0400, 0x0486], [0x0488, 0x0513], [0x1e00, 0x1e01], [0x1e3e, 0x1e3f], [0x1e80, 0x1e85],
  [0x1e9e, 0x1e9e], [0x1ea0, 0x1ef9], [0x1f4d, 0x1f4d], [0x2000, 0x200b], [0x2010, 0x2011],
  [0x2013, 0x2015], [0x2017, 0x201e], [0x2020, 0x2022], [0x2025, 0x2027], [0x2030, 0x2030],
  [0x2032, 0x2033], [0x2039, 0x203a], [0x203c, 0x203c], [0x2044, 0x2044], [0x2070, 0x2070],
  [0x2074, 0x208e], [0x20a3, 0x20a4], [0x20a6, 0x20ac], [0x20b1, 0x20b1], [0x20b9, 0x20ba],
  [0x20bc, 0x20bd], [0x2105, 0x2105], [0x2113, 0x2113], [0x2116, 0x2116], [0x2122, 0x2122],
  [0x2126, 0x2126], [0x212e, 0x212e], [0x215b, 0x215e], [0x2202, 0x2202], [0x2206, 0x2206],
  [0x220f, 0x220f], [0x2211, 0x2212], [0x221a, 0x221a], [0x221e, 0x221e], [0x222b, 0x222b],
  [0x2248, 0x2248], [0x2260, 0x2260], [0x2264, 0x2265], [0x25ca, 0x25ca], [0xee01, 0xee02],
  [0xf6c3, 0xf6c3], [0xfb01, 0xfb04], [0xfeff, 0xfeff], [0xfffc, 0xfffd],
];

const hex = (cp) => `\\u{${cp.toString(16)}}`;
const robotoClass = robotoRanges.map(([a, b]) => (a === b ? hex(a) : `${hex(a)}-${hex(b)}`)).join('');

// Characters that need no face: what Roboto has, controls (line breaks, tabs) and the default
// ignorables (joiners, variation selectors, direction marks), which the shaper hides in any font.
const needsNoFace = `${robotoClass}\\p{Cc}\\p{Default_Ignorable_Code_Point}`;
const needsFaceTest = new RegExp(`[^${needsNoFace}]`, 'u');
const inRoboto = new RegExp(`^[${needsNoFace}]*$`, 'u');
const hiddenOrControl = /[\p{Cc}\p{Default_Ignorable_Code_Point}]/u;

// Strong right-to-left characters (Hebrew, Arabic, Syriac, Thaana, N'Ko, Samaritan, Mandaic, the
// presentation forms, and the right-to-left scripts beyond the first plane) and the marks and
// controls that open right-to-left text.
const rightToLeft =
  /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc\u200f\u202b\u202e\u2067\u{10800}-\u{10fff}\u{1e800}-\u{1efff}]/u;

// Characters of the scripts that the shaper sets right to left.
const rightToLeftScript = /[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}\p{Script=Adlam}]/u;

export const needsFace = (text) => needsFaceTest.test(text);

let bidi = null;
const bidiAlgorithm = () => (bidi ??= bidiFactory());

// A character with what belongs to it: its marks, variation selectors, joiners and skin tones, and
// the characters that a joiner joins to it (emoji sequences). Such a cluster is set in one face.
const belonging = '(?:(?!\\u200d)[\\p{M}\\p{Default_Ignorable_Code_Point}\\p{Emoji_Modifier}])*';
const clusterPattern = new RegExp(`[\\s\\S]${belonging}(?:\\u200d(?:[\\s\\S]${belonging})?)*`, 'gu');
const clusters = (text) => text.match(clusterPattern) ?? [];

// A character cluster as the layout gets it: composed (NFC) where that gives a character Roboto
// has, or where Roboto lacks part of it, since a composed character is what fonts have ("ệ" rather
// than "e" with two combining marks). Roboto draws its own marks over their letter, but over an
// "i" it draws them with the dotless form, which text extraction then reads as "i", a space and
// the mark: the word read aloud, translated or marked in the reader would break there.
function composed(cluster) {
  const whole = cluster.normalize('NFC');
  if (whole === cluster || (inRoboto.test(cluster) && !inRoboto.test(whole))) return cluster;
  return whole;
}

const marks = /\p{M}/u;
const composable = (text) => marks.test(text) && text.normalize('NFC') !== text;
const composedText = (text) => (composable(text) ? clusters(text).map(composed).join('') : text);

// The first character of the cluster that says which script it is in.
function baseOf(cluster) {
  for (const character of cluster) if (!hiddenOrControl.test(character) && !/\p{M}/u.test(character)) return character;
  return String.fromCodePoint(cluster.codePointAt(0));
}

// ---- Languages ---------------------------------------------------------------------------------

// Whether the character has a Unicode property ("Script=Thai"), each test made once; false for a
// property that this engine does not know (a script newer than its Unicode).
const propertyTests = new Map();
function hasProperty(character, property) {
  if (!propertyTests.has(property)) {
    let test = null;
    try {
      test = new RegExp(`\\p{${property}}`, 'u');
    } catch {
      test = null;
    }
    propertyTests.set(property, test);
  }
  return propertyTests.get(property)?.test(character) ?? false;
}

const inScript = (character, script) => hasProperty(character, `Script_Extensions=${script}`);

// Scripts that write a language's likely script (Japanese is Han and kana, Korean Hangul and Han).
const memberScripts = { Jpan: ['Hani', 'Hira', 'Kana'], Kore: ['Hang', 'Hani'], Hans: ['Hani'], Hant: ['Hani'], Hanb: ['Hani', 'Bopo'] };

const localeScripts = new Map();
function scriptsOf(tag) {
  if (!localeScripts.has(tag)) {
    let scripts = [];
    try {
      const script = new Intl.Locale(tag).maximize().script;
      if (script) scripts = memberScripts[script] ?? [script];
    } catch {
      scripts = [];
    }
    localeScripts.set(tag, scripts);
  }
  return localeScripts.get(tag);
}

// The language as fontconfig names it: the language alone, and for Chinese its region (the forms
// of Chinese characters differ between China, Taiwan and Hong Kong).
export function fontconfigLang(tag) {
  try {
    const locale = new Intl.Locale(tag);
    if (!locale.language || locale.language === 'und') return null;
    if (locale.language !== 'zh') return locale.language;
    return `zh-${(locale.maximize().region ?? 'CN').toLowerCase()}`;
  } catch {
    return null;
  }
}

// A language tag, when it is one that writes the character's script: a Japanese paragraph's
// Chinese characters are Japanese, an English document's are not English.
const languagesFound = new Map();
function languageFor(character, tags) {
  const key = `${character}|${tags.join('|')}`;
  if (!languagesFound.has(key)) {
    let found = null;
    for (const tag of tags) {
      if (tag && scriptsOf(tag).some((script) => inScript(character, script))) {
        found = fontconfigLang(tag);
        break;
      }
    }
    languagesFound.set(key, found);
  }
  return languagesFound.get(key);
}

// ---- Script names for the notice -------------------------------------------------------------

const scriptCodes = (
  'Adlm Aghb Ahom Arab Armi Armn Avst Bali Bamu Bass Batk Beng Bhks Bopo Brah Brai Bugi Buhd Cakm ' +
  'Cans Cari Cham Cher Chrs Copt Cpmn Cprt Cyrl Deva Diak Dogr Dsrt Dupl Egyp Elba Elym Ethi Geor ' +
  'Glag Gong Gonm Goth Gran Grek Gujr Guru Hang Hani Hano Hatr Hebr Hira Hluw Hmng Hmnp Hung Ital ' +
  'Java Kali Kana Kawi Khar Khmr Khoj Kits Knda Kthi Lana Laoo Latn Lepc Limb Lina Linb Lisu Lyci ' +
  'Lydi Mahj Maka Mand Mani Marc Medf Mend Merc Mero Mlym Modi Mong Mroo Mtei Mult Mymr Nagm Nand ' +
  'Narb Nbat Newa Nkoo Nshu Ogam Olck Orkh Orya Osge Osma Ougr Palm Pauc Perm Phag Phli Phlp Phnx ' +
  'Plrd Prti Rjng Rohg Runr Samr Sarb Saur Sgnw Shaw Shrd Sidd Sind Sinh Sogd Sogo Sora Soyo Sund ' +
  'Sylo Syrc Tagb Takr Tale Talu Taml Tang Tavt Telu Tfng Tglg Thaa Thai Tibt Tirh Tnsa Toto Ugar ' +
  'Vaii Vith Wara Wcho Xpeo Xsux Yezi Yiii Zanb'
).split(' ');

function scriptCodeOf(character) {
  for (const code of scriptCodes) if (hasProperty(character, `Script=${code}`)) return code;
  return /\p{Extended_Pictographic}/u.test(character) ? 'Zsye' : 'Zsym';
}

// The English name of the script of each character, once each, in the order first met.
export function scriptNames(characters) {
  let names = null;
  try {
    names = new Intl.DisplayNames(['en'], { type: 'script' });
  } catch {
    names = null;
  }
  const found = [];
  for (const character of characters) {
    const code = scriptCodeOf(character);
    const name = names?.of(code) ?? code;
    if (!found.includes(name)) found.push(name);
  }
  return found;
}

// ---- The content's paragraphs ----------------------------------------------------------------

// A style property as pdfmake finds it for a node: its own, else that of its last named style that
// has it, else the inherited one.
function styleProperty(node, key, styles, inherited) {
  if (node[key] !== undefined && node[key] !== null) return node[key];
  const names = [node.style].flat();
  for (let i = names.length - 1; i >= 0; i--) {
    const value = styles?.[names[i]]?.[key];
    if (value !== undefined && value !== null) return value;
  }
  return inherited;
}

const keptProperties = ['lang', 'dir'];

function contextOf(node, styles, outer) {
  const context = { ...outer };
  for (const key of ['bold', 'italics', 'alignment']) context[key] = styleProperty(node, key, styles, outer[key]);
  for (const key of keptProperties) if (typeof node[key] === 'string' && node[key]) context[key] = node[key];
  return context;
}

const containers = ['stack', 'columns', 'ul', 'ol'];

// Composes the content's decomposed text in place, and tells whether any of it needs a face or a
// direction: most documents need neither, and are then left without building anything for them.
// Only the keys under which pdfmake finds text are looked into (not pictures' data).
function composeAndFindWork(definition) {
  let work = false;
  const pending = [[definition, 'content']];
  while (pending.length > 0) {
    const [holder, key] = pending.pop();
    const item = holder[key];
    if (typeof item === 'string') {
      const text = composedText(item);
      if (text !== item) holder[key] = text;
      work ||= needsFace(text) || rightToLeft.test(text);
    } else if (Array.isArray(item)) {
      for (let i = 0; i < item.length; i++) pending.push([item, i]);
    } else if (item && typeof item === 'object') {
      work ||= item.dir === 'rtl';
      for (const part of ['text', ...containers, 'table', 'body']) if (item[part] !== undefined) pending.push([item, part]);
    }
  }
  return work;
}

// Every paragraph of the content: a holder (an object or a list) and the key under which its
// text node or string stands, with the context it inherits.
function collectParagraphs(content, styles, context, found) {
  const visit = (holder, key, outer) => {
    const item = holder[key];
    if (typeof item === 'string' || typeof item === 'number') {
      found.push({ holder, key, node: null, context: outer });
      return;
    }
    if (!item || typeof item !== 'object') return;
    if (Array.isArray(item)) {
      for (let i = 0; i < item.length; i++) visit(item, i, outer);
      return;
    }
    const inner = contextOf(item, styles, outer);
    if (item.text !== undefined && item.text !== null) {
      found.push({ holder, key, node: item, context: inner });
      return;
    }
    for (const name of containers) if (item[name] !== undefined) visit(item, name, inner);
    const body = item.table?.body;
    if (Array.isArray(body)) {
      const tableContext = contextOf(item.table, styles, inner);
      for (const row of body) if (Array.isArray(row)) for (let c = 0; c < row.length; c++) visit(row, c, tableContext);
    }
  };
  visit({ content }, 'content', context);
  return found;
}

// The leaves of a paragraph's text: each string, and each inline with a string text, with where
// it stands (in a list of inline texts, as a node's text, or as a paragraph of its own) and its
// context (a nested inline's own properties are what pdfmake uses; languages and
// directions come down from every level).
function leavesOf(text, styles, context, holder, key, place, found) {
  if (typeof text === 'string' || typeof text === 'number') {
    found.push({ holder, key, place, inline: null, text: String(text), context });
  } else if (Array.isArray(text)) {
    for (let i = 0; i < text.length; i++) leavesOf(text[i], styles, context, text, i, 'list', found);
  } else if (text && typeof text === 'object') {
    const inner = contextOf(text, styles, context);
    if (typeof text.text === 'string' || typeof text.text === 'number') {
      found.push({ holder, key, place, inline: text, text: String(text.text), context: inner });
    } else {
      leavesOf(text.text, styles, inner, text, 'text', 'text', found);
    }
  }
  return found;
}

// ---- Preparing a document --------------------------------------------------------------------

const groupKey = (lang, bold, italics) => `${lang ?? ''}|${bold ? 1 : 0}|${italics ? 1 : 0}`;

// The font families the prepared content names: one per face, under the face's own name, all four
// styles that face (the desktop chose it for the style the text asked for).
const familyName = (name) => (name === 'Roboto' ? `${name} (desktop)` : name);

const isCollection = (bytes) => {
  const view = new Uint8Array(bytes, 0, Math.min(4, bytes.byteLength));
  return String.fromCharCode(...view) === 'ttcf';
};

// Prepares the definition's content in place; answers the fonts and files the layout needs beside
// Roboto, and the names of the scripts of characters no installed font has. `findFaces(text,
// {lang, bold, italic})` and `readFace(name)` are the back end's font_find and font_read; a failed
// question leaves its characters without a face (the book is still made).
export async function prepareScripts(definition, { findFaces, readFace }) {
  const result = { fonts: {}, vfs: {}, missing: [], placesLines: false };
  if (!composeAndFindWork(definition)) return result;
  const styles = definition.styles ?? {};
  const rootContext = contextOf(definition.defaultStyle ?? {}, styles, {
    bold: false,
    italics: false,
    alignment: 'left',
  });
  // The document's own languages (the definition's `lang`: a tag or a list of them), after those
  // of the text's elements, and last the language the text itself is detected to be in.
  const documentLanguages = [definition.lang].flat().filter((tag) => typeof tag === 'string');
  const paragraphs = [];
  for (const paragraph of collectParagraphs(definition.content, styles, rootContext, [])) {
    const text = paragraph.node ? paragraph.node.text : paragraph.holder[paragraph.key];
    const leaves = paragraph.node
      ? leavesOf(text, styles, paragraph.context, paragraph.node, 'text', 'text', [])
      : leavesOf(text, styles, paragraph.context, paragraph.holder, paragraph.key, 'own', []);
    const whole = leaves.map((leaf) => leaf.text).join('');
    const rtl = rightToLeft.test(whole) || paragraph.context.dir === 'rtl';
    if (!rtl && !needsFace(whole)) continue;
    paragraphs.push({ ...paragraph, leaves, rtl });
  }
  if (paragraphs.length === 0) return result;
  result.placesLines = true;

  // Clusters (composed already) and the faces they ask for.
  let detected;
  const detectedLanguage = () => {
    if (detected === undefined) {
      const sample = [];
      let size = 0;
      for (const paragraph of paragraphs) {
        for (const leaf of paragraph.leaves) {
          if (size > 200000) break;
          sample.push(leaf.text);
          size += leaf.text.length;
        }
      }
      detected = detectLanguage(sample.join(' '));
    }
    return detected;
  };
  const groups = new Map();
  for (const paragraph of paragraphs) {
    for (const leaf of paragraph.leaves) {
      leaf.clusters = [];
      // A right-to-left paragraph's text is taken apart everywhere: its levels change inside
      // text that Roboto covers too (" New York " between Arabic words).
      for (const cluster of paragraph.rtl || needsFace(leaf.text) ? clusters(leaf.text) : [leaf.text]) {
        const entry = { text: cluster, group: null };
        if (needsFace(cluster)) {
          const base = baseOf(cluster);
          const lang =
            languageFor(base, [leaf.context.lang, ...documentLanguages]) ?? languageFor(base, [detectedLanguage()]);
          const key = groupKey(lang, leaf.context.bold, leaf.context.italics);
          if (!groups.has(key)) {
            const { bold, italics } = leaf.context;
            groups.set(key, { lang, bold: Boolean(bold), italic: Boolean(italics), text: new Set(), faceOf: new Map() });
          }
          const group = groups.get(key);
          for (const character of cluster) if (!hiddenOrControl.test(character) && !inRoboto.test(character)) group.text.add(character);
          entry.group = group;
          entry.base = base;
        }
        leaf.clusters.push(entry);
      }
    }
  }

  // The faces, each file read once; the questions go out together, and the back end answers them
  // side by side (a face file of CJK characters is some 20 MB).
  const missing = new Set();
  const files = new Map();
  const answers = await Promise.all(
    [...groups.values()].map((group) =>
      Promise.resolve()
        .then(() => findFaces([...group.text].join(''), { lang: group.lang, bold: group.bold, italic: group.italic }))
        .catch((error) => {
          console.error(error);
          return null;
        }),
    ),
  );
  for (const [k, group] of [...groups.values()].entries()) {
    for (const face of answers[k]?.faces ?? []) {
      if (!files.has(face.name)) files.set(face.name, null);
      for (const character of face.covers ?? '') group.faceOf.set(character, face.name);
    }
  }
  const families = new Map();
  const contents = await Promise.all(
    [...files.keys()].map((name) =>
      Promise.resolve()
        .then(() => readFace(name))
        .catch((error) => {
          console.error(error);
          return null;
        }),
    ),
  );
  for (const [k, name] of [...files.keys()].entries()) {
    const bytes = contents[k];
    if (!(bytes instanceof ArrayBuffer) || bytes.byteLength === 0) continue;
    const family = familyName(name);
    const file = `face-${families.size + 1}`;
    result.vfs[file] = bytes;
    const source = isCollection(bytes) ? [file, name] : file;
    result.fonts[family] = { normal: source, bold: source, italics: source, bolditalics: source };
    families.set(name, family);
  }
  for (const paragraph of paragraphs) setParagraph(paragraph, families, missing);
  result.missing = scriptNames(missing);
  return result;
}

// ---- One paragraph ---------------------------------------------------------------------------

// The family of a cluster: Roboto's (none named) when it needs no face; else that of the face
// chosen for its first character, when that face could be read.
function familyOf(entry, families, missing) {
  if (!entry.group) return null;
  const name = entry.group.faceOf.get(entry.base) ?? [...entry.text].map((c) => entry.group.faceOf.get(c)).find(Boolean);
  const family = name ? families.get(name) : null;
  if (!family) {
    for (const character of entry.text) if (!hiddenOrControl.test(character) && !inRoboto.test(character)) missing.add(character);
    return null;
  }
  return family;
}

function setParagraph(paragraph, families, missing) {
  const { leaves } = paragraph;
  const whole = leaves.map((leaf) => leaf.clusters.map((entry) => entry.text).join('')).join('');
  let levels = null;
  let mirrored = null;
  let base = 0;
  if (paragraph.rtl) {
    const direction = paragraph.context.dir === 'rtl' || paragraph.context.dir === 'ltr' ? paragraph.context.dir : undefined;
    const embedding = bidiAlgorithm().getEmbeddingLevels(whole, direction);
    levels = embedding.levels;
    base = embedding.paragraphs[0]?.level ?? 0;
    // Brackets and the like face the other way in right-to-left text.
    mirrored = bidiAlgorithm().getMirroredCharactersMap(whole, embedding.levels);
  }

  let at = 0;
  for (const leaf of leaves) {
    const pieces = [];
    let piece = null;
    for (const entry of leaf.clusters) {
      const family = familyOf(entry, families, missing);
      const level = levels ? levels[at] : 0;
      let text = entry.text;
      if (mirrored) {
        text = '';
        let offset = at;
        for (const character of entry.text) {
          text += mirrored.get(offset) ?? character;
          offset += character.length;
        }
      }
      at += entry.text.length;
      if (piece && piece.family === family && piece.level === level) piece.text += text;
      else pieces.push((piece = { family, level, text }));
    }
    leaf.pieces = pieces;
  }
  // From the end, so that a list's later leaves keep their places while earlier ones grow.
  for (let i = leaves.length - 1; i >= 0; i--) replaceLeaf(leaves[i], base % 2 === 1);

  if (base % 2 === 1) {
    // The start of a right-to-left paragraph is its right side.
    const node = paragraph.node ?? paragraph.holder[paragraph.key];
    if (paragraph.context.alignment === 'left' || paragraph.context.alignment === undefined) node.alignment = 'right';
    for (const leaf of leaves) for (const made of leaf.made) if (made.alignment === 'left') made.alignment = 'right';
  }
}

// The leaf's text as pieces of one family and level each, in place of the leaf: in a list of
// inline texts, one copy of the inline (or one text) per piece, only the first keeping its id;
// a paragraph's own text becomes the list of pieces. Every piece carries its level, which is how
// `placeLine` knows the lines it has to place.
function replaceLeaf(leaf, rightToLeft) {
  const made = leaf.pieces.map((piece, k) => {
    const copy = leaf.inline ? { ...leaf.inline, text: piece.text } : { text: piece.text };
    if (k > 0) delete copy.id;
    if (piece.family) copy.font = piece.family;
    copy.bidiLevel = piece.level;
    if (rightToLeft) copy.rightToLeft = true;
    return copy;
  });
  leaf.made = made;
  const { holder, key } = leaf;
  if (leaf.place === 'list') holder.splice(key, 1, ...made);
  else if (leaf.place === 'text') holder.text = made;
  else holder[key] = { text: made };
}

// ---- Placing the lines -----------------------------------------------------------------------

// A laid-out line of prepared pieces, placed as it is read. pdfmake breaks lines in logical order
// and puts a line's pieces side by side in that order; here they go into visual order (the
// reversals of the bidirectional algorithm over the pieces' levels), each piece's own glyphs being
// in order already (the shaper reverses a right-to-left run). A justified line's spare room goes
// only between pieces that a line may break between: pdfmake spreads it over every piece, and a
// word whose characters come from two fonts would show a gap inside it. Lines of untouched
// paragraphs are left as they are.
export function placeLine(line) {
  const inlines = line?.inlines;
  if (!Array.isArray(inlines) || inlines.length === 0) return;
  if (!inlines.some((inline) => inline.bidiLevel !== undefined)) return;
  const n = inlines.length;
  // The room after each piece in logical order (justification), and the pieces' own places.
  const shift = n > 1 ? inlines[1].justifyShift ?? 0 : 0;
  const gaps = new Array(n).fill(0);
  if (shift > 0) {
    const breaks = [];
    for (let i = 1; i < n; i++) if (!inlines[i - 1].noNewLine) breaks.push(i);
    const room = shift * (n - 1);
    if (breaks.length > 0) for (const i of breaks) gaps[i - 1] = room / breaks.length;
    else for (let i = 1; i < n; i++) gaps[i - 1] = shift;
  }
  const levels = inlines.map((inline) => inline.bidiLevel ?? 0);
  const order = inlines.map((_, i) => i);
  const highest = Math.max(...levels);
  const lowestOdd = Math.min(...levels.map((level) => (level % 2 === 1 ? level : level + 1)));
  for (let level = highest; level >= lowestOdd; level--) {
    for (let start = 0; start < n; ) {
      if (levels[order[start]] < level) {
        start++;
        continue;
      }
      let end = start;
      while (end + 1 < n && levels[order[end + 1]] >= level) end++;
      order.splice(start, end - start + 1, ...order.slice(start, end + 1).reverse());
      start = end + 1;
    }
  }
  // Side by side in visual order; between two pieces that are neighbours in the text, the room
  // that followed the first of them; the rest of the room is shared among the other joins.
  const between = [];
  let shared = gaps.reduce((sum, gap) => sum + gap, 0);
  let others = 0;
  for (let k = 0; k + 1 < n; k++) {
    const [a, b] = [order[k], order[k + 1]];
    if (Math.abs(a - b) === 1) {
      between.push(gaps[Math.min(a, b)]);
      shared -= gaps[Math.min(a, b)];
    } else {
      between.push(null);
      others++;
    }
  }
  const each = others > 0 ? Math.max(0, shared) / others : 0;
  // The cut space at the text's two ends (pdfmake leaves it out of the line's width) stays
  // outside the visible line: on the piece's start side for the first, its end side for the last.
  const cutLeft = (i) => {
    const odd = levels[i] % 2 === 1;
    let cut = 0;
    if (i === 0 && !odd) cut += inlines[0].leadingCut ?? 0;
    if (i === n - 1 && odd) cut += inlines[n - 1].trailingCut ?? 0;
    return cut;
  };
  // The shaper reverses a run only for a right-to-left script; a right-to-left piece of neutral
  // characters alone (", " between two Hebrew words, set in Roboto) is reversed here.
  for (const inline of inlines) {
    if (inline.bidiLevel % 2 === 1 && !rightToLeftScript.test(inline.text)) inline.text = clusters(inline.text).reverse().join('');
  }
  const start = 0 - cutLeft(order[0]);
  let x = start;
  const placed = [];
  for (let k = 0; k < n; k++) {
    const inline = inlines[order[k]];
    inline.x = x;
    const gap = k + 1 < n ? (between[k] ?? each) : 0;
    // Decorations and backgrounds cover a piece and the room after it.
    inline.justifyShift = gap;
    x += inline.width + gap;
    placed.push(inline);
  }
  inlines.splice(0, n, ...placed);
  // A justified line that pdfmake does not spread (a paragraph's last, one ended by a forced
  // break, one of a single piece) stays at the start side: the right, in a right-to-left paragraph.
  const first = placed[0];
  const spread = !line.newLineForced && !line.lastLineInParagraph && n > 1;
  if (first.rightToLeft && first.alignment === 'justify' && !spread && typeof line.getWidth === 'function') {
    line.x = (line.x ?? 0) + Math.max(0, line.maxWidth - line.getWidth());
  }
}

const pagesPlaced = new WeakSet();

// pdfmake hands its laid-out pages to the PDF writer just before it draws the first one: the
// writer's first page is added then, with the pages at hand (`_pdfMakePages`). The writer's
// page-adding is wrapped once per thread (found through a document made for it), so that every
// layout's lines are placed before they are drawn.
let wrapped = false;
export function placeLinesBeforeDrawing(maker, fonts, vfs) {
  if (wrapped) return;
  const probe = maker.createPdf({ content: [] }, {}, fonts, vfs).getStream();
  const writer = Object.getPrototypeOf(probe);
  const addPage = writer.addPage;
  writer.addPage = function addPageAfterPlacing(...args) {
    const pages = this._pdfMakePages;
    if (Array.isArray(pages) && !pagesPlaced.has(pages)) {
      pagesPlaced.add(pages);
      for (const page of pages) for (const item of page.items ?? []) if (item.type === 'line') placeLine(item.item);
    }
    return addPage.apply(this, args);
  };
  wrapped = true;
}
