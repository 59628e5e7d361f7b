// SVG figures of books and pages are drawn element by element (by the web view for picture files,
// by the layout for drawings in the markup), each `use` element as a copy of what it names, so
// that a few hundred bytes of `use` elements that name each other draw 10⁸ elements; and filters
// cost the web view per pixel whatever the drawing's size (blurs, turbulence and dilations of
// any radius held the page for most of a minute). A figure is left out, as a picture that cannot
// be decoded is, when its elements with every `use` expanded pass `maxSvgElements` (the layout
// takes some 2 s over that many), or when it uses filters.
import { declaresEntities, localNameOf } from './xml.js';

export const maxSvgElements = 10000;

const xlinkNamespace = 'http://www.w3.org/1999/xlink';

const hrefOf = (element) =>
  element.getAttribute('href') ?? element.getAttribute('xlink:href') ?? element.getAttributeNS(xlinkNamespace, 'href');

const usesFilters = (element) =>
  localNameOf(element) === 'filter' ||
  element.hasAttribute('filter') ||
  /filter\s*:/i.test(element.getAttribute('style') ?? '') ||
  (localNameOf(element) === 'style' && /filter\s*:/i.test(element.textContent));

// The number of elements the drawing under `root` (the root itself included) draws with every
// `use` expanded into what it names inside the drawing: Infinity when a `use` names one of the
// elements around it. Walked without going down the call stack, each element once.
export function drawnElements(root) {
  const ids = new Map();
  for (const element of [root, ...root.getElementsByTagName('*')]) {
    const id = element.getAttribute('id');
    if (id && !ids.has(id)) ids.set(id, element);
  }
  const targetOf = (element) => {
    if (localNameOf(element) !== 'use') return null;
    const href = hrefOf(element);
    return href?.startsWith('#') ? (ids.get(href.slice(1)) ?? null) : null;
  };
  // An element's count once it is known; -1 while the walk is inside it.
  const counts = new Map();
  const pending = [[root, false]];
  while (pending.length > 0) {
    const [element, done] = pending.pop();
    if (done) {
      let count = 1;
      for (const child of element.children) count += counts.get(child);
      const target = targetOf(element);
      if (target) count += counts.get(target);
      counts.set(element, count);
      continue;
    }
    if (counts.has(element)) {
      if (counts.get(element) === -1) return Infinity;
      continue;
    }
    counts.set(element, -1);
    pending.push([element, true]);
    for (const child of element.children) pending.push([child, false]);
    const target = targetOf(element);
    if (target) pending.push([target, false]);
  }
  return counts.get(root);
}

export function isCostlySvg(root) {
  for (const element of [root, ...root.getElementsByTagName('*')]) if (usesFilters(element)) return true;
  return drawnElements(root) > maxSvgElements;
}

// The costly SVG drawings of the markup under `root` taken out.
export function removeCostlySvgs(root) {
  for (const svg of [...root.getElementsByTagName('*')]) {
    if (localNameOf(svg).toLowerCase() === 'svg' && root.contains(svg) && isCostlySvg(svg)) svg.remove();
  }
}

// Whether the bytes of an SVG picture file are a costly drawing (see isCostlySvg); one that cannot
// be read as SVG is left to the decoder, which refuses it.
export function isCostlySvgFile(bytes) {
  const text = new TextDecoder().decode(bytes);
  if (declaresEntities(text)) return false;
  const root = new DOMParser().parseFromString(text, 'image/svg+xml').documentElement;
  return Boolean(root) && localNameOf(root) === 'svg' && isCostlySvg(root);
}
