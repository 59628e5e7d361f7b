// How much one conversion may ask the layout to do. The archive limits count inflated bytes, but
// a few kilobytes can still ask for gigabytes of layout: a package that lists one chapter
// thousands of times, a workbook whose sheets all name one part, or simply a huge text. The
// layout's memory and time grow with what it lays out, so each conversion spends from a budget of
// about what fits in `pageLimit` pages, counted as its content is produced, and stops as soon as
// the budget is spent: long before the layout would run the page out of memory.

export const pageLimit = 5000;
// A page of text holds about this many characters (the paperback page of EPUB books a little
// less, an A4 page more).
export const charactersPerPage = 2000;
export const contentLimit = pageLimit * charactersPerPage;

// Costs in characters: a paragraph takes at least a line of its own (a page holds about 40), a
// table cell (a box with its own paddings and rules) asks the layout for as much time and memory
// as some 20 characters of running text, a picture takes a good part of a page, and a forced page
// break a whole page.
export const costs = Object.freeze({ block: 50, cell: 20, picture: 500, page: charactersPerPage });

export class ContentTooLarge extends Error {
  name = 'ContentTooLarge';
}

// The keys under which laid-out content nests (table bodies are walked on their own).
const nestedKeys = ['stack', 'columns', 'ul', 'ol'];

export class ContentBudget {
  #left;

  constructor(limit = contentLimit) {
    this.#left = limit;
  }

  get left() {
    return this.#left;
  }

  // Throws once the content spent so far passes the limit.
  spend(cost) {
    this.#left -= cost;
    if (this.#left < 0) throw new ContentTooLarge('the content passes the layout budget');
  }

  // Before converting something known to hold this many characters at least: refused without
  // spending, so that content beyond the budget is not converted first.
  expect(characters) {
    if (characters > this.#left) throw new ContentTooLarge('the content passes the layout budget');
  }

  // Converted layout content (see layout-document.js), spent as a whole.
  spendContent(content) {
    this.spend(contentCost(content));
  }
}

// The cost of layout content: its characters, a line per paragraph, its cells, pictures and
// forced page breaks. Inline texts (the parts of a paragraph) and a cell's own text add only their
// characters.
export function contentCost(item, inline = false) {
  if (typeof item === 'string') return item.length + (inline ? 0 : costs.block);
  if (!item || typeof item !== 'object') return 0;
  if (Array.isArray(item)) {
    let cost = 0;
    for (const part of item) cost += contentCost(part, inline);
    return cost;
  }
  let cost = item.pageBreak ? costs.page : 0;
  if (item.image) cost += costs.picture;
  if (typeof item.text === 'string') cost += item.text.length + (inline ? 0 : costs.block);
  else if (Array.isArray(item.text)) cost += contentCost(item.text, true) + (inline ? 0 : costs.block);
  for (const key of nestedKeys) if (item[key] && typeof item[key] === 'object') cost += contentCost(item[key]);
  const body = item.table?.body;
  if (Array.isArray(body)) {
    for (const row of body) {
      if (!Array.isArray(row)) continue;
      for (const cell of row) cost += costs.cell + contentCost(cell, true);
    }
  }
  return cost;
}
