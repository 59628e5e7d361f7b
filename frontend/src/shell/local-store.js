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

// The same for a value kept as JSON: one that is missing, unreadable or no JSON reads as null.
// What it holds is the caller's to check, since it may have been written by another version.
export function readStoredJSON(key) {
  const text = readStored(key);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function writeStoredJSON(key, value) {
  writeStored(key, JSON.stringify(value));
}
