import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { ThumbnailColumn } from '../../src/reader/thumbnail-column.js';
import { deferred, FakeObserver } from './fakes.js';

const made = [];

// A column in the page as the reader builds it, mounted at page 0 as the reader is before its
// first "page" message. `shown.visible` and `shown.bookmarks` are what the reader would answer.
function openColumn({ pageCount = 10, pageSize = { width: 600, height: 800 }, openingPage = 0, bookmarks = [] } = {}) {
  const aside = document.createElement('aside');
  aside.className = 'thumbs';
  const list = document.createElement('div');
  list.className = 'thumbs-list';
  aside.append(list);
  document.body.append(aside);
  const book = {
    pageSize,
    thumbnailURL: vi.fn(() => new Promise(() => {})),
    withdrawThumbnail: vi.fn(),
  };
  const shown = { visible: [0], bookmarks: new Set(bookmarks) };
  const goTo = vi.fn();
  const column = new ThumbnailColumn(aside, list, {
    book,
    pageCount,
    openingPage,
    visiblePages: () => shown.visible,
    bookmarks: () => shown.bookmarks,
    goTo,
  });
  made.push(column);
  column.mounted(0);
  return { column, aside, list, book, shown, goTo };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('IntersectionObserver', FakeObserver);
  FakeObserver.made = [];
});

afterEach(() => {
  for (const column of made.splice(0)) column.destroy();
  document.body.replaceChildren();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('markup', () => {
  test.each([
    [{ width: 600, height: 800 }, 'aspect-ratio: 0.75'],
    [{ width: '600" onmouseover="alert(1)', height: 800 }, 'aspect-ratio: 0.72'],
    [{ width: 0, height: 0 }, 'aspect-ratio: 0.72'],
  ])('page box %j gives %s', (pageSize, style) => {
    const { list } = openColumn({ pageCount: 2, pageSize });
    const pages = [...list.querySelectorAll('.thumb-page')];
    expect(pages.map((page) => page.getAttribute('style'))).toEqual([style, style]);
    expect(pages[0].getAttributeNames()).toEqual(['class', 'style']);
  });

  test('thumbnail markup', () => {
    const { list } = openColumn({ pageCount: 2 });
    const thumb = list.children[1];
    expect([thumb.tagName, thumb.className, thumb.dataset.index, thumb.title]).toEqual(['BUTTON', 'thumb', '1', 'Page 2']);
    expect(thumb.querySelector('.thumb-page > .thumb-paper > img').getAttribute('alt')).toBe('');
    expect(thumb.querySelector('.thumb-page > .thumb-bookmark > svg').getAttribute('width')).toBe('15');
    expect(thumb.querySelector(':scope > .thumb-number').textContent).toBe('2');
  });
});

describe('measuring', () => {
  test('the thumbnails out of sight stand in with the height of one laid out', () => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function () {
      const height = this.classList.contains('thumb') && this.style.contentVisibility === 'visible' ? 206.5 : 0;
      return { top: 0, left: 0, width: 136, height, right: 136, bottom: height };
    });
    const { list } = openColumn({ openingPage: 4 });
    expect(list.style.getPropertyValue('--thumb-height')).toBe('206.5px');
    expect(list.firstElementChild.style.contentVisibility).toBe('');
  });

  test('a column not laid out when the reader mounts is measured once it scrolls laid out', () => {
    let laidOut = false;
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function () {
      const shown = laidOut && (this.classList.contains('thumbs') || this.style.contentVisibility === 'visible');
      const height = !shown ? 0 : this.classList.contains('thumbs') ? 600 : 206.5;
      return { top: 0, left: 0, width: 136, height, right: 136, bottom: height };
    });
    const { aside, list } = openColumn({ openingPage: 4 });
    expect(list.style.getPropertyValue('--thumb-height')).toBe('');
    laidOut = true;
    aside.dispatchEvent(new Event('scroll'));
    expect(list.style.getPropertyValue('--thumb-height')).toBe('206.5px');
    expect(list.style.getPropertyValue('--thumb-count')).toBe('10');
  });
});

describe('thumbnails near the view', () => {
  test('only the thumbnails near the view are made, in page order, as it scrolls or a taller window shows more', () => {
    const { column, aside, list, book, shown } = openColumn({ pageCount: 100000, bookmarks: [150, 40000] });
    const madeNow = () => [...list.children].map((thumb) => Number(thumb.dataset.index));
    const range = (first, last) => Array.from({ length: last - first + 1 }, (_, k) => first + k);
    // Before the column is laid out: those around the opening page.
    expect(madeNow()).toEqual(range(0, 30));
    expect(list.style.getPropertyValue('--thumb-count')).toBe('100000');
    expect(madeNow().every((index) => column.observer.watched.has(column.thumbAt(index)))).toBe(true);
    // Laid out: thumbnails 82 px high, 100 px apart, in a 500 px view scrolled to thumbnail 148.
    let viewHeight = 500;
    aside.getBoundingClientRect = () => ({ top: 0, bottom: viewHeight, height: viewHeight });
    Object.defineProperty(aside, 'clientHeight', { get: () => viewHeight });
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function () {
      const height = this.classList.contains('thumb') && this.style.contentVisibility === 'visible' ? 82 : 0;
      return { top: 0, left: 0, width: 136, height, right: 136, bottom: height };
    });
    column.observer.report(column.thumbAt(2));
    expect(book.thumbnailURL.mock.calls).toEqual([[2]]);
    aside.scrollTop = 14800;
    aside.dispatchEvent(new Event('scroll'));
    // Made within 800 px of the view; the ones near the first page went, the one asked withdrawn.
    expect(madeNow()).toEqual(range(140, 160));
    expect(book.withdrawThumbnail.mock.calls).toEqual([[2]]);
    expect(column.thumbAt(150).classList.contains('bookmarked')).toBe(true);
    expect(column.thumbAt(150).querySelector('.thumb-number').textContent).toBe('151');
    viewHeight = 800;
    window.dispatchEvent(new Event('resize'));
    expect(madeNow()).toEqual(range(140, 163));
    // A little way back: those still within 1600 px stay.
    aside.scrollTop = 14000;
    aside.dispatchEvent(new Event('scroll'));
    expect(madeNow()).toEqual(range(132, 163));
    // A turn far away centres its thumbnail from its place and makes those around it.
    vi.spyOn(aside, 'scrollTo').mockImplementation(({ top }) => {
      aside.scrollTop = top;
    });
    shown.visible = [40000];
    column.markVisible();
    column.centre(40000, true);
    expect(aside.scrollTop).toBe(16 + 40000 * 100 - (800 - 82) / 2);
    expect(madeNow()).toEqual(range(39988, 40012));
    expect(column.thumbAt(40000).classList.contains('selected')).toBe(true);
    expect(column.thumbAt(40000).classList.contains('bookmarked')).toBe(true);
    shown.bookmarks = new Set([40001]);
    column.markBookmarked();
    expect([column.thumbAt(40000).classList.contains('bookmarked'), column.thumbAt(40001).classList.contains('bookmarked')]).toEqual([
      false,
      true,
    ]);
  });

  test('a thumbnail near the view asks once; a failed one asks again only after leaving and coming back', async () => {
    const { column, aside, list, book, goTo } = openColumn();
    const thumb = list.children[4];
    expect(column.observer.options).toEqual({ root: aside, rootMargin: '400px 0px' });
    const first = deferred();
    book.thumbnailURL.mockReturnValueOnce(first.promise);
    column.observer.report(thumb);
    expect(book.thumbnailURL.mock.calls).toEqual([[4]]);
    expect(column.observer.watched.has(thumb)).toBe(false);

    first.reject(new Error('render failed'));
    await vi.runAllTimersAsync();
    expect(column.observer.watched.has(thumb)).toBe(true);
    column.observer.report(thumb); // what observing it again reports while it is still near
    expect(book.thumbnailURL).toHaveBeenCalledTimes(1);
    column.observer.report(thumb, false);
    book.thumbnailURL.mockResolvedValueOnce('blob:thumb-4');
    column.observer.report(thumb);
    await vi.runAllTimersAsync();
    const image = thumb.querySelector('img');
    expect(image.getAttribute('src')).toBe('blob:thumb-4');
    image.dispatchEvent(new Event('load'));
    expect(image.classList.contains('loaded')).toBe(true);

    thumb.click();
    expect(goTo.mock.calls).toEqual([[4]]);
  });

  // The thumbnails' requests, each settled by the test: page → deferred.
  function heldThumbnails(book) {
    const held = new Map();
    book.thumbnailURL.mockImplementation((page) => {
      held.set(page, deferred());
      return held.get(page).promise;
    });
    return held;
  }

  test('the thumbnails near the view are drawn nearest its middle first', async () => {
    const { column, aside, list, book } = openColumn();
    const held = heldThumbnails(book);
    aside.getBoundingClientRect = () => ({ top: 0, height: 600 });
    const thumbs = [...list.children];
    // 100 px apart, the seventh in the middle of the view.
    thumbs.forEach((thumb, i) => {
      thumb.getBoundingClientRect = () => ({ top: 250 + (i - 6) * 100, height: 100 });
    });
    column.observer.reportAll(thumbs);
    for (let drawn = 0; drawn < thumbs.length; drawn += 1) {
      held.get(book.thumbnailURL.mock.calls[drawn][0]).resolve(`blob:thumb-${drawn}`);
      await vi.runAllTimersAsync();
    }
    expect(book.thumbnailURL.mock.calls.map(([page]) => page)).toEqual([6, 5, 7, 4, 8, 3, 9, 2, 1, 0]);
  });

  test('a thumbnail scrolled out of reach before it is made is withdrawn and never drawn', async () => {
    const { column, list, book } = openColumn();
    const held = heldThumbnails(book);
    const thumbs = [...list.children];
    const asked = () => book.thumbnailURL.mock.calls.map(([page]) => page);
    column.observer.reportAll(thumbs.slice(0, 5));
    const askedObserver = FakeObserver.made.find((o) => o !== column.observer && o.watched.has(thumbs[1]));
    // Not asked yet: forgotten. Asked and waiting: withdrawn from the book's queue.
    column.observer.report(thumbs[2], false);
    askedObserver.report(thumbs[1], false);
    expect(book.withdrawThumbnail.mock.calls).toEqual([[1]]);
    held.get(1).reject(new Error('cancelled'));
    held.get(0).resolve('blob:thumb-0');
    await vi.runAllTimersAsync();
    expect(asked()).toEqual([0, 1, 3, 4]);
    expect(thumbs[2].querySelector('img').hasAttribute('src')).toBe(false);
    // Each is asked again when it comes near again, the withdrawn one not taken for a failure.
    expect([column.observer.watched.has(thumbs[1]), column.observer.watched.has(thumbs[2])]).toEqual([true, true]);
    held.get(3).resolve('blob:thumb-3');
    await vi.runAllTimersAsync();
    column.observer.reportAll([thumbs[1], thumbs[2]]);
    expect(asked()).toEqual([0, 1, 3, 4, 1]);
    held.get(4).resolve('blob:thumb-4');
    await vi.runAllTimersAsync();
    expect(asked()).toEqual([0, 1, 3, 4, 1, 2]);
  });
});

describe('destroy', () => {
  test('late thumbnails touch nothing', async () => {
    const { column, list, book } = openColumn();
    const [loaded, failed] = [deferred(), deferred()];
    book.thumbnailURL
      .mockResolvedValueOnce('blob:thumb-0')
      .mockReturnValueOnce(loaded.promise)
      .mockReturnValueOnce(failed.promise);
    const [shownThumb, late, lost] = list.children;
    column.observer.report(shownThumb);
    await vi.runAllTimersAsync();
    column.observer.report(late);
    column.observer.report(lost);
    const observe = vi.spyOn(column.observer, 'observe');
    column.destroy();
    shownThumb.querySelector('img').dispatchEvent(new Event('load'));
    loaded.resolve('blob:thumb-1');
    failed.reject(new Error('cancelled'));
    await vi.runAllTimersAsync();
    expect(shownThumb.querySelector('img').classList.contains('loaded')).toBe(false);
    expect(late.querySelector('img').hasAttribute('src')).toBe(false);
    expect(observe).not.toHaveBeenCalled();
  });
});
