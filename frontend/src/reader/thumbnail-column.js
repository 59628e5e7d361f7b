// The reader's column of page thumbnails. Only the thumbnails near the column's view are made,
// each placed by its number in a list as high as all of them (see the style sheet): a long book's
// every thumbnail in the page would have the page lay out and style them all, for seconds at a
// time, at every change. The made ones ask the book for their pictures a few at a time, the one
// nearest the middle of the view first, and one scrolled away before it is drawn is withdrawn.
import { icon } from '../shell/ui.js';

const THUMB_MARGIN = '400px 0px';
// Thumbnails asked of the book at a time: one drawn while the next waits in its queue, so that the
// queue goes on to it without a text job in between, and nothing piles up there while the column
// is dragged through the book. The others wait here, where the nearest is chosen next.
const THUMBS_ASKED = 2;
// Thumbnails each side of the page the book opens on that are there from the start: more than a
// column of the widest pages on a tall screen holds with its margins, so that the first frame
// shows no empty place even before the column is laid out.
const THUMBS_FILLED_AROUND = 30;
// How far above and below the column's view thumbnails are made as it scrolls, and how far away
// they are let go: beyond the margin of the nearness watch, so that one asked for its picture has
// been withdrawn before it goes.
const THUMB_FILL_MARGIN = 800;
const THUMB_KEEP_MARGIN = 1600;
// The places of the style sheet's column: 16 px above the first, 18 px between, and the height a
// thumbnail has until one is laid out.
const THUMB_TOP = 16;
const THUMB_GAP = 18;
const THUMB_HEIGHT = 220;
// A page box that gives no usable ratio still needs a visible thumbnail; this is the library's
// default cover shape.
const FALLBACK_ASPECT = 0.72;

function aspectOf(size) {
  const ratio = Number(size?.width) / Number(size?.height);
  return Number.isFinite(ratio) && ratio > 0 ? ratio : FALLBACK_ASPECT;
}

export class ThumbnailColumn {
  #column;
  #list;
  #book;
  #pageCount;
  #visiblePages;
  #bookmarks;
  #thumbContent;
  #thumbsMeasured = false;
  #thumbHeight = THUMB_HEIGHT;
  // The thumbnails in the column, by page: only those near its view are made, in page order, so
  // that a book of any length costs the column the same few.
  #thumbs = new Map();
  #destroyed = false;
  // Watches the made thumbnails not asked yet, so that those that come near ask for their pictures.
  #observer;
  // Thumbnails whose image failed while near: asked again only after they have left the margin,
  // or a page that cannot be drawn would be asked for again and again while it stays in view.
  #failedThumbs = new WeakSet();
  // Thumbnails near the column's view, not asked yet.
  #wantedThumbs = new Set();
  // Thumbnails asked and not made yet → whether they were withdrawn.
  #askedThumbs = new Map();
  // Watches the asked thumbnails, so that one scrolled away before it is made is withdrawn.
  #askedObserver;
  #stopResize;

  // `column` is the scrolled element and `list` the list inside it. `book` gives each page's
  // picture (`thumbnailURL`, `withdrawThumbnail`) and the page box; `visiblePages()` and
  // `bookmarks()` (a set of pages) are asked whenever thumbnails are made or marked; a click on a
  // thumbnail calls `goTo` with its page. The thumbnails around `openingPage` are made at once.
  constructor(column, list, { book, pageCount, openingPage, visiblePages, bookmarks, goTo }) {
    this.#column = column;
    this.#list = list;
    this.#book = book;
    this.#pageCount = pageCount;
    this.#visiblePages = visiblePages;
    this.#bookmarks = bookmarks;
    const aspect = aspectOf(book.pageSize);
    const bookmark = icon('bookmarkFill', { size: 15 });
    this.#thumbContent = (index) =>
      `<span class="thumb-page" style="aspect-ratio: ${aspect}">` +
      '<span class="thumb-paper"><img alt="" draggable="false"></span>' +
      `<span class="thumb-bookmark">${bookmark}</span>` +
      '</span>' +
      `<span class="thumb-number">${index + 1}</span>`;
    list.style.setProperty('--thumb-count', String(pageCount));
    column.addEventListener('scroll', () => this.fillNear(), { passive: true });
    list.addEventListener('click', (event) => {
      const thumb = event.target?.closest?.('.thumb');
      if (thumb) goTo(Number(thumb.dataset.index));
    });
    this.#observer = new IntersectionObserver((entries) => this.#thumbsNear(entries), {
      root: column,
      rootMargin: THUMB_MARGIN,
    });
    this.#askedObserver = new IntersectionObserver((entries) => this.#askedLeft(entries), {
      root: column,
      rootMargin: THUMB_MARGIN,
    });
    // A taller window shows thumbnails that no scroll brought near.
    const fill = () => this.fillNear();
    window.addEventListener('resize', fill);
    this.#stopResize = () => window.removeEventListener('resize', fill);
    this.#showThumbs(openingPage - THUMBS_FILLED_AROUND, openingPage + THUMBS_FILLED_AROUND);
  }

  // The thumbnails' visibility observer (the nearness watch).
  get observer() {
    return this.#observer;
  }

  // The thumbnail of a page, when it is made.
  thumbAt(page) {
    return this.#thumbs.get(page) ?? null;
  }

  // The column was put in the page: measured, `page`'s thumbnail centred at once, and those near
  // it made.
  mounted(page) {
    this.#measure();
    this.centre(page, false);
    this.fillNear();
  }

  destroy() {
    this.#destroyed = true;
    this.#stopResize();
    this.#observer.disconnect();
    this.#askedObserver.disconnect();
    this.#wantedThumbs.clear();
  }

  // Every thumbnail has the book's page box, so one laid out gives the height that those out of
  // sight stand in with (the style sheet leaves them unrendered, or they are still empty) and that
  // every place in the column is worked out from. The first, as a laid out height depends on where
  // the box falls on the pixel grid. A column not laid out yet when the reader mounts is measured
  // at its first scroll.
  #measure() {
    const first = this.#list.firstElementChild;
    if (!first || this.#thumbsMeasured) return;
    first.style.contentVisibility = 'visible';
    const height = first.getBoundingClientRect().height;
    first.style.contentVisibility = '';
    if (!(height > 0)) return;
    this.#list.style.setProperty('--thumb-height', `${height}px`);
    this.#thumbHeight = height;
    this.#thumbsMeasured = true;
  }

  #makeThumb(index) {
    const thumb = this.#list.ownerDocument.createElement('button');
    thumb.type = 'button';
    thumb.className = 'thumb';
    thumb.dataset.index = String(index);
    thumb.title = `Page ${index + 1}`;
    thumb.style.setProperty('--i', String(index));
    thumb.innerHTML = this.#thumbContent(index);
    if (this.#visiblePages().includes(index)) thumb.classList.add('selected');
    if (this.#bookmarks().has(index)) thumb.classList.add('bookmarked');
    return thumb;
  }

  // Makes the column hold the thumbnails of pages first to last (clamped to the book) and, of those
  // it held, keeps the ones within `keep` (a range of pages) and lets the others go. The list
  // stays in page order.
  #showThumbs(first, last, keep = { first, last }) {
    const from = Math.max(0, first);
    const to = Math.min(this.#pageCount - 1, last);
    for (const [index, thumb] of this.#thumbs) {
      if (index >= Math.min(from, keep.first) && index <= Math.max(to, keep.last)) continue;
      this.#dropThumb(index, thumb);
    }
    if (from > to) return;
    const made = [];
    for (let index = from; index <= to; index += 1) {
      if (this.#thumbs.has(index)) continue;
      const thumb = this.#makeThumb(index);
      this.#thumbs.set(index, thumb);
      made.push(thumb);
    }
    if (made.length === 0) return;
    const list = this.#list;
    // Each run of new ones goes before the first held thumbnail after it.
    const held = [...list.children];
    let next = 0;
    for (const thumb of made) {
      const index = Number(thumb.dataset.index);
      while (next < held.length && Number(held[next].dataset.index) < index) next += 1;
      list.insertBefore(thumb, held[next] ?? null);
    }
    for (const thumb of made) this.#observer.observe(thumb);
  }

  // A thumbnail let go is no longer watched, and one still being drawn is withdrawn.
  #dropThumb(index, thumb) {
    this.#thumbs.delete(index);
    this.#observer.unobserve(thumb);
    this.#wantedThumbs.delete(thumb);
    this.#failedThumbs.delete(thumb);
    if (this.#askedThumbs.get(thumb) === false) {
      this.#askedThumbs.set(thumb, true);
      this.#book.withdrawThumbnail(index);
    }
    this.#askedObserver.unobserve(thumb);
    thumb.remove();
  }

  #thumbPitch() {
    return this.#thumbHeight + THUMB_GAP;
  }

  // The pages whose thumbnails lie within `margin` of the column's view, worked out from their
  // places, as a scroll costs the same in any book; run from the scroll event, before the frame
  // that shows them is drawn. A column that is not laid out keeps what it has.
  fillNear() {
    const column = this.#column;
    const view = column.getBoundingClientRect();
    if (this.#destroyed || this.#pageCount === 0 || !(view.height > 0)) return;
    this.#measure();
    const near = (margin) => {
      const pitch = this.#thumbPitch();
      const top = column.scrollTop - margin - THUMB_TOP;
      const bottom = column.scrollTop + view.height + margin - THUMB_TOP;
      return { first: Math.floor((top - this.#thumbHeight) / pitch) + 1, last: Math.floor(bottom / pitch) };
    };
    const shown = near(THUMB_FILL_MARGIN);
    this.#showThumbs(shown.first, shown.last, near(THUMB_KEEP_MARGIN));
  }

  #thumbsNear(entries) {
    for (const { target, isIntersecting } of entries) {
      if (!target.isConnected) continue;
      if (!isIntersecting) {
        this.#failedThumbs.delete(target);
        this.#wantedThumbs.delete(target);
      } else if (!this.#failedThumbs.has(target)) {
        this.#wantedThumbs.add(target);
      }
    }
    this.#askForThumbs();
  }

  #askedLeft(entries) {
    for (const { target, isIntersecting } of entries) {
      if (isIntersecting || this.#askedThumbs.get(target) !== false) continue;
      this.#askedThumbs.set(target, true);
      this.#book.withdrawThumbnail(Number(target.dataset.index));
    }
  }

  #askForThumbs() {
    while (!this.#destroyed && this.#askedThumbs.size < THUMBS_ASKED && this.#wantedThumbs.size > 0) {
      const thumb = this.#nearestWantedThumb();
      this.#wantedThumbs.delete(thumb);
      this.#loadThumb(thumb);
    }
  }

  // The one whose middle is nearest the middle of the column's view; the first reported of equals.
  #nearestWantedThumb() {
    const view = this.#column.getBoundingClientRect();
    const middle = view.top + view.height / 2;
    let nearest = null;
    let best = Infinity;
    for (const thumb of this.#wantedThumbs) {
      const box = thumb.getBoundingClientRect();
      const distance = Math.abs(box.top + box.height / 2 - middle);
      if (distance < best) {
        best = distance;
        nearest = thumb;
      }
    }
    return nearest ?? this.#wantedThumbs.values().next().value;
  }

  #loadThumb(thumb) {
    this.#observer.unobserve(thumb);
    this.#askedThumbs.set(thumb, false);
    this.#askedObserver.observe(thumb);
    const page = Number(thumb.dataset.index);
    const settled = () => {
      const withdrawn = this.#askedThumbs.get(thumb);
      this.#askedThumbs.delete(thumb);
      this.#askedObserver.unobserve(thumb);
      return withdrawn;
    };
    new Promise((resolve) => resolve(this.#book.thumbnailURL(page))).then(
      (url) => {
        settled();
        if (this.#destroyed) return;
        // Chosen before the image changes the column, which would have to be laid out again to
        // find the nearest.
        this.#askForThumbs();
        const image = thumb.querySelector('img');
        image.addEventListener(
          'load',
          () => {
            if (!this.#destroyed) image.classList.add('loaded');
          },
          { once: true },
        );
        image.src = url;
      },
      () => {
        const withdrawn = settled();
        if (this.#destroyed) return;
        // A withdrawn one is out of reach and is asked again when it next comes near.
        if (!thumb.isConnected) {
          this.#askForThumbs();
          return;
        }
        if (!withdrawn) this.#failedThumbs.add(thumb);
        this.#observer.observe(thumb);
        this.#askForThumbs();
      },
    );
  }

  // `selected` on the thumbnails of the visible pages, and on no other.
  markVisible() {
    for (const thumb of this.#list.querySelectorAll('.thumb.selected')) thumb.classList.remove('selected');
    for (const page of this.#visiblePages()) this.#thumbs.get(page)?.classList.add('selected');
  }

  // Only the thumbnails made: each one made later is marked as it is made.
  markBookmarked() {
    const marks = this.#bookmarks();
    for (const [index, thumb] of this.#thumbs) thumb.classList.toggle('bookmarked', marks.has(index));
  }

  // Scrolls `page`'s thumbnail to the middle of the column. A thumbnail not made is centred from
  // its place; the column then makes those it shows.
  centre(page, smooth) {
    if (this.#pageCount === 0) return;
    const column = this.#column;
    const thumb = this.#thumbs.get(page);
    let top;
    if (thumb) {
      const box = thumb.getBoundingClientRect();
      const offset = box.top - column.getBoundingClientRect().top;
      top = column.scrollTop + offset - (column.clientHeight - box.height) / 2;
    } else {
      top = THUMB_TOP + page * this.#thumbPitch() - (column.clientHeight - this.#thumbHeight) / 2;
    }
    if (smooth) column.scrollTo({ top, behavior: 'smooth' });
    else column.scrollTop = top;
    if (!thumb) this.fillNear();
  }
}
