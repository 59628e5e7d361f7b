import { beforeEach, describe, expect, test, vi } from 'vitest';
import htmlToPdfmake from 'html-to-pdfmake';
import { useRedraws } from '../../src/documents/pictures.js';
import { dataUrlSize, fakeRedraws } from './fake-redraws.js';
import { epubOf, filteredSvg, jpegHeaderOf, notContentMarkup, notContentTexts, pngOf, useChainSvg, xhtml, zipOf } from './creation-fixtures.js';

// This test environment has no image decoder: redraws are stood in for (see fake-redraws.js). The
// real decoder is exercised end to end.
const redraws = fakeRedraws();
const decoded = redraws.log;
useRedraws(redraws);

const { epubToPDF, fitImages, resolveHref } = await import('../../src/documents/epub.js');
const { EntityDeclarations } = await import('../../src/documents/xml.js');

const gifOf = (width, height) => new Uint8Array([0x47, 0x49, 0x46, 0x38, 0x39, 0x61, width & 0xff, width >> 8, height & 0xff, height >> 8]);

let definitions;
let progress;
async function convert(bytes) {
  definitions = [];
  progress = [];
  return epubToPDF(bytes, {
    htmlToPdfmake,
    renderPdf: async (definition) => {
      definitions.push(definition);
      return new Uint8Array([1]);
    },
    progress: (value) => progress.push(value),
  });
}
const content = () => definitions[0].content;

// Every picture record in converted content, depth first.
function images(node, found = []) {
  if (Array.isArray(node)) node.forEach((item) => images(item, found));
  else if (node && typeof node === 'object') {
    if (node.image) found.push(node);
    for (const value of Object.values(node)) if (value && typeof value === 'object') images(value, found);
  }
  return found;
}

function texts(node) {
  if (typeof node === 'string') return node;
  if (Array.isArray(node)) return node.map(texts).join('');
  if (node && typeof node === 'object') return ['text', 'stack'].map((key) => (key in node ? texts(node[key]) : '')).join('');
  return '';
}

beforeEach(() => {
  decoded.redrawn = 0;
  decoded.svgs.length = 0;
  decoded.jobs.length = 0;
});

const base64 = (bytes) => Buffer.from(bytes).toString('base64');

describe('resolveHref', () => {
  test.each([
    ['OEBPS/Text/', '../Images/p1.jpg', 'OEBPS/Images/p1.jpg'],
    ['OEBPS/Text/', 'p%201.jpg#fig', 'OEBPS/Text/p 1.jpg'],
    ['OEBPS/', './a//b/./c.xhtml', 'OEBPS/a/b/c.xhtml'],
    ['OEBPS/Text/', '/Images/top.png', 'Images/top.png'],
    ['', 'chapter.xhtml', 'chapter.xhtml'],
    ['A/', '../../x.png', 'x.png'],
    ['A/', 'bad%zz.png', 'A/bad%zz.png'],
  ])('%s + %s → %s', (folder, href, path) => {
    expect(resolveHref(folder, href)).toBe(path);
  });
});

describe('fitImages', () => {
  test.each([
    ['a tiny ornament keeps its size', { width: 40, height: 12 }, [40, 12]],
    ['a large picture fits the text box', { width: 1600, height: 2400 }, [336, 475]],
    ['a wide picture is bounded by the width only', { width: 800, height: 200 }, [336, 200]],
    ['an unknown size fits the text box', null, [336, 475]],
  ])('%s', (_, size, fit) => {
    const tree = [{ stack: [{ text: [{ image: 'data:x', width: 900, height: 9 }] }] }, { table: { body: [[{ image: 'data:y' }]] } }];
    fitImages(tree, (url) => (url === 'data:x' ? size : null));
    expect(tree[0].stack[0].text[0]).toEqual({ image: 'data:x', fit, alignment: 'center', margin: [0, 6, 0, 6] });
    expect(tree[1].table.body[0][0].fit).toEqual([336, 475]);
  });
});

describe('epubToPDF', () => {
  test.each([
    ['a ZIP without META-INF/container.xml', () => epubOf({ chapters: [], container: false }), 'This EPUB file is damaged.'],
    [
      'a container without a package path',
      () => zipOf({ 'META-INF/container.xml': '<container><rootfiles><rootfile/></rootfiles></container>' }),
      'This EPUB file is damaged.',
    ],
    [
      'a package document that is missing',
      () => zipOf({ 'META-INF/container.xml': '<container><rootfiles><rootfile full-path="x.opf"/></rootfiles></container>' }),
      'This EPUB file is damaged.',
    ],
    [
      'chapters that are all empty',
      () => epubOf({ chapters: [{ id: 'a', href: 'a.xhtml', html: '' }, { id: 'b', href: 'b.xhtml', html: xhtml('  ') }] }),
      'There is nothing to read in this EPUB.',
    ],
  ])('%s fails', async (_, make, message) => {
    await expect(convert(await make())).rejects.toThrow(message);
  });

  test('a file that is not a ZIP archive fails with the archive reader’s error', async () => {
    const error = await convert(new TextEncoder().encode('plain text')).catch((e) => e);
    expect(error.message).not.toMatch(/EPUB/);
  });

  test('title, reading order, chapter page breaks, paperback page and progress', async () => {
    const bytes = await epubOf({
      title: '  The Title ',
      chapters: [
        { id: 'c1', href: 'Text/one.xhtml', html: xhtml('<h1>One</h1><p>First.</p>') },
        { id: 'gone', href: 'Text/empty.xhtml', html: xhtml('<p> </p>') },
        { id: 'c3', href: 'Text/three.html', type: 'text/html', html: '<html><body><p>Third<br></p></body></html>' },
        { id: 'css', href: 'Styles/s.css', type: 'text/css', html: 'p {}' },
      ],
    });
    const result = await convert(bytes);
    expect(result).toEqual({ title: 'The Title', pdf: new Uint8Array([1]) });
    const definition = definitions[0];
    expect(definition.pageSize).toEqual({ width: 420, height: 595 });
    expect(definition.pageMargins).toEqual([42, 46, 42, 50]);
    expect(definition.defaultStyle).toEqual({ font: 'Roboto', fontSize: 11, lineHeight: 1.35, color: '#1a1a1a', alignment: 'justify' });
    expect(content()).toHaveLength(2);
    expect(content()[0].pageBreak).toBeUndefined();
    expect(content()[1].pageBreak).toBe('before');
    expect(texts(content()[0])).toBe('OneFirst.');
    expect(texts(content()[1])).toContain('Third');
    expect(progress.map((value) => Math.round(value * 1e9) / 1e9)).toEqual([0.2, 0.4, 0.6, 1]);
  });

  test.each([
    ['absent', null, null],
    ['empty', '   ', null],
  ])('a title that is %s is null', async (_, title, expected) => {
    const bytes = await epubOf({ title, chapters: [{ id: 'a', href: 'a.xhtml', html: xhtml('<p>x</p>') }] });
    expect((await convert(bytes)).title).toBe(expected);
  });

  const coverEpub = (firstChapter, how = 'properties') =>
    epubOf({
      chapters: [{ id: 'c1', href: 'Text/c1.xhtml', html: xhtml(firstChapter) }],
      manifestExtra:
        how === 'properties'
          ? '<item id="img" href="Images/cover.png" media-type="image/png" properties="cover-image"/>'
          : '<item id="img" href="Images/cover.png" media-type="image/png"/>',
      metadataExtra: how === 'meta' ? '<meta name="cover" content="img"/>' : '',
      files: { 'OEBPS/Images/cover.png': pngOf(210, 300) },
    });

  test.each([['properties'], ['meta']])('a cover named by %s that the first chapter does not show gets a centred page', async (how) => {
    await convert(await coverEpub('<p>Chapter one</p>', how));
    const [cover, spacer, chapter] = content();
    // 210 × 300 fitted into 420 × 595: t = min(2, 1.983…).
    const t = 595 / 300;
    expect(cover.image).toMatch(/^data:image\/png;base64,/);
    expect(cover.width).toBeCloseTo(210 * t, 6);
    expect(cover.height).toBeCloseTo(595, 6);
    expect(cover.absolutePosition.x).toBeCloseTo((420 - 210 * t) / 2, 6);
    expect(cover.absolutePosition.y).toBeCloseTo(0, 6);
    expect(spacer).toEqual({ text: ' ', fontSize: 1 });
    expect(chapter.pageBreak).toBe('before');
  });

  test('a cover that the first chapter shows gets no page of its own', async () => {
    await convert(await coverEpub('<p><img src="../Images/cover.png"/></p>'));
    expect(content()).toHaveLength(1);
    expect(content()[0].pageBreak).toBeUndefined();
    expect(images(content())).toHaveLength(1);
  });

  test('pictures: found through ../, %20 and #, SVG-wrapped, redrawn when not JPEG or PNG, left out when unreadable', async () => {
    const svg =
      '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="100" height="100">' +
      '<image width="100" height="100" xlink:href="../Images/wrapped.jpg"/></svg>';
    const bytes = await epubOf({
      chapters: [
        {
          id: 'c1',
          href: 'Text/c1.xhtml',
          html: xhtml(
            `<p>Pictures</p><p><img src="../Images/p1.jpg" width="5" style="width:5px"/></p><div>${svg}</div>` +
              '<p><img src="p%202.png#frag"/><img src="../Images/anim.gif"/><img src="../Images/broken.jpg"/>' +
              '<img src="../Images/missing.png"/><img/><img src="data:image/svg+xml;base64,PHN2Zy8+"/></p>',
          ),
        },
      ],
      files: {
        'OEBPS/Images/p1.jpg': jpegHeaderOf(1600, 2400),
        'OEBPS/Images/wrapped.jpg': jpegHeaderOf(30, 20),
        'OEBPS/Text/p 2.png': pngOf(20, 10),
        'OEBPS/Images/anim.gif': gifOf(8, 8),
        'OEBPS/Images/broken.jpg': new Uint8Array([1, 2, 3]),
      },
    });
    await convert(bytes);
    const found = images(content());
    expect(found.map((image) => image.image.slice(0, 22))).toEqual([
      'data:image/jpeg;base64',
      'data:image/jpeg;base64',
      'data:image/png;base64,',
      'data:image/png;base64,',
    ]);
    expect(found.map((image) => image.fit)).toEqual([
      [336, 475],
      [30, 20],
      [20, 10],
      [8, 8],
    ]);
    expect(dataUrlSize(found[3].image)).toBe('8x8');
    expect(decoded.redrawn).toBe(1);
    expect(found.every((image) => image.width === undefined && image.height === undefined)).toBe(true);
  });

  test('a chapter of pictures only keeps them and loses its white space', async () => {
    const bytes = await epubOf({
      chapters: [{ id: 'c1', href: 'c1.xhtml', html: xhtml('\n  <div>\n <img src="p.png"/>  \n</div>\n') }],
      files: { 'OEBPS/p.png': pngOf(4, 4) },
    });
    await convert(bytes);
    expect(images(content())).toHaveLength(1);
    expect(texts(content())).toBe('');
  });

  test('a chapter that is not well-formed XHTML is read as HTML; scripts and styles are dropped', async () => {
    const html = '<html><body><p>Open paragraph<p>Second &nbsp; one<script>alert(1)</script><style>p{}</style></body></html>';
    const bytes = await epubOf({ chapters: [{ id: 'c1', href: 'c1.xhtml', html }] });
    await convert(bytes);
    const text = texts(content());
    expect(text).toContain('Open paragraph');
    expect(text).toContain('Second');
    expect(text).not.toContain('alert');
  });

  test('formula annotations and hidden elements are not content', async () => {
    await convert(await epubOf({ chapters: [{ id: 'c1', href: 'c1.xhtml', html: xhtml(notContentMarkup) }] }));
    const text = texts(content());
    expect(text).toContain('eiπ+1=0');
    expect(text).toContain('Shown');
    for (const hidden of notContentTexts) expect(text).not.toContain(hidden);
  });

  test('SVG figures that draw past the element limit or use filters are left out, as files and inline', async () => {
    const small = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30"/></svg>';
    const bytes = await epubOf({
      chapters: [
        {
          id: 'c1',
          href: 'c1.xhtml',
          html: xhtml(
            '<p>Figures</p><p><img src="chain.svg"/><img src="filters.svg"/><img src="small.svg"/></p>' +
              `<div>${useChainSvg(8, 10)}</div><div>${filteredSvg(3)}</div><div>${small}</div><p>After</p>`,
          ),
        },
      ],
      files: { 'OEBPS/chain.svg': useChainSvg(8, 10), 'OEBPS/filters.svg': filteredSvg(3), 'OEBPS/small.svg': small },
    });
    await convert(bytes);
    // Only the small picture file reached the decoder, and only the small drawing the layout.
    expect(decoded.svgs).toHaveLength(1);
    expect(images(content())).toHaveLength(1);
    const drawings = JSON.stringify(content()).match(/"svg":/g) ?? [];
    expect(drawings).toHaveLength(1);
    expect(texts(content())).toContain('After');
  });

  test('pictures used twice are decoded once', async () => {
    const bytes = await epubOf({
      chapters: [
        { id: 'c1', href: 'c1.xhtml', html: xhtml('<p>a<img src="p.gif"/></p>') },
        { id: 'c2', href: 'c2.xhtml', html: xhtml('<p>b<img src="p.gif"/></p>') },
      ],
      files: { 'OEBPS/p.gif': gifOf(3, 3) },
    });
    await convert(bytes);
    expect(images(content())).toHaveLength(2);
    expect(decoded.redrawn).toBe(1);
  });

  test('inline pictures: bytes that do not decode are left out, another kind under a PNG label is redrawn', async () => {
    const png = `data:image/png;base64,${base64(pngOf(6, 4))}`;
    const bytes = await epubOf({
      chapters: [
        {
          id: 'c1',
          href: 'c1.xhtml',
          html: xhtml(
            `<p>Pictures</p><p><img src="${png}"/><img src="data:image/png;base64,AAAA"/>` +
              `<img src="data:image/png,%89PNG"/><img src="data:image/jpeg;base64,${base64(gifOf(5, 5))}"/></p>`,
          ),
        },
      ],
    });
    await convert(bytes);
    const found = images(content());
    expect(found[0].image).toBe(png);
    expect(found.map((image) => dataUrlSize(image.image))).toEqual(['6x4', '5x5']);
    expect(found.map((image) => image.fit)).toEqual([[6, 4], [5, 5]]);
  });

  test('SVG figures without a size of their own are drawn at their viewBox’s size, or the text width', async () => {
    const svg = (attributes) =>
      `<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" ${attributes}><rect width="10" height="10"/></svg>`;
    const figures = {
      viewBox: svg('viewBox="0 0 600 400"'),
      sized: svg('width="120" height="80"'),
      bare: svg(''),
      percent: svg('width="50%" viewBox="0 0 30 10"'),
      huge: svg('viewBox="0 0 20000 10000"'),
      oneSide: svg('width="2in" viewBox="0 0 4 1"'),
      entities: `<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY a "aaaa">]><svg xmlns="http://www.w3.org/2000/svg" width="9" height="9">&a;</svg>`,
      broken: svg('viewBox="0 0 5 5"').replace('</svg>', ''),
    };
    const bytes = await epubOf({
      chapters: [
        {
          id: 'c1',
          href: 'Text/c1.xhtml',
          html: xhtml(`<p>Figures</p>${Object.keys(figures).map((name) => `<p><img src="../Images/${name}.svg"/></p><p>Figure ${name}</p>`).join('')}`),
        },
      ],
      files: Object.fromEntries(Object.entries(figures).map(([name, text]) => [`OEBPS/Images/${name}.svg`, text])),
    });
    await convert(bytes);
    const found = images(content());
    // Each is drawn at its own size, or at the page's width at the book's resolution (1412 pixels)
    // when that is larger.
    expect(found.map((image) => dataUrlSize(image.image))).toEqual(['600x400', '120x80', '336x168', '30x10', '1412x706', '192x48']);
    expect(found.map((image) => image.fit)).toEqual([[336, 400], [120, 80], [336, 168], [30, 10], [336, 475], [192, 48]]);
    // A picture without a viewBox gets one, so that its drawing scales with the size given.
    expect(decoded.svgs[Object.keys(figures).indexOf('bare')]).toMatch(/<svg [^>]*viewBox="0 0 336 168"/);
    expect(texts(content())).toContain('Figure entities');
  });

  test('ids repeated across chapters are kept once, empty tables left out, unsafe and injected links dropped', async () => {
    const chapter = (n) =>
      xhtml(
        `<h1 id="index-0">Part ${n}</h1><table></table><p><a href="javascript:alert(${n})">run</a> ` +
          `<a href="https://example.test/${n}">web</a> <a href="#index-0">top</a></p>` +
          `<p data-pdfmake="{'link':'file:///etc/passwd','fontSize':300}">note</p>`,
      );
    const bytes = await epubOf({
      chapters: [
        { id: 'c1', href: 'c1.xhtml', html: chapter(1) },
        { id: 'c2', href: 'c2.xhtml', html: chapter(2) },
      ],
    });
    await convert(bytes);
    const json = JSON.stringify(content());
    expect(json.match(/"id":"index-0"/g)).toHaveLength(1);
    expect(json).not.toContain('"table"');
    expect(json.match(/"link":"[^"]*"/g)).toEqual(['"link":"https://example.test/1"', '"link":"https://example.test/2"']);
    expect(json).toContain('"linkToDestination":"index-0"');
    expect(json).not.toContain('300');
  });

  const entityBomb = '<!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>';
  test.each([
    ['container.xml', { 'META-INF/container.xml': `<?xml version="1.0"?>${entityBomb}<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>` }],
    ['the package document', {
      'OEBPS/content.opf':
        `<?xml version="1.0"?>${entityBomb}<package xmlns="http://www.idpf.org/2007/opf"><metadata><title>&b;</title></metadata>` +
        '<manifest><item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/></manifest><spine><itemref idref="c1"/></spine></package>',
    }],
    ['a chapter', { 'OEBPS/c1.xhtml': `<?xml version="1.0"?>${entityBomb}<html xmlns="http://www.w3.org/1999/xhtml"><body><p>&b;</p></body></html>` }],
  ])('%s that declares entities is refused before it is parsed', async (_, parts) => {
    const bytes = await epubOf({ chapters: [{ id: 'c1', href: 'c1.xhtml', html: xhtml('<p>x</p>') }], files: parts });
    const error = await convert(bytes).catch((e) => e);
    expect(error).toBeInstanceOf(EntityDeclarations);
    expect(error.message).not.toMatch(/EPUB/);
  });

  test('pictures are redrawn at most as large as the page shows them; JPEGs and plain PNGs go in unread', async () => {
    const rgbaPng = (width, height) => {
      const png = pngOf(width, height);
      png[25] = 6; // an alpha channel: the layout would decode it whole
      return png;
    };
    const files = {
      'OEBPS/huge.gif': gifOf(16384, 16384),
      'OEBPS/wide.gif': gifOf(3000, 1000),
      'OEBPS/small.gif': gifOf(300, 200),
      'OEBPS/photo.jpg': jpegHeaderOf(6000, 4000),
      'OEBPS/plain.png': pngOf(3000, 2000),
      'OEBPS/alpha.png': rgbaPng(3000, 2000),
      'OEBPS/small-alpha.png': rgbaPng(400, 300),
    };
    const html = Object.keys(files).map((path) => `<p><img src="${path.slice(6)}"/></p>`).join('');
    await convert(await epubOf({ chapters: [{ id: 'c1', href: 'c1.xhtml', html: xhtml(`<p>Pictures</p>${html}`) }], files }));
    const found = images(content());
    expect(found.map((image) => dataUrlSize(image.image))).toEqual([
      '1412x1412', '1412x471', '300x200', '6000x4000', '3000x2000', '1412x941', '400x300',
    ]);
    // Fitted by their own sizes, as before they were redrawn.
    expect(found.map((image) => image.fit)).toEqual([
      [336, 475], [336, 475], [300, 200], [336, 475], [336, 475], [336, 475], [336, 300],
    ]);
    // The JPEG was never decoded; the PNGs kept as they are were decoded once each, to one pixel.
    const decodedSizes = decoded.jobs.map((job) => `${job.box.width}x${job.box.height}`);
    expect(decodedSizes).toEqual(['1412x2000', '1412x2000', '1412x2000', '1x1', '1412x2000', '1x1']);
  });

  test('the pictures of one book decode at most four times the pixels one picture may have', async () => {
    const files = Object.fromEntries(Array.from({ length: 6 }, (_, i) => [`OEBPS/p${i}.gif`, gifOf(16384, 16384)]));
    files['OEBPS/photo.jpg'] = jpegHeaderOf(16000, 12000);
    const html = Object.keys(files).map((path) => `<p><img src="${path.slice(6)}"/></p>`).join('');
    await convert(await epubOf({ chapters: [{ id: 'c1', href: 'c1.xhtml', html: xhtml(`<p>Pictures</p>${html}`) }], files }));
    // Four of the six drawings, and the photo, which is not decoded.
    expect(images(content()).map((image) => dataUrlSize(image.image))).toEqual([...Array(4).fill('1412x1412'), '16000x12000']);
    expect(decoded.jobs).toHaveLength(4);
  });
});
