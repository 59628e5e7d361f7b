import { describe, expect, test } from 'vitest';
import { dominantFamily, layoutParagraphs, splitSentences } from '../../src/translation/layout.js';

const CHAR = 0.01; // width of one character, as a fraction of the page width
const H = 0.02; // word height, as a fraction of the page height

// The words of one printed line starting at x, one character of space between words.
function line(text, { x = 0.1, y, h = H, char = CHAR, style = { size: h * 0.9, family: 'serif' } }) {
  const words = [];
  let at = x;
  for (const word of text.split(' ')) {
    words.push([at, y, word.length * char, h, word, style]);
    at += (word.length + 1) * char;
  }
  return words;
}

// Lines one under another with the given pitch; `lines` are texts or [text, options].
function column(lines, { y = 0.1, pitch = 0.03, ...options } = {}) {
  return lines.flatMap((entry, n) => {
    const [text, own] = Array.isArray(entry) ? entry : [entry, {}];
    return line(text, { y: y + n * pitch, ...options, ...own });
  });
}

const texts = (blocks) => blocks.map((block) => block.text);

describe('lines and paragraphs', () => {
  test.each([
    ['a word broken at the line end is joined again', ['the exam-', 'ple of it'], 'the example of it'],
    ['a hyphen before a capital stays, with a space', ['with Jean-', 'Paul here'], 'with Jean- Paul here'],
    ['a hyphen after a non-letter stays', ['pages 10-', 'twelve more'], 'pages 10- twelve more'],
    ['lines are joined with one space', ['one two', 'three four'], 'one two three four'],
  ])('%s', (_, lines, text) => {
    expect(texts(layoutParagraphs(column(lines)))).toEqual([text]);
  });

  test('a wide gap, a change of size and an indented opening line each start a paragraph', () => {
    const words = [
      ...column(['first para line', 'still the first']),
      // 0.04 below the last line's bottom: more than 0.9 line heights.
      ...column(['second para'], { y: 0.18 }),
      // half as tall again: no longer the same paragraph
      ...column(['larger type here'], { y: 0.21, h: 0.03 }),
      ...column(['body text runs on to the edge', 'and on'], { y: 0.3 }),
      ...column([['indented opening line to the right', { x: 0.14 }], 'next one'], { y: 0.36 }),
    ];
    expect(texts(layoutParagraphs(words))).toEqual([
      'first para line still the first',
      'second para',
      'larger type here',
      'body text runs on to the edge and on',
      'indented opening line to the right next one',
    ]);
  });

  test('a word far right of the line, or on another baseline, starts a line of its own', () => {
    const words = [...line('left', { y: 0.1 }), ...line('far', { x: 0.5, y: 0.1 }), ...line('low', { x: 0.15, y: 0.125 })];
    // "far" is more than four word heights after "left"; "low" sits half a line lower.
    const blocks = layoutParagraphs(words);
    expect(texts(blocks)).toEqual(['left', 'far', 'low']);
  });

  test('paragraphs without a letter are dropped', () => {
    expect(texts(layoutParagraphs([...column(['12 34']), ...column(['words'], { y: 0.5 })]))).toEqual(['words']);
  });

  test('a drop capital joins the paragraph beside it', () => {
    // The letter comes after the text it opens, as page layout programs write it.
    const cap = [[0.1, 0.1, 0.04, 0.08, 'O', { size: 0.08, family: 'serif' }]];
    const body = column(['NCE upon a time there', 'lived a fox'], { x: 0.15, y: 0.1 });
    const [block, ...rest] = layoutParagraphs([...body, ...cap]);
    expect(rest).toEqual([]);
    expect(block.text).toBe('Once upon a time there lived a fox');
    expect(block.x).toBeCloseTo(0.1);
    expect(block.y).toBeCloseTo(0.1);
    // The right edge stays that of the text; the box covers the letter.
    expect(block.x + block.w).toBeCloseTo(0.15 + 21 * CHAR);
    expect(block.y + block.h).toBeCloseTo(0.18);
  });

  test('a capital too far from the text, or of the same size, stays on its own', () => {
    const farCap = [[0.1, 0.1, 0.04, 0.08, 'O', { size: 0.08 }]];
    const farBody = column(['NCE upon a time'], { x: 0.2, y: 0.1 });
    expect(texts(layoutParagraphs([...farBody, ...farCap]))).toEqual(['NCE upon a time', 'O']);
    const smallCap = [[0.1, 0.1, 0.02, 0.02, 'A', { size: 0.018 }]];
    const sameSize = column(['NOTE follows'], { x: 0.135, y: 0.16 });
    expect(texts(layoutParagraphs([...sameSize, ...smallCap]))).toEqual(['NOTE follows', 'A']);
  });
});

describe('type and alignment', () => {
  test.each([
    // name, words, expected fields
    ['one line centred on the page', line('a centred title', { x: 0.5 - 0.075, y: 0.1 }), { align: 'center' }],
    ['one line off the middle', line('a left title', { x: 0.1, y: 0.1 }), { align: 'left' }],
    ['one line centred but wide', line('x'.repeat(75), { x: 0.125, y: 0.1 }), { align: 'left' }],
    [
      'even left and right edges over three lines or more',
      column(['aaaa bbbb cccc', 'dddd eeee ffff', 'gggg hhhh iiii', 'end']),
      { align: 'justify', indent: 0 },
    ],
    ['two even lines stay left', column(['aaaa bbbb cccc', 'dddd eeee ffff']), { align: 'left' }],
    [
      'an indented first line',
      column([['indented first', { x: 0.14 }], 'aaaa bbbb cccc dd', 'eeee ffff gggg hh', 'last']),
      { align: 'justify', indent: 0.04 },
    ],
    [
      'ragged left, even right',
      column([
        // Left edges apart by more than the tolerance but less than an indented opening line.
        ['aaaa bbbb cccc', { x: 0.3 }],
        ['dd eeee ffff', { x: 0.316, char: 0.124 / 12 }],
        ['gggg hhhh iiii', { x: 0.3 }],
        ['jjjj', { x: 0.3 }],
      ]),
      { align: 'right' },
    ],
    [
      'centred lines',
      column([
        ['aaaa bbbb cccc', { x: 0.43 }],
        ['dd ee', { x: 0.475 }],
        ['ggggggg hhhhhhh', { x: 0.425 }],
        ['iii jjj', { x: 0.465 }],
      ]),
      { align: 'center' },
    ],
  ])('%s', (_, words, fields) => {
    const [block] = layoutParagraphs(words);
    for (const [key, value] of Object.entries(fields)) {
      if (typeof value === 'number') expect(block[key]).toBeCloseTo(value);
      else expect(block[key]).toBe(value);
    }
  });

  test.each([
    ['several lines: their pitch', column(['one two', 'three four', 'five six'], { pitch: 0.03 }), 0.018, 0.03],
    ['one line: 1.2 times the size', line('one two', { y: 0.1 }), 0.018, 0.018 * 1.2],
    ['lines closer than the type: 1.05 times the size', column(['one', 'two'], { pitch: 0.015 }), 0.018, 0.018 * 1.05],
  ])('line height, %s', (_, words, size, lineHeight) => {
    const [block] = layoutParagraphs(words);
    expect(block.size).toBeCloseTo(size);
    expect(block.lineHeight).toBeCloseTo(lineHeight);
  });

  test('size is the upper median of the sizes given, else 0.85 of the first line', () => {
    const sized = (size) => ({ size, family: 'serif' });
    const words = [
      [0.1, 0.1, 0.03, 0.02, 'aaa', sized(0.01)],
      [0.14, 0.1, 0.03, 0.02, 'bbb', sized(0.03)],
      [0.18, 0.1, 0.03, 0.02, 'ccc', sized(0.02)],
      [0.22, 0.1, 0.03, 0.02, 'ddd', sized(0)],
      [0.26, 0.1, 0.03, 0.02, 'eee', sized(0.04)],
    ];
    expect(layoutParagraphs(words)[0].size).toBeCloseTo(0.03);
    expect(layoutParagraphs([[0.1, 0.1, 0.05, 0.04, 'plain']])[0].size).toBeCloseTo(0.034);
  });

  test('bold, italic and family follow the majority of the characters', () => {
    const words = [
      [0.1, 0.1, 0.08, 0.02, 'heavyish', { size: 0.02, family: 'sans-serif', bold: true }],
      [0.19, 0.1, 0.03, 0.02, 'lit', { size: 0.02, family: 'monospace', italic: true }],
      [0.23, 0.1, 0.03, 0.02, 'one', { size: 0.02, family: 'monospace', italic: true }],
      [0.27, 0.1, 0.03, 0.02, 'two', { size: 0.02 }],
    ];
    const [block] = layoutParagraphs(words);
    // 8 bold characters of the 20 in "heavyish lit one two": not bold; the monospace words weigh
    // 6, the sans-serif one 8, the unstyled word counts as serif.
    expect([block.bold, block.italic, block.family]).toEqual([false, false, 'sans-serif']);
    const [bold] = layoutParagraphs(words.slice(0, 2));
    expect([bold.bold, bold.italic]).toEqual([true, false]);
  });

  test('dominant family: largest total, the first met on a tie, nothing for none', () => {
    expect(dominantFamily([['serif', 3], ['monospace', 2], ['monospace', 2]])).toBe('monospace');
    expect(dominantFamily([['sans-serif', 4], ['serif', 4]])).toBe('sans-serif');
    expect(dominantFamily([])).toBeUndefined();
  });
});

describe('room to grow', () => {
  test('up to the next block below that overlaps it, else to the foot of the page', () => {
    const blocks = layoutParagraphs([
      ...column(['top left block', 'second line'], { x: 0.1, y: 0.1 }),
      ...column(['side block'], { x: 0.6, y: 0.3 }),
      ...column(['lower block'], { x: 0.12, y: 0.4 }),
    ]);
    expect(texts(blocks)).toEqual(['top left block second line', 'side block', 'lower block']);
    expect(blocks[0].maxH).toBeCloseTo(0.4 - 0.004 - 0.1);
    expect(blocks[1].maxH).toBeCloseTo(0.97 - 0.3);
    expect(blocks[2].maxH).toBeCloseTo(0.97 - 0.4);
  });

  test('never less than the block itself', () => {
    // The larger type just under the block's foot is a paragraph of its own.
    const blocks = layoutParagraphs([...column(['overlapped block'], { y: 0.1 }), ...column(['close'], { x: 0.12, y: 0.121, h: 0.03 })]);
    expect(blocks).toHaveLength(2);
    expect(blocks[0].maxH).toBeCloseTo(blocks[0].h);
  });
});

describe('sentences', () => {
  test.each([
    ['Hi! How are you? And the rest', ['Hi!', 'How are you?', 'And the rest']],
    ['“Go.” He went. «Non!» dit-il.', ['“Go.”', 'He went.', '«Non!»', 'dit-il.']],
    ['He said "stop." (Then left.) Fine', ['He said "stop."', '(Then left.)', 'Fine']],
    ['Wait... what?! Yes', ['Wait...', 'what?!', 'Yes']],
    ['今日は。明日！', ['今日は。', '明日！']],
    ['...', ['...']],
    ['  ', []],
    ['', []],
  ])('%j', (text, sentences) => {
    expect(splitSentences(text)).toEqual(sentences);
  });
});
