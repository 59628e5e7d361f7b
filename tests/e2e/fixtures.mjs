// Documents the end-to-end tests make at test time: PDF books drawn with pdf-lib, and a file that
// only looks like a PDF.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';

import { frontendRequire } from './harness.mjs';

const { PDFDocument, StandardFonts, rgb } = frontendRequire('pdf-lib');

export const pageWidth = 600;
export const pageHeight = 800;
/** The first line of page 1: words 0 to 9 of that page, for the highlighter. */
export const counting = ['one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten'];

/**
 * A book of `pages` pages, each with a coloured band, a large "Page <n>", and `lines` lines of
 * text (twelve unless told); page 1 (index 0) starts with the line of counting words and, when one
 * is given, shows the `title` under its page number (so that covers tell the books apart).
 * Resolves the PDF's bytes.
 */
export async function bookPdf(pages = 10, { title, lines = 12 } = {}) {
  const pdf = await PDFDocument.create();
  const font = await pdf.embedFont(StandardFonts.Helvetica);
  const serif = await pdf.embedFont(StandardFonts.TimesRoman);
  for (let i = 0; i < pages; i += 1) {
    const page = pdf.addPage([pageWidth, pageHeight]);
    // First in the content, so that its words are the page's words 0 to 9.
    if (i === 0) page.drawText(counting.join(' '), { x: 60, y: 680, size: 20, font });
    page.drawRectangle({ x: 0, y: 720, width: pageWidth, height: 80, color: rgb(0.2 + (i % 3) * 0.25, 0.4, 0.7) });
    page.drawText(`Page ${i + 1}`, { x: 60, y: 600, size: 64, font: serif });
    if (i === 0 && title) page.drawText(title, { x: 60, y: 536, size: 30, font: serif, color: rgb(0.55, 0.1, 0.1) });
    for (let line = 0; line < lines; line += 1) {
      page.drawText(`Line ${line + 1} of page ${i + 1}: the quick brown fox jumps over the lazy dog.`, {
        x: 60,
        y: 500 - line * 24,
        size: 14,
        font,
      });
    }
  }
  return pdf.save();
}

/** Writes `bookPdf` at `path` (folders made as needed); resolves the path. */
export async function writeBookPdf(path, pages = 10, options = {}) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, await bookPdf(pages, options));
  return path;
}

/** A file that starts like a PDF and holds nothing a reader can use. */
export function writeDamagedPdf(path) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, '%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nthis is not the rest of a PDF\n');
  return path;
}

/**
 * A PDF of `pages` pages held in one flat page tree (every page a kid of the root), each page
 * showing "Page <n>" from one shared font. Written by hand with its cross-reference table, so that
 * 100,000 pages take a second and a few megabytes. Resolves the bytes.
 */
export function flatTreePdf(pages) {
  const objects = [];
  const add = (body) => objects.push(body) && objects.length;
  const catalog = add('');
  const tree = add('');
  const font = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  const kids = [];
  for (let i = 0; i < pages; i += 1) {
    const text = `BT /F1 48 Tf 72 600 Td (Page ${i + 1}) Tj ET`;
    const content = add(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    kids.push(add(`<< /Type /Page /Parent ${tree} 0 R /Contents ${content} 0 R >>`));
  }
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${tree} 0 R >>`;
  objects[tree - 1] =
    `<< /Type /Pages /Count ${pages} /MediaBox [0 0 ${pageWidth} ${pageHeight}] ` +
    `/Resources << /Font << /F1 ${font} 0 R >> >> /Kids [${kids.map((id) => `${id} 0 R`).join(' ')}] >>`;
  const parts = ['%PDF-1.4\n'];
  let offset = parts[0].length;
  const offsets = [];
  objects.forEach((body, i) => {
    const text = `${i + 1} 0 obj\n${body}\nendobj\n`;
    offsets.push(offset);
    offset += Buffer.byteLength(text);
    parts.push(text);
  });
  const table = offsets.map((at) => `${String(at).padStart(10, '0')} 00000 n \n`).join('');
  parts.push(`xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${table}`);
  parts.push(`trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${offset}\n%%EOF\n`);
  return Buffer.from(parts.join(''), 'latin1');
}
