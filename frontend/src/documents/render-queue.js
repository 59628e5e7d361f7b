// One queue per book so that what the user is looking at is drawn before thumbnails, and those
// before text extraction. Jobs never overlap: pdf.js shares one worker between every document,
// and parallel renders of one book would only slow each other down.

export const renderPriority = Object.freeze({ page: 0, thumbnail: 1, text: 2 });

export const cancelled = () => new Error('cancelled');

export class RenderQueue {
  #waiting = [];
  #running = false;
  #closed = false;

  // `signal` (optional) withdraws the job while it waits: its promise fails with "cancelled" and
  // the job never runs. A job already running is handed the signal to give up on its own.
  run(priority, job, signal) {
    if (this.#closed || signal?.aborted) return Promise.reject(cancelled());
    return new Promise((resolve, reject) => {
      const entry = { priority, job, signal, resolve, reject };
      this.#waiting.push(entry);
      // Array sort is stable, so equal priorities keep their arrival order.
      this.#waiting.sort((a, b) => a.priority - b.priority);
      signal?.addEventListener('abort', () => this.#withdraw(entry), { once: true });
      this.#next();
    });
  }

  #withdraw(entry) {
    const at = this.#waiting.indexOf(entry);
    if (at < 0) return;
    this.#waiting.splice(at, 1);
    entry.reject(cancelled());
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
      entry.resolve(await entry.job(entry.signal));
    } catch (error) {
      entry.reject(error);
    }
    this.#running = false;
    this.#next();
  }
}
