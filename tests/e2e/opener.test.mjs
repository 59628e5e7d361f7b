// Links go to the system's handler by the click rule, limited to web, mail and phone addresses.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { makeHome, sleep, startApp } from './harness.mjs';

// A desktop handler of the test's own that records every URL it is asked to open.
function installRecordingHandler(homeDir) {
  const log = join(homeDir, 'opened-urls.txt');
  const bin = join(homeDir, 'record-url');
  writeFileSync(bin, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(bin, 0o755);
  const apps = join(homeDir, '.local/share/applications');
  mkdirSync(apps, { recursive: true });
  const schemes = ['http', 'https', 'mailto', 'tel', 'ftp', 'file'];
  writeFileSync(join(apps, 'record-url.desktop'), `[Desktop Entry]\nType=Application\nName=Record URL\nExec=${bin} %u\n` +
    `MimeType=${schemes.map((s) => `x-scheme-handler/${s};`).join('')}inode/directory;\n`);
  writeFileSync(join(homeDir, '.config/mimeapps.list'), '[Default Applications]\n' +
    schemes.map((s) => `x-scheme-handler/${s}=record-url.desktop`).join('\n') + '\ninode/directory=record-url.desktop\n');
  return log;
}

let app;
let log;
before(async () => {
  const homeDir = makeHome();
  log = installRecordingHandler(homeDir);
  app = await startApp({ name: 'opener', homeDir });
});
after(async () => {
  await app?.quit();
});

async function opened(count) {
  for (let i = 0; i < 50; i++) {
    const lines = existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').filter(Boolean) : [];
    if (lines.length >= count) return lines;
    await sleep(100);
  }
  return existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').filter(Boolean) : [];
}

test('link clicks: the click rule and the schemes', async () => {
  const result = await app.driver.executeScript(`
    const click = (href, target, init = {}) => {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      a.textContent = href;
      document.body.append(a);
      const event = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
      const notPrevented = a.dispatchEvent(event);
      a.remove();
      return !notPrevented;
    };
    return {
      blank: click('https://example.org/blank', '_blank'),
      mail: click('mailto:help@example.org', '_blank'),
      ctrl: click('tel:+123', null, { ctrlKey: true }),
      shift: click('http://example.org/shift', null, { shiftKey: true }),
      plain: click('https://example.org/plain', null),
      ftp: click('ftp://example.org/file', '_blank'),
      meta: click('https://example.org/meta', '_blank', { metaKey: true }),
      middle: click('https://example.org/middle', '_blank', { button: 1 }),
    };`);
  assert.deepEqual(result, {
    blank: true, mail: true, ctrl: true, shift: true, plain: false, ftp: false, meta: false, middle: false,
  });
  const urls = await opened(4);
  await sleep(300);
  assert.deepEqual((await opened(4)).sort(),
    ['http://example.org/shift', 'https://example.org/blank', 'mailto:help@example.org', 'tel:+123']);
  assert.equal(urls.length, 4);
});

test('the opener refuses addresses outside its scope', async () => {
  const file = await app.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' });
  assert.deepEqual(file, { ok: false, error: 'URL not allowed: file:///etc/passwd' });
  const unknown = await app.invoke('plugin:shell|execute', { program: 'sh' });
  assert.deepEqual(unknown, { ok: false, error: 'plugin:shell|execute not allowed' });
  await sleep(300);
  assert.ok(!(await opened(5)).some((u) => u.startsWith('file:')));
});

test('revealing a file without a file manager service opens its folder', async () => {
  const before = (await opened(0)).length;
  const file = join(app.homeDir, 'Documents', 'Book.pdf');
  writeFileSync(file, '%PDF-1.4\n');
  assert.deepEqual(await app.invoke('plugin:opener|reveal_item_in_dir', { path: file }), { ok: true, value: null });
  const urls = await opened(before + 1);
  // GIO hands a local folder to the handler as a path or as a file: address.
  assert.equal(urls.at(-1).replace(/^file:\/\//, '').replace(/\/$/, ''), join(app.homeDir, 'Documents'));
  assert.deepEqual(await app.invoke('plugin:opener|reveal_item_in_dir', { path: 'relative/x.pdf' }),
    { ok: false, error: 'path must be absolute' });
});
