// ZIP archives from outside (EPUB, CBZ, XLSX, DOCX). A few kilobytes can inflate to gigabytes, and
// the sizes an archive declares may lie, so every entry is inflated as a stream while its bytes
// are counted: one entry may not pass `entryLimit`, and all entries read from one archive together
// may not pass `archiveLimit` (or twice the archive's own size, for very large picture archives
// whose entries are stored as they are).
import { parseXml, XmlStream } from './xml.js';

export const entryLimit = 256 * 1024 * 1024;
export const archiveLimit = 1024 * 1024 * 1024;

export class ArchiveTooLarge extends Error {
  name = 'ArchiveTooLarge';
}

// JSZip is only needed for these files: loaded on first use, kept for the page's life.
let jszip = null;
const loadJSZip = () => (jszip ??= import('jszip').then((module) => module.default ?? module));

const utf8 = new TextDecoder();

// The entry's own bytes. A stored entry of one piece comes back from the reader as a view into the
// whole archive, and some readers of those bytes (the PDF library's picture embedders) take the
// view's buffer from its start: such a piece is copied out.
function joined(chunks, size) {
  if (chunks.length === 1) {
    const [chunk] = chunks;
    return chunk.byteOffset === 0 && chunk.byteLength === chunk.buffer.byteLength ? chunk : chunk.slice();
  }
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.length;
  }
  return bytes;
}

export class Archive {
  #zip;
  #entryLimit;
  #totalLimit;
  #inflated = 0;

  constructor(zip, { entry, total }) {
    this.#zip = zip;
    this.#entryLimit = entry;
    this.#totalLimit = total;
  }

  // The paths of the archive's files (folders left out), in the archive's order.
  paths() {
    return Object.values(this.#zip.files)
      .filter((entry) => !entry.dir)
      .map((entry) => entry.name);
  }

  // The entry's bytes, or null when the archive has no such file.
  bytes(path) {
    const entry = this.#entry(path);
    return entry ? this.#inflate(entry, 'keep') : Promise.resolve(null);
  }

  async text(path) {
    const bytes = await this.bytes(path);
    return bytes === null ? null : utf8.decode(bytes);
  }

  async xml(path) {
    const text = await this.text(path);
    return text === null ? null : parseXml(text);
  }

  // Reads the entry's text through the handler of an XmlStream as it is inflated; once the
  // handler is done, the rest of the entry is never inflated. False when there is no such file.
  async readXml(path, handler) {
    const entry = this.#entry(path);
    if (!entry) return false;
    const decoder = new TextDecoder();
    const stream = new XmlStream(handler);
    await this.#inflate(entry, (chunk) => !stream.push(decoder.decode(chunk, { stream: true })));
    if (!stream.stopped) stream.push(decoder.decode());
    stream.end();
    return true;
  }

  // Inflates every entry once without keeping anything, for archives that another library reads
  // as a whole afterwards. `xmlReader(path)` may give an XmlStream handler through which the
  // entry is read meanwhile.
  async check(xmlReader = () => null) {
    for (const path of this.paths()) {
      const handler = xmlReader(path);
      if (handler) await this.readXml(path, handler);
      else await this.#inflate(this.#entry(path), null);
    }
  }

  #entry(path) {
    const entry = Object.hasOwn(this.#zip.files, path) ? this.#zip.files[path] : null;
    return entry && !entry.dir ? entry : null;
  }

  // The entry inflated as a stream, its bytes counted against the limits: kept and answered whole
  // ('keep'), or handed piece by piece to a function that returns true once it needs no more
  // (the rest is then never inflated), or dropped (null).
  #inflate(entry, sink) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      let over = false;
      const stream = entry.internalStream('uint8array');
      // Paused for good: the rest of the entry is never inflated.
      const finish = (settle, value) => {
        over = true;
        stream.pause();
        settle(value);
      };
      stream
        .on('data', (chunk) => {
          if (over) return;
          size += chunk.length;
          this.#inflated += chunk.length;
          if (size > this.#entryLimit || this.#inflated > this.#totalLimit) {
            finish(reject, new ArchiveTooLarge(`${entry.name} unpacks to more than the archive limits`));
            return;
          }
          if (sink === 'keep') chunks.push(chunk);
          else if (sink) {
            try {
              if (sink(chunk)) finish(resolve, null);
            } catch (error) {
              finish(reject, error);
            }
          }
        })
        .on('error', (error) => {
          if (!over) reject(error);
        })
        .on('end', () => {
          if (!over) resolve(sink === 'keep' ? joined(chunks, size) : null);
        })
        .resume();
    });
  }
}

export async function openArchive(bytes, limits = {}) {
  const JSZip = await loadJSZip();
  const zip = await JSZip.loadAsync(bytes);
  return new Archive(zip, {
    entry: limits.entry ?? entryLimit,
    total: limits.total ?? Math.max(archiveLimit, 2 * bytes.byteLength),
  });
}
