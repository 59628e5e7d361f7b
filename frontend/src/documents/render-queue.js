// One queue per book so that what the user is looking at is drawn before thumbnails, and those
// before text extraction. Jobs never overlap: pdf.js shares one worker between every document,
// and parallel renders of one book would only slow each other down.

export const renderPriority = Object.freeze({ page: 0, thumbnail: 1, text: 2 });

const cancelled = () => new Error('cancelled');

export class RenderQueue {
  #waiting = [];
  #running = false;
  #closed = false;

  run(priority, job) {
    if (this.#closed) return Promise.reject(cancelled());
    return new Promise((resolve, reject) => {
      this.#waiting.push({ priority, job, resolve, reject });
      // Array sort is stable, so equal priorities keep their arrival order.
      this.#waiting.sort((a, b) => a.priority - b.priority);
      this.#next();
    });
  }

  // A running job is never interrupted; only the waiting ones are given up.
  clear() {
    const waiting = this.#waiting;
    this.#waiting = [];
    for (const entry of waiting) entry.reject(cancelled());
  }

  // After this, new jobs are refused as if they had been cancelled at once.
  close() {
    this.#closed = true;
    this.clear();
  }

  get size() {
    return this.#waiting.length;
  }

  async #next() {
    if (this.#running) return;
    const entry = this.#waiting.shift();
    if (!entry) return;
    this.#running = true;
    try {
      entry.resolve(await entry.job());
    } catch (error) {
      entry.reject(error);
    }
    this.#running = false;
    this.#next();
  }
}
