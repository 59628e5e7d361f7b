// The last look at converted content before it is laid out. Documents from outside carry things
// the layout refuses, and one refusal loses the whole book: an anchor id used twice, a table
// without a cell, a row shorter than the others of its table. They also carry links that have no
// place in a book (scripts, local files), and words far longer than a line (Base64, minified
// code, long addresses), which the layout breaks at a cost that grows with the square of the
// word's length. The content stays plain data and is changed in place.

const safeLink = /^(https?|mailto):/i;

const emptyCell = () => ({ text: '' });

// A run of characters without a space longer than this is cut into pieces of about this length.
// The layout lays adjacent pieces of a text out as one word (it only breaks between them where
// it would break the whole word), but breaks a word that does not fit a line within its last
// piece only, so the cost stays proportional to the word's length. Nothing is added to the text:
// the word reads, and copies out of the book, as it was.
export const longWord = 64;
const longRun = new RegExp(`\\S{${longWord + 1},}`, 'gu');

// Characters that belong to the one before them: the second half of a surrogate pair, marks,
// variation selectors, skin tones, and the joiners of joined emoji.
const joinsPrevious = /^(?:[\uDC00-\uDFFF]|[\p{M}\p{Emoji_Modifier}\u200D])/u;

// The first place at or after `at` where the text can be cut without splitting a character;
// a cluster longer than a piece (marks stacked by the hundred) is cut all the same.
function characterBoundary(text, at) {
  const last = Math.min(text.length, at + longWord);
  while (at < last && (joinsPrevious.test(text.slice(at, at + 2)) || text.charCodeAt(at - 1) === 0x200d)) at++;
  return at;
}

// The text in pieces, cut only inside its long runs; null when it has none.
export function wordPieces(text) {
  if (text.length <= longWord) return null;
  const cuts = [];
  for (const run of text.matchAll(longRun)) {
    const end = run.index + run[0].length;
    for (let at = characterBoundary(text, run.index + longWord); at < end; at = characterBoundary(text, at + longWord)) {
      cuts.push(at);
    }
  }
  if (cuts.length === 0) return null;
  return [0, ...cuts].map((start, i) => text.slice(start, cuts[i] ?? text.length));
}

// ---- Long paragraphs --------------------------------------------------------------------------
// The layout breaks a paragraph into lines at a cost that grows with the square of its words (for
// each word it copies the list of the words after it), so that one paragraph of a megabyte takes
// minutes. A paragraph longer than `paragraphLength` is laid out as consecutive paragraphs of at
// most that length instead, without a gap between them: cut after a line break where the text
// has one, else after the end of a sentence, else after a space, so that the page reads the same.
export const paragraphLength = 3000;

const lineBreaks = /\n/g;
const sentenceEnds = /[.!?…]["'”’)\]]*\s+|[。！？]+/g;
const spaces = /\s+/g;

// The end of the pattern's last match in the text between `from` and `to`, or null.
function lastMatchEnd(pattern, text, from, to) {
  let end = null;
  pattern.lastIndex = from;
  for (let match; (match = pattern.exec(text)) && match.index < to; ) end = Math.min(to, match.index + match[0].length);
  return end !== null && end > from ? end : null;
}

// Where a text is cut into paragraphs of at most `paragraphLength` characters: each cut in the
// second half of the piece it ends; empty when the text needs none.
export function paragraphCuts(text) {
  const cuts = [];
  for (let start = 0; text.length - start > paragraphLength; ) {
    const from = start + paragraphLength / 2;
    const to = start + paragraphLength;
    const cut =
      lastMatchEnd(lineBreaks, text, from, to) ??
      lastMatchEnd(sentenceEnds, text, from, to) ??
      lastMatchEnd(spaces, text, from, to) ??
      characterBoundary(text, to);
    cuts.push(cut);
    start = cut;
  }
  return cuts;
}

// The inline texts of a paragraph as the layout takes them: nested lists flattened (the layout
// keeps only the innermost texts and their own properties).
function leavesOf(text, leaves = []) {
  for (const item of Array.isArray(text) ? text : [text]) {
    if (item && typeof item === 'object' && Array.isArray(item.text)) leavesOf(item.text, leaves);
    else leaves.push(item);
  }
  return leaves;
}

const leafText = (leaf) => {
  const text = typeof leaf === 'string' ? leaf : leaf?.text;
  return typeof text === 'string' ? text : String(text ?? '');
};

// A leaf cut to its characters from `start` to `end`; only the first part keeps its id.
function partOf(leaf, start, end) {
  if (typeof leaf === 'string') return leaf.slice(start, end);
  const part = { ...leaf, text: leafText(leaf).slice(start, end) };
  if (start > 0) delete part.id;
  return part;
}

// The paragraph node made a stack of its pieces, in place, when its text is longer than a
// piece: the node keeps everything but its text (its margins, styles and cell properties hold
// for the whole), its pieces only their texts; the first piece takes the node's id (the layout
// marks destinations on lines of text), and the others do not indent their first line again.
function splitParagraph(node) {
  const leaves = leavesOf(node.text);
  const texts = leaves.map(leafText);
  const length = texts.reduce((sum, text) => sum + text.length, 0);
  if (length <= paragraphLength) return;
  const cuts = paragraphCuts(texts.join(''));
  const pieces = [[]];
  let offset = 0;
  let next = 0;
  for (const [i, leaf] of leaves.entries()) {
    const end = offset + texts[i].length;
    let start = offset;
    while (next < cuts.length && cuts[next] < end) {
      if (cuts[next] > start) pieces.at(-1).push(partOf(leaf, start - offset, cuts[next] - offset));
      start = cuts[next++];
      pieces.push([]);
    }
    if (end > start) pieces.at(-1).push(start === offset ? leaf : partOf(leaf, start - offset, end - offset));
    offset = end;
  }
  node.stack = pieces.map((piece, i) => (i === 0 ? { text: piece } : { text: piece, leadingIndent: 0 }));
  if (Object.hasOwn(node, 'id')) {
    node.stack[0].id = node.id;
    delete node.id;
  }
  delete node.text;
}

// The alignment a node's text gets: its own, else its styles' (the last named wins), else its
// parent's.
function alignmentOf(node, styles, inherited) {
  if (typeof node.alignment === 'string') return node.alignment;
  const names = [node.style].flat();
  for (let i = names.length - 1; i >= 0; i--) {
    const alignment = styles?.[names[i]]?.alignment;
    if (typeof alignment === 'string') return alignment;
  }
  return inherited;
}

// A justified line spreads its room over the gaps between all its pieces of text, spaces or not;
// a line that starts inside a long word is left as it is instead, or the word would show gaps.
const pieceTexts = (pieces, alignment) =>
  alignment === 'justify' ? pieces.map((text) => ({ text, alignment: 'left' })) : pieces;

// A text (an inline node's text, in a list of inline texts) as its pieces, each in a copy of the
// node; null when it needs none. Only the first copy keeps the node's id.
function inlinePieces(item, state, alignment) {
  if (typeof item === 'string') {
    const pieces = wordPieces(item);
    return pieces && pieceTexts(pieces, alignment);
  }
  if (!item || typeof item !== 'object' || Array.isArray(item) || typeof item.text !== 'string') return null;
  const own = alignmentOf(item, state.styles, alignment);
  const pieces = wordPieces(item.text);
  if (!pieces) return null;
  return pieces.map((text, i) => {
    const copy = { ...item, text };
    if (i > 0) delete copy.id;
    if (own === 'justify') copy.alignment = 'left';
    return copy;
  });
}

// Whether a text standing alone (a list item, a cell, the whole content) is cut in any way.
const needsMending = (text) => text.length > paragraphLength || wordPieces(text) !== null;

// Items that must go are taken out of a list; in a table row, where each cell has its column,
// they are emptied instead. In a list of inline texts (kind "text") a long text is spread over
// several items; elsewhere it becomes a text node of its pieces.
function mendList(list, state, kind, alignment) {
  for (let i = 0; i < list.length; i++) {
    if (kind === 'text') {
      const pieces = inlinePieces(list[i], state, alignment);
      if (pieces) list.splice(i, 1, ...pieces);
    } else if (typeof list[i] === 'string' && needsMending(list[i])) {
      // Mended below as the paragraph it is.
      list[i] = { text: list[i] };
    }
    const item = list[i];
    if (!item || typeof item !== 'object' || mendItem(item, state, kind === 'text', alignment)) continue;
    if (kind === 'row') list[i] = emptyCell();
    else {
      list.splice(i, 1);
      i--;
    }
  }
}

// False for an item that must go (a table without cells).
function mendItem(item, state, inline, alignment) {
  if (Array.isArray(item)) {
    mendList(item, state, 'list', alignment);
    return true;
  }
  return mendNode(item, state, inline, alignment);
}

function mendTable(table, state, alignment) {
  const body = Array.isArray(table.body) ? table.body : [];
  for (const row of body) if (Array.isArray(row)) mendList(row, state, 'row', alignment);
  const columns = body.reduce((longest, row) => Math.max(longest, Array.isArray(row) ? row.length : 0), 0);
  if (columns === 0) return false;
  for (const [r, row] of body.entries()) {
    if (!Array.isArray(row)) body[r] = Array.from({ length: columns }, emptyCell);
    else while (row.length < columns) row.push(emptyCell());
  }
  return true;
}

// An inline node (one of a list of inline texts) has its own text cut by that list.
function mendNode(node, state, inline, inherited) {
  if (Object.hasOwn(node, 'id')) {
    if (state.seenIds.has(node.id)) delete node.id;
    else state.seenIds.add(node.id);
  }
  if (Object.hasOwn(node, 'link')) {
    const link = String(node.link ?? '').trim();
    if (safeLink.test(link)) node.link = link;
    else delete node.link;
  }
  const alignment = alignmentOf(node, state.styles, inherited);
  if (!inline && typeof node.text === 'string') {
    const pieces = wordPieces(node.text);
    if (pieces) node.text = pieceTexts(pieces, alignment);
  }
  for (const [key, value] of Object.entries(node)) {
    if (key === 'table' || !value || typeof value !== 'object') continue;
    if (key === 'text' && Array.isArray(value)) mendList(value, state, 'text', alignment);
    else if (!mendItem(value, state, false, alignment)) node[key] = emptyCell();
  }
  if (!inline && (typeof node.text === 'string' || Array.isArray(node.text))) splitParagraph(node);
  return node.table && typeof node.table === 'object' ? mendTable(node.table, state, alignment) : true;
}

// The document definition with its content mended: the first element with an id keeps it, later
// ones lose the id (not themselves); tables without cells are left out and short rows filled with
// empty cells; links are kept only to web and mail addresses (the document's own anchors are
// destinations, not links, and stay); long words are cut into pieces.
export function layoutDocument(definition) {
  const content = definition.content;
  const state = { seenIds: new Set(), styles: definition.styles };
  const alignment = definition.defaultStyle?.alignment ?? 'left';
  if (typeof content === 'string' && needsMending(content)) {
    definition.content = { text: content };
    mendItem(definition.content, state, false, alignment);
  } else if (content && typeof content === 'object' && !mendItem(content, state, false, alignment)) {
    definition.content = [];
  }
  return definition;
}

// The converter reads layout properties of its own from data-pdfmake attributes (any property,
// links among them): in documents from outside they are ignored.
export function withoutLayoutAttributes(root) {
  for (const element of [root, ...root.getElementsByTagName('*')]) {
    for (const { name } of [...element.attributes]) {
      if (name.toLowerCase().startsWith('data-pdfmake')) element.removeAttribute(name);
    }
  }
  return root;
}

// A language tag as documents write it ("ja", "zh-Hant-TW", "en_US"), or null for anything else.
export function languageTag(value) {
  const tag = String(value ?? '').trim().replace(/_/g, '-');
  return /^[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*$/.test(tag) ? tag : null;
}

// The language and direction an element says its text has (its lang, xml:lang and dir).
export function languageOf(element) {
  const lang = languageTag(element.getAttribute('lang') ?? element.getAttribute('xml:lang'));
  const dir = String(element.getAttribute('dir') ?? '').trim().toLowerCase();
  return { lang, dir: dir === 'rtl' || dir === 'ltr' ? dir : null };
}

// Every element that says which language or direction its text has tells the converter, which
// keeps them on the content it makes (as `lang` and `dir`) for the layout to choose fonts and set
// directions by. Run after `withoutLayoutAttributes`: these are the only such attributes left.
export function withLanguages(root) {
  for (const element of [root, ...root.getElementsByTagName('*')]) {
    const { lang, dir } = languageOf(element);
    if (!lang && !dir) continue;
    element.setAttribute('data-pdfmake', JSON.stringify({ ...(lang ? { lang } : {}), ...(dir ? { dir } : {}) }));
  }
  return root;
}
