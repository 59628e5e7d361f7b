// What the end-to-end tests read from and do in the app's two views (library and reader), and
// the library documents the program keeps on disk.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { By, inPage, mainWindowId, sleep, waitFor, windowGeometry } from './harness.mjs';

/** Clicks the element matching `css`; the views redraw often, so a redrawn element is found again. */
export async function click(app, css) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await (await app.driver.findElement(By.css(css))).click();
    } catch (error) {
      if (error.name !== 'StaleElementReferenceError' || attempt === 3) throw error;
    }
  }
}

/** Clicks the first element matching `css` whose text is `text` (menu items, buttons). */
export async function clickText(app, css, text) {
  const element = await app.driver.executeScript(
    'return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]) ?? null;',
    css,
    text,
  );
  if (!element) throw new Error(`no ${css} reading "${text}"`);
  return element.click();
}

/** Where the middle of the element matching `css` is on the screen. */
export async function screenPoint(app, css, title = 'Velumora') {
  const win = windowGeometry(mainWindowId(title));
  const at = await inPage(
    app,
    `const r = document.querySelector(args[0]).getBoundingClientRect();
     return { top: window.innerHeight, x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
    css,
  );
  // The page fills the window below the menu bar.
  return { x: Math.round(win.x + at.x), y: Math.round(win.y + win.height - at.top + at.y) };
}

// A real right-click: WebDriver's own leaves its key state such that Shift no longer applies to
// the keys it types afterwards.
export async function contextClick(app, css) {
  const { x, y } = await screenPoint(app, css);
  execFileSync('xdotool', ['mousemove', String(x), String(y), 'click', '3']);
}

// ---- Reader ---------------------------------------------------------------------------------

/** Waits until the reader shows the book `name` and its book page is ready. */
export function readerReady(app, name, timeout = 20000) {
  return waitFor(
    app,
    `const reader = document.querySelector('.reader.ready');
     return reader && reader.querySelector('.tb-title').textContent === args[0];`,
    `the reader with “${name}”`,
    { timeout, args: [name] },
  );
}

export const pageLabel = (app) => inPage(app, `return document.querySelector('.reader .page-label')?.textContent ?? null;`);

export function waitForLabel(app, label, timeout = 10000) {
  return waitFor(
    app,
    `return document.querySelector('.reader .page-label')?.textContent === args[0];`,
    `the page label “${label}”`,
    { timeout, args: [label] },
  );
}

/** The toolbar button of `action`: its classes, title and whether it is disabled. */
export const toolbarButton = (app, action) =>
  inPage(
    app,
    `const b = document.querySelector('.reader-toolbar [data-action="' + args[0] + '"]');
     return b && { classes: [...b.classList], title: b.title, disabled: b.disabled };`,
    action,
  );

/**
 * The book's box on the screen: the book page's stage inside the window, from the window's
 * geometry (the page fills the window below the menu bar).
 */
export async function bookOnScreen(app, title) {
  const { x, y } = await screenPoint(app, '.book-stage', title);
  const box = await inPage(
    app,
    `const r = document.querySelector('.book-stage').getBoundingClientRect();
     const b = document.querySelector('.book-frame').contentDocument.getElementById('book').getBoundingClientRect();
     return { x: b.left - r.width / 2, y: b.top - r.height / 2, width: b.width, height: b.height };`,
  );
  return { x: x + box.x, y: y + box.y, width: box.width, height: box.height };
}

/** Focuses the main window (titled `title`) and waits for the window manager to pass keys. */
export async function focusWindow(title) {
  execFileSync('xdotool', ['windowfocus', '--sync', mainWindowId(title)]);
  await sleep(200);
}

// ---- Library --------------------------------------------------------------------------------

export async function showSection(app, section) {
  await click(app, `.library [data-section="${section}"]`);
  await waitFor(
    app,
    `return document.querySelector('.library .content-body')?.dataset.section === args[0];`,
    `the section ${section}`,
    { args: [section] },
  );
}

/** The cards on the shelf, in order: the book's name, its status text and its badges. */
export const shelf = (app) =>
  inPage(
    app,
    `return [...document.querySelectorAll('.shelf .book-card[data-entry]')].map((card) => ({
       name: card.title,
       status: card.querySelector('.status').textContent,
       favorite: Boolean(card.querySelector('.fav')),
       bookmarked: Boolean(card.querySelector('.cover-bookmark')),
     }));`,
  );

export const shelfNames = async (app) => (await shelf(app)).map((card) => card.name);

export const pageTitle = (app) => inPage(app, `return document.querySelector('.library .page-title')?.textContent ?? null;`);

// ---- Stored documents -----------------------------------------------------------------------

export function storedHistory(app) {
  const file = join(app.dataDir, 'history.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
}

/** Waits until the stored history passes `check` (the store writes a moment after a change). */
export async function waitForHistory(app, check, what, timeout = 5000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const history = storedHistory(app);
    if (history && check(history)) return history;
    if (Date.now() > deadline) throw new Error(`timed out waiting for the stored history: ${what}\n${JSON.stringify(history)}`);
    await sleep(100);
  }
}
