// Reading the XML parts of EPUB and Excel archives. Their elements are looked up by local name:
// writers differ in the prefixes and namespaces they use for the same element.

export function parseXml(text) {
  return new DOMParser().parseFromString(text, 'application/xml');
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
