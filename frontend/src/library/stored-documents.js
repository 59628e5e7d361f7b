// The library's two stored documents as text: reading one (and telling a damaged one from a
// failure to read it), the name a damaged one is kept aside under, and the text each is written as.
import { storeRead } from '../shell/bridge.js';
import { messageOf } from '../shell/errors.js';
import { nowTimestamp } from './records.js';

export const HISTORY_FILE = 'history.json';
export const COLLECTIONS_FILE = 'collections.json';

// A stored document that is not a JSON array may be damaged, or a library of another version.
// It is kept aside under a name of its own before the document starts again empty, so that the
// library saves again and nothing the file held is lost. An empty file holds nothing to keep: it
// counts as no document.
function parseDocument(text) {
  if (text === null || text === undefined || text.trim() === '') return { list: [], damaged: false };
  try {
    const value = JSON.parse(text);
    if (Array.isArray(value)) return { list: value, damaged: false };
  } catch {
    // Falls through: damaged.
  }
  return { list: [], damaged: true };
}

// The back end's answers for a document that can never be read as it stands: bytes that are no
// UTF-8 text, or a folder or another kind of entry at its name. Those are damage, like text that
// is no JSON. Any other failure (no permission, a data folder out of reach) is not the
// document's: it stops the load, and nothing is moved. A folder is told by the system's error
// number alone: its description comes in the user's language ("Ist ein Verzeichnis").
const UNREADABLE_ANSWERS = [/^stream did not contain valid UTF-8$/, /\(os error 21\)$/, /^not a regular file$/];

export async function readDocument(name) {
  try {
    return parseDocument(await storeRead(name));
  } catch (error) {
    if (UNREADABLE_ANSWERS.some((answer) => answer.test(messageOf(error)))) return { list: [], damaged: true };
    throw error;
  }
}

// "history.json" → "history.damaged-20261216T131500Z.json": a valid store name beside it.
export function damagedName(name, time = nowTimestamp()) {
  const stem = name.replace(/\.json$/, '');
  return `${stem}.damaged-${time.replace(/[-:]/g, '')}.json`;
}

export function documentText(list) {
  return JSON.stringify(list, null, 1);
}

// The history document, exactly as `documentText` writes it, put together from each entry's
// members. An entry's list of highlights is by far its largest part and changes seldom, while its
// page changes at every turn: the text of each list is kept until the list is replaced. Every
// change of highlights therefore replaces the entry's list, never edits it in place.
const highlightTexts = new WeakMap();

function indentedText(value, depth) {
  return JSON.stringify(value, null, 1).replaceAll('\n', `\n${' '.repeat(depth)}`);
}

function highlightsText(highlights) {
  let text = highlightTexts.get(highlights);
  if (text === undefined) {
    text = indentedText(highlights, 2);
    highlightTexts.set(highlights, text);
  }
  return text;
}

function entryText(entry) {
  const members = [];
  for (const [key, value] of Object.entries(entry)) {
    if (value === undefined) continue;
    const text = key === 'highlights' && Array.isArray(value) ? highlightsText(value) : indentedText(value, 2);
    members.push(`  ${JSON.stringify(key)}: ${text}`);
  }
  return members.length === 0 ? ' {}' : ` {\n${members.join(',\n')}\n }`;
}

export function historyText(entries) {
  return entries.length === 0 ? '[]' : `[\n${entries.map(entryText).join(',\n')}\n]`;
}
