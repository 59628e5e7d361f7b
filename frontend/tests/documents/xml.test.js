import { describe, expect, test } from 'vitest';
import { declaresEntities, EntityDeclarations, parseXml, readXmlText, skipContent, skipRest, XmlStream } from '../../src/documents/xml.js';

describe('declaresEntities', () => {
  test.each([
    ['an entity declaration', '<!DOCTYPE x [<!ENTITY a "aaaa">]><x>&a;</x>', true],
    ['after the XML declaration, a comment, a processing instruction and a byte order mark',
      '\uFEFF<?xml version="1.0"?>\n<!-- made by hand -->\n<?style x?>\n<!DOCTYPE x [<!ENTITY a "a">]><x/>', true],
    ['an internal subset with an external identifier', '<!DOCTYPE x SYSTEM "x.dtd" [ ]><x/>', true],
    ['a doctype written in small letters', '<!doctype x [<!ENTITY a "a">]><x/>', true],
    ['no doctype', '<?xml version="1.0"?><x>[not a subset]</x>', false],
    ['the XHTML doctype of EPUB 2 chapters',
      '<?xml version="1.0" encoding="utf-8"?><!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.1//EN" "http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd"><html/>', false],
    ['a bracket inside a quoted identifier', '<!DOCTYPE x SYSTEM "a[b].dtd"><x/>', false],
    ['a doctype-like text in the document', '<x><![CDATA[<!DOCTYPE y [<!ENTITY a "a">]>]]></x>', false],
    ['empty text', '', false],
  ])('%s: %s', (_, text, declares) => {
    expect(declaresEntities(text)).toBe(declares);
  });
});

test('an XML part that declares entities is refused before it is parsed', () => {
  expect(() => parseXml('<!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol1 "&lol;&lol;">]><r>&lol1;</r>')).toThrow(EntityDeclarations);
  expect(parseXml('<!DOCTYPE r SYSTEM "r.dtd"><r><c/></r>').documentElement.localName).toBe('r');
});

describe('XmlStream', () => {
  // Every event as a line: "<name a=1" for an opened element (with the attributes asked for),
  // "/name" for a closed one, and "=text" for the texts between them, joined.
  function events(pieces, asked = []) {
    const seen = [];
    const text = (value) => {
      if (typeof seen.at(-1) === 'object') seen.at(-1).text += value;
      else seen.push({ text: value });
    };
    const stream = new XmlStream({
      open: (name, attributes) => void seen.push(`<${name}${asked.map((a) => ` ${a}=${attributes.get(a)}`).join('')}`),
      close: (name) => void seen.push(`/${name}`),
      text,
    });
    for (const piece of pieces) stream.push(piece);
    stream.end();
    return seen.map((event) => (typeof event === 'object' ? `=${event.text}` : event));
  }

  // The text in every pair of pieces, and one character at a time.
  const splits = (text) => [
    [text],
    ...Array.from({ length: text.length - 1 }, (_, i) => [text.slice(0, i + 1), text.slice(i + 1)]),
    [...text],
  ];

  test.each([
    ['elements, prefixes and empty elements', '<x:a xmlns:x="u"><b/>t<x:c>u</x:c></x:a>', [], ['<a', '<b', '/b', '=t', '<c', '=u', '/c', '/a']],
    ['attributes by local name, quotes of both kinds, ">" inside a value',
      `<c r:id="r1" t='s' s="a>b" xmlns:r="v"/>`, ['id', 't', 's', 'r', 'missing'],
      ['<c id=r1 t=s s=a>b r=null missing=null', '/c']],
    ['references in text and attributes', '<a v="&lt;&#x41;&#66;&quot;">&amp;&lt;&gt;&apos;&quot;&#x1F600;&nbsp;&#0;</a>', ['v'],
      ['<a v=<AB"', '=&<>\'"😀&nbsp;&#0;', '/a']],
    ['character data, comments and instructions', '<?xml version="1.0"?><!-- <no/> --><a><![CDATA[<b>&amp;]]]]><?pi <no/>?></a>', [],
      ['<a', '=<b>&amp;]]', '/a']],
    ['a document type without declarations', '<!DOCTYPE a PUBLIC "x" "y>z"><a/>', [], ['<a', '/a']],
  ])('%s, in pieces of every size', (_, text, asked, expected) => {
    for (const pieces of splits(text)) expect(events(pieces, asked)).toEqual(expected);
  });

  // The handler passes over the content of "b" elements, and the rest of the parent of "x".
  test.each([
    ['content', '<a><b><x>1</x><y/></b><c>2</c></a>', ['<a', '<b', '/b', '<c', '=2', '/c', '/a']],
    ['the rest of the parent', '<a><r><y/><x>1<z/></x><y/>t</r><c/></a>', ['<a', '<r', '<y', '/y', '<x', '/x', '/r', '<c', '/c', '/a']],
    ['with prefixes, up to the end tag of the same name only', '<a><p:b><b/><p:bx/></p:bx>no</p:b>yes</a>', ['<a', '<b', '/b', '=yes', '/a']],
  ])('passing over %s, in pieces of every size', (_, text, expected) => {
    const skipping = (pieces) => {
      const seen = [];
      const stream = new XmlStream({
        open: (name) => (seen.push(`<${name}`), name === 'b' ? skipContent : name === 'x' ? skipRest : false),
        close: (name) => void seen.push(`/${name}`),
        text: (value) => void (seen.at(-1)?.startsWith('=') ? (seen[seen.length - 1] += value) : seen.push(`=${value}`)),
      });
      for (const piece of pieces) stream.push(piece);
      stream.end();
      return seen;
    };
    for (const pieces of splits(text)) expect(skipping(pieces)).toEqual(expected);
  });

  test('a handler that is done ends the reading; nothing after is looked at', () => {
    const seen = [];
    const stream = new XmlStream({
      open: (name) => {
        seen.push(name);
        return name === 'stop';
      },
    });
    expect(stream.push('<a><stop/><b/>')).toBe(false);
    expect(stream.push('<c/>')).toBe(false);
    stream.end();
    expect(seen).toEqual(['a', 'stop']);
  });

  test('markup that never ends ends the reading where it starts', () => {
    expect(events(['<a>x<b c="1'])).toEqual(['<a', '=x']);
    expect(events(['<a>x<!-- never'])).toEqual(['<a', '=x']);
  });

  test('a document type that declares entities is refused', () => {
    expect(() => readXmlText('<!DOCTYPE r [<!ENTITY a "a">]><r>&a;</r>', {})).toThrow(EntityDeclarations);
  });

  // A tag or a text far longer than a piece is searched once, not again with every piece.
  test('a tag of many pieces is read in time that grows with its length', () => {
    const pieces = ['<a v="', ...Array(20000).fill('x'.repeat(1000)), '">', 'y'.repeat(1000), '</a>'];
    const seen = [];
    const stream = new XmlStream({ open: (name, attributes) => void seen.push(attributes.get('v').length), text: (t) => void seen.push(t.length) });
    for (const piece of pieces) stream.push(piece);
    stream.end();
    expect(seen).toEqual([20000 * 1000, 1000]);
  });
});
