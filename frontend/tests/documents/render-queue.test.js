import { describe, expect, test } from 'vitest';
import { RenderQueue, renderPriority } from '../../src/documents/render-queue.js';

// A job that records when it starts and finishes only when released.
function gate(log, name) {
  let release;
  const done = new Promise((resolve) => (release = resolve));
  const job = async () => {
    log.push(name);
    await done;
    return name;
  };
  return { job, release: (value) => release(value) };
}

describe('RenderQueue', () => {
  test('runs one job at a time, by priority, equal priorities in arrival order', async () => {
    const queue = new RenderQueue();
    const log = [];
    const a = gate(log, 'A');
    const results = [queue.run(renderPriority.text, a.job)];
    const job = (name) => async () => {
      log.push(name);
      return name;
    };
    results.push(queue.run(renderPriority.text, job('B')));
    results.push(queue.run(renderPriority.thumbnail, job('C')));
    results.push(queue.run(renderPriority.page, job('D')));
    results.push(queue.run(renderPriority.page, job('E')));
    // A started at once and is not overtaken while it runs.
    expect(log).toEqual(['A']);
    a.release();
    expect(await Promise.all(results)).toEqual(['A', 'B', 'C', 'D', 'E']);
    expect(log).toEqual(['A', 'D', 'E', 'C', 'B']);
  });

  test('a failing job rejects its own promise and the queue goes on', async () => {
    const queue = new RenderQueue();
    const failing = queue.run(renderPriority.page, async () => {
      throw new Error('render failed');
    });
    const next = queue.run(renderPriority.page, async () => 'next');
    await expect(failing).rejects.toThrow('render failed');
    await expect(next).resolves.toBe('next');
  });

  test('clear rejects the waiting jobs with "cancelled" but lets the running one finish', async () => {
    const queue = new RenderQueue();
    const log = [];
    const a = gate(log, 'A');
    const running = queue.run(renderPriority.page, a.job);
    const waiting = [
      queue.run(renderPriority.thumbnail, async () => log.push('B')),
      queue.run(renderPriority.text, async () => log.push('C')),
    ];
    queue.clear();
    for (const w of waiting) await expect(w).rejects.toThrow('cancelled');
    a.release();
    await expect(running).resolves.toBe('A');
    // Still usable after a clear.
    await expect(queue.run(renderPriority.text, async () => 'later')).resolves.toBe('later');
    expect(log).toEqual(['A']);
  });

  test('a waiting job whose signal aborts is withdrawn and never runs; a running one is handed its signal', async () => {
    const queue = new RenderQueue();
    const log = [];
    const a = gate(log, 'A');
    const [first, second] = [new AbortController(), new AbortController()];
    let handed = null;
    const running = queue.run(renderPriority.thumbnail, (signal) => {
      handed = signal;
      return a.job();
    }, first.signal);
    const withdrawn = queue.run(renderPriority.thumbnail, async () => log.push('B'), second.signal);
    const after = queue.run(renderPriority.thumbnail, async () => log.push('C'));
    second.abort();
    await expect(withdrawn).rejects.toThrow('cancelled');
    expect(queue.size).toBe(1);
    expect(handed).toBe(first.signal);
    a.release();
    await Promise.all([running, after]);
    expect(log).toEqual(['A', 'C']);
    // Already aborted: refused at once.
    await expect(queue.run(renderPriority.page, async () => log.push('D'), second.signal)).rejects.toThrow('cancelled');
    expect(log).toEqual(['A', 'C']);
  });

  test('after close, new jobs are refused with "cancelled" and never run', async () => {
    const queue = new RenderQueue();
    queue.close();
    let ran = false;
    await expect(
      queue.run(renderPriority.page, async () => {
        ran = true;
      }),
    ).rejects.toThrow('cancelled');
    expect(ran).toBe(false);
  });
});
