import { describe, expect, test } from 'vitest';
import htmlToPdfmake from 'html-to-pdfmake';
import { convertInSlices, withoutExtraBlanks } from '../../src/documents/html-slices.js';
import { runningText } from './creation-fixtures.js';

const options = (extra = {}) => ({ window, imagesByReference: false, defaultStyles: { a: { color: '#1a4fb5', decoration: 'underline' } }, ...extra });

// Documents of the shapes books hold: text and inline elements at the top level between blocks,
// blanks between blocks, lists, tables, preformatted text, comments, pictures, ids and links.
const documents = {
  blocks: `<h1 id="top">Title</h1>\n  <p>One <b>bold</b> and <a href="https://x.test/">a link</a>.</p>\n\n<p>Two</p>\n<div><p>Inside</p> tail</div>`,
  'text between blocks': `Loose text <i>leaning</i> <p>A paragraph</p> more loose text <span>and a span</span><p>B</p> trailing`,
  'inline only': `Just text with <b>bold</b>, <i>italics</i> and <a href="#top">an anchor</a>, over and over. `.repeat(40),
  'one text': runningText(4000),
  lists: `<ul><li>one</li>\n<li>two <ul><li>nested</li></ul></li></ul>\n<ol start="3"><li><p>para</p></li><li></li></ol>`.repeat(8),
  tables: `<table><thead><tr><th>A</th><th>B</th></tr></thead>\n<tbody><tr><td rowspan="2">x</td><td>y</td></tr><tr><td colspan="1">z</td></tr></tbody></table>\n<p>after</p>`.repeat(8),
  pre: `<pre>\n  indented\n    more</pre>\n<p>&nbsp;x &amp; y &lt; z</p><!-- a comment --><pre>line</pre>`.repeat(10),
  pictures: `<p><img src="data:image/png;base64,iVBORw0KGgo=" style="max-width: 499px"></p><img src="data:image/jpeg;base64,/9j/"><p>cap</p>`.repeat(10),
  'one wrapper around all': `<div class="chapter" lang="ja" id="ch"><section id="s1" class="level1" style="color:red"><h1>One</h1>${'<p>para <b>b</b></p>\n'.repeat(30)}<section id="s2"><h2>Two</h2>${'<p>deeper</p>'.repeat(30)}</section></section>\n<blockquote>${'<p>quoted</p>'.repeat(20)}</blockquote></div>`,
  'a wrapper that names its language': `<div data-pdfmake='{"lang":"ja"}' class="body">${'<p>日本語の段落です。</p>'.repeat(40)}</div>`,
  'a wrapper with runs of inline text': `<div>${'loose <i>text</i> '.repeat(40)}<p>then a block</p>${'more loose '.repeat(40)}</div><div style="display:none">${'<p>hidden</p>'.repeat(40)}</div>`,
  headings: Array.from({ length: 60 }, (_, i) => `<h2>Part ${i}</h2>\n<p>${runningText(300)}</p>\n<blockquote>quote ${i}</blockquote>`).join('\n'),
};

describe('convertInSlices', () => {
  test.each(Object.entries(documents))('%s: the same content as one conversion', async (_, html) => {
    for (const extra of [{}, { removeExtraBlanks: true }]) {
      const whole = htmlToPdfmake(extra.removeExtraBlanks ? html : html, options(extra));
      for (const length of [1, 60, 500]) {
        expect(await convertInSlices(htmlToPdfmake, html, options(extra), length)).toEqual(whole);
      }
    }
  });

  test('the blanks are removed as the converter removes them', () => {
    expect(withoutExtraBlanks('<p>a</p>\n  <p>b</p> <div> <ul>\n<li>c</li>\n</ul></div><td> <table></table> </td>')).toBe(
      '<p>a</p><p>b</p><div><ul><li>c</li></ul></div><td><table></table></td>',
    );
  });
});
