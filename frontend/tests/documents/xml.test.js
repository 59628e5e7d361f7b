import { describe, expect, test } from 'vitest';
import { declaresEntities, EntityDeclarations, parseXml } from '../../src/documents/xml.js';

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
