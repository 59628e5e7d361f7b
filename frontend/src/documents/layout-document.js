// The last look at converted content before it is laid out. Documents from outside carry things
// the layout refuses, and one refusal loses the whole book: an anchor id used twice, a table
// without a cell, a row shorter than the others of its table. They also carry links that have no
// place in a book (scripts, local files). The content stays plain data and is changed in place.

const safeLink = /^(https?|mailto):/i;

const emptyCell = () => ({ text: '' });

// Items that must go are taken out of a list; in a table row, where each cell has its column,
// they are emptied instead.
function mendList(list, seenIds, inRow) {
  for (let i = 0; i < list.length; i++) {
    const item = list[i];
    if (!item || typeof item !== 'object' || mendItem(item, seenIds)) continue;
    if (inRow) list[i] = emptyCell();
    else {
      list.splice(i, 1);
      i--;
    }
  }
}

// False for an item that must go (a table without cells).
function mendItem(item, seenIds) {
  if (Array.isArray(item)) {
    mendList(item, seenIds, false);
    return true;
  }
  return mendNode(item, seenIds);
}

function mendTable(table, seenIds) {
  const body = Array.isArray(table.body) ? table.body : [];
  for (const row of body) if (Array.isArray(row)) mendList(row, seenIds, true);
  const columns = body.reduce((longest, row) => Math.max(longest, Array.isArray(row) ? row.length : 0), 0);
  if (columns === 0) return false;
  for (const [r, row] of body.entries()) {
    if (!Array.isArray(row)) body[r] = Array.from({ length: columns }, emptyCell);
    else while (row.length < columns) row.push(emptyCell());
  }
  return true;
}

function mendNode(node, seenIds) {
  if (Object.hasOwn(node, 'id')) {
    if (seenIds.has(node.id)) delete node.id;
    else seenIds.add(node.id);
  }
  if (Object.hasOwn(node, 'link')) {
    const link = String(node.link ?? '').trim();
    if (safeLink.test(link)) node.link = link;
    else delete node.link;
  }
  for (const [key, value] of Object.entries(node)) {
    if (key === 'table' || !value || typeof value !== 'object') continue;
    if (!mendItem(value, seenIds)) node[key] = emptyCell();
  }
  return node.table && typeof node.table === 'object' ? mendTable(node.table, seenIds) : true;
}

// The document definition with its content mended: the first element with an id keeps it, later
// ones lose the id (not themselves); tables without cells are left out and short rows filled with
// empty cells; links are kept only to web and mail addresses (the document's own anchors are
// destinations, not links, and stay).
export function layoutDocument(definition) {
  const content = definition.content;
  if (content && typeof content === 'object' && !mendItem(content, new Set())) definition.content = [];
  return definition;
}

// The converter reads layout properties of its own from data-pdfmake attributes (any property,
// links among them): in documents from outside they are ignored.
export function withoutLayoutAttributes(root) {
  for (const element of [root, ...root.getElementsByTagName('*')]) {
    for (const { name } of [...element.attributes]) {
      if (name.toLowerCase().startsWith('data-pdfmake')) element.removeAttribute(name);
    }
  }
  return root;
}
