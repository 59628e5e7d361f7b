// Native dialogs: confirm() and alert() go to message boxes; the open dialog answers paths.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { pressIn, sleep, startApp } from './harness.mjs';

let app;
before(async () => {
  app = await startApp({ name: 'dialogs' });
});
after(async () => {
  await app?.quit();
});

test('confirm() resolves true for OK and false for Escape', async () => {
  await app.driver.executeScript(`window.__answers = [];
    window.confirm('Delete the book?').then((v) => window.__answers.push(v));`);
  await sleep(300);
  app.screenshotScreen('dialog-confirm');
  await pressIn('Velumora', 'Return');
  await app.driver.executeScript("window.confirm('Again?').then((v) => window.__answers.push(v));");
  await sleep(300);
  await pressIn('Velumora', 'Escape');
  await app.driver.wait(async () => (await app.driver.executeScript('return window.__answers.length')) === 2, 5000);
  assert.deepEqual(await app.driver.executeScript('return window.__answers'), [true, false]);
});

test('the open dialog answers the chosen path, or null when cancelled', async () => {
  const file = join(app.homeDir, 'Chosen Book.pdf');
  writeFileSync(file, '%PDF-1.4\n');
  const pick = (multiple) => app.driver.executeScript(`window.__picked = 'pending';
    window.velumoraShell.invoke('plugin:dialog|open', { multiple: ${multiple}, title: 'Open Book',
      filters: [{ name: 'Books', extensions: ['pdf'] }] }).then((v) => { window.__picked = v; }, (e) => { window.__picked = 'error: ' + e; });`);
  const picked = async () => {
    await app.driver.wait(async () => (await app.driver.executeScript('return window.__picked')) !== 'pending', 10000);
    return app.driver.executeScript('return window.__picked');
  };

  await pick(false);
  await sleep(500);
  // Typing a path into the GTK chooser opens its location field.
  await pressIn('Open Book', 'ctrl+l');
  execFileSync('xdotool', ['type', '--delay', '5', file]);
  await sleep(300);
  app.screenshotScreen('dialog-open');
  execFileSync('xdotool', ['key', 'Return']);
  assert.equal(await picked(), file);

  await pick(true);
  await sleep(500);
  await pressIn('Open Book', 'ctrl+l');
  execFileSync('xdotool', ['type', '--delay', '5', file]);
  await sleep(300);
  execFileSync('xdotool', ['key', 'Return']);
  assert.deepEqual(await picked(), [file]);

  await pick(false);
  await sleep(500);
  await pressIn('Open Book', 'Escape');
  assert.equal(await picked(), null);

  // A null option reads as its default instead of ending the program.
  await pick(null);
  await sleep(500);
  await pressIn('Open Book', 'Escape');
  assert.equal(await picked(), null);
});
