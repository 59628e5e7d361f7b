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
// break a whole page. Before anything is converted, each element of a document's markup costs ten
// characters (the converters keep a record of each and take about as long over it as the layout
// over ten characters of text), and a character more for each element around it: they walk all
// of those for every element they convert, so that the work of deeply nested markup grows with
// its depth times its size.
export const costs = Object.freeze({ block: 50, cell: 20, picture: 500, page: charactersPerPage, element: 10, level: 1 });

// Markup nested deeper than this is refused: no document needs it (each level of a list or a
// table indents, and the page is gone long before), and the converters and the layout go down
// the levels one call inside the other.
export const maxDepth = 256;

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

// What a document's markup asks of its converters, counted before any of them runs: its elements
// (each at its depth), its table cells and its text, against what is left of the budget (refused
// as soon as it passes, without spending: the converted content is spent once it is made), and
// its nesting against `maxDepth`. An XmlStream handler (see xml.js) for one or more parts that
// count together, or a walk of a parsed tree with `countTree`.
export class MarkupCount {
  static cells = new Set(['tc', 'td', 'th']);
  #budget;
  #cost = 0;
  #depth = 0;

  constructor(budget) {
    this.#budget = budget;
  }

  open(name) {
    const depth = ++this.#depth;
    if (depth > maxDepth) throw new ContentTooLarge(`the markup nests deeper than ${maxDepth} levels`);
    this.#add(costs.element + depth * costs.level + (MarkupCount.cells.has(name) ? costs.cell : 0));
  }

  close() {
    this.#depth--;
  }

  // The count goes on into another document, from its top.
  another() {
    this.#depth = 0;
    return this;
  }

  // White space between tags is not content (a part may hold gigabytes of it: the archive's
  // limits stop that).
  text(text) {
    if (/\S/.test(text)) this.#add(text.length);
  }

  #add(cost) {
    this.#cost += cost;
    this.#budget.expect(this.#cost);
  }
}

const localNameOf = (element) => {
  const name = element.localName ?? element.nodeName ?? '';
  return name.slice(name.indexOf(':') + 1).toLowerCase();
};

// Counts what lies inside `root` (not the root itself) in document order, one level down or up
// at a time: the walk itself goes no deeper into the stack than the tree's first level.
export function countTree(root, budget) {
  const count = new MarkupCount(budget);
  let node = root.firstChild;
  while (node) {
    if (node.nodeType === 1) {
      count.open(localNameOf(node));
      if (node.firstChild) {
        node = node.firstChild;
        continue;
      }
      count.close();
    } else if (node.nodeType === 3 || node.nodeType === 4) count.text(node.data);
    while (node !== root && !node.nextSibling) {
      node = node.parentNode;
      if (node !== root) count.close();
    }
    node = node === root ? null : node.nextSibling;
  }
}
