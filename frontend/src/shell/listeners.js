// The functions a store calls after every change. A call goes to the listeners subscribed when it
// began, so a listener may unsubscribe itself or others while it runs.
export class Listeners {
  #set = new Set();

  // Answers the function that removes the listener again.
  subscribe(listener) {
    this.#set.add(listener);
    return () => this.#set.delete(listener);
  }

  notify() {
    for (const listener of [...this.#set]) listener();
  }
}
