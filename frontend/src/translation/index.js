// Translation joins the settings page with its Translation section; its reader side is listed in
// reader-features.js.
import { addSettingsSection } from '../shell/settings.js';
import { translationSettingsSection } from './languages-sheet.js';

addSettingsSection(translationSettingsSection);
