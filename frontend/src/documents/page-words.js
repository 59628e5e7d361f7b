// Positioned words of a page, from pdf.js text content. Kept free of pdf.js itself so that the
// geometry can be checked without a PDF engine: the caller hands in the text runs, the viewport,
// a text measurer and a font lookup.

import { round4 } from './geometry.js';

// Same product as pdf.js Util.transform: m1 applied after m2.
export function multiplyTransform(m1, m2) {
  return [
    m1[0] * m2[0] + m1[2] * m2[1],
    m1[1] * m2[0] + m1[3] * m2[1],
    m1[0] * m2[2] + m1[2] * m2[3],
    m1[1] * m2[2] + m1[3] * m2[3],
    m1[0] * m2[4] + m1[2] * m2[5] + m1[4],
    m1[1] * m2[4] + m1[3] * m2[5] + m1[5],
  ];
}

const noTraits = Object.freeze({ bold: false, italic: false, serif: false, sans: false });

// Font traits from the names pdf.js gives a loaded font. Embedded subsets are often named only by
// their PostScript name ("ABCDEF+Garamond-BoldItalic"), so the name is searched as well as the
// flags.
export function fontStyleOf(commonObjs, fontName) {
  try {
    if (!commonObjs || !commonObjs.has(fontName)) return noTraits;
    const font = commonObjs.get(fontName);
    const text = `${font.name ?? ''} ${font.fallbackName ?? ''}`;
    return {
      bold: Boolean(font.bold || font.black) || /bold|black|heavy|semibold|demi/i.test(text),
      italic: Boolean(font.italic) || /italic|oblique/i.test(text),
      serif:
        /times|georgia|garamond|baskerville|palatino|cambria|serif|minion|book|caslon|bodoni|didot|roman/i.test(text) &&
        !/sans/i.test(text),
      sans: /sans|helvetica|arial|verdana|calibri|segoe|roboto|futura|gill|avenir|frutiger/i.test(text),
    };
  } catch {
    return noTraits;
  }
}

function familyOf(record, traits) {
  if (record.fontFamily === 'monospace') return 'monospace';
  if (traits.sans) return 'sans-serif';
  if (traits.serif || record.fontFamily === 'serif') return 'serif';
  return 'sans-serif';
}

// Ascent and descent as shares of the font height: close to what most text faces use, and the
// same for every font so that boxes of one line line up.
const ascentShare = 0.82;
const descentShare = 0.18;

// A run of vertical writing (its font's style record says `vertical`) goes down the page from its
// origin, which stands at the middle of the column's width; pdf.js gives its length as its height.
// Its words get boxes along the column, one column wide.
function runGeometry(item, record, m, f, scale) {
  const vertical = record.vertical === true;
  return {
    angle: Math.atan2(m[1], m[0]) + (vertical ? Math.PI / 2 : 0),
    length: (vertical ? item.height : item.width) * scale,
    before: vertical ? f / 2 : ascentShare * f,
    after: vertical ? f / 2 : descentShare * f,
  };
}

// items/styles: pdf.js text content; viewport: the page's viewport at scale 1; place: the page's
// placement in the book box (containBox); measure(text, cssFont) → width in the same units as the
// font size; traitsOf(fontName) → fontStyleOf's answer.
export function pageWords({ items, styles, viewport, place, measure, traitsOf }) {
  const words = [];
  const vw = viewport.width;
  const vh = viewport.height;
  for (const item of items) {
    if (typeof item.str !== 'string' || item.str.trim() === '') continue;
    const m = multiplyTransform(viewport.transform, item.transform);
    const f = Math.hypot(m[2], m[3]);
    if (f === 0) continue;
    const record = styles?.[item.fontName] ?? {};
    const { angle, length: runWidth, before: ascent, after: descent } = runGeometry(item, record, m, f, viewport.scale);
    const c = Math.cos(angle);
    const s = Math.sin(angle);

    const traits = traitsOf(item.fontName);
    const style = {
      size: round4((f / vh) * place.height),
      family: familyOf(record, traits),
      bold: traits.bold,
      italic: traits.italic,
      baseline: round4(place.y + (m[5] / vh) * place.height),
    };

    const font = `${f}px ${record.fontFamily || 'sans-serif'}`;
    const full = measure(item.str, font) || 1;
    const k = runWidth > 0 ? runWidth / full : 1;

    for (const match of item.str.matchAll(/\S+/g)) {
      const offset = measure(item.str.slice(0, match.index), font) * k;
      const length = measure(match[0], font) * k;
      let left = Infinity;
      let top = Infinity;
      let right = -Infinity;
      let bottom = -Infinity;
      for (const [u, v] of [
        [offset, -ascent],
        [offset + length, -ascent],
        [offset, descent],
        [offset + length, descent],
      ]) {
        const x = m[4] + u * c - v * s;
        const y = m[5] + u * s + v * c;
        left = Math.min(left, x);
        right = Math.max(right, x);
        top = Math.min(top, y);
        bottom = Math.max(bottom, y);
      }
      const width = right - left;
      const height = bottom - top;
      if (!(width > 0) || !(height > 0)) continue;
      words.push([
        round4(place.x + (left / vw) * place.width),
        round4(place.y + (top / vh) * place.height),
        round4((width / vw) * place.width),
        round4((height / vh) * place.height),
        match[0],
        style,
      ]);
    }
  }
  return words;
}
