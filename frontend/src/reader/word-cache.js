// The words of one page as the book page holds them: highlights, the spoken mark and the pointer
// all index into this one list. The text's words are asked of the host in the background, or
// urgently once the user presses on the page; an image-only page's empty list may later be
// replaced by its recognised text (whole balloons on a manga page).

import { SharedRequest } from '../shell/shared-request.js';

const notAsked = 0;
const fetching = 1;
const known = 2;

export class PageWords {
  #page;
  #host;
  #show;
  #highlighted;
  #state = notAsked;
  #list = [];
  // The last text request: { promise, urgent }.
  #request = null;
  #recognition = new SharedRequest();

  // show(list) puts a list the page takes on it; highlighted() tells whether a highlight lies on
  // the page, which is what makes an empty text worth recognising.
  constructor(page, host, { show, highlighted }) {
    this.#page = page;
    this.#host = host;
    this.#show = show;
    this.#highlighted = highlighted;
  }

  get asked() {
    return this.#state !== notAsked;
  }

  get known() {
    return this.#state === known;
  }

  // Empty until known.
  get list() {
    return this.#list;
  }

  // The first answer for the page wins: a background and an urgent request may both be under way.
  load(urgent = false) {
    const earlier = this.#request;
    if (this.#state === known) return earlier?.promise ?? Promise.resolve();
    if (earlier && (!urgent || earlier.urgent)) return earlier.promise;
    this.#state = fetching;
    const promise = this.#askText(urgent).then(
      (answer) => {
        if (this.#state !== fetching) return;
        this.#take(Array.isArray(answer) ? answer : []);
        if (this.#highlighted()) this.recogniseIfEmpty();
      },
      () => {
        if (this.#state === fetching) this.#take([]);
      },
    );
    this.#request = { promise, urgent };
    return promise;
  }

  // Resolves with the recognised list; a failure is not kept, so the next demand asks again.
  recognise() {
    return this.#recognition.get(async () => {
      const answer = await this.#host.imageWords(this.#page);
      const list = Array.isArray(answer) ? answer : [];
      if (list.length > 0) this.#take(list);
      return list;
    });
  }

  // A page whose text holds no words may still carry text in its image.
  recogniseIfEmpty() {
    if (this.known && this.#list.length === 0) this.recognise().catch(() => {});
  }

  // A throw of the host's call counts as a failed answer.
  async #askText(urgent) {
    return this.#host.words(this.#page, urgent);
  }

  #take(list) {
    this.#list = list;
    this.#state = known;
    this.#show(list);
  }
}
