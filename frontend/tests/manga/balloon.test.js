import { describe, expect, test } from 'vitest';
import { analyseBalloon, eraseBlock, isSoundEffect, separateSharedBalloons } from '../../src/manga/balloon.js';
import { letterBlock, letteringSlots } from '../../src/manga/lettering.js';
import { letterPage } from '../../src/manga/render.js';
import { blankPage, ellipseRing, glyphs, measureAt, pageContext, paint, rect, textBlock } from './pages.js';

const INK = [30, 20, 10];
// An outlined balloon (3 px of black around an inner ellipse 117 × 87) with a column of drawn
// glyphs in it, on an 800 × 600 page.
const balloon = { cx: 300, cy: 250, rx: 120, ry: 90, t: 3 };
const inside = (x, y) => ((x - balloon.cx) / (balloon.rx - balloon.t)) ** 2 + ((y - balloon.cy) / (balloon.ry - balloon.t)) ** 2 <= 1;
const ring = ellipseRing(balloon.cx, balloon.cy, balloon.rx, balloon.ry, balloon.t);

function balloonPage(glyphBoxes = [[280, 205, 40, 90]]) {
  const page = paint(blankPage(800, 600), [0, 0, 0], ring);
  for (const [x, y, w, h] of glyphBoxes) paint(page, INK, glyphs(x, y, w, h, 14));
  return page;
}
const column = textBlock({ x: 280, y: 205, w: 40, h: 90, charSize: 14 });

// The inside of the inner ellipse, row by row.
function expectedRows() {
  const rows = new Map();
  for (let y = 0; y < 600; y += 1) {
    const xs = [];
    for (let x = 0; x < 800; x += 1) if (inside(x, y)) xs.push(x);
    if (xs.length > 0) rows.set(y, [xs[0], xs.at(-1)]);
  }
  return rows;
}

const pixel = (page, x, y) => [...page.rgba.subarray(4 * (y * page.width + x), 4 * (y * page.width + x) + 3)];

describe('a block in an outlined balloon', () => {
  test('is found in its balloon, with the paper and ink colours of the page', () => {
    const info = analyseBalloon(balloonPage(), column);
    expect(info.paper).toEqual([255, 255, 255]);
    expect(info.ink).toEqual(INK);
    expect(info.frame).toEqual({ x0: 280, y0: 205, x1: 320, y1: 295 });
    expect(info.cs).toBe(14);
    expect(info.bubble.top).toBe(163);
    expect(info.bubble.bottom).toBe(337);
    expect(info.bubble.rows).toEqual(expectedRows());
    expect(info.limits).toEqual({ left: -Infinity, right: Infinity, top: -Infinity, bottom: Infinity });
    expect(info).not.toHaveProperty('plain');
  });

  test('is erased row by row within the balloon, near the block, and the outline stays', () => {
    const page = balloonPage();
    const info = analyseBalloon(page, column);
    const context = pageContext(page);
    eraseBlock(context, info);
    // rows floor(205 − 11.2) to ceil(295 + 11.2), columns round(280 − 11.2) to round(320 + 11.2)
    const rows = Array.from({ length: 307 - 193 + 1 }, (_, k) => ['fillRect', 269, 193 + k, 63, 1, 'rgb(255, 255, 255)']);
    expect(context.calls).toEqual(rows);
    const wrong = [];
    for (let y = 0; y < 600; y += 1) {
      for (let x = 100; x < 500; x += 1) {
        const want = ring(x, y) ? 0 : 255;
        if (pixel(page, x, y).some((value) => value !== want)) wrong.push([x, y]);
      }
    }
    expect(wrong).toEqual([]);
  });

  test('gives the lettering the rows of the balloon, less its margins', () => {
    const area = letteringSlots(balloonPage(), analyseBalloon(balloonPage(), column));
    // margins: 0.1 × 234 + 2 across the widest row, 0.07 × 174 + 2 above and below
    expect(area.height).toBeCloseTo(174 - 2 * 14.18, 9);
    expect(area.centerY).toBeCloseTo(250, 9);
    // rows 240 to 260: the narrowest, 240 and 260, run from 184 to 416
    const slot = area.slot(240, 260);
    expect(slot.width).toBeCloseTo(416 - 184 - 2 * 25.4, 9);
    expect(slot.center).toBeCloseTo(300, 9);
    expect(area.slot(170, 190)).toBeNull();
    expect(area.slot(320, 323.3)).not.toBeNull();
    expect(area.slot(320, 323.4)).toBeNull();
  });

  test('reaching the edge of the page is still a balloon', () => {
    const page = paint(blankPage(800, 600), [0, 0, 0], ellipseRing(40, 300, 120, 90, 3));
    paint(page, INK, glyphs(10, 260, 40, 80, 14));
    const info = analyseBalloon(page, textBlock({ x: 10, y: 260, w: 40, h: 80, charSize: 14 }));
    // the inner ellipse reaches 40 + 117 on the centre row
    expect(info.bubble?.rows.get(300)).toEqual([0, 157]);
  });
});

describe('a block without a balloon', () => {
  test.each([
    // name, page, plain
    ['on open paper', () => blankPage(800, 600), true],
    ['on hatching', () => paint(blankPage(800, 600), [0, 0, 0], (x, y) => (x + y) % 3 === 0), false],
  ])('%s: the paper around it decides how it is erased', (_, makePage, plain) => {
    const page = paint(makePage(), INK, glyphs(280, 205, 40, 90, 14));
    const info = analyseBalloon(page, column);
    expect(info.bubble).toBeUndefined();
    expect(info.paper).toEqual([255, 255, 255]);
    expect(info.plain).toBe(plain);
    if (!plain) expect(info.paperShare).toBeCloseTo(2 / 3, 1);
    const context = pageContext(page);
    eraseBlock(context, info);
    // pad max(2, 0.18 × 14); rounded corners of 0.35 × 14 unless plain
    const pad = 2.52;
    const box = [280 - pad, 205 - pad, 40 + 2 * pad, 90 + 2 * pad];
    if (plain) {
      expect(context.calls).toEqual([['fillRect', ...box, 'rgb(255, 255, 255)']]);
    } else {
      const radii = context.calls.filter((call) => call[0] === 'arcTo').map((call) => call[1]);
      expect(radii).toHaveLength(4);
      for (const radius of radii) expect(radius).toBeCloseTo(4.9, 9);
      const [, ...filled] = context.calls.at(-1);
      filled.slice(0, 4).forEach((value, k) => expect(value).toBeCloseTo(box[k], 9));
    }
  });

  test('the paper of a whole framed page is no balloon however closed it is', () => {
    const page = paint(blankPage(300, 200), [0, 0, 0], (x, y) => x < 3 || y < 3 || x >= 297 || y >= 197);
    paint(page, INK, glyphs(140, 60, 20, 60, 10));
    const info = analyseBalloon(page, textBlock({ x: 140, y: 60, w: 20, h: 60, charSize: 10 }));
    expect(info.bubble).toBeUndefined();
  });

  test('gives the lettering a box around the block', () => {
    const page = blankPage(800, 600);
    const info = analyseBalloon(page, textBlock({ x: 100, y: 300, w: 20, h: 200, charSize: 20 }));
    const area = letteringSlots(page, info);
    // width max(20, min(320, 150)) + 8, height max(200, 26), around (110, 400)
    expect(area).toMatchObject({ height: 200, centerY: 400 });
    expect(area.slot(300, 320)).toEqual({ width: 158, center: 110 });
    expect(area.slot(299.4, 320)).toBeNull();
    expect(area.slot(480, 500.5)).toEqual({ width: 158, center: 110 });
  });

  test('a box near the side of the page is cut at 2 px from it', () => {
    const page = blankPage(800, 600);
    const info = analyseBalloon(page, textBlock({ x: 10, y: 300, w: 20, h: 200, charSize: 20 }));
    // the box runs from 20 − 79 to 20 + 79
    expect(letteringSlots(page, info).slot(390, 410)).toEqual({ width: 99 - 2, center: (2 + 99) / 2 });
  });
});

test('two blocks in one balloon share it halfway between them', () => {
  const page = balloonPage([
    [280, 190, 40, 50],
    [280, 260, 40, 50],
  ]);
  const upper = textBlock({ x: 280, y: 190, w: 40, h: 50, charSize: 14 });
  const lower = textBlock({ x: 280, y: 260, w: 40, h: 50, charSize: 14 });
  const elsewhere = textBlock({ x: 600, y: 400, w: 40, h: 50, charSize: 14 });
  const infos = separateSharedBalloons(
    [upper, lower, elsewhere].map((block) => analyseBalloon(page, block)),
    [false, false, false],
  );
  expect(infos.map((info) => info.limits)).toEqual([
    { left: -Infinity, right: Infinity, top: -Infinity, bottom: 250 },
    { left: -Infinity, right: Infinity, top: 250, bottom: Infinity },
    { left: -Infinity, right: Infinity, top: -Infinity, bottom: Infinity },
  ]);
  const text = 'a long translation that takes several lines in its half of the balloon';
  const [a, b] = infos.slice(0, 2).map((info) => letterBlock(page, info, text, 'en', measureAt));
  expect(a.lines.length).toBeGreaterThan(1);
  expect(a.lines.at(-1).y + a.lineHeight).toBeLessThanOrEqual(250);
  expect(b.lines[0].y).toBeGreaterThanOrEqual(250);
});

test('blocks side by side in one balloon share it halfway across', () => {
  const page = balloonPage([
    [330, 200, 30, 100],
    [240, 200, 30, 100],
  ]);
  const right = textBlock({ x: 330, y: 200, w: 30, h: 100, charSize: 14 });
  const left = textBlock({ x: 240, y: 200, w: 30, h: 100, charSize: 14 });
  const infos = separateSharedBalloons([analyseBalloon(page, right), analyseBalloon(page, left)], [false, false]);
  expect(infos.map((info) => [info.limits.left, info.limits.right])).toEqual([
    [300, Infinity],
    [-Infinity, 300],
  ]);
});

describe('sound effects', () => {
  // The same katakana inside the balloon and out on the artwork.
  const outside = textBlock({ x: 600, y: 400, w: 40, h: 90, charSize: 14 });
  const read = () => {
    const page = balloonPage([
      [280, 205, 40, 90],
      [600, 400, 40, 90],
    ]);
    return { page, blocks: [{ ...column, text: 'ドドド' }, { ...outside, text: 'ドドド' }] };
  };

  test('only outside a balloon', () => {
    const { page, blocks } = read();
    const infos = blocks.map((block) => analyseBalloon(page, block));
    expect(blocks.map((block, k) => isSoundEffect(infos[k], block.text))).toEqual([false, true]);
  });

  test('outside a balloon stay drawn and unlettered; inside one they are erased and lettered', () => {
    const shown = read();
    const before = shown.page.rgba.slice();
    const context = pageContext(shown.page);
    const bubbles = letterPage(shown, ['Boom', 'Boom'], 'en', { context, measureAt });
    expect(bubbles.map((bubble) => [bubble.text, bubble.x])).toEqual([['Boom', 280 / 800]]);
    expect(bubbles[0].lines.map((line) => line.words)).toEqual([[{ text: 'BOOM', i: 0 }]]);
    const changed = (x, y) => pixel(shown.page, x, y).some((value, c) => value !== before[4 * (y * 800 + x) + c]);
    expect(changed(600, 400)).toBe(false);
    expect(pixel(shown.page, 600, 400)).toEqual(INK);
    expect(changed(280, 205)).toBe(true);
  });
});
