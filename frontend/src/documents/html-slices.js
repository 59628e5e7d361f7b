// html-to-pdfmake converts a whole document in one call, which holds the window still for seconds
// over a long chapter or page. The markup is converted here a slice of the body's top-level nodes
// at a time instead, the page's other work between slices. Its content is the same: the converter
// makes the body's content the list of what it makes of each top-level node, each made alone from
// that node and the body around it, so the slices' lists joined are the whole one. The slices are
// cut from the very document the converter would have walked (its own clean-up of blanks applied
// to the markup first) and start with an element, so that each reads back as the nodes it holds.
import { pacer } from './pdf-layout-client.js';

// The converter's own removal of blanks between block tags (its option removeExtraBlanks), as it
// does it, before it parses the markup.
export function withoutExtraBlanks(html) {
  const blocks = /(<\/?(div|p|h1|h2|h3|h4|h5|h6|ol|ul|li)([^>]+)?>)\s+(<\/?(div|p|h1|h2|h3|h4|h5|h6|ol|ul|li))/gi;
  return html
    .replace(blocks, '$1$4')
    .replace(blocks, '$1$4')
    .replace(/(<td([^>]+)?>)\s+(<table)/gi, '$1$3')
    .replace(/(<\/table>)\s+(<\/td>)/gi, '$1$2');
}

// Elements that a document's parser puts in its head when they come first: a slice never starts
// with one.
const headFirst = new Set(['base', 'basefont', 'bgsound', 'link', 'meta', 'noframes', 'noscript', 'script', 'style', 'template', 'title']);

// A slice holds top-level nodes of about this many characters of markup.
export const sliceLength = 16000;

const escapeText = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/\u00a0/g, '&nbsp;');

function markupOf(node) {
  if (node.nodeType === 1) return node.outerHTML;
  if (node.nodeType === 3) return escapeText(node.data);
  if (node.nodeType === 8) return `<!--${node.data}-->`;
  return '';
}

const startsSlice = (node) => node.nodeType === 1 && !headFirst.has(node.localName.toLowerCase());

// The top-level nodes of `parent`, in groups of about `length` characters of markup.
function* groupsOf(parent, length) {
  let group = [];
  let size = 0;
  for (const node of parent.childNodes) {
    if (size >= length && startsSlice(node)) {
      yield group;
      group = [];
      size = 0;
    }
    group.push(node);
    size += node.nodeType === 1 ? node.outerHTML.length : (node.data?.length ?? 0);
  }
  if (group.length > 0) yield group;
}

// Elements the converter makes a stack of their children (when one of them is a block) with
// nothing else of them but what their own attributes say: a long chapter is often one of them
// around all its text, and is then sliced inside.
const wrappers = new Set(['div', 'section', 'article', 'main', 'aside', 'header', 'footer', 'nav', 'blockquote']);

function openTag(element) {
  const attributes = [...element.attributes].map(({ name, value }) => ` ${name}="${value.replace(/&/g, '&amp;').replace(/"/g, '&quot;')}"`);
  return `<${element.localName}${attributes.join('')}>`;
}

// What a record says besides its stack, to compare the records of one element's slices.
const ownPart = (record) => JSON.stringify(Object.entries(record).filter(([key]) => key !== 'stack'));

// The element's record, when the converter made it a stack.
function stackRecord(record, element) {
  if (!record || typeof record !== 'object' || !Array.isArray(record.stack)) return null;
  return record.nodeName === element.nodeName.toUpperCase() ? record : null;
}

// The records the converter makes of the children of `parent`, converted a group at a time inside
// copies of `parent` and the elements around it (`wrap` puts markup there; `unwrap` takes the
// children's records out of what the converter made of it, or null when it made something else):
// null when the slices do not come out as the whole would.
async function childRecords(parent, { convert, wrap, unwrap, pause, length }) {
  const records = [];
  for (const group of groupsOf(parent, length)) {
    const [node] = group;
    if (group.length === 1 && node.nodeType === 1 && wrappers.has(node.localName.toLowerCase()) && node.outerHTML.length > length) {
      const open = openTag(node);
      const close = `</${node.localName}>`;
      let first = null;
      const inner = await childRecords(node, {
        convert,
        wrap: (markup) => wrap(open + markup + close),
        unwrap: (made) => {
          const list = unwrap(made);
          const record = list?.length === 1 ? stackRecord(list[0], node) : null;
          first ??= record;
          return record && ownPart(record) === ownPart(first) ? record.stack : null;
        },
        pause,
        length,
      });
      if (inner && first) {
        records.push({ ...first, stack: inner });
        continue;
      }
    }
    await pause();
    const list = unwrap(convert(wrap(group.map(markupOf).join(''))));
    if (!list) return null;
    records.push(...list);
  }
  return records;
}

// What `htmlToPdfmake(html, options)` gives, made in slices. `options.window` parses the markup.
export async function convertInSlices(htmlToPdfmake, html, options, length = sliceLength) {
  const { removeExtraBlanks = false, ...rest } = options;
  const text = removeExtraBlanks ? withoutExtraBlanks(html) : html;
  if (text.length <= length) return htmlToPdfmake(text, rest);
  const body = new options.window.DOMParser().parseFromString(text, 'text/html').body;
  const records = await childRecords(body, {
    convert: (markup) => htmlToPdfmake(markup, rest),
    wrap: (markup) => markup,
    unwrap: (made) => (Array.isArray(made) ? made : made ? [made] : []),
    pause: pacer(),
    length,
  });
  if (!records) return htmlToPdfmake(text, rest);
  // A body of one text alone is that text's record, as the converter gives it.
  return records.length === 1 && records[0] && !records[0].nodeName && typeof records[0].text === 'string' ? records[0] : records;
}
