// Preferences in the page's local storage, for values whose loss costs only the choice: a read
// that fails gives null, a write that fails is dropped.
export function readStored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage full or refused: the choice holds only until it is read back.
  }
}
