// The library view's markup: its frame, the sidebar, the book cards and the Add Book tile, the
// bookmark groups, the notes of My Words and the empty states. Plain functions of what they show;
// every text that comes from the library is escaped here.
import { formatShortcut, shortcutStore } from '../shell/shortcuts.js';
import { escapeHtml, icon, relativeTime } from '../shell/ui.js';
import { bookStatus } from './library-model.js';
import { collectionSection, fixedSection, librarySections } from './sections.js';
import { paletteColor } from './store.js';

export const DEFAULT_ASPECT = 0.72;

// ---- Small helpers ------------------------------------------------------------------------

// Turns a note by a small angle of its own, the same one every time it is drawn.
export function noteTilt(id) {
  const text = String(id ?? '');
  let h = 0;
  for (let i = 0; i < text.length; i += 1) h = (h * 31 + text.charCodeAt(i)) % 1000;
  return ((h % 5) - 2) * 0.6;
}

export function countLabel(count, noun) {
  return count === 1 ? `1 ${noun}` : `${count} ${noun}s`;
}

// Numbers that go into style attributes come from stored data: anything that is not a positive
// finite number would break the rule (or, unescaped, the markup).
export function cssAspect(value) {
  const number = Number(value);
  return Number.isFinite(number) && number > 0 ? number : DEFAULT_ASPECT;
}

function percent(progress) {
  const number = Number(progress);
  return Number.isFinite(number) ? Math.round(Math.min(Math.max(number, 0), 1) * 100) : 0;
}

export function bookmarkHint() {
  const shortcut = shortcutStore.shortcut('toggleBookmark');
  return shortcut
    ? `While reading, click the bookmark button or press ${formatShortcut(shortcut)} to bookmark a page.`
    : 'While reading, click the bookmark button to bookmark a page.';
}

// ---- Frame and sidebar --------------------------------------------------------------------

export function frameMarkup() {
  return (
    `<div class="library">` +
    `<aside class="sidebar">` +
    `<div class="search"><span class="search-icon">${icon('search', { size: 15 })}</span>` +
    `<input type="search" placeholder="Search" aria-label="Search" spellcheck="false"></div>` +
    `<nav class="sidebar-scroll"></nav><div class="sidebar-footer"></div></aside>` +
    `<main class="content"><header class="content-header"><h1 class="page-title"></h1>` +
    `<div class="content-tools"></div></header><div class="content-body" data-section=""></div></main>` +
    `</div>`
  );
}

function sideRow({ section, iconName, title, selected, collectionId }) {
  const collection = collectionId === undefined ? '' : ` data-collection="${escapeHtml(collectionId)}"`;
  return (
    `<button type="button" class="side-row${selected ? ' selected' : ''}" data-section="${escapeHtml(section)}"${collection}>` +
    `<span class="side-icon">${icon(iconName, { size: 17 })}</span>` +
    `<span class="side-title">${escapeHtml(title)}</span></button>`
  );
}

function collectionNameRow(collection) {
  return (
    `<div class="side-row editing"><span class="side-icon">${icon('list', { size: 17 })}</span>` +
    `<input class="collection-name" data-id="${escapeHtml(collection.id)}" value="${escapeHtml(collection.name)}" ` +
    `aria-label="Collection Name" spellcheck="false"></div>`
  );
}

// The sections' rows, then one row per collection (the one whose name is being edited as a field)
// and the New Collection row.
export function sidebarMarkup({ selection, collections, editingCollectionID }) {
  const fixed = librarySections
    .filter((section) => section.inList)
    .map((section) => sideRow({ section: section.id, iconName: section.iconName, title: section.title, selected: selection === section.id }))
    .join('');
  const rows = collections
    .map((collection) => {
      if (collection.id === editingCollectionID) return collectionNameRow(collection);
      const section = collectionSection(collection.id);
      return sideRow({
        section,
        iconName: 'list',
        title: collection.name,
        selected: selection === section,
        collectionId: collection.id,
      });
    })
    .join('');
  return (
    `<div class="side-group"><div class="side-group-title">Library</div>${fixed}</div>` +
    `<div class="side-group"><div class="side-group-title">My Collections</div>${rows}` +
    `<button type="button" class="side-row secondary" data-new-collection>` +
    `<span class="side-icon">${icon('plus', { size: 17 })}</span><span class="side-title">New Collection</span></button>` +
    `</div>`
  );
}

export function settingsCardMarkup(selected) {
  const settings = fixedSection('settings');
  return (
    `<button type="button" class="settings-card${selected ? ' selected' : ''}" title="${settings.title}" data-section="${settings.id}">` +
    `<span class="settings-badge">${icon(settings.iconName, { size: 20 })}</span>` +
    `<span class="settings-text"><span class="settings-title">${settings.title}</span>` +
    `<span class="settings-sub">Preferences</span></span></button>`
  );
}

// ---- Content ------------------------------------------------------------------------------

export function emptyMarkup({ iconName, title, text, action }) {
  return (
    `<div class="empty"><div class="empty-icon">${icon(iconName, { size: 44 })}</div>` +
    `<div class="empty-title">${escapeHtml(title)}</div>` +
    (text ? `<div class="empty-text">${escapeHtml(text)}</div>` : '') +
    (action ? `<button type="button" class="button empty-action" data-empty-action>${escapeHtml(action)}</button>` : '') +
    `</div>`
  );
}

export function libraryToolMarkup() {
  return `<button type="button" class="tb-button" title="Filter, sort and more" data-library-menu>${icon('ellipsis')}</button>`;
}

// `chosen`: the palette colour My Words is filtered by, or null.
export function colorToolMarkup(chosen) {
  return (
    `<button type="button" class="tb-button with-text" title="Filter by color" data-color-menu>` +
    (chosen ? `<span class="swatch" style="background: ${chosen.hex}"></span>${escapeHtml(chosen.title)}` : 'All Colors') +
    `</button>`
  );
}

export function bookCardMarkup(entry, available) {
  const id = escapeHtml(entry.id);
  const name = escapeHtml(entry.name);
  const status = bookStatus(entry, available);
  return (
    `<div class="book-card${available ? '' : ' unavailable'}" title="${name}" data-entry="${id}">` +
    `<button type="button" class="cover" style="aspect-ratio: ${cssAspect(entry.coverAspect)}" data-open="${id}"` +
    `${available ? '' : ' disabled'}>` +
    `<span class="cover-placeholder">${icon('doc', { size: 30 })}<span>${name}</span></span>` +
    `<span class="spine"></span><span class="edge"></span>` +
    (entry.bookmarks.length > 0 ? `<span class="cover-bookmark">${icon('bookmarkFill', { size: 15 })}</span>` : '') +
    `</button>` +
    `<div class="card-footer"><span class="${status.className}">${escapeHtml(status.text)}</span>` +
    (entry.isFavorite ? `<span class="fav">${icon('starFill', { size: 11 })}</span>` : '') +
    `<span class="spacer"></span>` +
    `<button type="button" class="card-more" title="More" data-more="${id}">${icon('ellipsis', { size: 16 })}</button>` +
    `</div></div>`
  );
}

// Books asked for while one is being made wait their turn; the tile says so under itself.
function waitingText(count) {
  if (!count) return null;
  return count === 1 ? '1 more book waits' : `${count} more books wait`;
}

export function addTileMarkup(aspect, creating, notice, waiting) {
  const content = creating
    ? `<span class="spinner small"></span><span class="add-label">Creating… ${percent(creating.progress)}%</span>`
    : `${icon('plus', { size: 30 })}<span class="add-label">Add Book</span>`;
  return (
    `<div class="book-card add-tile" title="Choose or drop a PDF, EPUB, Word or Excel file, or images">` +
    `<button type="button" class="cover add" style="aspect-ratio: ${cssAspect(aspect)}" data-add${creating ? ' disabled' : ''}>` +
    `${content}</button>` +
    `<div class="card-footer"><span class="status${notice ? ' missing' : ''}">` +
    `${escapeHtml(notice || (creating && waitingText(waiting)) || 'PDF, EPUB, Word, Excel, images')}</span></div></div>`
  );
}

function openOrMissing(entry, available, missingClass) {
  return available
    ? `<button type="button" class="button open-book" data-open="${escapeHtml(entry.id)}">Open Book</button>`
    : `<span class="${missingClass}">File not found</span>`;
}

export function bookmarkGroupMarkup(entry, available) {
  const id = escapeHtml(entry.id);
  const aspect = cssAspect(entry.coverAspect);
  const cells = entry.bookmarks
    .map((page) => {
      const number = Number(page);
      return (
        `<button type="button" class="bookmark-cell" data-open="${id}" data-page="${number}"${available ? '' : ' disabled'}>` +
        `<span class="bookmark-page" style="aspect-ratio: ${aspect}"><img alt="" draggable="false">` +
        `<span class="cover-bookmark">${icon('bookmarkFill', { size: 14 })}</span></span>` +
        `<span class="muted small">Page ${number + 1}</span></button>`
      );
    })
    .join('');
  return (
    `<section class="group" data-entry="${id}"><div class="group-header">` +
    `<h2>${escapeHtml(entry.name)}</h2><span class="muted">${countLabel(entry.bookmarks.length, 'bookmark')}</span>` +
    `<span class="spacer"></span>${openOrMissing(entry, available, 'missing')}</div>` +
    `<div class="bookmark-grid">${cells}</div></section>`
  );
}

function noteMarkup(entry, highlight, available) {
  const page = Number(highlight.page);
  return (
    `<button type="button" class="note" style="--tilt: ${noteTilt(highlight.id)}; --note: ${paletteColor(highlight.color).hex}" ` +
    `title="${available ? `Open at page ${page + 1}` : 'File not found'}" data-open="${escapeHtml(entry.id)}" ` +
    `data-page="${page}" data-highlight="${escapeHtml(highlight.id)}">` +
    `<span class="tape"></span><span class="note-text">${escapeHtml(highlight.text)}</span>` +
    `<span class="note-meta"><b>Page ${page + 1}</b> · ${escapeHtml(relativeTime(highlight.created))}</span>` +
    `<span class="fold"></span></button>`
  );
}

export function wordGroupMarkup({ entry, highlights }, available) {
  return (
    `<section class="group" data-entry="${escapeHtml(entry.id)}"><div class="group-header">` +
    `<span class="mini-cover"></span>` +
    `<div><h2 class="serif">${escapeHtml(entry.name)}</h2><span class="muted">${countLabel(highlights.length, 'phrase')}</span></div>` +
    `<span class="spacer"></span>${openOrMissing(entry, available, 'muted')}</div>` +
    `<div class="notes">${highlights.map((highlight) => noteMarkup(entry, highlight, available)).join('')}</div></section>`
  );
}
