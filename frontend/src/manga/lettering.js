// Setting a translation into the room a block leaves: the horizontal room at each height (the
// balloon's rows, or a box around the block when it has none), then the largest font size at
// which the words fit in centred lines, words split with a hyphen only when nothing else works.
//
// Measuring is injected: `measureAt(size)` answers a function text -> width in pixels at that
// font size, so that the fitting runs without a canvas in tests.

const SLOT_MARGIN_SHARE = 0.1;
const SLOT_MARGIN_PX = 2;
const BAND_MARGIN_SHARE = 0.07;
const BAND_MARGIN_PX = 2;
const SLOT_TOLERANCE = 0.5;
const BOX_PAGE_SHARE = 0.4;
const BOX_HEIGHT_SHARE = 0.75;
const BOX_PAD_CHARS = 0.4;
const BOX_MIN_CHARS = 1.3;
const PAGE_SIDE = 2;
const LARGEST_SIZE = 1.05;
const SIZE_STEP = 0.93;
const SMALLEST_PX = 7;
const SMALLEST_SHARE = 0.42;
const LINE_HEIGHT = 1.12;
const FALLBACK_WIDTH_CHARS = 4;

export const letteringFont = (size) =>
  `700 ${size}px "Comic Neue", "Comic Sans MS", -apple-system, "Segoe UI", "Helvetica Neue", Arial, "Noto Sans", sans-serif`;

// Comic lettering is upper case in the languages that have a case and use it so.
const upperCaseTargets = new Set([
  'en', 'fr', 'es', 'de', 'it', 'pt', 'nl', 'ru', 'uk', 'pl', 'tr', 'vi', 'id', 'sv', 'da', 'fi', 'cs', 'hu', 'ro', 'el',
]);
// Scripts written without spaces between words: no space is counted and no hyphen marks a split.
const unspacedTargets = new Set(['zh', 'ja', 'th']);

export const isSpaced = (lang) => !unspacedTargets.has(lang);

export function letteringCase(text, lang) {
  return upperCaseTargets.has(lang) ? text.toLocaleUpperCase(lang) : text;
}

export function toLetteringWords(text) {
  return String(text ?? '')
    .split(/\s+/)
    .filter(Boolean)
    .map((word, i) => ({ text: word, i }));
}

function balloonSlots(info) {
  const { rows, top, bottom } = info.bubble;
  const { limits, cs } = info;
  let widest = 0;
  for (const [a, b] of rows.values()) widest = Math.max(widest, b - a);
  const m = SLOT_MARGIN_SHARE * widest + SLOT_MARGIN_PX;
  const v = BAND_MARGIN_SHARE * (bottom - top) + BAND_MARGIN_PX;
  const T = Math.max(top + v, limits.top);
  const B = Math.min(bottom - v, limits.bottom);
  return {
    height: B - T,
    centerY: (T + B) / 2,
    slot(y0, y1) {
      if (y0 < T - SLOT_TOLERANCE || y1 > B + SLOT_TOLERANCE) return null;
      let left = limits.left;
      let right = limits.right;
      for (let y = Math.floor(y0); y <= Math.ceil(y1); y += 1) {
        const span = rows.get(y);
        if (!span) return null;
        left = Math.max(left, span[0] + m);
        right = Math.min(right, span[1] - m);
      }
      return right - left > cs ? { width: right - left, center: (left + right) / 2 } : null;
    },
  };
}

function boxSlots(page, info) {
  const { frame, cs } = info;
  const fw = frame.x1 - frame.x0;
  const fh = frame.y1 - frame.y0;
  const r = Math.max(fw, Math.min(BOX_PAGE_SHARE * page.width, BOX_HEIGHT_SHARE * fh)) + BOX_PAD_CHARS * cs;
  const cx = (frame.x0 + frame.x1) / 2;
  const left = Math.max(PAGE_SIDE, cx - r / 2);
  const right = Math.min(page.width - PAGE_SIDE, cx + r / 2);
  const d = Math.max(fh, BOX_MIN_CHARS * cs);
  const cy = (frame.y0 + frame.y1) / 2;
  const T = cy - d / 2;
  const B = cy + d / 2;
  const whole = { width: right - left, center: (left + right) / 2 };
  return {
    height: d,
    centerY: cy,
    slot: (y0, y1) => (y0 >= T - SLOT_TOLERANCE && y1 <= B + SLOT_TOLERANCE ? whole : null),
  };
}

export function letteringSlots(page, info) {
  return info.bubble ? balloonSlots(info) : boxSlots(page, info);
}

// Font sizes to try, largest first; empty for blocks of very small type.
export function sizeLadder(cs) {
  const smallest = Math.max(SMALLEST_PX, SMALLEST_SHARE * cs);
  const sizes = [];
  for (let size = LARGEST_SIZE * cs; size >= smallest; size *= SIZE_STEP) sizes.push(size);
  return sizes;
}

// The size of the last resort: the ladder's last step, or its floor when the ladder is empty
// (type smaller than about 6.7 px, which detection still keeps).
export function smallestSize(cs) {
  return sizeLadder(cs).at(-1) ?? Math.max(SMALLEST_PX, SMALLEST_SHARE * cs);
}

const characters = (text) => Array.from(text);

// The longest head of the word (at least two characters, never all of it) that fits the width
// with its hyphen.
function splitWord(measure, word, width, spaced) {
  const chars = characters(word.text);
  const mark = spaced ? '-' : '';
  for (let n = chars.length - 1; n >= 2; n -= 1) {
    const head = chars.slice(0, n).join('') + mark;
    const headWidth = measure(head);
    if (headWidth <= width) {
      const rest = chars.slice(n).join('');
      return [
        { text: head, i: word.i, width: headWidth },
        { text: rest, i: word.i, width: measure(rest) },
      ];
    }
  }
  return null;
}

// One arrangement in n lines stacked on the area's centre, or null. Every one of the n lines
// needs room, used or not, so that the lines shown stay centred.
function fillLines(measure, words, area, n, lineHeight, spaced, allowSplit, space) {
  const queue = [...words];
  const lines = [];
  for (let j = 0; j < n; j += 1) {
    const y = area.centerY - (n * lineHeight) / 2 + j * lineHeight;
    const slot = area.slot(y, y + lineHeight);
    if (!slot) return null;
    const line = { words: [], width: 0, x: slot.center, y };
    while (queue.length > 0) {
      const word = queue[0];
      const cost = word.width + (line.words.length > 0 && spaced ? space : 0);
      if (line.width + cost <= slot.width) {
        line.words.push(word);
        line.width += cost;
        queue.shift();
        continue;
      }
      if (line.words.length > 0) break;
      if (!allowSplit) return null;
      const parts = splitWord(measure, word, slot.width, spaced);
      if (!parts) return null;
      line.words.push(parts[0]);
      line.width = parts[0].width;
      queue[0] = parts[1];
      break;
    }
    lines.push(line);
  }
  if (queue.length > 0) return null;
  return lines.filter((line) => line.words.length > 0);
}

// `words` are {text, i, width} measured at `size`; `maxLines` bounds the search when the area
// has no height limit.
export function fitLines(measure, words, area, size, lang, allowSplit = true, maxLines = Infinity) {
  const lineHeight = LINE_HEIGHT * size;
  const spaced = isSpaced(lang);
  const space = measure(' ');
  for (let n = 1; n <= maxLines && n * lineHeight <= area.height + SLOT_TOLERANCE; n += 1) {
    const lines = fillLines(measure, words, area, n, lineHeight, spaced, allowSplit, space);
    if (lines) return { size, lineHeight, lines };
  }
  return null;
}

const measured = (measure, words) => words.map((word) => ({ ...word, width: measure(word.text) }));

export function letterBlock(page, info, text, lang, measureAt) {
  const area = letteringSlots(page, info);
  const words = toLetteringWords(letteringCase(text, lang));
  const ladder = sizeLadder(info.cs);
  for (const allowSplit of [false, true]) {
    for (const size of ladder) {
      const measure = measureAt(size);
      const fit = fitLines(measure, measured(measure, words), area, size, lang, allowSplit);
      if (fit) return fit;
    }
  }
  // Last resort: the smallest size in as many lines as it takes, wherever there is room. Every
  // line holds at least two characters, so more lines than characters can never help.
  const size = smallestSize(info.cs);
  const measure = measureAt(size);
  const { frame, cs } = info;
  const band = area.slot(area.centerY - size, area.centerY + size);
  const anywhere = { width: FALLBACK_WIDTH_CHARS * cs, center: (frame.x0 + frame.x1) / 2 };
  const loose = { height: Infinity, centerY: area.centerY, slot: (y0, y1) => area.slot(y0, y1) ?? band ?? anywhere };
  const characterCount = words.reduce((sum, word) => sum + characters(word.text).length, 0);
  const fit = fitLines(measure, measured(measure, words), loose, size, lang, true, Math.max(1, characterCount));
  return fit ?? { size, lineHeight: LINE_HEIGHT * size, lines: [] };
}
