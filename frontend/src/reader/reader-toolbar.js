// The markup of the reader's toolbar, rebuilt whole from the reader's state: the left group
// (Library, Thumbnails, the highlighter segment), the book's title, and the right group (pages,
// bookmark and favourite, the features' controls, History, Reveal, Maximise). Each button names its
// action in `data-action`; a click goes back to the reader.
import { baseName, fileManagerName, isMac } from '../shell/bridge.js';
import { titleWithShortcut } from '../shell/shortcuts.js';
import { escapeHtml, icon } from '../shell/ui.js';
import { highlightPalette } from '../library/store.js';
import { toolbarButton as button } from './toolbar-button.js';

const libraryKeys = isMac ? '⌘[' : 'Ctrl+[';
const historyKeys = isMac ? '⌘Y' : 'Ctrl+Y';

function colorDots(tool) {
  const highlighting = tool?.mode === 'highlight';
  return highlightPalette
    .map((color) => {
      const selected = highlighting && tool.color === color.name ? ' selected' : '';
      return (
        `<button type="button" class="tb-button color-dot${selected}" data-color="${escapeHtml(color.name)}" ` +
        `title="${escapeHtml(`Highlight in ${color.title.toLowerCase()}`)}" aria-label="${escapeHtml(color.title)}">` +
        `<span class="dot" style="background: ${escapeHtml(color.hex)}"></span></button>`
      );
    })
    .join('');
}

// `reader` gives `tool`, `path`, `canGoBack`, `canGoForward`, `pageLabel`, `isBookmarked` and
// `isFavorite`; `featureControls` is the markup of the features' controls.
export function readerToolbarMarkup(reader, featureControls) {
  const tool = reader.tool;
  const highlighting = tool?.mode === 'highlight';
  const erasing = tool?.mode === 'erase';
  const highlighterTitle = tool
    ? 'Stop highlighting'
    : `${titleWithShortcut('Highlighter', 'toggleHighlighter')}: select a phrase to add it to My Words`;
  const bookmarked = reader.isBookmarked;
  const favorite = reader.isFavorite;

  const left =
    '<div class="tb-group tb-left">' +
    button('library', `Back to Library (${libraryKeys})`, `${icon('chevronLeft')}<span>Library</span>`) +
    button('sidebar', titleWithShortcut('Show / Hide Thumbnails', 'toggleSidebar'), icon('sidebar')) +
    '<div class="tb-segment">' +
    button('highlighter', highlighterTitle, icon(highlighting ? 'highlighterFill' : 'highlighter'), {
      classes: tool ? 'active' : '',
    }) +
    colorDots(tool) +
    button('eraser', 'Eraser: click a highlighted phrase to remove it', icon(erasing ? 'eraserFill' : 'eraser'), {
      classes: erasing ? 'active' : '',
    }) +
    '</div></div>';
  const title = `<div class="tb-title" title="${escapeHtml(reader.path)}">${escapeHtml(baseName(reader.path))}</div>`;
  const right =
    '<div class="tb-group tb-right">' +
    '<div class="tb-segment">' +
    button('previous', titleWithShortcut('Previous Page', 'previousPage'), icon('chevronLeft'), { disabled: !reader.canGoBack }) +
    button('next', titleWithShortcut('Next Page', 'nextPage'), icon('chevronRight'), { disabled: !reader.canGoForward }) +
    '</div>' +
    button('goto', titleWithShortcut('Go to Page', 'goToPage'), escapeHtml(reader.pageLabel), { classes: 'page-label' }) +
    '<div class="tb-segment">' +
    button(
      'bookmark',
      titleWithShortcut(bookmarked ? 'Remove Bookmark' : 'Add Bookmark', 'toggleBookmark'),
      icon(bookmarked ? 'bookmarkFill' : 'bookmark'),
      { classes: bookmarked ? 'on' : '' },
    ) +
    button('favorite', favorite ? 'Remove from Favorites' : 'Add to Favorites', icon(favorite ? 'starFill' : 'star'), {
      classes: favorite ? 'on' : '',
    }) +
    '</div>' +
    featureControls +
    button('history', `Show History (${historyKeys})`, icon('history')) +
    button('reveal', `Show in ${fileManagerName}`, icon('folder')) +
    button('fullscreen', titleWithShortcut('Maximize Window', 'toggleFullScreen'), icon('expand')) +
    '</div>';
  return left + title + right;
}
