// A failure while making a book whose message is written for the user and shown as it is.
export class CreationError extends Error {
  name = 'CreationError';
}
