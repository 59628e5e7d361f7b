// From the positioned words of a PDF page to paragraph blocks that the book page draws over the
// page image in the source's own layout: lines, then paragraphs, each with its text, type size,
// line pitch, alignment, first-line indent and the room it may grow into. Lengths are fractions of
// the page: x and widths of its width, y, heights and type sizes of its height.

// A word joins the line when it sits on the line's middle and follows its right edge closely.
const LINE_CENTRE_SHARE = 0.5;
const LINE_BACKSTEP = 1; // word heights it may start left of the line's right edge
const LINE_GAP = 4; // word heights of space it may leave after the line

// A line joins the paragraph when it is of the same size, under it and close below it.
const PARA_HEIGHT_CHANGE = 0.35;
const PARA_INDENT = 0.9; // line heights that make an indented opening line
const PARA_GAP_BELOW = 0.9;
const PARA_GAP_ABOVE = -0.6;

const FALLBACK_SIZE_SHARE = 0.85; // of the first line's height, when no word has a size
const SINGLE_LINE_PITCH = 1.2;
const MIN_PITCH = 1.05;
const ALIGN_TOLERANCE = 0.8; // of the type size
const CENTRED_LINE_OFFSET = 0.03;
const CENTRED_LINE_WIDTH = 0.7;

const DROP_CAP_REACH = 0.05;
const DROP_CAP_SLACK = 0.01;
const DROP_CAP_RATIO = 0.7;

const BELOW_SLACK = 0.002;
const BELOW_MARGIN = 0.004;
const PAGE_BOTTOM = 0.97;

const letter = /\p{L}/u;

const bottom = (box) => box.y + box.h;
const right = (box) => box.x + box.w;
const spread = (values) => (values.length === 0 ? 0 : Math.max(...values) - Math.min(...values));

function cover(box, other) {
  const x = Math.min(box.x, other.x);
  const y = Math.min(box.y, other.y);
  box.w = Math.max(right(box), right(other)) - x;
  box.h = Math.max(bottom(box), bottom(other)) - y;
  box.x = x;
  box.y = y;
}

function asWord(word) {
  const [x, y, w, h, text, style] = word;
  return { x: Number(x), y: Number(y), w: Number(w), h: Number(h), text: String(text ?? ''), style: style ?? {} };
}

function joinsLine(line, word) {
  const centre = word.y + word.h / 2;
  const lineCentre = line.y + line.h / 2;
  const lineRight = right(line);
  return (
    Math.abs(centre - lineCentre) < LINE_CENTRE_SHARE * Math.max(word.h, line.h) &&
    word.x > lineRight - LINE_BACKSTEP * word.h &&
    word.x - lineRight < LINE_GAP * word.h
  );
}

function linesOf(words) {
  const lines = [];
  for (const raw of words) {
    const word = asWord(raw);
    const last = lines.at(-1);
    if (last && joinsLine(last, word)) {
      cover(last, word);
      last.words.push(word);
    } else {
      lines.push({ x: word.x, y: word.y, w: word.w, h: word.h, words: [word] });
    }
  }
  return lines;
}

function joinsParagraph(paragraph, line) {
  const last = paragraph.lines.at(-1);
  const gap = line.y - bottom(last);
  const indentedOpening = line.x > paragraph.x + PARA_INDENT * line.h && right(line) > right(paragraph) - line.h;
  return (
    Math.abs(line.h - last.h) < PARA_HEIGHT_CHANGE * last.h &&
    line.x < right(paragraph) &&
    right(line) > paragraph.x &&
    !indentedOpening &&
    gap < PARA_GAP_BELOW * line.h &&
    gap > PARA_GAP_ABOVE * line.h
  );
}

function paragraphsOf(lines) {
  const paragraphs = [];
  for (const line of lines) {
    const last = paragraphs.at(-1);
    if (last && joinsParagraph(last, line)) {
      cover(last, line);
      last.lines.push(line);
    } else {
      paragraphs.push({ x: line.x, y: line.y, w: line.w, h: line.h, lines: [line] });
    }
  }
  return paragraphs;
}

// A word broken at the end of a line ("exam-" / "ple") is joined again; a hyphen before a capital
// ("Jean-" / "Paul") belongs to the name.
function paragraphText(lines) {
  let text = '';
  for (const line of lines) {
    const lineText = line.words.map((word) => word.text).join(' ');
    if (text === '') text = lineText;
    else if (/\p{L}-$/u.test(text) && /^\p{Ll}/u.test(lineText)) text = text.slice(0, -1) + lineText;
    else text = `${text} ${lineText}`;
  }
  return text;
}

// The family with the largest total weight; the first one met wins a tie.
export function dominantFamily(pairs) {
  const totals = new Map();
  for (const [family, weight] of pairs) totals.set(family, (totals.get(family) ?? 0) + weight);
  let best;
  let bestWeight = -Infinity;
  for (const [family, weight] of totals) {
    if (weight > bestWeight) {
      best = family;
      bestWeight = weight;
    }
  }
  return best;
}

function alignmentOf(paragraph, lines, size) {
  const tolerance = ALIGN_TOLERANCE * size;
  const paraRight = right(paragraph);
  const paraCentre = paragraph.x + paragraph.w / 2;
  if (lines.length === 1) {
    const centred = Math.abs(paraCentre - 0.5) <= CENTRED_LINE_OFFSET && paragraph.w < CENTRED_LINE_WIDTH;
    return centred ? 'center' : 'left';
  }
  const inner = lines.length >= 3 ? lines.slice(1, -1) : lines;
  const leftOffsets = inner.map((line) => line.x - paragraph.x);
  const rightMargins = inner.map((line) => paraRight - right(line));
  const centreOffsets = inner.map((line) => line.x + line.w / 2 - paraCentre);
  const indented = lines[0].x - paragraph.x > tolerance;
  const evenRight = spread(lines.slice(0, -1).map((line) => paraRight - right(line))) < tolerance;
  if (indented || spread(leftOffsets) < tolerance) return evenRight && lines.length > 2 ? 'justify' : 'left';
  if (spread(rightMargins) < tolerance) return 'right';
  if (spread(centreOffsets) < tolerance) return 'center';
  return 'left';
}

function blockOf(paragraph) {
  const { lines } = paragraph;
  const words = lines.flatMap((line) => line.words);
  const text = paragraphText(lines);

  const sizes = words
    .map((word) => Number(word.style.size))
    .filter((size) => Number.isFinite(size) && size !== 0)
    .sort((a, b) => a - b);
  const size = sizes.length > 0 ? sizes[Math.floor(sizes.length / 2)] : FALLBACK_SIZE_SHARE * lines[0].h;

  const charsWhere = (test) => words.reduce((sum, word) => sum + (test(word.style) ? word.text.length : 0), 0);
  const bold = charsWhere((style) => style.bold === true) > text.length / 2;
  const italic = charsWhere((style) => style.italic === true) > text.length / 2;
  const family = dominantFamily(words.map((word) => [word.style.family || 'serif', word.text.length])) ?? 'serif';

  const pitch = lines.length > 1 ? (lines.at(-1).y - lines[0].y) / (lines.length - 1) : SINGLE_LINE_PITCH * size;
  const tolerance = ALIGN_TOLERANCE * size;
  const firstIndent = lines[0].x - paragraph.x;

  return {
    x: paragraph.x,
    y: paragraph.y,
    w: paragraph.w,
    h: paragraph.h,
    text,
    size,
    lineHeight: Math.max(pitch, MIN_PITCH * size),
    family,
    bold,
    italic,
    align: alignmentOf(paragraph, lines, size),
    indent: lines.length > 1 && firstIndent > tolerance ? firstIndent : 0,
  };
}

// A large single capital opening the paragraph beside it ("O" + "NCE upon a time") becomes the
// first letter of that paragraph ("Once upon a time").
function mergeDropCapitals(blocks) {
  for (let i = blocks.length - 1; i >= 0; i -= 1) {
    const cap = blocks[i];
    const letterText = cap.text.trim();
    if (!/^\p{Lu}$/u.test(letterText)) continue;
    const capRight = right(cap);
    const host = blocks.find(
      (other) =>
        other !== cap &&
        other.x >= capRight - DROP_CAP_SLACK &&
        other.x - capRight < DROP_CAP_REACH &&
        other.y < bottom(cap) &&
        bottom(other) > cap.y &&
        other.size < DROP_CAP_RATIO * cap.size,
    );
    if (!host) continue;
    const [first, ...rest] = host.text.split(' ');
    const upper = first === first.toUpperCase() && first !== first.toLowerCase();
    host.text = [letterText + (upper ? first.toLowerCase() : first), ...rest].join(' ');
    const hostRight = right(host);
    cover(host, cap);
    host.w = hostRight - host.x;
    blocks.splice(i, 1);
  }
}

// How tall each block may grow before it would reach a block below it.
function setRoom(blocks) {
  for (const block of blocks) {
    const tops = blocks
      .filter((other) => other !== block && other.y >= bottom(block) - BELOW_SLACK)
      .filter((other) => other.x < right(block) && right(other) > block.x)
      .map((other) => other.y - BELOW_MARGIN);
    const limit = tops.length > 0 ? Math.min(...tops) : PAGE_BOTTOM;
    block.maxH = Math.max(block.h, limit - block.y);
  }
}

// The page's words (PageWord tuples in reading order) as paragraph blocks, in order of creation.
export function layoutParagraphs(words) {
  const blocks = paragraphsOf(linesOf(words ?? []))
    .map(blockOf)
    .filter((block) => letter.test(block.text));
  mergeDropCapitals(blocks);
  setRoom(blocks);
  return blocks;
}

const sentencePattern = /[^.!?。！？]+[.!?。！？]+["'»”)\]]*\s*|[^.!?。！？]+$/gu;

// The units sent to the models: a run without sentence marks, its marks, closing quotes or
// brackets; or a last run without marks.
export function splitSentences(text) {
  const value = String(text ?? '');
  if (value === '') return [];
  const matches = value.match(sentencePattern);
  if (!matches) return [value];
  return matches.map((sentence) => sentence.trim()).filter(Boolean);
}
