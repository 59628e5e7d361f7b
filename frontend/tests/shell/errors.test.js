import { expect, test } from 'vitest';
import { messageOf } from '../../src/shell/errors.js';

test.each([
  ['an Error', new Error('No space left on device'), 'No space left on device'],
  ['a command’s rejection text', 'http 404', 'http 404'],
  ['an Error without a message', new Error(''), 'Error'],
  ['a record with a message', { message: 'gone' }, 'gone'],
  ['nothing', undefined, 'undefined'],
])('the text of %s', (_, error, text) => {
  expect(messageOf(error)).toBe(text);
});
