// A request made once and shared by every caller, while it is under way and after it succeeded. A
// failure is not kept: the next caller makes the request again.
export class SharedRequest {
  #promise = null;

  // The kept promise; null before the first request and after a failure.
  get promise() {
    return this.#promise;
  }

  // `make` starts the request and answers its promise; it runs only when no promise is kept.
  get(make) {
    if (this.#promise) return this.#promise;
    const promise = make();
    this.#promise = promise;
    promise.catch(() => {
      if (this.#promise === promise) this.#promise = null;
    });
    return promise;
  }
}

// The shared request kept under `key`, made on first use.
export function sharedRequestIn(map, key) {
  let request = map.get(key);
  if (!request) {
    request = new SharedRequest();
    map.set(key, request);
  }
  return request;
}
