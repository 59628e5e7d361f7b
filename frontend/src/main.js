// The main page's module: the features joined to the views (app/features.js), then one app shell,
// started once the module loads. It mounts the library or the reader into #app.
import * as bridge from './shell/bridge.js';
import * as ui from './shell/ui.js';
import * as theme from './shell/theme.js';
import * as shortcuts from './shell/shortcuts.js';
import * as text from './shell/text.js';
import * as library from './library/store.js';
import * as pdfBook from './documents/pdf-book.js';
import * as bookCreation from './documents/book-creation.js';
import { AppShell } from './app/app-shell.js';
import './app/features.js';
import * as catalogue from './readaloud/catalogue.js';
import * as chunks from './readaloud/chunks.js';
import * as narrator from './readaloud/narrator.js';
import * as voicesSheet from './readaloud/voices-sheet.js';
import { phonemizeWorker, piperClient } from './readaloud/piper-client.js';
import { ReadAloudPrefs } from './readaloud/prefs.js';
import * as translationLayout from './translation/layout.js';
import * as translationColors from './translation/colors.js';
import * as translationRouting from './translation/routing.js';
import * as mangaRaster from './manga/page-raster.js';
import * as mangaRead from './manga/page-read.js';
import * as mangaRender from './manga/render.js';
import * as mangaText from './manga/manga-text.js';

const app = new AppShell(document.getElementById('app'));

// Under WebDriver the end-to-end tests reach the page's modules through this object.
if (navigator.webdriver) {
  window.velumoraTesting = Object.assign(window.velumoraTesting ?? {}, {
    bridge,
    ui,
    theme,
    shortcuts,
    text,
    library,
    pdfBook,
    bookCreation,
    app,
    readAloud: { catalogue, chunks, narrator, voicesSheet, ReadAloudPrefs, piperClient, phonemizeWorker },
    translation: { layout: translationLayout, colors: translationColors, routing: translationRouting },
    manga: { raster: mangaRaster, pageRead: mangaRead, render: mangaRender, text: mangaText },
  });
}

app.start();
