import { beforeEach, describe, expect, test } from 'vitest';
import { downloadWithProgress } from '../../src/shell/model-download.js';
import { installFakeShell } from './fake-shell.js';

let shell;
let log;

beforeEach(() => {
  log = [];
  shell = installFakeShell({
    'plugin:dialog|message': ({ message }) => {
      log.push(`told ${message}`);
      return true;
    },
  });
});

const download = (run) =>
  downloadWithProgress({ run, end: () => log.push('end'), networkFailureText: 'Check your internet connection.' });

describe('a model download', () => {
  test('follows the progress of the model files only, and stops following when it is over', async () => {
    await download(async (follow) => {
      await follow(({ file, loaded, total }) => log.push(`${file} ${loaded}/${total}`));
      shell.emit('model-progress', { file: 'model.onnx', loaded: 5, total: 10 });
      shell.emit('model-progress', { file: 'tokenizer.json', loaded: 1, total: 2 });
      shell.emit('model-progress', { file: 'decoder.onnx', loaded: 3, total: 0 });
      shell.emit('model-progress', undefined);
    });
    expect(log).toEqual(['model.onnx 5/10', 'end']);
    expect(shell.listenerCount('model-progress')).toBe(0);
  });

  test.each([
    ['a network failure', 'http 404', 'Check your internet connection.'],
    ['another failure', new Error('No space left on device (os error 28)'), 'No space left on device (os error 28)'],
  ])('%s is told after the end', async (_, error, text) => {
    await download(async (follow) => {
      await follow(() => {});
      throw error;
    });
    expect(log).toEqual(['end', `told ${text}`]);
    expect(shell.listenerCount('model-progress')).toBe(0);
  });

  test('goes on without progress when the events cannot be followed', async () => {
    shell.listen = () => Promise.reject(new Error('no events'));
    await download(async (follow) => {
      await follow(() => log.push('progress'));
      log.push('downloaded');
    });
    expect(log).toEqual(['downloaded', 'end']);
  });
});
