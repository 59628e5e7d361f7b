// The library's sections, named once: what the sidebar lists, what each is titled, and where a
// search typed in it lands. A section is one of these ids, or "collection:" and a collection's id.

export const COLLECTION = 'collection:';

// In sidebar order. `searchable`: a search typed while the section is shown narrows it; in any
// other section it lands in All. Settings is the sidebar footer's card, not a row of its list.
export const librarySections = Object.freeze(
  [
    { id: 'history', title: 'All', iconName: 'books', searchable: true, inList: true },
    { id: 'favorites', title: 'Favorites', iconName: 'star', searchable: true, inList: true },
    { id: 'bookmarks', title: 'Bookmarks', iconName: 'bookmark', searchable: false, inList: true },
    { id: 'myWords', title: 'My Words', iconName: 'highlighter', searchable: true, inList: true },
    { id: 'settings', title: 'Settings', iconName: 'gear', searchable: false, inList: false },
  ].map((section) => Object.freeze(section)),
);

// The fixed section of that id, or null (a collection's, or none).
export function fixedSection(id) {
  return librarySections.find((section) => section.id === id) ?? null;
}

export function collectionSection(collectionId) {
  return COLLECTION + collectionId;
}

// The id of the collection a section names, or null.
export function collectionOf(section) {
  return section.startsWith(COLLECTION) ? section.slice(COLLECTION.length) : null;
}
