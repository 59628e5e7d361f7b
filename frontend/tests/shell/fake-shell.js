// A stand-in for the shell's page interface (window.velumoraShell): records every call and
// answers from per-command handlers, and lets a test emit events to the page's listeners.
export function installFakeShell(handlers = {}) {
  const calls = [];
  const listeners = new Map();
  const log = [];
  const shell = {
    calls,
    log,
    handlers: { ...handlers },
    async invoke(command, payload, headers) {
      calls.push({ command, payload, headers });
      log.push(`invoke ${command}`);
      const handler = shell.handlers[command];
      if (!handler) return null;
      return handler(payload, headers);
    },
    async listen(event, handler) {
      log.push(`listen ${event}`);
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ payload });
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    callsOf(command) {
      return calls.filter((call) => call.command === command);
    },
  };
  window.velumoraShell = shell;
  return shell;
}

// A stored entry that the back end cannot read as text (bytes that are no UTF-8, a folder):
// store_read answers `answer`, store_keep_aside moves it like any file.
export const unreadable = (answer = 'stream did not contain valid UTF-8') => ({ unreadable: answer });

// A shell with an in-memory data folder behind the storage and cover commands.
export function installFakeBackEnd({ files = {}, existing = [], covers = {} } = {}) {
  const state = {
    files: new Map(Object.entries(files)),
    existing: new Set(existing),
    covers: new Map(Object.entries(covers)),
  };
  const shell = installFakeShell({
    store_read: ({ name }) => {
      const value = state.files.has(name) ? state.files.get(name) : null;
      if (value?.unreadable) throw value.unreadable;
      return value;
    },
    store_write: ({ name, contents }) => {
      // The atomic write's rename cannot replace a folder.
      if (/^Is a directory/.test(state.files.get(name)?.unreadable)) throw 'Is a directory (os error 21)';
      state.files.set(name, contents);
      return null;
    },
    store_keep_aside: ({ name, keptAs }) => {
      if (!state.files.has(name)) throw 'No such file or directory (os error 2)';
      if (state.files.has(keptAs)) throw 'File exists (os error 17)';
      state.files.set(keptAs, state.files.get(name));
      state.files.delete(name);
      return null;
    },
    files_exist: ({ paths }) => paths.map((path) => state.existing.has(path)),
    cover_read: ({ id }) => {
      if (!state.covers.has(id)) throw `No such file or directory (os error 2)`;
      return state.covers.get(id);
    },
    cover_write: (bytes, headers) => {
      state.covers.set(headers['x-id'], bytes);
      return null;
    },
    cover_delete: ({ ids }) => {
      for (const id of ids) state.covers.delete(id);
      return null;
    },
  });
  shell.state = state;
  return shell;
}

// Loads a module afresh with the web view reporting the given platform text, for the modules
// that fix their platform when they load.
export async function importOnPlatform(platformText, path) {
  const { vi } = await import('vitest');
  vi.resetModules();
  const previous = Object.getOwnPropertyDescriptor(navigator, 'platform');
  Object.defineProperty(navigator, 'platform', { value: platformText, configurable: true });
  try {
    return await import(/* @vite-ignore */ path);
  } finally {
    if (previous) Object.defineProperty(navigator, 'platform', previous);
    else delete navigator.platform;
  }
}
