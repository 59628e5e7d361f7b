// Read aloud joins the settings page (its rows, and the voices named in the Credits sheet); its
// reader side is listed in reader-features.js.
import { addSettingsSection, setVoiceCatalogue } from '../shell/settings.js';
import { voiceCatalogue } from './catalogue.js';
import { readAloudSettingsSection } from './voices-sheet.js';

addSettingsSection(readAloudSettingsSection);
setVoiceCatalogue(voiceCatalogue);
