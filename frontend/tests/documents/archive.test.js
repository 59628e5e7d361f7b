import { describe, expect, test } from 'vitest';
import { ArchiveTooLarge, archiveLimit, entryLimit, openArchive } from '../../src/documents/archive.js';
import { lyingZip, zipOf } from './creation-fixtures.js';

const MiB = 1024 * 1024;
const zeros = (size) => new Uint8Array(size);

describe('bounded archives', () => {
  test('entries read whole, text and XML, folders left out, a missing entry is null', async () => {
    const archive = await openArchive(await zipOf({ 'a/': null, 'a/one.txt': 'héllo', 'b.xml': '<r><x/></r>' }));
    expect(archive.paths()).toEqual(['a/one.txt', 'b.xml']);
    expect(await archive.text('a/one.txt')).toBe('héllo');
    expect((await archive.xml('b.xml')).documentElement.localName).toBe('r');
    expect(await archive.bytes('a/')).toBe(null);
    expect(await archive.bytes('missing')).toBe(null);
    expect(await archive.bytes('__proto__')).toBe(null);
  });

  test('a small entry of a stored archive comes back as its own bytes, not a view into the archive', async () => {
    const page = Uint8Array.from({ length: 3000 }, (_, i) => i % 251);
    const archive = await openArchive(await zipOf({ 'a.txt': 'first', 'p/001.jpg': page }, 'STORE'));
    const bytes = await archive.bytes('p/001.jpg');
    expect(bytes).toEqual(page);
    expect([bytes.byteOffset, bytes.buffer.byteLength]).toEqual([0, page.length]);
  });

  test.each([
    ['an entry over the entry limit, declared small', [{ name: 'big', data: zeros(3 * MiB), declaredSize: 10 }], 'big'],
    [
      'entries together over the archive limit',
      [0, 1, 2, 3].map((n) => ({ name: `part${n}`, data: zeros(MiB) })),
      'part3',
    ],
  ])('%s: stops with ArchiveTooLarge', async (_, entries, failing) => {
    const archive = await openArchive(lyingZip(entries), { entry: 2 * MiB, total: 3.5 * MiB });
    const read = async () => {
      for (const { name } of entries) await archive.bytes(name);
    };
    const error = await read().catch((e) => e);
    expect(error).toBeInstanceOf(ArchiveTooLarge);
    expect(error.message).toMatch(new RegExp(`^${failing} `));
  });

  test('the check inflates every entry against the same limits', async () => {
    const fine = await openArchive(lyingZip([{ name: 'a', data: zeros(MiB) }]), { entry: 2 * MiB, total: 2 * MiB });
    await expect(fine.check()).resolves.toBeUndefined();
    const bomb = await openArchive(lyingZip([{ name: 'a', data: zeros(3 * MiB), declaredSize: 5 }]), { entry: 2 * MiB, total: 8 * MiB });
    await expect(bomb.check()).rejects.toBeInstanceOf(ArchiveTooLarge);
  });

  test('an XML entry read as a stream is inflated only as far as its reader goes', async () => {
    const part = new TextEncoder().encode(`<r><first>x</first>${'<row/>'.repeat(MiB)}</r>`);
    const archive = await openArchive(lyingZip([{ name: 'big.xml', data: part }]), { entry: 2 * MiB, total: 2 * MiB });
    const seen = [];
    const handler = { open: (name) => (seen.push(name), name === 'row'), text: (text) => void seen.push(text) };
    expect(await archive.readXml('big.xml', handler)).toBe(true);
    expect(seen).toEqual(['r', 'first', 'x', 'row']);
    expect(await archive.readXml('missing.xml', handler)).toBe(false);
    // Read to its end, the same entry passes the limits.
    await expect(archive.readXml('big.xml', {})).rejects.toBeInstanceOf(ArchiveTooLarge);
    const failing = await openArchive(await zipOf({ 'a.xml': '<a/>' }));
    await expect(failing.readXml('a.xml', { open: () => { throw new Error('handler failed'); } })).rejects.toThrow('handler failed');
  });

  test('the limits real books pass', () => {
    expect(entryLimit).toBe(256 * MiB);
    expect(archiveLimit).toBe(1024 * MiB);
  });

  test('a file that is not a ZIP archive fails', async () => {
    await expect(openArchive(new TextEncoder().encode('not a zip at all'))).rejects.toThrow();
  });
});
