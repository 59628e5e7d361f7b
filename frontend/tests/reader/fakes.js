// Stand-ins shared by the reader's tests: a visibility observer the test drives, and a promise
// settled by hand.

// Reports nothing by itself; a test says which thumbnail came near or left.
export class FakeObserver {
  static made = [];
  constructor(callback, options) {
    this.callback = callback;
    this.options = options;
    this.watched = new Set();
    FakeObserver.made.push(this);
  }
  observe(target) {
    this.watched.add(target);
  }
  unobserve(target) {
    this.watched.delete(target);
  }
  disconnect() {
    this.watched.clear();
  }
  report(target, isIntersecting = true) {
    this.callback([{ target, isIntersecting }]);
  }
  reportAll(targets) {
    this.callback(targets.map((target) => ({ target, isIntersecting: true })));
  }
}

// A promise with its resolve and reject at hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}
