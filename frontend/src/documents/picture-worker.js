// The picture worker: decodes, scales and encodes the pictures of new books (see redrawHere in
// pictures.js), one message {id, job} at a time, answered {id, result} (the new picture's bytes
// handed over) or {id, error}.
import { redrawHere } from './pictures.js';

self.addEventListener('message', async ({ data }) => {
  const { id, job } = data ?? {};
  try {
    const result = await redrawHere(job);
    self.postMessage({ id, result }, [result.bytes.buffer]);
  } catch (error) {
    self.postMessage({ id, error: String(error?.message ?? error) });
  }
});
