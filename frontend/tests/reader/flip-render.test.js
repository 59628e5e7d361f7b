import { afterEach, describe, expect, test, vi } from 'vitest';
import { Window } from 'happy-dom';
import * as St from 'page-flip';
import { BookPage } from '../../src/reader/book-page.js';
import { hideOnlyDrawnPages, shadowsFromSecondFrame } from '../../src/reader/flip-render.js';
import { imageSize } from '../../src/documents/geometry.js';

// The real StPageFlip on happy-dom, which lays nothing out: the library's block gets the size a
// browser would give it (the wrap's width; the height that its padding makes, rounded as offsets
// are).
function stage({ width, height, pixelRatio = 1, pageWidth = 600, pageHeight = 800 }) {
  const win = new Window({ width, height });
  const doc = win.document;
  doc.body.innerHTML = '<div id="stage"><div id="wrap"><div id="book"></div></div><div id="toast"></div></div>';
  const stageElement = doc.getElementById('stage');
  Object.defineProperty(stageElement, 'clientWidth', { get: () => width });
  Object.defineProperty(stageElement, 'clientHeight', { get: () => height });
  Object.defineProperty(win, 'devicePixelRatio', { value: pixelRatio });
  const wrap = doc.getElementById('wrap');
  const blockWidth = () => parseFloat(wrap.style.width) || 0;
  const onePage = () => blockWidth() < 440;
  Object.defineProperty(win.HTMLElement.prototype, 'offsetWidth', {
    get() {
      return this.classList.contains('stf__block') ? blockWidth() : 0;
    },
  });
  Object.defineProperty(win.HTMLElement.prototype, 'offsetHeight', {
    get() {
      if (!this.classList.contains('stf__block')) return 0;
      return Math.round((blockWidth() * pageHeight) / ((onePage() ? 1 : 2) * pageWidth));
    },
  });
  return { win, doc };
}

function host(pageCount, pageWidth = 600, pageHeight = 800) {
  return {
    info: () => ({ pageCount, width: pageWidth, height: pageHeight, initialPage: 0 }),
    pageURL: vi.fn(async (page, side) => `blob:page/${page}@${side}`),
    words: vi.fn(async () => []),
    imageWords: vi.fn(async () => []),
    post: () => {},
    keydown: () => false,
    theme: () => 'light',
  };
}

// StPageFlip with its instances kept, to look at what it computed.
function keptFlips() {
  const made = [];
  class PageFlip extends St.PageFlip {
    constructor(...args) {
      super(...args);
      made.push(this);
    }
  }
  return { PageFlip, made };
}

let win;
afterEach(() => win?.happyDOM.abort());

describe('page boxes', () => {
  test.each([
    ['two pages, one pixel per CSS pixel', { width: 1000, height: 700 }],
    ['two pages on a screen of two pixels per CSS pixel', { width: 1000, height: 700, pixelRatio: 2 }],
    ['two pages of an odd width', { width: 1401, height: 1000 }],
    ['one page', { width: 560, height: 700 }],
    ['landscape pages', { width: 1000, height: 700, pageWidth: 842, pageHeight: 595 }],
  ])('%s: each page is the size of its image in device pixels, on whole device pixels', async (_, size) => {
    const { pixelRatio = 1, pageWidth = 600, pageHeight = 800 } = size;
    ({ win } = stage(size));
    const flips = keptFlips();
    const bookHost = host(10, pageWidth, pageHeight);
    new BookPage(win, bookHost, flips).start();
    const side = bookHost.pageURL.mock.calls[0][1];
    const image = imageSize({ width: pageWidth, height: pageHeight }, side);
    const rect = flips.made[0].getRender().getRect();
    expect([rect.pageWidth * pixelRatio, rect.height * pixelRatio]).toEqual([image.width, image.height]);
    for (const edge of [rect.left, rect.top]) expect(Number.isInteger(edge * pixelRatio)).toBe(true);
  });
});

describe('hiding the pages not drawn', () => {
  function book(pageCount, adapted) {
    const { doc } = stage({ width: 1000, height: 700 });
    const items = Array.from({ length: pageCount }, () => {
      const element = doc.createElement('div');
      element.className = 'page';
      return element;
    });
    const element = doc.createElement('div');
    doc.body.append(element);
    const flip = new St.PageFlip(element, { width: 600, height: 800, size: 'stretch', minWidth: 220, maxWidth: 4000, showCover: true, usePortrait: true });
    flip.loadFromHTML(items);
    if (adapted) hideOnlyDrawnPages(flip.getRender());
    return { flip, items, render: flip.getRender() };
  }

  test('pages look as the library leaves them, and a frame touches only the pages drawn', () => {
    const plain = book(60, false);
    const adapted = book(60, true);
    ({ win } = { win: null });
    // A page with no style of its own is hidden by the library's style sheet, as one it hid is.
    const styles = ({ items }) => items.map(({ style }) => style.cssText || 'display: none;');
    for (const page of [0, 7, 8, 30, 59, 31, 1]) {
      for (const { flip, render } of [plain, adapted]) {
        flip.turnToPage(page);
        render.drawFrame();
        render.drawFrame();
      }
      expect(styles(adapted)).toEqual(styles(plain));
    }
    const writes = vi.spyOn(adapted.items[20].style, 'cssText', 'set');
    adapted.flip.turnToPage(40);
    adapted.render.drawFrame();
    adapted.render.drawFrame();
    expect(writes).not.toHaveBeenCalled();
    expect(styles(adapted)).toEqual((plain.flip.turnToPage(40), plain.render.drawFrame(), styles(plain)));
  });

  test('the first frame of a book touches only the pages it draws', () => {
    const { doc } = stage({ width: 1000, height: 700 });
    const items = Array.from({ length: 5000 }, () => doc.createElement('div'));
    const writes = items.map((item) => vi.spyOn(item.style, 'cssText', 'set'));
    doc.getElementById('wrap').style.width = '900px';
    const element = doc.createElement('div');
    doc.body.append(element);
    const flip = new St.PageFlip(element, { width: 600, height: 800, size: 'stretch', minWidth: 220, maxWidth: 4000, showCover: true, usePortrait: true, startPage: 2500 });
    flip.loadFromHTML(items);
    hideOnlyDrawnPages(flip.getRender());
    flip.getRender().drawFrame();
    const written = writes.flatMap((write, i) => (write.mock.calls.length > 0 ? [i] : []));
    expect(written.length).toBeLessThanOrEqual(4);
    expect(written).toContain(2500);
  });
});

describe('the shadows of a turn', () => {
  test('are drawn from its second frame on, in every turn', () => {
    const { doc } = stage({ width: 1000, height: 700 });
    const items = Array.from({ length: 12 }, () => doc.createElement('div'));
    doc.getElementById('wrap').style.width = '900px';
    const element = doc.createElement('div');
    doc.body.append(element);
    const flip = new St.PageFlip(element, { width: 600, height: 800, size: 'stretch', minWidth: 220, maxWidth: 4000, showCover: true, drawShadow: true });
    flip.loadFromHTML(items);
    const render = flip.getRender();
    shadowsFromSecondFrame(render);
    flip.turnToPage(3);
    render.drawFrame();
    const shadow = element.querySelector('.stf__outerShadow');
    for (const turn of ['flipNext', 'flipPrev']) {
      flip[turn]();
      const seen = [1, 2, 3].map((frame) => {
        render.animation.frames[frame]();
        render.drawFrame();
        return shadow.style.display === 'block';
      });
      expect(seen).toEqual([false, true, true]);
      render.finishAnimation();
      render.drawFrame();
    }
  });
});

describe('the pages in the document', () => {
  // The pages in the library's block, by number, in their order there.
  const inBlock = (doc, pages) => [...doc.querySelector('.stf__block').children].filter((el) => el.classList.contains('page')).map((el) => pages.indexOf(el));
  const range = (first, last) => Array.from({ length: last - first + 1 }, (_, k) => first + k);

  test('only the pages near the one shown are in the block, in page order, wherever the book turns', () => {
    ({ win } = stage({ width: 1000, height: 700 }));
    const flips = keptFlips();
    const bookHost = { ...host(5000), info: () => ({ pageCount: 5000, width: 600, height: 800, initialPage: 40 }) };
    new BookPage(win, bookHost, flips).start();
    const flip = flips.made[0];
    const pages = flip.getPageCollection().getPages().map((page) => page.getElement());
    const doc = win.document;
    expect(pages).toHaveLength(5000);
    expect(doc.querySelectorAll('.page')).toHaveLength(17);
    const current = flip.getCurrentPageIndex();
    expect(inBlock(doc, pages)).toEqual(range(current - 8, current + 8));
    // A jump: the pages around the new place come in before the frame draws them, the old ones go.
    flip.turnToPage(2500);
    flip.getRender().drawFrame();
    const there = flip.getCurrentPageIndex();
    expect(inBlock(doc, pages)).toEqual(range(there - 8, there + 8));
    expect(pages[there].style.display).not.toBe('none');
    // A few pages on: those still within twice the reach stay.
    flip.turnToPage(there + 10);
    flip.getRender().drawFrame();
    expect(inBlock(doc, pages)).toEqual(range(there - 6, there + 18));
    // The ends of the book.
    flip.turnToPage(4999);
    flip.getRender().drawFrame();
    expect(inBlock(doc, pages)).toEqual(range(4991, 4999));
    flip.turnToPage(0);
    flip.getRender().drawFrame();
    expect(inBlock(doc, pages)).toEqual(range(0, 8));
  });
});
