// The layout worker: pdfmake and its fonts, loaded with the worker and gone with it, and the
// messages of `layoutService`.
import maker from 'pdfmake/build/pdfmake.js';
import vfs from 'pdfmake/build/vfs_fonts.js';

import { layoutService } from './pdf-layout.js';

const handle = layoutService({
  load: async () => ({ maker, vfs }),
  post: (message, transfer = []) => self.postMessage(message, transfer),
});

self.addEventListener('message', (event) => handle(event.data));
