import { describe, expect, test } from 'vitest';
import { grayOf } from '../../src/manga/page-raster.js';
import { readMangaRaster, sortReadingOrder, toPendingBox } from '../../src/manga/page-read.js';
import { installFakeShell } from '../shell/fake-shell.js';
import { blankPage, fakeEngine, piecedBlock, textBlock } from './pages.js';

const page = blankPage(400, 600);

test('grey is the integer luma of each pixel', () => {
  const rgba = new Uint8ClampedArray([255, 255, 255, 255, 10, 200, 30, 255, 1, 1, 2, 0, 0, 0, 255, 255]);
  // 299·10 + 587·200 + 114·30 = 123810 → 123; 299 + 587 + 228 = 1114 → 1; 114·255 = 29070 → 29
  expect([...grayOf(rgba, 2, 2)]).toEqual([255, 123, 1, 29]);
});

test('a pending box is the block in page fractions, sized by its characters', () => {
  expect(toPendingBox(textBlock({ x: 40, y: 60, w: 100, h: 30, charSize: 12 }), page)).toEqual({
    pending: true,
    x: 0.1,
    y: 0.1,
    w: 0.25,
    h: 0.05,
    size: 0.02,
  });
});

test('a page without text blocks tells an empty list of boxes and reads nothing', async () => {
  const engine = fakeEngine();
  const told = [];
  const read = await readMangaRaster(page, { engine, onDetected: (boxes) => told.push(boxes) });
  expect(read).toEqual({ page, blocks: [] });
  expect(told).toEqual([[]]);
  expect(engine.calls.map((call) => call.command)).toEqual(['detect']);
  expect(engine.calls[0]).toEqual({ command: 'detect', width: 400, height: 600, length: 240000 });
});

test('the boxes are told once, after detection and before recognition', async () => {
  const events = [];
  const engine = fakeEngine({ blocks: [textBlock({ x: 40, y: 60, w: 40, h: 120 })] });
  const mangaRead = engine.mangaRead;
  engine.mangaRead = (...args) => {
    events.push('read');
    return mangaRead(...args);
  };
  await readMangaRaster(page, { engine, onDetected: (boxes) => events.push(boxes.length) });
  expect(events).toEqual([1, 'read']);
});

describe('blocks read whole', () => {
  test.each([
    [{ text: 'こんにちは', confidence: 0.9 }, 'こんにちは'],
    [{ text: 'こんにちは', confidence: 0.75 }, 'こんにちは'],
    [{ text: 'こんにちは', confidence: 0.74 }, null],
    [{ text: 'こんにちは', confidence: null }, null],
    [{ text: 'HELLO', confidence: 0.99 }, null],
    [undefined, null],
  ])('a read %j keeps %j', async (result, kept) => {
    const block = textBlock({ x: 40, y: 60, w: 40, h: 120 });
    const engine = fakeEngine({ blocks: [block], read: () => result });
    const { blocks } = await readMangaRaster(page, { engine });
    expect(blocks).toEqual(kept === null ? [] : [{ ...block, text: kept }]);
  });

  test('the boxes of whole blocks go first, then the pieces line by line, in one call', async () => {
    const pieced = piecedBlock({ x: 10, y: 400, lineWidth: 300, counts: [2, 1] });
    const whole = textBlock({ x: 300, y: 20, w: 40.25, h: 100 });
    const engine = fakeEngine({ blocks: [pieced, whole] });
    await readMangaRaster(page, { engine });
    expect(engine.calls[1]).toEqual({
      command: 'read',
      frames: [[300, 20, 40.25, 100], pieced.pieces[0][0], pieced.pieces[0][1], pieced.pieces[1][0]],
    });
    expect(engine.calls).toHaveLength(2);
  });
});

describe('long pieced blocks are sampled first', () => {
  // 4 lines of 4, 3, 3 and 3 pieces: 13 pieces; the samples are the first pieces of lines 0, 2, 3.
  const long = piecedBlock({ x: 10, y: 100, lineWidth: 360, counts: [4, 3, 3, 3] });
  const sampleFrames = [long.pieces[0][0], long.pieces[2][0], long.pieces[3][0]];
  const sameFrame = (a, b) => JSON.stringify(a) === JSON.stringify(b);

  test.each([
    ['three Latin samples read with confidence', ['CREDITS', 'TRANSLATED', 'BY'], [0.9, 0.9, 0.9], false],
    ['two confident Japanese samples', ['ありがとう', 'CREDITS', 'ございます'], [0.9, 0.9, 0.8], true],
    ['one confident Japanese sample', ['ありがとう', 'CREDITS', 'ございます'], [0.9, 0.9, 0.7], false],
    ['Japanese of a single character', ['あ', 'い', 'う'], [0.9, 0.9, 0.9], false],
    ['samples without a confidence', ['ありがとう', 'ありがとう', 'ございます'], [null, 0.9, null], false],
  ])('%s: kept %s', async (_, texts, confidences, kept) => {
    const engine = fakeEngine({
      blocks: [long],
      read: (frame, index) => {
        const sample = sampleFrames.findIndex((candidate) => sameFrame(candidate, frame));
        const first = engine.calls.filter((call) => call.command === 'read').length === 1;
        return first ? { text: texts[sample], confidence: confidences[sample] } : { text: 'です', confidence: 0.9 };
      },
    });
    const { blocks } = await readMangaRaster(page, { engine });
    const reads = engine.calls.filter((call) => call.command === 'read');
    expect(reads[0].frames).toEqual(sampleFrames);
    if (kept) {
      expect(reads).toHaveLength(2);
      expect(reads[1].frames).toEqual(long.pieces.flat());
      expect(blocks).toHaveLength(1);
      // every line ends in です and gets its 。
      expect(blocks[0].text).toBe(`${'です'.repeat(4)}。${`${'です'.repeat(3)}。`.repeat(3)}`);
    } else {
      expect(reads).toHaveLength(1);
      expect(blocks).toEqual([]);
    }
  });

  test('a block of 12 pieces is read without samples; all samples of a page go in one call', async () => {
    const twelve = piecedBlock({ x: 10, y: 20, lineWidth: 360, counts: [4, 4, 4] });
    const other = piecedBlock({ x: 10, y: 300, lineWidth: 360, counts: [13] });
    const engine = fakeEngine({ blocks: [twelve, long, other] });
    await readMangaRaster(page, { engine });
    const reads = engine.calls.filter((call) => call.command === 'read');
    expect(reads).toHaveLength(2);
    expect(reads[0].frames).toEqual([...sampleFrames, other.pieces[0][0], other.pieces[0][0], other.pieces[0][0]]);
    expect(reads[1].frames).toHaveLength(12 + 13 + 13);
  });
});

describe('pieced blocks are walked line by line', () => {
  // Five lines of one piece each; line n reads lines[n].
  const block = piecedBlock({ x: 20, y: 100, lineWidth: 300, counts: [1, 1, 1, 1, 1] });
  const readLines = async (lines) => {
    const engine = fakeEngine({ blocks: [block], read: (frame, index) => lines[index] });
    return (await readMangaRaster(page, { engine })).blocks;
  };
  const box = (from, to) => {
    const [x, y] = block.lines[from];
    const last = block.lines[to];
    return { x, y, w: last[0] + last[2] - x, h: last[1] + last[3] - y };
  };

  test('an English line between Japanese ones splits the block, each part with the box of its lines', async () => {
    const blocks = await readLines([
      { text: 'おはよう', confidence: 0.9 },
      { text: 'ございます', confidence: 0.9 },
      { text: 'Good morning', confidence: 0.95 },
      { text: 'げんき', confidence: 0.9 },
      { text: 'ですか', confidence: 0.8 },
    ]);
    expect(blocks.map((b) => [b.text, b.x, b.y, b.w, b.h, b.lines, b.pieces])).toEqual([
      ['おはようございます。', ...Object.values(box(0, 1)), block.lines.slice(0, 2), []],
      ['げんきですか', ...Object.values(box(3, 4)), block.lines.slice(3), []],
    ]);
    expect(blocks.every((b) => b.charSize === block.charSize && b.vertical === false)).toBe(true);
  });

  test('a doubtful line adds no text but widens its part; a line ending in ました gets 。', async () => {
    const blocks = await readLines([
      { text: 'わかりました', confidence: 0.9 },
      { text: 'よろしく', confidence: 0.6 },
      { text: 'ABC', confidence: 0.6 },
      { text: 'ABCあ', confidence: 0.6 },
      { text: 'ABCあ', confidence: 0.9 },
    ]);
    expect(blocks.map((b) => [b.text, b.lines.length, b.h])).toEqual([
      ['わかりました。', 2, box(0, 1).h],
      ['ABCあ', 1, box(4, 4).h],
    ]);
  });

  test('the confidence of a line is the mean of its pieces, missing ones counting as 0', async () => {
    const two = piecedBlock({ x: 20, y: 100, lineWidth: 300, counts: [2, 2] });
    const results = [
      { text: 'あり', confidence: 1 },
      { text: 'がとう', confidence: 0.5 },
      { text: 'さよ', confidence: 1 },
    ];
    const engine = fakeEngine({ blocks: [two] });
    engine.mangaRead = async () => results;
    const { blocks } = await readMangaRaster(page, { engine });
    expect(blocks.map((b) => [b.text, b.lines.length])).toEqual([['ありがとう', 2]]);
  });
});

describe('reading order', () => {
  const at = (name, y, right, charSize = 20) => ({ name, x: right - 40, y, w: 40, h: 100, charSize });
  const names = (blocks) => sortReadingOrder(blocks).map((block) => block.name);

  test('blocks at about the same height go right to left, others top to bottom', () => {
    const blocks = [at('low left', 400, 150), at('top left', 10, 100), at('top right', 40, 380), at('low right', 370, 390)];
    expect(names(blocks)).toEqual(['top right', 'top left', 'low right', 'low left']);
  });

  test('where the rule goes round in a circle, the order follows the insertion procedure', () => {
    // x before y and y before z by their right edges, z before x by its top
    const x = at('x', 60, 300);
    const y = at('y', 30, 200);
    const z = at('z', 0, 100);
    expect(names([x, y, z])).toEqual(['x', 'y', 'z']);
    expect(names([z, x, y])).toEqual(['z', 'x', 'y']);
    expect(names([y, z, x])).toEqual(['y', 'z', 'x']);
    expect(names([z, y, x])).toEqual(['y', 'z', 'x']);
  });

  test('the read blocks come in reading order', async () => {
    const left = textBlock({ x: 40, y: 50, w: 40, h: 120 });
    const right = textBlock({ x: 300, y: 60, w: 40, h: 120 });
    const engine = fakeEngine({ blocks: [left, right], read: (frame) => ({ text: frame[0] < 100 ? '左' : '右', confidence: 0.9 }) });
    const { blocks } = await readMangaRaster(page, { engine });
    expect(blocks.map((block) => block.text)).toEqual(['右', '左']);
  });
});

test.each([
  ['manga_detect', 'models not loaded'],
  ['manga_read', 'http 404'],
])('a failing %s rejects the read with its text', async (command, error) => {
  const shell = installFakeShell({
    manga_detect: () => [textBlock({ x: 40, y: 60, w: 40, h: 120 })],
    manga_read: () => [{ text: 'はい', confidence: 0.9 }],
  });
  shell.handlers[command] = () => {
    throw error;
  };
  await expect(readMangaRaster(page)).rejects.toBe(error);
});

test('through the bridge the page goes as grey bytes and the frames with one decimal', async () => {
  const shell = installFakeShell({
    manga_detect: () => [textBlock({ x: 40.04, y: 60.25, w: 40.16, h: 120 })],
    manga_read: () => [{ text: 'はい', confidence: 0.9 }],
  });
  const { blocks } = await readMangaRaster(page);
  expect(blocks.map((block) => block.text)).toEqual(['はい']);
  const [detect, read] = shell.calls;
  expect(detect).toEqual({ command: 'manga_detect', payload: page.gray, headers: { 'x-width': '400', 'x-height': '600' } });
  expect(read.headers['x-frames']).toBe('[[40,60.3,40.2,120]]');
});
