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
