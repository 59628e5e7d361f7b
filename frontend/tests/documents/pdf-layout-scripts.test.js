// Text in every script: faces for what Roboto lacks, composed marks, right-to-left paragraphs and
// their lines, on the fonts of Debian's packages (see desktop-fonts.js).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, test, vi } from 'vitest';

import { desktopFaces } from './desktop-fonts.js';

const { placeLine, prepareScripts, robotoRanges } = await import('../../src/documents/pdf-layout-scripts.js');
const { layOut, layOutScripts, robotoFonts } = await import('../../src/documents/pdf-layout.js');
const { documentDefinition, textContent } = await import('../../src/documents/book-creation.js');
const { epubDefinition } = await import('../../src/documents/epub.js');

const loadMaker = async () => {
  const [maker, fonts] = await Promise.all([import('pdfmake/build/pdfmake.js'), import('pdfmake/build/vfs_fonts.js')]);
  return { maker: maker.default ?? maker, vfs: fonts.default ?? fonts };
};

const prepare = (definition, faces = desktopFaces()) =>
  prepareScripts(definition, { findFaces: faces.find, readFace: faces.read });

// A paragraph's text as [text, font (null for Roboto), level] pieces.
const piecesOf = (node) => node.text.map((piece) => [piece.text, piece.font ?? null, piece.bidiLevel]);

const work = mkdtempSync(join(tmpdir(), 'velumora-scripts-'));
let made = 0;
// The text of a laid-out PDF, as poppler reads it (-layout keeps each line's place).
function pdfText(pdf, ...options) {
  const file = join(work, `made-${++made}.pdf`);
  writeFileSync(file, pdf);
  return execFileSync('pdftotext', [...options, file, '-'], { encoding: 'utf8' });
}

test('the Roboto ranges are the characters of the layout’s four Roboto faces', async () => {
  const { maker, vfs } = await loadMaker();
  const probe = maker.createPdf({ content: [] }, {}, robotoFonts, vfs).getStream();
  const listed = robotoRanges.flatMap(([first, last]) => Array.from({ length: last - first + 1 }, (_, i) => first + i));
  for (const file of Object.values(robotoFonts.Roboto)) {
    probe.font(file);
    // U+FFFF, a noncharacter, is only the closing entry of the font's character map.
    const characters = probe._font.font.characterSet.filter((c) => c !== 0xffff);
    expect([...characters].sort((a, b) => a - b), file).toEqual(listed);
  }
});

describe('text that Roboto covers', () => {
  // Latin, Greek and Cyrillic, the sheet's table and the EPUB's justified paragraphs.
  const latin = [
    'The quick brown fox – “quoted” – jumps over the lazy dog. Ünïcödé ½ ≤ ∞ № naïve',
    'Η γρήγορη καφέ αλεπού πηδάει πάνω από τον τεμπέλη σκύλο.',
    'Съешь же ещё этих мягких французских булок да выпей чаю.',
    'Vietnamese, composed: Tiếng Việt có dấu, gì, lý.',
  ];
  const definitions = () => [
    documentDefinition(textContent(Array(40).fill(latin.join('\n')).join('\n'))),
    epubDefinition(Array.from({ length: 30 }, (_, i) => ({ stack: [{ text: `${latin[i % 4]} `.repeat(12), style: 'html-p' }] }))),
  ];

  test('is left exactly as it was: the same content, no face asked for, the same pages and lines', async () => {
    const maker = await loadMaker();
    for (const definition of definitions()) {
      const before = structuredClone(definition);
      const faces = desktopFaces();
      const prepared = await prepare(definition, faces);
      expect(definition).toEqual(before);
      expect(prepared).toEqual({ fonts: {}, vfs: {}, missing: [], placesLines: false });
      expect(faces.calls).toEqual([]);
      const { pdf } = await layOutScripts(definition, { ...maker, faces });
      const plain = await layOut(structuredClone(before), maker);
      expect(pdfText(pdf, '-layout')).toBe(pdfText(plain, '-layout'));
    }
  });
});

test('decomposed text is composed where Roboto has the composed letter, and laid out as Latin text is', async () => {
  // Over an "i" Roboto draws a mark with the dotless form, which text extraction reads as "i", a
  // space and the mark.
  const definition = documentDefinition(textContent('Tie\u0302\u0301ng Vie\u0323\u0302t: chu\u031b\u0303 gi\u0300, ly\u0301, thi\u0309; Cafe\u0301.'));
  const faces = desktopFaces();
  const prepared = await prepare(definition, faces);
  expect(definition.content[0].text).toBe('Tiếng Việt: chữ gì, lý, thỉ; Café.');
  expect(prepared).toEqual({ fonts: {}, vfs: {}, missing: [], placesLines: false });
  expect(faces.calls).toEqual([]);
  const { pdf } = await layOutScripts(definition, { ...(await loadMaker()), faces });
  expect(pdfText(pdf).normalize('NFC')).toContain('Tiếng Việt: chữ gì, lý, thỉ; Café.');
});

describe('runs that Roboto lacks', () => {
  const cjk = 'NotoSansCJKjp-Regular';
  const arabic = 'NotoNaskhArabic-Regular';
  const hebrew = 'NotoSansHebrew-Regular';
  test.each([
    ['CJK, symbols and emoji among Latin', 'Tokyo 東京、and ✓ 😀!', [['Tokyo ', null, 0], ['東京、', cjk, 0], ['and ', null, 0], ['✓', 'Symbola', 0], [' ', null, 0], ['😀', 'Symbola', 0], ['!', null, 0]]],
    ['an emoji sequence stays whole in one face', 'a 👩‍💻 b', [['a ', null, 0], ['👩‍💻', 'Symbola', 0], [' b', null, 0]]],
    ['Devanagari with its conjuncts and danda', 'क्षत्रिय है।', [['क्षत्रिय', 'NotoSansDevanagari-Regular', 0], [' ', null, 0], ['है।', 'NotoSansDevanagari-Regular', 0]]],
    [
      'Arabic with a number and a Latin word in their own order',
      'مرحبا 2024 English.',
      [['مرحبا', arabic, 1], [' ', null, 1], ['2024', null, 2], [' ', null, 1], ['English', null, 2], ['.', null, 1]],
    ],
    ['Hebrew with brackets turned to face its way', 'שלום (עולם).', [['שלום', hebrew, 1], [' )', null, 1], ['עולם', hebrew, 1], ['(.', null, 1]]],
    ['a Hebrew phrase inside a Latin sentence', 'He said שלום עולם today', [['He said ', null, 0], ['שלום', hebrew, 1], [' ', null, 1], ['עולם', hebrew, 1], [' today', null, 0]]],
  ])('%s', async (_, text, pieces) => {
    const definition = documentDefinition(textContent(text));
    const prepared = await prepare(definition);
    expect(piecesOf(definition.content[0])).toEqual(pieces);
    expect(prepared.placesLines).toBe(true);
    expect(prepared.missing).toEqual([]);
    for (const [, font] of pieces) if (font) expect(prepared.fonts[font]).toBeDefined();
  });

  test('Latin text of its own inline keeps its order inside a right-to-left paragraph', async () => {
    const definition = documentDefinition([{ text: ['مرحبا', { text: ' New York ', bold: true }, 'عالم'] }]);
    await prepare(definition);
    expect(piecesOf(definition.content[0])).toEqual([
      ['مرحبا', 'NotoNaskhArabic-Regular', 1],
      [' ', null, 1],
      ['New York', null, 2],
      [' ', null, 1],
      ['عالم', 'NotoNaskhArabic-Regular', 1],
    ]);
    expect(definition.content[0].text.map((piece) => piece.bold ?? false)).toEqual([false, true, true, true, false]);
  });

  test('a face is asked for per language and style, and each file is read once', async () => {
    const faces = desktopFaces();
    const definition = epubDefinition(
      [
        { stack: [{ text: '日本語の見出し', style: 'html-h1' }, { text: '本文の日本語です。' }] },
        { stack: [{ text: [{ text: '香港', lang: 'zh-HK' }, ' and ', { text: '台灣', lang: 'zh-Hant' }] }] },
        { stack: [{ text: '한국어 ', bold: true, italics: true }] },
      ],
      ['en', 'ja'],
    );
    await prepare(definition, faces);
    const questions = faces.calls.filter((call) => call.find).map(({ find, lang, bold, italic }) => [find, lang, bold, italic]);
    expect(questions).toEqual([
      ['日本語の見出し', 'ja', true, false],
      ['本文の日語です。', 'ja', false, false],
      ['香港', 'zh-hk', false, false],
      ['台灣', 'zh-tw', false, false],
      // Korean is written in neither of the book's languages nor in the one its text is detected
      // to be in (Japanese): the face is chosen by what covers it.
      ['한국어', null, true, true],
    ]);
    expect(faces.calls.filter((call) => call.read)).toEqual([{ read: 'NotoSansCJKjp-Regular' }]);
  });

  test.each([
    ['a Japanese text', 'これは日本語の文章です。漢字と仮名。', 'ja'],
    ['a Chinese text', '这是一个中文句子，用于测试。', 'zh-cn'],
    ['an Arabic text', 'هذه جملة عربية للاختبار.', 'ar'],
  ])('without a declared language, %s is taken for what it is detected to be', async (_, text, lang) => {
    const faces = desktopFaces();
    await prepare(documentDefinition(textContent(text)), faces);
    expect(faces.calls.find((call) => call.find).lang).toBe(lang);
  });

  test('right-to-left paragraphs start at the right; justified and centred ones keep their alignment', async () => {
    const definition = epubDefinition([
      { stack: [{ text: 'فصل', style: 'html-h1' }, { text: 'نص عربي طويل.' }, { text: 'טקסט', alignment: 'left' }] },
    ]);
    const plain = documentDefinition(textContent('نص عربي\nplain text'));
    await prepare(definition);
    await prepare(plain);
    const [heading, body, left] = definition.content[0].stack;
    expect([heading.alignment, body.alignment, left.alignment]).toEqual([undefined, undefined, 'right']);
    expect(plain.content[0].alignment).toBe('right');
    expect(plain.content[1]).toEqual({ text: 'plain text', fontSize: 12 });
  });

  test('characters that no installed face has stay in Roboto and are named by their script', async () => {
    const definition = documentDefinition(textContent('ሰላም ไทย 東京'));
    const prepared = await prepare(definition, desktopFaces({ without: ['NotoSansThai-Regular'] }));
    expect(piecesOf(definition.content[0])).toEqual([['ሰላም ไทย ', null, 0], ['東京', 'NotoSansCJKjp-Regular', 0]]);
    expect(prepared.missing).toEqual(['Ethiopic', 'Thai']);
  });

  test('a back end that cannot answer leaves the text in Roboto, and the book is still made', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const failing = { find: async () => Promise.reject(new Error('Command font_find not found')), read: async () => null };
    const definition = documentDefinition(textContent('東京 and مرحبا'));
    const { pdf, missing } = await layOutScripts(definition, { ...(await loadMaker()), faces: failing });
    expect(missing).toEqual(['Han', 'Arabic']);
    expect(pdfText(pdf)).toMatch(/and/);
  });
});

describe('the laid-out book', () => {
  // A sentence in each script; pdftotext must give back its characters.
  const sentences = {
    Japanese: '日本語の文章です。これはテストです。「かぎかっこ」、句読点。',
    Chinese: '中文句子，这是一个测试。',
    Korean: '한국어 문장입니다.',
    Arabic: 'مرحبا بالعالم، هذه جملة عربية.',
    Hebrew: 'שלום עולם, זה משפט בעברית.',
    Hindi: 'यह हिंदी में एक वाक्य है। क्षत्रिय, द्वार, प्रेम।',
    Thai: 'นี่คือประโยคภาษาไทย สวัสดีครับ',
    symbols: '↑ ← ✓ ★ ☎ 😀 🎉',
  };
  const letters = (text) => [...text.normalize('NFC')].filter((c) => /[^\s\p{P}\p{Zs}]/u.test(c));
  const share = (wanted, got) => {
    const have = new Map();
    for (const c of letters(got)) have.set(c, (have.get(c) ?? 0) + 1);
    let found = 0;
    for (const c of letters(wanted)) {
      if ((have.get(c) ?? 0) === 0) continue;
      have.set(c, have.get(c) - 1);
      found++;
    }
    return found / letters(wanted).length;
  };

  test('keeps the characters of every script, embeds only the glyphs it uses, and reads right to left where it should', async () => {
    const text = Object.values(sentences).join('\n');
    const { pdf, missing } = await layOutScripts(documentDefinition(textContent(text)), { ...(await loadMaker()), faces: desktopFaces() });
    expect(missing).toEqual([]);
    const got = pdfText(pdf);
    for (const [script, sentence] of Object.entries(sentences)) expect(share(sentence, got), script).toBeGreaterThanOrEqual(0.98);
    // A 19 MB collection of CJK faces among the fonts, and still a small file: its glyphs are a subset.
    expect(pdf.length).toBeLessThan(400 * 1024);
    const fonts = execFileSync('pdffonts', [join(work, `made-${made}.pdf`)], { encoding: 'utf8' });
    expect(fonts).toMatch(/\+NotoSansCJKjp-Regular .*yes yes yes/);
    // The Arabic line starts at the right margin: its text ends where the page's text box does.
    const lines = pdfText(pdf, '-layout').split('\n');
    const arabicLine = lines.find((line) => line.includes('هذه'));
    const latinWidth = Math.max(...lines.map((line) => line.trimEnd().length));
    expect(arabicLine.trimEnd().length).toBeGreaterThan(latinWidth - 3);
    expect(arabicLine.search(/\S/)).toBeGreaterThan(20);
  });
});

describe('placing a line', () => {
  // Lines as pdfmake leaves them: pieces side by side in logical order (x from 0), the first
  // piece's leading space and the last one's trailing space cut from the line's width.
  const line = (pieces, { shift = 0, leadingCut = 0, trailingCut = 0 } = {}) => {
    let x = -leadingCut;
    const inlines = pieces.map(([text, width, level, noNewLine], i) => {
      const inline = { text, width, x: x + i * shift, ...(level === undefined ? {} : { bidiLevel: level }) };
      if (noNewLine) inline.noNewLine = true;
      if (i > 0 && shift) inline.justifyShift = shift;
      x += width;
      return inline;
    });
    if (inlines.length > 0) {
      inlines[0].leadingCut = leadingCut;
      inlines.at(-1).trailingCut = trailingCut;
    }
    return { inlines };
  };
  const placed = (made) => {
    placeLine(made);
    return made.inlines.map((inline) => [inline.text, Math.round(inline.x * 100) / 100]);
  };

  test.each([
    ['a right-to-left line reads from the right', line([['אבג', 30, 1], [' ', 5, 1], ['דהו', 20, 1]]), [['דהו', 0], [' ', 20], ['אבג', 25]]],
    [
      'numbers and Latin words keep their own order inside it',
      line([['אבג', 30, 1], [' ', 5, 1], ['12', 10, 2], [' ', 5, 1], ['New', 20, 2], [' ', 5, 2], ['York', 25, 2], ['.', 3, 1]]),
      [['.', 0], ['New', 3], [' ', 23], ['York', 28], [' ', 53], ['12', 58], [' ', 68], ['אבג', 73]],
    ],
    ['neutral pieces of a right-to-left run are turned round', line([['א', 10, 1], [', ', 6, 1], ['ב', 10, 1]]), [['ב', 0], [' ,', 10], ['א', 16]]],
    [
      'the trailing space of a right-to-left line stays outside it, on its left',
      line([['אבג ', 35, 1], ['דהו ', 25, 1]], { trailingCut: 5 }),
      [['דהו ', -5], ['אבג ', 20]],
    ],
    [
      'a justified line gets its room only where it may break',
      line([['東', 10, 0], ['京', 10, 0, true], ['、', 10, 0], ['x', 10, 0]], { shift: 4 }),
      [['東', 0], ['京', 16], ['、', 26], ['x', 42]],
    ],
    ['a line of untouched text is left as it is', line([['plain ', 30], ['text', 20]], { shift: 4 }), [['plain ', 0], ['text', 34]]],
  ])('%s', (_, made, expected) => {
    expect(placed(made)).toEqual(expected);
  });

  test.each([
    ['the last line of a justified right-to-left paragraph starts at the right', { lastLineInParagraph: true }, true, 'justify', 40],
    ['so does one ended by a forced break', { newLineForced: true }, true, 'justify', 40],
    ['a spread line is not moved', {}, true, 'justify', 0],
    ['nor a left-to-right paragraph’s last line', { lastLineInParagraph: true }, false, 'justify', 0],
    ['nor a right-aligned one, which pdfmake has placed', { lastLineInParagraph: true }, true, 'right', 0],
  ])('%s', (_, ends, rightToLeft, alignment, x) => {
    const made = line([['אבג', 30, 1], [' ', 5, 1], ['דהו', 20, 1]]);
    for (const inline of made.inlines) Object.assign(inline, { alignment }, rightToLeft ? { rightToLeft } : {});
    Object.assign(made, ends, { x: 0, maxWidth: 95, getWidth: () => 55 });
    placeLine(made);
    expect(made.x).toBe(x);
  });
});
