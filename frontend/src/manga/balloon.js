// What surrounds a text block on the page: the paper and ink colours, and the speech balloon it
// sits in, found by flooding the paper from the block outwards until the balloon's outline stops
// it. The balloon's rows tell where the drawn text may be painted out and where the translation
// has room. All of it reads the page's pixels as loaded, before anything was erased.
import { isSoundEffectText } from './manga-text.js';

const PAPER_MARGIN = 0.3;
const INK_DIFFERENCE = 90;
const INK_PIXELS = 10;
const FLOOD_TOLERANCE = 42;
const FLOOD_MARGIN_SIZE = 1.3;
const FLOOD_MARGIN_CHARS = 4;
const TOO_WIDE = 0.6;
const TOO_TALL = 0.3;
const REACH = 0.5;
const PLAIN_SHARE = 0.85;
const ERASE_MARGIN = 0.8;
const ERASE_PAD = 0.18;
const ERASE_RADIUS = 0.35;

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

function framer(page) {
  const cx = (x) => clamp(Math.round(x), 0, page.width - 1);
  const cy = (y) => clamp(Math.round(y), 0, page.height - 1);
  return (x0, y0, x1, y1) => ({ x0: cx(x0), y0: cy(y0), x1: cx(x1), y1: cy(y1) });
}

// The most common of 16 grey levels around the block is its paper.
function paperOf(page, outer) {
  const counts = new Float64Array(16);
  for (let y = outer.y0; y <= outer.y1; y += 1) {
    for (let x = outer.x0; x <= outer.x1; x += 1) counts[page.gray[y * page.width + x] >> 4] += 1;
  }
  let bin = 0;
  for (let b = 1; b < 16; b += 1) if (counts[b] > counts[bin]) bin = b;
  let r = 0;
  let g = 0;
  let bl = 0;
  let grey = 0;
  for (let y = outer.y0; y <= outer.y1; y += 1) {
    for (let x = outer.x0; x <= outer.x1; x += 1) {
      const i = y * page.width + x;
      if (page.gray[i] >> 4 !== bin) continue;
      r += page.rgba[4 * i];
      g += page.rgba[4 * i + 1];
      bl += page.rgba[4 * i + 2];
      grey += page.gray[i];
    }
  }
  const n = counts[bin];
  return { rgb: [r / n, g / n, bl / n], grey: grey / n };
}

function inkOf(page, frame, paperGrey) {
  let n = 0;
  let r = 0;
  let g = 0;
  let b = 0;
  for (let y = frame.y0; y <= frame.y1; y += 1) {
    for (let x = frame.x0; x <= frame.x1; x += 1) {
      const i = y * page.width + x;
      if (Math.abs(page.gray[i] - paperGrey) <= INK_DIFFERENCE) continue;
      n += 1;
      r += page.rgba[4 * i];
      g += page.rgba[4 * i + 1];
      b += page.rgba[4 * i + 2];
    }
  }
  if (n > INK_PIXELS) return [r / n, g / n, b / n];
  return paperGrey > 128 ? [20, 20, 20] : [245, 245, 245];
}

// Breadth-first through the paper-like pixels of a window around the block, seeded by the paper
// inside the block. Reaching the window's side (other than the page's own edge) means the paper
// is open: no balloon. Answers the filled rows as a map row -> [first x, last x], or null.
function floodBalloon(page, frame, window, paperGrey) {
  const ww = window.x1 - window.x0 + 1;
  const wh = window.y1 - window.y0 + 1;
  const filled = new Uint8Array(ww * wh);
  const queue = new Int32Array(ww * wh);
  let head = 0;
  let tail = 0;
  const paperLike = (x, y) => Math.abs(page.gray[y * page.width + x] - paperGrey) <= FLOOD_TOLERANCE;
  const leaksAt = (x, y) =>
    (x === window.x0 && x > 0) ||
    (x === window.x1 && x < page.width - 1) ||
    (y === window.y0 && y > 0) ||
    (y === window.y1 && y < page.height - 1);
  const take = (x, y) => {
    const k = (y - window.y0) * ww + (x - window.x0);
    if (filled[k] || !paperLike(x, y)) return true;
    if (leaksAt(x, y)) return false;
    filled[k] = 1;
    queue[tail++] = k;
    return true;
  };
  for (let y = frame.y0; y <= frame.y1; y += 1) {
    for (let x = frame.x0; x <= frame.x1; x += 1) if (!take(x, y)) return null;
  }
  while (head < tail) {
    const k = queue[head++];
    const x = window.x0 + (k % ww);
    const y = window.y0 + Math.floor(k / ww);
    if (x > window.x0 && !take(x - 1, y)) return null;
    if (x < window.x1 && !take(x + 1, y)) return null;
    if (y > window.y0 && !take(x, y - 1)) return null;
    if (y < window.y1 && !take(x, y + 1)) return null;
  }
  const rows = new Map();
  for (let r = 0; r < wh; r += 1) {
    let first = -1;
    let last = -1;
    for (let c = 0; c < ww; c += 1) {
      if (!filled[r * ww + c]) continue;
      if (first < 0) first = c;
      last = c;
    }
    if (first >= 0) rows.set(window.y0 + r, [window.x0 + first, window.x0 + last]);
  }
  return rows;
}

function balloonOf(page, frame, rows, cs) {
  if (!rows || rows.size === 0) return null;
  const ys = [...rows.keys()];
  const top = Math.min(...ys);
  const bottom = Math.max(...ys);
  let left = Infinity;
  let right = -Infinity;
  for (const [a, b] of rows.values()) {
    left = Math.min(left, a);
    right = Math.max(right, b);
  }
  // The open paper of a whole page or panel is no balloon, however closed it is.
  if (right - left > TOO_WIDE * page.width && bottom - top > TOO_TALL * page.height) return null;
  if (top > frame.y0 + REACH * cs || bottom < frame.y1 - REACH * cs) return null;
  return { rows, top, bottom };
}

function paperShareOf(page, outer, frame, paperGrey) {
  let paper = 0;
  let all = 0;
  for (let y = outer.y0; y <= outer.y1; y += 1) {
    for (let x = outer.x0; x <= outer.x1; x += 1) {
      if (x >= frame.x0 && x <= frame.x1 && y >= frame.y0 && y <= frame.y1) continue;
      all += 1;
      if (Math.abs(page.gray[y * page.width + x] - paperGrey) <= FLOOD_TOLERANCE) paper += 1;
    }
  }
  return all > 0 ? paper / all : 0;
}

const openLimits = () => ({ left: -Infinity, right: Infinity, top: -Infinity, bottom: Infinity });

export function analyseBalloon(page, block) {
  const cs = block.charSize;
  const box = framer(page);
  const frame = box(block.x, block.y, block.x + block.w, block.y + block.h);
  const m = PAPER_MARGIN * cs;
  const outer = box(frame.x0 - m, frame.y0 - m, frame.x1 + m, frame.y1 + m);
  const paper = paperOf(page, outer);
  const ink = inkOf(page, frame, paper.grey);
  const reach = FLOOD_MARGIN_SIZE * Math.max(block.w, block.h) + FLOOD_MARGIN_CHARS * cs;
  const window = box(frame.x0 - reach, frame.y0 - reach, frame.x1 + reach, frame.y1 + reach);
  const info = { paper: paper.rgb, ink, frame, cs, limits: openLimits() };
  const bubble = balloonOf(page, frame, floodBalloon(page, frame, window, paper.grey), cs);
  if (bubble) return { ...info, bubble };
  const paperShare = paperShareOf(page, outer, frame, paper.grey);
  return { ...info, paperShare, plain: paperShare > PLAIN_SHARE };
}

// Drawn sound effects outside balloons are part of the artwork.
export function isSoundEffect(info, text) {
  return !info.bubble && isSoundEffectText(text);
}

// Two blocks in one balloon share its room: each gets limits halfway between their frames, on
// the side where they are the furthest apart.
export function separateSharedBalloons(infos, soundEffects) {
  infos.forEach((a, i) => {
    if (!a.bubble || soundEffects[i]) return;
    const limits = openLimits();
    infos.forEach((b, j) => {
      if (j === i || soundEffects[j]) return;
      const span = a.bubble.rows.get(Math.round((b.frame.y0 + b.frame.y1) / 2));
      const centre = (b.frame.x0 + b.frame.x1) / 2;
      if (!span || centre < span[0] || centre > span[1]) return;
      const gy = Math.max(b.frame.y0 - a.frame.y1, a.frame.y0 - b.frame.y1);
      const gx = Math.max(b.frame.x0 - a.frame.x1, a.frame.x0 - b.frame.x1);
      if (gy < 0 && gx < 0) return;
      if (gy >= gx) {
        if (b.frame.y0 >= a.frame.y1) limits.bottom = Math.min(limits.bottom, (a.frame.y1 + b.frame.y0) / 2);
        else limits.top = Math.max(limits.top, (b.frame.y1 + a.frame.y0) / 2);
      } else if (b.frame.x0 >= a.frame.x1) {
        limits.right = Math.min(limits.right, (a.frame.x1 + b.frame.x0) / 2);
      } else {
        limits.left = Math.max(limits.left, (b.frame.x1 + a.frame.x0) / 2);
      }
    });
    a.limits = limits;
  });
  return infos;
}

export const cssColor = ([r, g, b], alpha) =>
  alpha === undefined
    ? `rgb(${Math.round(r)}, ${Math.round(g)}, ${Math.round(b)})`
    : `rgba(${Math.round(r)}, ${Math.round(g)}, ${Math.round(b)}, ${alpha})`;

function roundedRect(context, x, y, w, h, radius) {
  const r = Math.max(0, Math.min(radius, w / 2, h / 2));
  context.beginPath();
  context.moveTo(x + r, y);
  context.arcTo(x + w, y, x + w, y + h, r);
  context.arcTo(x + w, y + h, x, y + h, r);
  context.arcTo(x, y + h, x, y, r);
  context.arcTo(x, y, x + w, y, r);
  context.closePath();
  context.fill();
}

// Paints the block's drawn lettering out with its paper colour: inside a balloon row by row
// within the balloon (its outline stays), elsewhere a padded box.
export function eraseBlock(context, info) {
  const { frame, cs } = info;
  context.fillStyle = cssColor(info.paper);
  if (info.bubble) {
    const m = ERASE_MARGIN * cs;
    for (let y = Math.floor(frame.y0 - m); y <= Math.ceil(frame.y1 + m); y += 1) {
      const span = info.bubble.rows.get(y);
      if (!span) continue;
      const from = Math.max(span[0], Math.round(frame.x0 - m));
      const to = Math.min(span[1], Math.round(frame.x1 + m));
      if (to >= from) context.fillRect(from, y, to - from + 1, 1);
    }
    return;
  }
  const pad = Math.max(2, ERASE_PAD * cs);
  const x = frame.x0 - pad;
  const y = frame.y0 - pad;
  const w = frame.x1 - frame.x0 + 2 * pad;
  const h = frame.y1 - frame.y0 + 2 * pad;
  if (info.plain) context.fillRect(x, y, w, h);
  else roundedRect(context, x, y, w, h, ERASE_RADIUS * cs);
}
