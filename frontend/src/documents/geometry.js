// Page-box arithmetic shared by rendering and word extraction. Everything positional in the book is
// a fraction of one "book page box", so pages of other sizes are fitted into it and centred.

export const round4 = (value) => Math.round(value * 10000) / 10000;

// Fits a page of `page` size entirely inside `box` and centres it; the answer is in fractions of
// the box.
export function containBox(page, box) {
  const t = Math.min(box.width / page.width, box.height / page.height);
  const width = (page.width * t) / box.width;
  const height = (page.height * t) / box.height;
  return { x: (1 - width) / 2, y: (1 - height) / 2, width, height };
}

// Page images are drawn this many pixels on their longer side: the book's resolution.
export const pageImageSide = 2000;

// The pixel size of an image of `box` with `longSide` pixels on its longer side. Whoever shows a
// page image sizes its frame with this too, so that the two agree to the pixel.
export function imageSize(box, longSide) {
  const factor = longSide / Math.max(box.width, box.height);
  return { width: Math.round(box.width * factor), height: Math.round(box.height * factor) };
}

// Pages whose proportions differ by less than this count as one size, so that a scan with a few
// points of cropping noise does not split the book into many sizes.
const sameRatio = 0.02;
const pagesConsulted = 24;

// The most common page size among the first pages decides the book's box; a few plates or
// fold-outs must not change the shape of the whole book.
export async function bookPageSize(doc) {
  const groups = [];
  const count = Math.min(doc.numPages, pagesConsulted);
  // Asked all at once: one round trip to the engine's worker instead of one a page.
  const pages = await Promise.all(Array.from({ length: count }, (_, i) => doc.getPage(i + 1)));
  for (const page of pages) {
    const { width, height } = page.getViewport({ scale: 1 });
    const ratio = width / height;
    const group = groups.find((g) => Math.abs(g.ratio - ratio) < sameRatio);
    if (group) group.count += 1;
    else groups.push({ width, height, ratio, count: 1 });
  }
  let best = groups[0];
  for (const group of groups) if (group.count > best.count) best = group;
  return { width: best.width, height: best.height };
}
