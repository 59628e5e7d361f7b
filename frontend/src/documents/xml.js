// Reading the XML parts of EPUB and Excel archives. Their elements are looked up by local name:
// writers differ in the prefixes and namespaces they use for the same element.

export class EntityDeclarations extends Error {
  name = 'EntityDeclarations';
}

// Whether the text's document type declaration has an internal subset (where entities are
// declared). The page's XML parser expands entities without bound, so a few kilobytes of nested
// declarations take it to gigabytes; none of the formats read here needs them. Only the prolog is
// looked at: the XML declaration, processing instructions, comments and white space before it.
export function declaresEntities(text) {
  let at = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  for (;;) {
    while (at < text.length && /\s/.test(text[at])) at++;
    if (text.startsWith('<?', at)) {
      const end = text.indexOf('?>', at + 2);
      if (end === -1) return false;
      at = end + 2;
    } else if (text.startsWith('<!--', at)) {
      const end = text.indexOf('-->', at + 4);
      if (end === -1) return false;
      at = end + 3;
    } else break;
  }
  if (text.slice(at, at + 9).toUpperCase() !== '<!DOCTYPE') return false;
  // The external identifiers are quoted and may hold any character but their own quote.
  for (let i = at + 9, quote = null; i < text.length; i++) {
    const character = text[i];
    if (quote) {
      if (character === quote) quote = null;
    } else if (character === '"' || character === "'") quote = character;
    else if (character === '[') return true;
    else if (character === '>') return false;
  }
  return false;
}

// Refuses a part that declares entities before the parser sees it.
export function refuseEntityDeclarations(text) {
  if (declaresEntities(text)) throw new EntityDeclarations('the XML part declares entities of its own');
  return text;
}

export function parseXml(text) {
  return new DOMParser().parseFromString(refuseEntityDeclarations(text), 'application/xml');
}

// The element's own name without a prefix. Some parsers leave a prefix whose declaration comes
// later in the same tag unresolved, so the qualified name is read, not the namespace.
export function localNameOf(node) {
  const name = node.localName ?? node.name ?? '';
  return name.slice(name.indexOf(':') + 1);
}

export function byLocalName(root, name) {
  if (!root) return [];
  return [...root.getElementsByTagName('*')].filter((element) => localNameOf(element) === name);
}

export function firstByLocalName(root, name) {
  if (!root) return null;
  for (const element of root.getElementsByTagName('*')) if (localNameOf(element) === name) return element;
  return null;
}

export function childrenByLocalName(parent, name) {
  return [...parent.childNodes].filter((node) => node.nodeType === 1 && localNameOf(node) === name);
}

// The attribute whose local name is given, whatever its prefix (r:id, for instance).
export function attributeByLocalName(element, name) {
  for (const attribute of element.attributes) if (localNameOf(attribute) === name) return attribute.value;
  return null;
}

export function hasParserError(doc) {
  return firstByLocalName(doc, 'parsererror') !== null;
}

// ---- Reading a part as it arrives ----------------------------------------------------------------
// A parsed part keeps every element, and a few hundred kilobytes of archive can inflate to a part of
// millions of them: parts that are read for a bounded share of their content are read as a stream of
// events instead, which keeps nothing and can stop as soon as enough is known.

const predefinedEntities = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" };

// The text with its character references and predefined entities replaced; any other reference
// stays as it is written (nothing declares one: see declaresEntities).
export function decodeEntities(text) {
  if (!text.includes('&')) return text;
  return text.replace(/&(#[xX][0-9a-fA-F]{1,8}|#[0-9]{1,8}|[A-Za-z]+);/g, (whole, name) => {
    if (name[0] !== '#') return predefinedEntities[name] ?? whole;
    const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
    return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
  });
}

const localName = (name) => name.slice(name.indexOf(':') + 1);

// The attributes of a start tag by their local names (the first of a name wins), read when first
// asked for; namespace declarations are left out.
class TagAttributes {
  #source;
  #values = null;

  constructor(source) {
    this.#source = source;
  }

  get(name) {
    if (!this.#values) {
      this.#values = new Map();
      for (const [, qualified, double, single] of this.#source.matchAll(/([^\s=/]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g)) {
        if (qualified === 'xmlns' || qualified.startsWith('xmlns:')) continue;
        const key = localName(qualified);
        if (!this.#values.has(key)) this.#values.set(key, decodeEntities(double ?? single));
      }
    }
    return this.#values.get(name) ?? null;
  }
}

// What ends each kind of markup: comments, character data and processing instructions end with
// their own mark, tags and declarations with the first ">" outside quotes.
const markupKinds = [
  ['<!--', '-->'],
  ['<![CDATA[', ']]>'],
  ['<?', '?>'],
];
const longestStart = 9;
const quoteOrEnd = /["'>]/g;

function startMarkup(text, at) {
  for (const [start, finish] of markupKinds) {
    if (text.startsWith(start, at)) return { finish, from: at + start.length, quote: null, tail: '' };
  }
  return { finish: '>', from: at + 1, quote: null, tail: '' };
}

// The index in `text` just past the end of the markup being read, or -1 when `text` ends first;
// the markup's state (its quote, the last characters searched) carries the search on into the
// next piece of text.
function markupEnd(markup, text, from) {
  if (markup.finish === '>') {
    for (let i = from; i < text.length; ) {
      if (markup.quote) {
        const close = text.indexOf(markup.quote, i);
        if (close === -1) return -1;
        markup.quote = null;
        i = close + 1;
        continue;
      }
      quoteOrEnd.lastIndex = i;
      const found = quoteOrEnd.exec(text);
      if (!found) return -1;
      if (found[0] === '>') return found.index + 1;
      markup.quote = found[0];
      i = found.index + 1;
    }
    return -1;
  }
  // The mark may be cut between two pieces: the last characters searched are searched again.
  const searched = markup.tail + text.slice(from);
  const found = searched.indexOf(markup.finish);
  if (found !== -1) return from + found + markup.finish.length - markup.tail.length;
  markup.tail = searched.slice(-(markup.finish.length - 1));
  return -1;
}

// Reads XML text given piece by piece, calling the handler's `open(name, attributes)`,
// `close(name)` and `text(text)` (each optional) in document order, with local names; an empty
// element is opened and closed. Text comes with its references replaced, perhaps in several
// pieces. A handler that returns true ends the reading: nothing after that is looked at. A
// document type that declares entities throws EntityDeclarations; markup that never ends ends the
// reading where it starts. Each piece is searched once, however long a tag or a text runs on.
export class XmlStream {
  #handler;
  // Text not read yet: a reference or the start of a markup cut by the end of the last piece.
  #rest = '';
  // A markup that the pieces so far have not ended: its state and its pieces.
  #markup = null;
  #stopped = false;

  constructor(handler) {
    this.#handler = handler;
  }

  get stopped() {
    return this.#stopped;
  }

  // False once the handler has ended the reading.
  push(text) {
    if (this.#stopped) return false;
    if (this.#markup) {
      const markup = this.#markup;
      const end = markupEnd(markup, text, 0);
      if (end === -1) {
        markup.pieces.push(text);
        return true;
      }
      markup.pieces.push(text.slice(0, end));
      this.#markup = null;
      this.#element(markup.pieces.join(''));
      if (this.#stopped) return false;
      text = text.slice(end);
    }
    this.#read(this.#rest + text, false);
    return !this.#stopped;
  }

  end() {
    if (!this.#stopped && !this.#markup) this.#read(this.#rest, true);
    this.#rest = '';
    this.#markup = null;
    this.#stopped = true;
  }

  #call(name, ...args) {
    if (this.#handler[name]?.(...args) === true) this.#stopped = true;
  }

  #read(text, final) {
    let at = 0;
    this.#rest = '';
    while (!this.#stopped && at < text.length) {
      const open = text.indexOf('<', at);
      if (open !== at) {
        let end = open === -1 ? text.length : open;
        // A reference cut by the end of this piece waits for the next one.
        if (open === -1 && !final) {
          const amp = text.lastIndexOf('&');
          if (amp >= at && text.indexOf(';', amp) === -1) end = amp;
        }
        if (end > at) this.#call('text', decodeEntities(text.slice(at, end)));
        at = end;
        if (open === -1) break;
        continue;
      }
      // Too little of the markup to know its kind.
      if (!final && text.length - at < longestStart && text.indexOf('>', at) === -1) break;
      const markup = startMarkup(text, at);
      const end = markupEnd(markup, text, markup.from);
      if (end === -1) {
        if (!final) this.#markup = { ...markup, pieces: [text.slice(at)] };
        return;
      }
      this.#element(text.slice(at, end));
      at = end;
    }
    if (!this.#stopped && !final) this.#rest = text.slice(at);
  }

  #element(markup) {
    if (markup.startsWith('<![CDATA[')) this.#call('text', markup.slice(9, -3));
    else if (markup.startsWith('<!')) {
      if (/^<!DOCTYPE/i.test(markup) && declaresEntities(markup)) {
        throw new EntityDeclarations('the XML part declares entities of its own');
      }
    } else if (markup.startsWith('</')) this.#call('close', localName(markup.slice(2, -1).trim()));
    else if (!markup.startsWith('<?')) {
      const name = /^<([^\s/>]+)/.exec(markup)?.[1];
      if (!name) return;
      const empty = markup.endsWith('/>');
      const attributes = new TagAttributes(markup.slice(1 + name.length, empty ? -2 : -1));
      this.#call('open', localName(name), attributes);
      if (empty && !this.#stopped) this.#call('close', localName(name));
    }
  }
}

// Reads a whole text through the handler (see XmlStream).
export function readXmlText(text, handler) {
  const stream = new XmlStream(handler);
  stream.push(text);
  stream.end();
}
