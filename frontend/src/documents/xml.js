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

// The value of the element's attribute of that local name, whatever its namespace, or null.
export function attributeByLocalName(element, name) {
  for (const attribute of element.attributes) if (localNameOf(attribute) === name) return attribute.value;
  return null;
}

export function hasParserError(doc) {
  return firstByLocalName(doc, 'parsererror') !== null;
}

// ---- Reading a part as it arrives ---------------------------------------------------------------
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

// The attributes of the start tag being read, by their local names (the first of a name wins;
// namespace declarations are not attributes), each read from the tag's text when it is asked for.
// One reader serves every tag of a stream: it answers for the tag of the current call only.
class TagAttributes {
  #text = '';
  #from = 0;
  #to = 0;

  of(text, from, to) {
    this.#text = text;
    this.#from = from;
    this.#to = to;
    return this;
  }

  get(name) {
    const text = this.#text;
    for (let at = this.#from; ; ) {
      const equals = text.indexOf('=', at);
      if (equals === -1 || equals >= this.#to) return null;
      let open = equals + 1;
      while (open < this.#to && /\s/.test(text[open])) open++;
      const quote = text[open];
      if (quote !== '"' && quote !== "'") return null;
      const close = text.indexOf(quote, open + 1);
      if (close === -1 || close >= this.#to) return null;
      const qualified = text.slice(at, equals).trim();
      if (localName(qualified) === name && qualified !== 'xmlns' && !qualified.startsWith('xmlns:')) {
        return decodeEntities(text.slice(open + 1, close));
      }
      at = close + 1;
    }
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
// Space, tab, line feed, carriage return, "/" and ">".
const nameEnds = new Set([32, 9, 10, 13, 47, 62]);

function startMarkup(text, at) {
  const second = text[at + 1];
  if (second !== '!' && second !== '?') return { finish: '>', from: at + 1, quote: null, tail: '' };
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
    if (!markup.quote) {
      const end = text.indexOf('>', from);
      if (end === -1 && !/["']/.test(text.slice(from))) return -1;
      let quoted = false;
      for (let i = from; i < end && !quoted; i++) quoted = text.charCodeAt(i) === 34 || text.charCodeAt(i) === 39;
      if (end !== -1 && !quoted) return end + 1;
    }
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

// What `open` may answer to have the reading pass over markup it does not need: the element's
// content, or the rest of the element around it (the element just opened is then closed at
// once). Either is passed over up to the first end tag of the element's name, found by one
// search, not a tag at a time (for elements that do not hold others of their own name); that
// end tag closes the element as usual.
export const skipContent = Symbol('skip the content');
export const skipRest = Symbol('skip the rest of the parent');

// Reads XML text given piece by piece, calling the handler's `open(name, attributes)`,
// `close(name)` and `text(text)` (each optional) in document order, with local names; an empty
// element is opened and closed. Text comes with its references replaced, perhaps in several
// pieces. A handler that returns true ends the reading: nothing after that is looked at; `open`
// may also answer skipContent or skipRest. A document type that declares entities throws
// EntityDeclarations; markup that never ends ends the reading where it starts. Each piece is
// searched once, however long a tag or a text runs on.
export class XmlStream {
  #handler;
  // Text not read yet: a reference or the start of a markup cut by the end of the last piece.
  #rest = '';
  // A markup that the pieces so far have not ended: its state and its pieces.
  #markup = null;
  #stopped = false;
  #attributes = new TagAttributes();
  // The qualified names of the open elements.
  #open = [];
  // While markup is passed over: the end tag that ends it, and the last characters searched.
  #skip = null;

  constructor(handler) {
    this.#handler = handler;
  }

  get stopped() {
    return this.#stopped;
  }

  // False once the handler has ended the reading.
  push(text) {
    if (this.#stopped) return false;
    if (this.#skip) {
      const searched = this.#skip.tail + text;
      const end = this.#skipEnd(searched, 0);
      if (end === -1) return true;
      text = searched.slice(end);
    } else if (this.#markup) {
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

  #text(text) {
    if (this.#handler.text?.(text) === true) this.#stopped = true;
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
        if (end > at) this.#text(decodeEntities(text.slice(at, end)));
        at = end;
        if (open === -1) break;
        continue;
      }
      // Most tags hold no quotes before their end: they end at the first ">".
      const second = text.charCodeAt(at + 1);
      if (second !== 33 && second !== 63) {
        const close = text.indexOf('>', at + 1);
        let plain = close !== -1;
        for (let i = at + 1; plain && i < close; i++) plain = text.charCodeAt(i) !== 34 && text.charCodeAt(i) !== 39;
        if (plain) {
          this.#element(text.slice(at, close + 1));
          at = close + 1;
          if (this.#skip) {
            at = this.#skipEnd(text, at);
            if (at === -1) return;
          }
          continue;
        }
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
      if (this.#skip) {
        at = this.#skipEnd(text, at);
        if (at === -1) return;
      }
    }
    if (!this.#stopped && !final) this.#rest = text.slice(at);
  }

  // Where the markup being passed over ends in `text` (searched from `from`): the index just past
  // its end tag, which is closed, or -1 when the text ends first (its last characters are kept for
  // the next search).
  #skipEnd(text, from) {
    const { end } = this.#skip;
    for (let at = text.indexOf(end, from); at !== -1; at = text.indexOf(end, at + 1)) {
      const after = text[at + end.length];
      if (after === undefined) {
        this.#skip.tail = text.slice(at);
        return -1;
      }
      if (after === '>' || /\s/.test(after)) {
        const close = text.indexOf('>', at + end.length);
        if (close === -1) {
          this.#skip.tail = text.slice(at);
          return -1;
        }
        const { name } = this.#skip;
        this.#skip = null;
        this.#open.pop();
        if (this.#handler.close?.(name) === true) this.#stopped = true;
        return close + 1;
      }
    }
    this.#skip.tail = text.slice(-end.length);
    return -1;
  }

  #skipTo(qualified) {
    return { end: `</${qualified}`, name: localName(qualified), tail: '' };
  }

  #element(markup) {
    const handler = this.#handler;
    const second = markup[1];
    if (second === '/') {
      this.#open.pop();
      if (handler.close?.(localName(markup.slice(2, -1).trim())) === true) this.#stopped = true;
    } else if (second === '!') {
      if (markup.startsWith('<![CDATA[')) this.#text(markup.slice(9, -3));
      else if (/^<!DOCTYPE/i.test(markup) && declaresEntities(markup)) {
        throw new EntityDeclarations('the XML part declares entities of its own');
      }
    } else if (second !== '?') {
      let end = 1;
      while (end < markup.length - 1 && !nameEnds.has(markup.charCodeAt(end))) end++;
      if (end === 1) return;
      const qualified = markup.slice(1, end);
      const name = localName(qualified);
      const empty = markup.charCodeAt(markup.length - 2) === 47;
      const answer = handler.open?.(name, this.#attributes.of(markup, end, markup.length - (empty ? 2 : 1)));
      if (answer === true) this.#stopped = true;
      else if (answer === skipRest) {
        if (handler.close?.(name) === true) this.#stopped = true;
        else if (this.#open.length > 0) this.#skip = this.#skipTo(this.#open.at(-1));
      } else if (empty) {
        if (handler.close?.(name) === true) this.#stopped = true;
      } else {
        this.#open.push(qualified);
        if (answer === skipContent) this.#skip = this.#skipTo(qualified);
      }
    }
  }
}

// Reads a whole text through the handler (see XmlStream).
export function readXmlText(text, handler) {
  const stream = new XmlStream(handler);
  stream.push(text);
  stream.end();
}
