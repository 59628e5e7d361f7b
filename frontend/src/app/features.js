// The optional features joined to the views they extend, once, before the app starts: read aloud
// and translation add their sections to the settings page (read aloud also the voices the Credits
// sheet names), and the three add their reader sides in toolbar order: read aloud, translation,
// manga. The features themselves import neither the settings page nor the reader's seam.
import { mangaFeature } from '../manga/reader-manga.js';
import { voiceCatalogue } from '../readaloud/catalogue.js';
import { readAloudFeature } from '../readaloud/reader-read-aloud.js';
import { readAloudSettingsSection } from '../readaloud/voices-sheet.js';
import { addReaderFeature } from '../reader/reader-features.js';
import { translationSettingsSection } from '../translation/languages-sheet.js';
import { translationFeature } from '../translation/reader-translation.js';
import { addSettingsSection, setVoiceCatalogue } from './settings.js';

addSettingsSection(readAloudSettingsSection);
setVoiceCatalogue(voiceCatalogue);
addSettingsSection(translationSettingsSection);

for (const feature of [readAloudFeature, translationFeature, mangaFeature]) addReaderFeature(feature);
