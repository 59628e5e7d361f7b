// The markup of the reader's toolbar, rebuilt whole from the reader's state: the left group
// (Library, Thumbnails, the highlighter segment), the book's title, and the right group (pages,
// bookmark and favourite, the features' controls, History, Reveal, Maximise). Every button is an
// action of the action table; a click goes back to the reader as that action.
import { baseName, fileManagerName } from '../shell/bridge.js';
import { titleWithShortcut } from '../shell/shortcuts.js';
import { escapeHtml, icon } from '../shell/ui.js';
import { highlightPalette } from '../library/store.js';
import { toolbarButton as button, toolbarTitle } from './toolbar-button.js';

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
    : `${toolbarTitle('toggleHighlighter')}: select a phrase to add it to My Words`;
  const bookmarked = reader.isBookmarked;
  const favorite = reader.isFavorite;

  const left =
    '<div class="tb-group tb-left">' +
    button('library', toolbarTitle('library'), `${icon('chevronLeft')}<span>Library</span>`) +
    button('toggleSidebar', toolbarTitle('toggleSidebar'), icon('sidebar')) +
    '<div class="tb-segment">' +
    button('toggleHighlighter', highlighterTitle, icon(highlighting ? 'highlighterFill' : 'highlighter'), {
      classes: tool ? 'active' : '',
    }) +
    colorDots(tool) +
    button('toggleEraser', 'Eraser: click a highlighted phrase to remove it', icon(erasing ? 'eraserFill' : 'eraser'), {
      classes: erasing ? 'active' : '',
    }) +
    '</div></div>';
  const title = `<div class="tb-title" title="${escapeHtml(reader.path)}">${escapeHtml(baseName(reader.path))}</div>`;
  const right =
    '<div class="tb-group tb-right">' +
    '<div class="tb-segment">' +
    button('previousPage', toolbarTitle('previousPage'), icon('chevronLeft'), { disabled: !reader.canGoBack }) +
    button('nextPage', toolbarTitle('nextPage'), icon('chevronRight'), { disabled: !reader.canGoForward }) +
    '</div>' +
    button('goToPage', toolbarTitle('goToPage'), escapeHtml(reader.pageLabel), { classes: 'page-label' }) +
    '<div class="tb-segment">' +
    button(
      'toggleBookmark',
      titleWithShortcut(bookmarked ? 'Remove Bookmark' : 'Add Bookmark', 'toggleBookmark'),
      icon(bookmarked ? 'bookmarkFill' : 'bookmark'),
      { classes: bookmarked ? 'on' : '' },
    ) +
    button('toggleFavorite', favorite ? 'Remove from Favorites' : 'Add to Favorites', icon(favorite ? 'starFill' : 'star'), {
      classes: favorite ? 'on' : '',
    }) +
    '</div>' +
    featureControls +
    button('history', toolbarTitle('history'), icon('history')) +
    button('revealInFolder', `Show in ${fileManagerName}`, icon('folder')) +
    button('toggleFullScreen', toolbarTitle('toggleFullScreen'), icon('expand')) +
    '</div>';
  return left + title + right;
}
