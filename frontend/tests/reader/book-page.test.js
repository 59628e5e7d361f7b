import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { Window } from 'happy-dom';
import { BookPage, findHost } from '../../src/reader/book-page.js';

// A stand-in for StPageFlip with the calls the book page makes. Like the library, it announces a
// new state before taking it on.
function fakeSt() {
  const made = [];
  class PageFlip {
    constructor(element, options) {
      this.element = element;
      this.options = options;
      this.settings = { ...options, showPageCorners: true };
      this.state = 'read';
      this.index = options.startPage;
      this.orientation = 'landscape';
      this.handlers = {};
      this.calls = [];
      made.push(this);
    }
    // The library puts the pages into its block, as this does into the book element.
    loadFromHTML(items) {
      this.items = items;
      this.element.append(...items);
    }
    on(name, callback) {
      (this.handlers[name] ??= []).push(callback);
      return this;
    }
    emit(name, data) {
      for (const callback of this.handlers[name] ?? []) callback({ data, object: this });
    }
    getCurrentPageIndex() {
      return this.index;
    }
    getOrientation() {
      return this.orientation;
    }
    getState() {
      return this.state;
    }
    getSettings() {
      return this.settings;
    }
    update() {}
    flipNext() {
      this.calls.push('flipNext');
      this.state = 'flipping';
    }
    flipPrev() {
      this.calls.push('flipPrev');
      this.state = 'flipping';
    }
    turnToPage(page) {
      this.calls.push(`turnToPage ${page}`);
      this.index = this.orientation === 'landscape' && page > 0 && page % 2 === 0 ? page - 1 : page;
      this.emit('flip', this.index);
    }
    // Ends an animated turn on the spread starting at `index`.
    finish(index) {
      this.index = index;
      this.emit('flip', index);
      this.emit('changeState', 'read');
      this.state = 'read';
    }
  }
  return { PageFlip, made };
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const lineOfWords = (count) =>
  Array.from({ length: count }, (_, i) => [0.1 + i * 0.08, 0.1, 0.06, 0.02, `w${i}`, {}]);

function fakeHost({ pageCount = 10, initialPage, words } = {}) {
  const posts = [];
  return {
    posts,
    info: () => ({ pageCount, width: 600, height: 800, initialPage }),
    pageURL: vi.fn(async (page) => `blob:page/${page}`),
    words: vi.fn(async (page, urgent) => (words ? words(page, urgent) : [])),
    imageWords: vi.fn(async () => []),
    post: (message) => posts.push(message),
    keydown: vi.fn(() => false),
    theme: () => 'dark',
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function openBook(hostOptions) {
  const win = new Window({ width: 1000, height: 700 });
  win.document.body.innerHTML =
    '<div id="stage"><div id="wrap"><div id="book"></div></div><div id="toast"></div></div>';
  const host = fakeHost(hostOptions);
  const St = fakeSt();
  new BookPage(win, host, St).start();
  return { win, doc: win.document, host, flip: St.made[0], api: win.book };
}

let opened;
function open(hostOptions) {
  opened = openBook(hostOptions);
  return opened;
}
afterEach(() => opened?.win.happyDOM.abort());

const yellow = { mode: 'highlight', color: '#FFE066', name: 'yellow' };
const mouse = (win, type, target) =>
  target.dispatchEvent(new win.MouseEvent(type, { bubbles: true, cancelable: true, clientX: 1, clientY: 1 }));
const wordLayer = (doc, page) => doc.querySelectorAll('.page .words')[page];

describe('start-up', () => {
  test('builds the pages, creates the book with the listed options and posts page then ready', () => {
    const { doc, host, flip } = open({ pageCount: 5 });
    expect(flip.options).toEqual({
      startPage: 0,
      width: 600,
      height: 800,
      size: 'stretch',
      minWidth: 220,
      maxWidth: 4000,
      minHeight: 100,
      maxHeight: 4000,
      showCover: true,
      usePortrait: true,
      autoSize: true,
      drawShadow: true,
      maxShadowOpacity: 0.45,
      flippingTime: 700,
      mobileScrollSupport: false,
      startZIndex: 1,
    });
    expect(host.posts).toEqual([{ type: 'page', index: 0, spread: true }, { type: 'ready' }]);
    const pages = [...doc.querySelectorAll('#book > .page')];
    expect(pages).toHaveLength(5);
    expect(pages.map((p) => p.dataset.density ?? '')).toEqual(['hard', '', '', '', 'hard']);
    expect([...pages[2].children].map((c) => c.tagName.toLowerCase() + (c.className ? `.${c.className}` : ''))).toEqual([
      'img',
      'div.marks',
      'div.trans',
      'div.words',
    ]);
    expect(doc.documentElement.dataset.theme).toBe('dark');
    expect(doc.getElementById('wrap').classList.contains('ready')).toBe(true);
  });

  test('asks images and background words for the thirteen pages around the start page', () => {
    const { host, flip } = open({ pageCount: 40, initialPage: 20 });
    expect(flip.options.startPage).toBe(20);
    const asked = host.pageURL.mock.calls.map(([page]) => page);
    expect(asked.slice(0, 13)).toEqual([20, 21, 19, 22, 23, 18, 24, 25, 17, 26, 27, 16, 28]);
    expect(host.words.mock.calls.every(([, urgent]) => urgent === false)).toBe(true);
  });

  test('a start page outside the book is clamped', () => {
    expect(open({ pageCount: 3, initialPage: 9 }).flip.options.startPage).toBe(2);
  });

  test('without a host in the parent window there is nothing to start', () => {
    const win = new Window();
    expect(findHost(win)).toBe(null);
  });
});

describe('page images', () => {
  // A stage of the given size, and the size observers the book page makes, to be called by hand.
  function sizedBook(width, height) {
    const win = new Window({ width, height });
    win.document.body.innerHTML =
      '<div id="stage"><div id="wrap"><div id="book"></div></div><div id="toast"></div></div>';
    const stage = win.document.getElementById('stage');
    const size = { width, height };
    Object.defineProperty(stage, 'clientWidth', { get: () => size.width });
    Object.defineProperty(stage, 'clientHeight', { get: () => size.height });
    const observers = [];
    win.ResizeObserver = class {
      constructor(callback) {
        observers.push(callback);
      }
      observe() {}
    };
    watchDecoding(win);
    const host = fakeHost({ pageCount: 40, initialPage: 20 });
    host.pageURL = vi.fn(async (page, side) => `blob:page/${page}@${side}`);
    opened = { win };
    new BookPage(win, host, fakeSt()).start();
    // As the engine does it: the window's resize event first, then the size observers.
    const resize = (w, h) => {
      size.width = w;
      size.height = h;
      win.dispatchEvent(new win.Event('resize'));
      for (const callback of observers) callback();
    };
    return { win, doc: win.document, host, resize };
  }
  const wait = (win, ms) => new Promise((resolve) => win.setTimeout(resolve, ms));
  let decoded;
  beforeEach(() => {
    decoded = [];
  });
  function watchDecoding(win) {
    win.HTMLImageElement.prototype.decode = function () {
      decoded.push(this);
      return Promise.resolve();
    };
  }
  const sides = (host) => [...new Set(host.pageURL.mock.calls.map(([, side]) => side))];

  test('are asked at the size a page is shown, and again larger once the window has grown', async () => {
    // 1000 × 700: two pages of 436 × 581.3 px.
    const { win, doc, host, resize } = sizedBook(1000, 700);
    expect(host.pageURL).toHaveBeenCalledTimes(13);
    expect(sides(host)).toEqual([582]);
    await settle();
    const img = doc.querySelector('img[data-page="20"]');
    expect(img.getAttribute('src')).toBe('blob:page/20@582');
    // Decoded ahead of the turn that will show it.
    expect(decoded).toContain(img);

    // Smaller: the images stay as they are.
    resize(900, 600);
    await wait(win, 300);
    expect(host.pageURL).toHaveBeenCalledTimes(13);

    // Larger (two pages of 636 × 848 px): asked again after the window has stopped growing.
    resize(1400, 1000);
    expect(host.pageURL).toHaveBeenCalledTimes(13);
    await wait(win, 300);
    expect(host.pageURL).toHaveBeenCalledTimes(26);
    expect(sides(host)).toEqual([582, 848]);
    await settle();
    expect(img.getAttribute('src')).toBe('blob:page/20@848');
    expect(img.dataset.src).toBe('blob:page/20@848');
  });

  test('a larger image that fails leaves the shown one and is asked again next time', async () => {
    const { win, doc, host, resize } = sizedBook(1000, 700);
    await settle();
    host.pageURL.mockImplementation(async (page, side) => {
      if (side > 582) throw new Error('no memory');
      return `blob:page/${page}@${side}`;
    });
    resize(1400, 1000);
    await wait(win, 300);
    await settle();
    const img = doc.querySelector('img[data-page="20"]');
    expect(img.getAttribute('src')).toBe('blob:page/20@582');
    host.pageURL.mockImplementation(async (page, side) => `blob:page/${page}@${side}`);
    // A little larger still (pages of 636.5 × 848.7 px).
    resize(1401, 1000);
    await wait(win, 300);
    await settle();
    expect(img.getAttribute('src')).toBe('blob:page/20@849');
  });
});

describe('a page image that could not be made', () => {
  test('is asked again while its page is in view, a few times, later each time', async () => {
    const win = new Window({ width: 1000, height: 700 });
    win.document.body.innerHTML = '<div id="stage"><div id="wrap"><div id="book"></div></div><div id="toast"></div></div>';
    // The book page's timers, run by hand.
    const timers = [];
    win.setTimeout = (callback, delay) => timers.push({ callback, delay });
    const runTimers = async () => {
      const due = timers.splice(0);
      for (const { callback } of due) callback();
      await settle();
      return due.map(({ delay }) => delay);
    };
    const host = fakeHost({ pageCount: 10, initialPage: 3 });
    const failing = new Set([3, 4, 9]);
    host.pageURL = vi.fn(async (page) => {
      if (failing.has(page)) throw new Error('render failed');
      return `blob:page/${page}`;
    });
    opened = { win };
    const St = fakeSt();
    new BookPage(win, host, St).start();
    const asks = (page) => host.pageURL.mock.calls.filter(([asked]) => asked === page).length;
    await settle();
    expect([asks(3), asks(4), asks(9)]).toEqual([1, 1, 1]);
    // 3 and 4 are the spread in view; 9 is only near and waits for the next preload.
    expect(await runTimers()).toEqual([1000, 1000]);
    expect([asks(3), asks(4), asks(9)]).toEqual([2, 2, 1]);
    failing.delete(3);
    expect(await runTimers()).toEqual([2000, 2000]);
    expect(win.document.querySelector('img[data-page="3"]').getAttribute('src')).toBe('blob:page/3');
    expect(await runTimers()).toEqual([3000]);
    expect(await runTimers()).toEqual([]);
    expect([asks(3), asks(4), asks(9)]).toEqual([3, 4, 1]);
  });
});

describe('pages made as they come near', () => {
  const made = (doc) => [...doc.querySelectorAll('#book > .page')].flatMap((p, i) => (p.querySelector('img') ? [i] : []));

  test('every page is in the book, and only the pages around the one shown hold their layers', () => {
    const { doc, flip, api } = open({ pageCount: 300, initialPage: 150 });
    expect(flip.items).toHaveLength(300);
    expect(doc.querySelectorAll('#book > .page')).toHaveLength(300);
    expect(made(doc)).toEqual([146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 158]);
    flip.index = 151;
    api.goTo(250);
    // Around the target, and around the spread the book then shows.
    const around = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
    expect(made(doc)).toEqual([...around(146, 158), ...around(245, 258)]);
    expect(doc.querySelector('img[data-page="250"]')).not.toBe(null);
  });

  test('what is shown on a far page appears on it once it comes near', async () => {
    const { doc, flip, api } = open({ pageCount: 300 });
    api.setHighlights([{ id: 'far', page: 200, start: 0, end: 1, rects: [{ x: 0.5, y: 0.5, w: 0.1, h: 0.02 }], color: '#f00' }]);
    expect(doc.querySelectorAll('.mark')).toHaveLength(0);
    flip.index = 1;
    api.goTo(200);
    await settle();
    const page = doc.querySelectorAll('#book > .page')[200];
    expect([...page.querySelectorAll('.marks .mark')].map((m) => m.style.left)).toEqual(['49.8%']);
  });
});

describe('turnTo', () => {
  test.each([
    ['the next spread flips forward', 1, 4, 'flipNext'],
    ['the previous spread flips back', 3, 1, 'flipPrev'],
    ['back to the cover flips back', 1, 0, 'flipPrev'],
    ['from the cover, page 2 flips forward', 0, 2, 'flipNext'],
    ['a far page jumps', 1, 5, 'turnToPage 5'],
    ['past the end is clamped and jumps', 1, 99, 'turnToPage 9'],
  ])('%s', (_, from, target, call) => {
    const { flip, api } = open({ pageCount: 10 });
    flip.index = from;
    api.goTo(target);
    expect(flip.calls).toEqual([call]);
  });

  test('a page of the current spread does nothing', () => {
    const { flip, api } = open({ pageCount: 10 });
    flip.index = 3;
    api.goTo(4);
    expect(flip.calls).toEqual([]);
  });

  test('in one-page layout every page is a spread', () => {
    const { flip, api } = open({ pageCount: 10 });
    flip.orientation = 'portrait';
    flip.index = 2;
    api.goTo(3);
    flip.state = 'read';
    api.goTo(1);
    expect(flip.calls).toEqual(['flipNext', 'flipPrev']);
  });

  test('a jump reports the new page', () => {
    const { flip, host, api } = open({ pageCount: 10 });
    flip.index = 1;
    host.posts.length = 0;
    api.goTo(6);
    expect(host.posts.at(-1)).toEqual({ type: 'page', index: 5, spread: true });
  });

  test('while the book is busy only the last target waits, and is taken once at rest', async () => {
    const { flip, host, api } = open({ pageCount: 20 });
    api.next();
    api.goTo(9);
    api.goTo(13);
    expect(flip.calls).toEqual(['flipNext']);
    flip.finish(1);
    // Replayed after a zero-delay timer, once the library has taken on the new state.
    expect(flip.calls).toEqual(['flipNext']);
    await settle();
    expect(flip.calls).toEqual(['flipNext', 'turnToPage 13']);
    expect(host.posts.at(-1)).toEqual({ type: 'page', index: 13, spread: true });
    expect(host.posts.some((m) => m.type === 'page' && m.index === 9)).toBe(false);
  });

  test('a change of layout reports the page with its new spread flag', () => {
    const { flip, host } = open({ pageCount: 10 });
    flip.orientation = 'portrait';
    flip.emit('changeOrientation', 'portrait');
    expect(host.posts.at(-1)).toEqual({ type: 'page', index: 0, spread: false });
  });
});

describe('words', () => {
  test('the first answer for a page wins, an urgent request overriding a waiting one', async () => {
    const answers = [];
    const { doc, host, flip, api } = open({
      pageCount: 1,
      words: () => {
        const d = deferred();
        answers.push(d);
        return d.promise;
      },
    });
    // The start-up asked in the background, and a page report asks in the background again.
    expect(answers).toHaveLength(1);
    flip.emit('flip', 0);
    expect(answers).toHaveLength(1);
    // A tool asks urgently, once.
    api.setTool(yellow);
    expect(answers).toHaveLength(2);
    api.setTool(yellow);
    expect(answers).toHaveLength(2);
    answers[1].resolve(lineOfWords(2));
    await settle();
    answers[0].resolve(lineOfWords(5));
    await settle();
    expect(doc.querySelectorAll('.words .word')).toHaveLength(2);
    // Marks are drawn from the two words of the first answer.
    api.setHighlights([{ id: 'h', page: 0, start: 0, end: 4, color: '#f00' }]);
    expect(host.posts.at(-1)).toEqual({ type: 'highlightRects', id: 'h', rects: [{ x: 0.1, y: 0.1, w: 0.14, h: 0.02 }] });
  });

  test('a failed request leaves the page with an empty list', async () => {
    const { win, doc, host, api } = open({ pageCount: 1, words: () => Promise.reject(new Error('no')) });
    await settle();
    expect(wordLayer(doc, 0).children).toHaveLength(0);
    // Known and empty: the tool asks no more, and a press goes on to the text in the image.
    api.setTool(yellow);
    expect(host.words).toHaveBeenCalledTimes(1);
    mouse(win, 'mousedown', wordLayer(doc, 0));
    expect(doc.getElementById('toast').textContent).toBe('Reading the text on this page…');
  });

  test('word boxes are placed in percentages of the page', async () => {
    const { doc } = open({ pageCount: 1, words: () => [[0.25, 0.5, 0.1, 0.02, 'x']] });
    await settle();
    const span = doc.querySelector('.words .word');
    expect(span.dataset.i).toBe('0');
    expect([span.style.left, span.style.top, span.style.width, span.style.height]).toEqual(['25%', '50%', '10%', '2%']);
  });
});

describe('highlighter and eraser', () => {
  const span = (doc, i, page = 0) => wordLayer(doc, page).querySelector(`.word[data-i="${i}"]`);
  const erased = (host) => host.posts.filter((m) => m.type === 'removeHighlight').map((m) => m.id);

  async function withWords(extra = {}) {
    const ctx = open({ pageCount: 4, words: (page) => (page === 0 ? lineOfWords(10) : []), ...extra });
    await settle();
    return ctx;
  }

  test('a drag from a later word back to an earlier one highlights the range in order', async () => {
    const { win, doc, host, api } = await withWords();
    api.setTool(yellow);
    const seenByLibrary = vi.fn();
    doc.querySelector('.page').addEventListener('mousedown', seenByLibrary);
    host.posts.length = 0;
    mouse(win, 'mousedown', span(doc, 7));
    mouse(win, 'mousemove', span(doc, 3));
    expect(doc.querySelectorAll('.marks .mark.preview')).toHaveLength(1);
    mouse(win, 'mouseup', doc.body);
    expect(seenByLibrary).not.toHaveBeenCalled();
    expect(host.posts).toHaveLength(1);
    const message = host.posts[0];
    expect(message).toMatchObject({
      type: 'highlight',
      page: 0,
      start: 3,
      end: 7,
      text: 'w3 w4 w5 w6 w7',
      color: 'yellow',
      rects: [{ x: 0.34, y: 0.1, w: 0.38, h: 0.02 }],
    });
    expect(message.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(doc.getElementById('toast').textContent).toBe('Added to My Words');
    const marks = [...doc.querySelectorAll('.marks .mark')];
    expect(marks).toHaveLength(1);
    expect(marks[0].style.backgroundColor.toLowerCase()).toMatch(/#ffe066|rgb\(255, 224, 102\)/);
  });

  test('a press and release on one word highlights it; a new highlight replaces those it overlaps', async () => {
    const { win, doc, host, api } = await withWords({ words: (page) => (page < 2 ? lineOfWords(10) : []) });
    api.setHighlights([
      { id: 'a', page: 0, start: 0, end: 2, rects: [], color: '#f00' },
      { id: 'b', page: 0, start: 6, end: 8, rects: [], color: '#f00' },
      { id: 'c', page: 1, start: 0, end: 9, rects: [], color: '#f00' },
    ]);
    api.setTool(yellow);
    host.posts.length = 0;
    mouse(win, 'mousedown', span(doc, 2));
    mouse(win, 'mouseup', doc.body);
    const [made] = host.posts;
    expect(made).toMatchObject({ start: 2, end: 2, text: 'w2' });
    // What the eraser finds: b, c and the new one; a is gone.
    api.setTool({ mode: 'erase' });
    for (const [page, i] of [[0, 0], [0, 1], [0, 2], [0, 7], [1, 0]]) mouse(win, 'mousedown', span(doc, i, page));
    expect(erased(host)).toEqual([made.id, 'b', 'c']);
  });

  test('the eraser removes the first highlight holding the word', async () => {
    const { win, doc, host, api } = await withWords();
    api.setHighlights([
      { id: 'a', page: 0, start: 0, end: 4, color: '#f00' },
      { id: 'b', page: 0, start: 3, end: 6, color: '#0f0' },
    ]);
    api.setTool({ mode: 'erase' });
    host.posts.length = 0;
    mouse(win, 'mousedown', span(doc, 4));
    expect(host.posts).toEqual([{ type: 'removeHighlight', id: 'a' }]);
    // b alone is left.
    expect(doc.querySelectorAll('.marks .mark')).toHaveLength(1);
    mouse(win, 'mousedown', span(doc, 0));
    mouse(win, 'mousedown', span(doc, 9));
    mouse(win, 'mousedown', span(doc, 4));
    expect(erased(host)).toEqual(['a', 'b']);
  });

  test('a press on a page whose words have not arrived only prepares the text', async () => {
    const pending = deferred();
    const { win, doc, host, api, flip } = open({ pageCount: 4, words: () => pending.promise });
    flip.index = 1;
    api.setTool(yellow);
    // The tool asks the pages around the current one urgently.
    const urgent = host.words.mock.calls.filter(([, u]) => u).map(([p]) => p);
    expect(urgent.sort()).toEqual([0, 1, 2]);
    const layer = doc.querySelectorAll('.page .words')[1];
    mouse(win, 'mousedown', layer);
    expect(doc.getElementById('toast').textContent).toBe('Preparing the text of this page…');
    pending.resolve(lineOfWords(3));
    await settle();
    expect(doc.getElementById('toast').textContent).toBe('Ready. You can highlight now.');
    // No drag was started: none is shown, and letting the button go makes no highlight.
    expect(doc.querySelectorAll('.mark.preview')).toHaveLength(0);
    mouse(win, 'mouseup', doc.body);
    expect(host.posts.some((m) => m.type === 'highlight')).toBe(false);
  });

  test('a press on a page without words reads the text in its image', async () => {
    const { win, doc, host, api } = await withWords();
    host.imageWords.mockResolvedValueOnce([[0.1, 0.1, 0.3, 0.2, 'ballon']]);
    api.setTool(yellow);
    const layer = doc.querySelectorAll('.page .words')[1];
    mouse(win, 'mousedown', layer);
    expect(doc.getElementById('toast').textContent).toBe('Reading the text on this page…');
    await settle();
    expect(doc.getElementById('toast').textContent).toBe('Ready. Click a bubble to highlight it.');
    expect(layer.querySelectorAll('.word')).toHaveLength(1);
  });

  test.each([
    ['no text found', () => Promise.resolve([]), 'There is no text on this page.'],
    ['recognition fails', () => Promise.reject(new Error('model')), 'The text on this page could not be read.'],
  ])('image text: %s', async (_, answer, notice) => {
    const { win, doc, host, api } = await withWords();
    host.imageWords.mockImplementationOnce(answer);
    api.setTool(yellow);
    mouse(win, 'mousedown', doc.querySelectorAll('.page .words')[2]);
    await settle();
    expect(doc.getElementById('toast').textContent).toBe(notice);
  });

  test('without a tool the press goes on to the library', async () => {
    const { win, doc } = await withWords();
    const seenByLibrary = vi.fn();
    doc.querySelector('.page').addEventListener('mousedown', seenByLibrary);
    mouse(win, 'mousedown', span(doc, 1));
    expect(seenByLibrary).toHaveBeenCalled();
  });

  test('a tool turns the folded corners off and a tool change drops the drag', async () => {
    const { win, doc, host, api, flip } = await withWords();
    api.setTool(yellow);
    expect(flip.settings.showPageCorners).toBe(false);
    expect(doc.body.classList.contains('tool-highlight')).toBe(true);
    mouse(win, 'mousedown', span(doc, 1));
    expect(doc.querySelectorAll('.mark.preview')).toHaveLength(1);
    api.setTool({ mode: 'erase' });
    expect(doc.querySelectorAll('.mark.preview')).toHaveLength(0);
    mouse(win, 'mouseup', doc.body);
    expect(host.posts.some((m) => m.type === 'highlight')).toBe(false);
    expect(doc.body.className).toBe('tool-erase');
    api.setTool(null);
    expect(flip.settings.showPageCorners).toBe(true);
    expect(doc.body.className).toBe('');
  });
});

describe('marks', () => {
  test('stored rectangles are drawn until the words arrive; rectangles a highlight lacks are posted once', async () => {
    const pending = deferred();
    const { doc, host, api } = open({ pageCount: 2, words: (p) => (p === 0 ? pending.promise : []) });
    api.setHighlights([
      { id: 'stored', page: 0, start: 0, end: 1, rects: [{ x: 0.5, y: 0.5, w: 0.1, h: 0.02 }], color: '#f00' },
      { id: 'new', page: 0, start: 3, end: 4, color: '#0f0' },
    ]);
    const marks = () => [...doc.querySelectorAll('.page')[0].querySelectorAll('.marks .mark')];
    expect(marks().map((m) => m.style.left)).toEqual(['49.8%']);
    host.posts.length = 0;
    pending.resolve(lineOfWords(6));
    await settle();
    expect(marks().map((m) => parseFloat(m.style.left).toFixed(1))).toEqual(['9.8', '33.8']);
    expect(host.posts).toEqual([{ type: 'highlightRects', id: 'new', rects: [{ x: 0.34, y: 0.1, w: 0.14, h: 0.02 }] }]);
    // The host stores them and sends the list back with them: nothing more to post.
    api.setHighlights([{ id: 'new', page: 0, start: 3, end: 4, color: '#0f0', rects: host.posts[0].rects }]);
    expect(host.posts).toHaveLength(1);
  });

  test('a highlight on a page without words asks for its recognised text and is then drawn from it', async () => {
    const pending = deferred();
    const { doc, host, api } = open({ pageCount: 3, words: (p) => (p === 1 ? pending.promise : []) });
    host.imageWords.mockImplementation(async (p) => [[0.2, 0.3, 0.25, 0.1, `balloon ${p}`]]);
    await settle();
    // Page 0: words known and empty when the list arrives; page 1: empty words arrive later.
    api.setHighlights([
      { id: 'a', page: 0, start: 0, end: 0, color: '#f00' },
      { id: 'b', page: 1, start: 0, end: 0, color: '#0f0' },
    ]);
    pending.resolve([]);
    await settle();
    expect(host.imageWords.mock.calls.map(([p]) => p).sort()).toEqual([0, 1]);
    expect(doc.querySelectorAll('.page')[0].querySelectorAll('.marks .mark')).toHaveLength(1);
    expect(host.posts.filter((m) => m.type === 'highlightRects').map((m) => m.id).sort()).toEqual(['a', 'b']);
    // The page without a highlight is not recognised.
    expect(host.imageWords).not.toHaveBeenCalledWith(2);
  });

  test('the spoken mark is painted once the words are there, and only while it is current', async () => {
    const pending = deferred();
    const { doc, host, api } = open({ pageCount: 20, words: (p) => (p === 15 ? pending.promise : lineOfWords(4)) });
    await settle();
    const spokenOn = (p) => doc.querySelectorAll('.page')[p].querySelectorAll('.mark.spoken').length;
    expect(host.words).not.toHaveBeenCalledWith(15, false);
    const first = api.setSpoken({ page: 15, start: 1, end: 1 });
    expect(host.words).toHaveBeenCalledWith(15, false);
    const second = api.setSpoken({ page: 0, start: 2, end: 2 });
    await second;
    expect(spokenOn(0)).toBe(1);
    pending.resolve(lineOfWords(4));
    await first;
    expect(spokenOn(15)).toBe(0);
    await api.setSpoken(null);
    expect(spokenOn(0)).toBe(0);
  });
});

describe('translation', () => {
  const bubble = {
    kind: 'bubble', text: 'ein langes Wort', size: 0.03, lineHeight: 0.035,
    lines: [
      { x: 0.5, y: 0.1, words: [{ text: 'ein', i: 0 }, { text: 'lan-', i: 1 }] },
      { x: 0.5, y: 0.14, words: [{ text: 'ges', i: 1 }, { text: 'Wort', i: 2 }] },
    ],
  };

  test('the spoken translated word is marked on its page only, and null clears every page', () => {
    const { doc, api } = open({ pageCount: 3 });
    api.setTranslation(0, [bubble]);
    api.setTranslation(1, [bubble]);
    const spoken = () => [...doc.querySelectorAll('.tw.spoken')].map((el) => [el.closest('.page') === doc.querySelectorAll('.page')[0] ? 0 : 1, el.textContent]);
    api.setSpokenTranslation({ page: 0, index: 1 });
    expect(spoken()).toEqual([[0, 'lan-'], [0, 'ges']]);
    api.setSpokenTranslation({ page: 1, index: 2 });
    expect(spoken()).toEqual([[1, 'Wort']]);
    api.setSpokenTranslation(null);
    expect(spoken()).toEqual([]);
  });

  test('null or an empty list removes a page translation; a page outside the book is ignored', () => {
    const { doc, api } = open({ pageCount: 2 });
    const layer = doc.querySelectorAll('.page .trans')[1];
    api.setTranslation(1, [bubble]);
    expect(layer.querySelectorAll('.trans-line')).toHaveLength(2);
    api.setTranslation(1, null);
    expect(layer.children).toHaveLength(0);
    api.setTranslation(1, [bubble]);
    api.setTranslation(1, []);
    expect(layer.children).toHaveLength(0);
    expect(() => api.setTranslation(5, [bubble])).not.toThrow();
  });
});

describe('wheel and keys', () => {
  const wheel = (win, { ctrlKey = false, ...init }) => {
    const event = new win.WheelEvent('wheel', init);
    Object.defineProperty(event, 'ctrlKey', { value: ctrlKey });
    win.dispatchEvent(event);
  };

  test('turns one page per lock period, by the larger delta, and never with control or a tool', () => {
    const { win, flip, api } = open({ pageCount: 10 });
    let now = 1000;
    vi.spyOn(win.performance, 'now').mockImplementation(() => now);
    wheel(win, { deltaY: 11 });
    wheel(win, { deltaY: 40, ctrlKey: true });
    expect(flip.calls).toEqual([]);
    wheel(win, { deltaY: 30 });
    now += 300;
    wheel(win, { deltaY: 30 });
    expect(flip.calls).toEqual(['flipNext']);
    now += 400;
    wheel(win, { deltaX: -50, deltaY: 20 });
    expect(flip.calls).toEqual(['flipNext', 'flipPrev']);
    now += 1000;
    api.setTool({ mode: 'erase' });
    wheel(win, { deltaY: 30 });
    expect(flip.calls).toEqual(['flipNext', 'flipPrev']);
  });

  test('keys go to the host, which may take them', () => {
    const { win, doc, host } = open({ pageCount: 3 });
    host.keydown.mockReturnValueOnce(true).mockReturnValueOnce(false);
    const taken = new win.KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true, cancelable: true });
    const left = new win.KeyboardEvent('keydown', { key: 'a', bubbles: true, cancelable: true });
    doc.body.dispatchEvent(taken);
    doc.body.dispatchEvent(left);
    expect(host.keydown).toHaveBeenCalledTimes(2);
    expect(taken.defaultPrevented).toBe(true);
    expect(left.defaultPrevented).toBe(false);
  });

  test('a notice stays 2.2 s after its latest text', async () => {
    const pending = deferred();
    const { win, doc, api } = open({ pageCount: 1, words: () => pending.promise });
    api.setTool(yellow);
    const timers = [];
    vi.spyOn(win, 'setTimeout').mockImplementation((fn, ms) => timers.push({ fn, ms }) && timers.length);
    const cleared = vi.spyOn(win, 'clearTimeout');
    const toast = doc.getElementById('toast');
    // Two notices: the press prepares the text, its arrival says so.
    mouse(win, 'mousedown', wordLayer(doc, 0));
    pending.resolve(lineOfWords(2));
    await settle();
    expect(toast.textContent).toBe('Ready. You can highlight now.');
    expect(toast.classList.contains('visible')).toBe(true);
    expect(timers.map((t) => t.ms)).toEqual([2200, 2200]);
    expect(cleared).toHaveBeenLastCalledWith(1);
    timers[1].fn();
    expect(toast.classList.contains('visible')).toBe(false);
  });

});
