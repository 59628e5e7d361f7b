// The optional features joined to the views they extend, once, before the app starts: read aloud
// and translation add their sections to the settings page (read aloud also the voices the Credits
// sheet names). The features themselves do not import the settings page.
import { voiceCatalogue } from '../readaloud/catalogue.js';
import { readAloudSettingsSection } from '../readaloud/voices-sheet.js';
import { translationSettingsSection } from '../translation/languages-sheet.js';
import { addSettingsSection, setVoiceCatalogue } from './settings.js';

addSettingsSection(readAloudSettingsSection);
setVoiceCatalogue(voiceCatalogue);
addSettingsSection(translationSettingsSection);
