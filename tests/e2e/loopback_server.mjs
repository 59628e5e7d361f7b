// A small HTTP server on 127.0.0.1 that stands in for the model hub in end-to-end runs: it serves
// fixed routes (anything else is an empty 404) and records the paths it was asked for.
import { createServer } from 'node:http';

// A body sent in pieces with a pause after each, so that a download takes a while and reports
// its progress on the way.
export function slowly(body, { piece = 64 * 1024, pause = 40 } = {}) {
  return { slow: true, body, piece, pause };
}

async function sendSlowly(response, bytes, { piece, pause }) {
  for (let at = 0; at < bytes.length && !response.destroyed; at += piece) {
    response.write(bytes.subarray(at, at + piece));
    await new Promise((r) => setTimeout(r, pause));
  }
  response.end();
}

/**
 * Starts a server for `routes` (path -> Buffer, string or `slowly(body)`). Resolves
 * { url(path), requests(), route(path, body), close() }.
 */
export async function startLoopbackServer(routes = {}) {
  const table = new Map(Object.entries(routes));
  const seen = [];
  const server = createServer((request, response) => {
    seen.push(request.url);
    const body = table.get(request.url);
    if (body === undefined) {
      response.writeHead(404, { 'Content-Length': 0 });
      response.end();
      return;
    }
    const bytes = Buffer.from(body.slow ? body.body : body);
    response.writeHead(200, { 'Content-Length': bytes.length, 'Content-Type': 'application/octet-stream' });
    if (body.slow) sendSlowly(response, bytes, body);
    else response.end(bytes);
  });
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', ok);
  });
  const { port } = server.address();
  return {
    url: (path) => `http://127.0.0.1:${port}${path}`,
    requests: () => [...seen],
    route: (path, body) => table.set(path, body),
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections?.();
        server.close(() => ok());
      }),
  };
}
