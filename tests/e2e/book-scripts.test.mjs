// Books in every script, made through the page of the real program with the desktop's own fonts
// (fontconfig, the Debian font packages that scripts/setup.sh --test installs): TXT, Markdown,
// HTML, EPUB and DOCX inputs with sentences in Japanese, Chinese, Korean, Arabic, Hebrew, Hindi,
// Thai, emoji, symbols and decomposed Vietnamese give their characters back to pdftotext; a
// desktop without a font for a script still makes the book and says so once; a CJK title gives a
// file name the file system takes. Pictures of an Arabic, a Japanese and a Hindi page are kept
// with the screenshots.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { inPage, repoRoot, sleep, startApp } from './harness.mjs';
import { readerReady, readerShot } from './views.mjs';

const { docxOf, epubOf, xhtml } = await import(join(repoRoot, 'frontend/tests/documents/creation-fixtures.js'));

const sentences = {
  Japanese: '日本語の文章です。これはテストです。「かぎかっこ」、句読点。',
  Chinese: '这是一个中文句子，用于测试。',
  Korean: '한국어 문장입니다. 안녕하세요.',
  Arabic: 'مرحبا بالعالم، هذه جملة عربية فيها رقم 2024.',
  Hebrew: 'שלום עולם, זה משפט בעברית.',
  Hindi: 'यह हिंदी में एक वाक्य है। क्षत्रिय, द्वार, प्रेम।',
  Thai: 'นี่คือประโยคภาษาไทย สวัสดีครับ',
  emoji: 'Emoji: 😀 🎉 👍 ❤',
  symbols: 'Symbols: ↑ ← ≥ ≤ ∞ ✓ № ½',
  Vietnamese: 'Tie\u0302\u0301ng Vie\u0323\u0302t co\u0301 da\u0302\u0301u.',
};

// The characters of a sentence that count (letters, marks, digits, symbols), composed.
const counted = (text) => [...text.normalize('NFC')].filter((c) => /[\p{L}\p{M}\p{N}\p{S}]/u.test(c) && !/[A-Za-z0-9:]/.test(c));

// The share of the sentence's counted characters that the text holds, each as often as it occurs.
function share(sentence, text) {
  const have = new Map();
  for (const c of counted(text)) have.set(c, (have.get(c) ?? 0) + 1);
  let found = 0;
  for (const c of counted(sentence)) {
    if (!have.get(c)) continue;
    have.set(c, have.get(c) - 1);
    found++;
  }
  return found / counted(sentence).length;
}

const pdfText = (file) => execFileSync('pdftotext', [file, '-'], { encoding: 'utf8' });

const lines = Object.values(sentences);
const inputs = {
  'every script.txt': () => lines.join('\n'),
  'every script.md': () => `# Scripts\n\n${lines.map((line) => `- ${line}`).join('\n')}\n`,
  'every script.html': () => `<html><body>${lines.map((line) => `<p>${line}</p>`).join('')}</body></html>`,
  'every script.docx': () => docxOf(lines),
  'every script.epub': () =>
    epubOf({ title: 'Every Script', chapters: [{ id: 'c1', href: 'c1.xhtml', html: xhtml(lines.map((line) => `<p>${line}</p>`).join('')) }] }),
};

// Runs the creation road and waits for its end (the libraries and fonts take a while at first).
async function createFrom(app, paths, timeout = 120000) {
  await inPage(app, `window.__made = null; window.velumoraTesting.app.createFrom(args[0]).then(() => { window.__made = true; });`, paths);
  const deadline = Date.now() + timeout;
  for (;;) {
    const state = await inPage(
      app,
      `const shell = window.velumoraTesting.app;
       return { done: window.__made, path: shell.reader?.path ?? null, notice: shell.notice,
                toast: document.getElementById('app-toast')?.textContent ?? null };`,
    );
    if (state.done) return state;
    if (Date.now() > deadline) throw new Error(`no book was made: ${JSON.stringify(state)}`);
    await sleep(250);
  }
}

describe('books in every script', () => {
  let app;
  let folder;
  before(async () => {
    app = await startApp({ name: 'book-scripts' });
    folder = join(app.homeDir, 'Inputs');
    mkdirSync(folder);
  });
  after(async () => {
    await app?.quit();
  });

  test('TXT, Markdown, HTML, DOCX and EPUB books give back the characters of every script', async () => {
    for (const [name, make] of Object.entries(inputs)) {
      const path = join(folder, name);
      writeFileSync(path, await make());
      const made = await createFrom(app, [path]);
      assert.equal(made.notice, null, name);
      assert.ok(made.path, `${name}: no book`);
      assert.notEqual(made.toast?.startsWith('Some characters'), true, `${name}: ${made.toast}`);
      const text = pdfText(made.path);
      for (const [script, sentence] of Object.entries(sentences)) {
        assert.ok(share(sentence, text) >= 0.98, `${name}, ${script}: ${share(sentence, text)} of the characters in\n${text}`);
      }
    }
  });

  test('an Arabic, a Japanese and a Hindi page of a made book, in the reader', async () => {
    const paragraph = {
      Arabic: `<p dir="rtl">${'هذه فقرة عربية طويلة فيها كلمات متصلة وأرقام مثل 42 وكلمة Debian داخلها. '.repeat(8)}</p>`,
      Japanese: `<p>${'Debian は自由なオペレーティングシステムです。パッケージを「apt」で管理します。'.repeat(10)}</p>`,
      Hindi: `<p>${'यह हिंदी का एक लंबा अनुच्छेद है जिसमें संयुक्ताक्षर क्षत्रिय, द्वार और प्रेम हैं। '.repeat(8)}</p>`,
    };
    const chapters = Object.entries(paragraph).map(([script, body], i) => ({
      id: `c${i}`,
      href: `c${i}.xhtml`,
      html: xhtml(`<h1>${script}</h1>${body}${body}`),
    }));
    const path = join(folder, 'three scripts.epub');
    writeFileSync(path, await epubOf({ title: 'Three Scripts', chapters }));
    const made = await createFrom(app, [path]);
    assert.ok(made.path);
    await readerReady(app, 'Three Scripts');
    // Each chapter starts on a page of its own; the first page of each is shown.
    const pages = execFileSync('pdftotext', ['-layout', made.path, '-'], { encoding: 'utf8' }).split('\f');
    for (const script of Object.keys(paragraph)) {
      const page = pages.findIndex((text) => text.includes(script));
      assert.ok(page >= 0, `no page of ${script}`);
      await inPage(app, 'window.velumoraTesting.app.reader.goTo(args[0]);', page);
      await sleep(1500);
      await readerShot(app, `book-scripts-${script.toLowerCase()}`);
    }
  });

  test('a title of 120 CJK characters is cut to a file name the file system takes', async () => {
    const title = '日本語の題名'.repeat(20);
    const path = join(folder, 'long title.epub');
    writeFileSync(path, await epubOf({ title, chapters: [{ id: 'c1', href: 'c1.xhtml', html: xhtml('<p>本文です。</p>') }] }));
    const made = await createFrom(app, [path]);
    assert.equal(made.notice, null);
    const name = made.path.slice(made.path.lastIndexOf('/') + 1);
    assert.ok(Buffer.byteLength(name) <= 255, name);
    assert.ok(name.endsWith('.pdf'));
    assert.ok(title.startsWith(name.slice(0, -4)), name);
    assert.ok(readdirSync(join(app.documentsDir, 'Velumora')).includes(name));
  });
});

describe('a desktop without a font for a script', () => {
  let app;
  before(async () => {
    // fontconfig sees the DejaVu fonts alone: nothing for Thai.
    const home = join(repoRoot, 'test-output', 'book-scripts-fonts');
    mkdirSync(join(home, 'cache'), { recursive: true });
    const conf = join(home, 'fonts.conf');
    writeFileSync(
      conf,
      `<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "fonts.dtd"><fontconfig>` +
        `<dir>/usr/share/fonts/truetype/dejavu</dir><cachedir>${join(home, 'cache')}</cachedir></fontconfig>`,
    );
    app = await startApp({ name: 'book-scripts-no-thai', env: { FONTCONFIG_FILE: conf } });
  });
  after(async () => {
    await app?.quit();
  });

  test('still makes the book, and says once which script it could not show', async () => {
    const folder = join(app.homeDir, 'Inputs');
    mkdirSync(folder);
    const path = join(folder, 'thai.txt');
    writeFileSync(path, `${sentences.Thai}\n${sentences.Hebrew}\n${sentences.Thai}`);
    const made = await createFrom(app, [path]);
    assert.ok(made.path);
    assert.equal(made.toast, 'Some characters of “thai.txt” could not be shown: no font for Thai is installed.');
    // DejaVu has Hebrew: that part is shown.
    assert.ok(share(sentences.Hebrew, pdfText(made.path)) >= 0.98);
  });
});
