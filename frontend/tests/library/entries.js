// Library records for the view's tests: an entry whose file is /books/<id>.pdf, and a highlight,
// each with the given fields in place of the defaults.
export function entry(id, fields = {}) {
  return {
    id,
    path: `/books/${id}.pdf`,
    name: id,
    pageCount: 10,
    lastPage: 0,
    lastOpened: '2024-06-01T10:00:00Z',
    coverAspect: 0.7,
    isFavorite: false,
    bookmarks: [],
    highlights: [],
    ...fields,
  };
}

export function highlight(id, fields = {}) {
  return { id, page: 0, start: 0, end: 1, text: id, color: 'yellow', created: '2024-06-01T10:00:00Z', ...fields };
}
