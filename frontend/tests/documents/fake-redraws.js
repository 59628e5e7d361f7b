// Redraws stood in for where nothing decodes (see useRedraws): a picture is "decoded" from its
// header (the PNG, JPEG and GIF fixtures; an SVG from the size on its root), anything else fails to
// decode. The answer is a real PNG (or a JPEG header) of the size a redraw would have. Each job is
// noted in `log.jobs`; `log.redrawn` counts those that make a new picture (not the checks that a
// picture decodes, which ask for one pixel), and `log.svgs` the SVG texts drawn.
import { fittedSize, orientedSize } from '../../src/documents/pictures.js';
import { jpegHeaderOf, pngOf } from './creation-fixtures.js';

function svgSize(bytes) {
  const root = /<svg[^>]*>/.exec(new TextDecoder().decode(bytes))?.[0] ?? '';
  const width = /\swidth="(\d+)"/.exec(root);
  const height = /\sheight="(\d+)"/.exec(root);
  return width && height ? { width: Number(width[1]), height: Number(height[1]) } : null;
}

export function fakeRedraws(log = { jobs: [], redrawn: 0, svgs: [] }) {
  return {
    log,
    async redraw(job) {
      log.jobs.push(job);
      if (job.svg) log.svgs.push(new TextDecoder().decode(job.svg));
      const own = job.svg ? svgSize(job.svg) : orientedSize(job.bytes);
      if (!own) throw new Error('undecodable');
      if (job.box.width > 1 || job.box.height > 1) log.redrawn += 1;
      const size = fittedSize(own, job.box);
      const bytes = job.type === 'image/jpeg' ? jpegHeaderOf(size.width, size.height) : pngOf(size.width, size.height);
      return { bytes, ...size, own };
    },
  };
}

// The pixel size of the PNG or JPEG in a base64 data URL.
export function dataUrlSize(url) {
  const bytes = Uint8Array.from(atob(url.slice(url.indexOf(',') + 1)), (c) => c.charCodeAt(0));
  const size = orientedSize(bytes);
  return size && `${size.width}x${size.height}`;
}
