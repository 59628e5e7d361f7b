// The natural voices the page offers: a fixed list of Piper voices (the back end is only asked
// whether a voice's files are there, to load it, for its sample and to delete it), the languages
// they speak with their own names, and the lookups the narrator, the voices sheet, the reader's
// voice menu and the credits use.
import { piperInstalled } from '../shell/bridge.js';

// Every voice is offered as a download of this size.
export const voiceDownloadSize = '60 MB';

// Catalogue order: by language code, and within a language in this order (the first is the
// language's default voice).
const ids = `
ar_JO-kareem-medium bg_BG-dimitar-medium bn_BD-google-medium ca_ES-upc_ona-medium ca_ES-upc_pau-x_low
cs_CZ-jirka-medium cs_CZ-kasandra-medium cy_GB-gwryw_gogleddol-medium da_DK-talesyntese-medium
de_DE-thorsten-high de_DE-kerstin-low de_DE-karlsson-low de_DE-ramona-low de_DE-eva_k-x_low de_DE-pavoque-low
el_GR-rapunzelina-medium el_GR-joy-medium
en_GB-cori-high en_GB-alba-medium en_GB-northern_english_male-medium en_GB-southern_english_female-low
en_GB-alan-medium en_GB-jenny_dioco-medium
en_US-ljspeech-high en_US-bryce-medium en_US-joe-medium en_US-john-medium en_US-kristin-medium en_US-mike-medium
en_US-norman-medium en_US-reza_ibrahim-medium en_US-sam-medium en_US-kathleen-low en_US-lessac-high
en_US-amy-medium en_US-kusal-medium en_US-danny-low en_US-ryan-high en_US-hfc_female-medium en_US-hfc_male-medium
es_AR-daniela-high es_ES-davefx-medium es_ES-carlfm-x_low es_MX-claude-high es_MX-ald-medium
et_EE-news-medium eu_ES-antton-medium eu_ES-maider-medium
fa_IR-amir-medium fa_IR-ganji-medium fa_IR-ganji_adabi-medium fa_IR-reza_ibrahim-medium fa_IR-gyro-medium
fi_FI-harri-medium fr_FR-siwis-medium fr_FR-gilles-low fr_FR-tom-medium he_IL-saspeech-medium
hi_IN-rohan-medium hi_IN-pratham-medium hi_IN-priyamvada-medium hu_HU-anna-medium hu_HU-berta-medium hu_HU-imre-medium
hy_AM-gor-medium id_ID-news_tts-medium is_IS-bui-medium is_IS-salka-medium is_IS-steinn-medium is_IS-ugla-medium
it_IT-serena-high it_IT-paola-medium it_IT-riccardo-x_low ja_JP-hi_fi_captain-medium ka_GE-natia-medium
kk_KZ-iseke-x_low kk_KZ-raya-x_low ko_KR-kss-medium ku_TR-berfin_renas-medium lb_LU-marylux-medium
lt_LT-reginute1-medium lv_LV-aivars-medium ml_IN-arjun-medium ml_IN-meera-medium mr_IN-google-medium
ne_NP-chitwan-medium nl_BE-nathalie-medium nl_BE-rdh-medium nl_NL-alex-medium nl_NL-pim-medium nl_NL-ronnie-medium
no_NO-talesyntese-medium pl_PL-darkman-medium pl_PL-gosia-medium pl_PL-mc_speech-medium pl_PL-bass-high
pt_BR-cadu-medium pt_BR-faber-medium pt_BR-jeff-medium pt_BR-edresson-low ro_RO-mihai-medium
ru_RU-denis-medium ru_RU-dmitri-medium ru_RU-irina-medium ru_RU-ruslan-medium sk_SK-lili-medium sl_SI-artur-medium
sq_AL-edon-medium sr_RS-serbski_institut-medium sv_SE-nst-medium sv_SE-alma-medium sv_SE-lisa-medium
sw_CD-lanfrica-medium te_IN-padmavathi-medium te_IN-venkatesh-medium te_IN-maya-medium th_TH-tsync2-medium
tr_TR-dfki-medium uk_UA-mykyta-high uk_UA-oleksa-high uk_UA-tetiana-high uk_UA-lada-x_low
ur_PK-aegis_female-medium ur_PK-fasih-medium vi_VN-vais1000-medium vi_VN-25hours_single-low
zh_CN-chaowen-medium zh_CN-huayan-medium zh_CN-xiao_ya-medium`;

const words = (text) => text.trim().split(/\s+/);
const setOf = (text) => new Set(words(text));

// Names other than the speaker folder's first part.
const names = {
  'ca_ES-upc_ona-medium': 'Ona',
  'ca_ES-upc_pau-x_low': 'Pau',
  'en_US-ljspeech-high': 'Linda',
  'en_US-hfc_female-medium': 'Hannah',
  'en_US-hfc_male-medium': 'Harry',
  'es_ES-davefx-medium': 'Dave',
  'es_ES-carlfm-x_low': 'Carl',
  'fa_IR-ganji_adabi-medium': 'Ganji Adabi',
  'he_IL-saspeech-medium': 'Sapir',
  'ja_JP-hi_fi_captain-medium': 'Captain',
  'lt_LT-reginute1-medium': 'Reginutė',
  'pl_PL-mc_speech-medium': 'Mc Speech',
  'th_TH-tsync2-medium': 'Tsync',
  'vi_VN-vais1000-medium': 'Vais',
  'vi_VN-25hours_single-low': 'Hours',
  'zh_CN-xiao_ya-medium': 'Xiao Ya',
};

const female = setOf(`
ca_ES-upc_ona-medium cs_CZ-kasandra-medium de_DE-kerstin-low de_DE-ramona-low de_DE-eva_k-x_low
el_GR-rapunzelina-medium en_GB-cori-high en_GB-alba-medium en_GB-southern_english_female-low en_GB-jenny_dioco-medium
en_US-ljspeech-high en_US-kristin-medium en_US-kathleen-low en_US-lessac-high en_US-amy-medium en_US-hfc_female-medium
es_AR-daniela-high eu_ES-maider-medium fr_FR-siwis-medium hi_IN-priyamvada-medium hu_HU-anna-medium hu_HU-berta-medium
is_IS-salka-medium is_IS-ugla-medium it_IT-serena-high it_IT-paola-medium ka_GE-natia-medium kk_KZ-raya-x_low
ko_KR-kss-medium lb_LU-marylux-medium lt_LT-reginute1-medium ml_IN-meera-medium nl_BE-nathalie-medium
pl_PL-gosia-medium ru_RU-irina-medium sk_SK-lili-medium sv_SE-alma-medium sv_SE-lisa-medium te_IN-padmavathi-medium
te_IN-maya-medium uk_UA-tetiana-high uk_UA-lada-x_low ur_PK-aegis_female-medium zh_CN-huayan-medium zh_CN-xiao_ya-medium`);

const noGender = setOf(`
bn_BD-google-medium da_DK-talesyntese-medium el_GR-joy-medium en_US-sam-medium es_MX-claude-high et_EE-news-medium
fa_IR-ganji-medium fa_IR-ganji_adabi-medium fa_IR-gyro-medium he_IL-saspeech-medium id_ID-news_tts-medium
ja_JP-hi_fi_captain-medium kk_KZ-iseke-x_low ku_TR-berfin_renas-medium mr_IN-google-medium ne_NP-chitwan-medium
nl_NL-alex-medium no_NO-talesyntese-medium pl_PL-mc_speech-medium pl_PL-bass-high sr_RS-serbski_institut-medium
sv_SE-nst-medium sw_CD-lanfrica-medium th_TH-tsync2-medium tr_TR-dfki-medium vi_VN-vais1000-medium
vi_VN-25hours_single-low zh_CN-chaowen-medium`);

// Multi-speaker models whose speaker 0 is the voice.
const speakerZero = setOf(`
bn_BD-google-medium et_EE-news-medium ja_JP-hi_fi_captain-medium ku_TR-berfin_renas-medium mr_IN-google-medium
sr_RS-serbski_institut-medium`);

const nonCommercial = setOf(`
de_DE-pavoque-low el_GR-joy-medium en_US-ryan-high en_US-hfc_female-medium en_US-hfc_male-medium hi_IN-pratham-medium
hi_IN-priyamvada-medium ja_JP-hi_fi_captain-medium ko_KR-kss-medium lb_LU-marylux-medium ru_RU-ruslan-medium
sr_RS-serbski_institut-medium th_TH-tsync2-medium tr_TR-dfki-medium zh_CN-xiao_ya-medium`);

const unclear = setOf(`
ar_JO-kareem-medium bn_BD-google-medium cy_GB-gwryw_gogleddol-medium de_DE-karlsson-low de_DE-ramona-low
de_DE-eva_k-x_low en_GB-alan-medium en_GB-jenny_dioco-medium en_US-lessac-high en_US-amy-medium en_US-kusal-medium
en_US-danny-low fa_IR-gyro-medium fr_FR-tom-medium he_IL-saspeech-medium hi_IN-rohan-medium hy_AM-gor-medium
id_ID-news_tts-medium is_IS-bui-medium is_IS-salka-medium is_IS-steinn-medium is_IS-ugla-medium it_IT-paola-medium
it_IT-riccardo-x_low ka_GE-natia-medium ku_TR-berfin_renas-medium ml_IN-arjun-medium ml_IN-meera-medium
pl_PL-bass-high ru_RU-irina-medium sv_SE-alma-medium sv_SE-lisa-medium sw_CD-lanfrica-medium te_IN-maya-medium
ur_PK-aegis_female-medium ur_PK-fasih-medium vi_VN-25hours_single-low zh_CN-huayan-medium`);

// Licences as the voices' model cards state them, where they differ from the default of their
// kind below. Voices whose licence asks to name them are credited in the Credits sheet.
const licenses = {
  'CC BY 4.0': `cs_CZ-kasandra-medium en_GB-alba-medium et_EE-news-medium eu_ES-antton-medium eu_ES-maider-medium
    fr_FR-siwis-medium kk_KZ-iseke-x_low kk_KZ-raya-x_low lt_LT-reginute1-medium pt_BR-edresson-low vi_VN-vais1000-medium`,
  'CC BY-SA 4.0': `ca_ES-upc_ona-medium ca_ES-upc_pau-x_low en_GB-northern_english_male-medium
    en_GB-southern_english_female-low es_AR-daniela-high it_IT-serena-high mr_IN-google-medium sl_SI-artur-medium
    te_IN-padmavathi-medium te_IN-venkatesh-medium`,
  'Public domain (LibriVox recordings)': `en_GB-cori-high en_US-kristin-medium en_US-bryce-medium en_US-joe-medium
    en_US-john-medium en_US-mike-medium en_US-norman-medium`,
  'Public domain': 'en_US-ljspeech-high',
  'CC BY-NC 4.0': 'en_US-ryan-high hi_IN-pratham-medium hi_IN-priyamvada-medium',
};
const licenseOf = new Map();
for (const [text, list] of Object.entries(licenses)) for (const id of words(list)) licenseOf.set(id, text);
const defaultLicense = {
  commercial: 'CC0 1.0',
  'non-commercial': 'CC BY-NC-SA 4.0',
  unclear: 'Not stated for the recordings the voice was trained on',
};

function capitalised(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function voiceRow(id) {
  const region = id.slice(0, id.indexOf('-'));
  const quality = id.slice(id.lastIndexOf('-') + 1);
  const folder = id.slice(region.length + 1, id.length - quality.length - 1);
  const lang = region.slice(0, region.indexOf('_'));
  const licenseType = nonCommercial.has(id) ? 'non-commercial' : unclear.has(id) ? 'unclear' : 'commercial';
  const row = {
    id,
    path: `${lang}/${region}/${folder}/${quality}/${id}`,
    name: names[id] ?? capitalised(folder.split('_')[0]),
    lang,
    region,
    license: licenseOf.get(id) ?? defaultLicense[licenseType],
    licenseType,
  };
  if (!noGender.has(id)) row.gender = female.has(id) ? 'Female' : 'Male';
  if (speakerZero.has(id)) row.speaker = 0;
  return Object.freeze(row);
}

export const voiceCatalogue = Object.freeze(words(ids).map(voiceRow));

// The languages in the order the voices sheet groups them, each with its own name.
export const readAloudLanguages = Object.freeze(
  [
    ['en', 'English'], ['fr', 'Français'], ['es', 'Español'], ['it', 'Italiano'], ['pt', 'Português'],
    ['de', 'Deutsch'], ['nl', 'Nederlands'], ['ru', 'Русский'], ['pl', 'Polski'], ['id', 'Bahasa Indonesia'],
    ['ca', 'Català'], ['cy', 'Cymraeg'], ['da', 'Dansk'], ['et', 'Eesti'], ['eu', 'Euskara'], ['sw', 'Kiswahili'],
    ['ku', 'Kurmancî'], ['lv', 'Latviešu'], ['lt', 'Lietuvių'], ['lb', 'Lëtzebuergesch'], ['hu', 'Magyar'],
    ['no', 'Norsk'], ['ro', 'Română'], ['sq', 'Shqip'], ['sk', 'Slovenčina'], ['sl', 'Slovenščina'], ['sr', 'Srpski'],
    ['fi', 'Suomi'], ['sv', 'Svenska'], ['vi', 'Tiếng Việt'], ['tr', 'Türkçe'], ['is', 'Íslenska'], ['cs', 'Čeština'],
    ['el', 'Ελληνικά'], ['bg', 'Български'], ['uk', 'Українська'], ['kk', 'Қазақша'], ['hy', 'Հայերեն'],
    ['he', 'עברית'], ['ur', 'اردو'], ['ar', 'العربية'], ['fa', 'فارسی'], ['ne', 'नेपाली'], ['mr', 'मराठी'],
    ['hi', 'हिन्दी'], ['bn', 'বাংলা'], ['te', 'తెలుగు'], ['ml', 'മലയാളം'], ['th', 'ไทย'], ['ka', 'ქართული'],
    ['zh', '中文'], ['ja', '日本語'], ['ko', '한국어'],
  ].map(([id, name]) => Object.freeze({ id, name })),
);

const byId = new Map(voiceCatalogue.map((voice) => [voice.id, voice]));
const byLanguage = new Map();
for (const voice of voiceCatalogue) {
  if (!byLanguage.has(voice.lang)) byLanguage.set(voice.lang, []);
  byLanguage.get(voice.lang).push(voice);
}

export function voiceById(id) {
  return byId.get(id) ?? null;
}

export function voicesOfLanguage(lang) {
  return [...(byLanguage.get(lang) ?? [])];
}

export function languageHasVoices(lang) {
  return byLanguage.has(lang);
}

export function readAloudLanguageName(lang) {
  return readAloudLanguages.find((language) => language.id === lang)?.name ?? lang;
}

// One question to the back end for all the voices asked about; unknown ids count as missing.
export async function installedVoices(ids) {
  const list = [...(ids ?? [])];
  const answers = await piperInstalled(list.map((id) => voiceById(id)?.path ?? ''));
  return new Map(list.map((id, i) => [id, answers?.[i] === true]));
}

export async function isVoiceInstalled(id) {
  return (await installedVoices([id])).get(id) === true;
}

// Voices whose licence asks for attribution are named (in the Credits sheet); the others are
// covered by the project.
export function creditedVoiceNames(catalogue = voiceCatalogue) {
  return catalogue
    .filter(
      (voice) =>
        voice.licenseType === 'commercial' &&
        (/\bby\b/i.test(String(voice.license ?? '')) || /attribution/i.test(String(voice.license ?? ''))),
    )
    .map((voice) => voice.name)
    .join(', ');
}
