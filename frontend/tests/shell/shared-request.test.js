import { describe, expect, test, vi } from 'vitest';
import { SharedRequest, sharedRequestIn } from '../../src/shell/shared-request.js';

describe('SharedRequest', () => {
  test('one request serves every caller while under way and after success', async () => {
    const request = new SharedRequest();
    const make = vi.fn(async () => 'answer');
    const first = request.get(make);
    expect(request.get(make)).toBe(first);
    await expect(first).resolves.toBe('answer');
    expect(request.get(make)).toBe(first);
    expect(request.promise).toBe(first);
    expect(make).toHaveBeenCalledTimes(1);
  });

  test('a failure is not kept: the next caller asks again', async () => {
    const request = new SharedRequest();
    const make = vi.fn().mockRejectedValueOnce(new Error('no')).mockResolvedValueOnce('yes');
    await expect(request.get(make)).rejects.toThrow('no');
    expect(request.promise).toBe(null);
    await expect(request.get(make)).resolves.toBe('yes');
    expect(make).toHaveBeenCalledTimes(2);
  });

  test('sharedRequestIn keeps one request per key', () => {
    const map = new Map();
    expect(sharedRequestIn(map, 1)).toBe(sharedRequestIn(map, 1));
    expect(sharedRequestIn(map, 2)).not.toBe(sharedRequestIn(map, 1));
  });
});
