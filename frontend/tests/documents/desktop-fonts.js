// The back end's font questions answered from Debian's font packages (fonts-noto-core,
// fonts-noto-cjk, fonts-symbola: scripts/setup.sh --test installs them), as fontconfig answers them
// on a desktop that has those: each face covers the characters of its script, the first face in
// this order that has a character gets it. Every question is recorded.
import { readFileSync } from 'node:fs';

const noto = '/usr/share/fonts/truetype/noto';
const cjk = '/usr/share/fonts/opentype/noto';

const faces = [
  ['NotoNaskhArabic-Regular', `${noto}/NotoNaskhArabic-Regular.ttf`, /\p{scx=Arab}/u],
  ['NotoSansHebrew-Regular', `${noto}/NotoSansHebrew-Regular.ttf`, /\p{scx=Hebr}/u],
  ['NotoSansDevanagari-Regular', `${noto}/NotoSansDevanagari-Regular.ttf`, /\p{scx=Deva}/u],
  ['NotoSansThai-Regular', `${noto}/NotoSansThai-Regular.ttf`, /\p{scx=Thai}/u],
  ['NotoSansCJKjp-Regular', `${cjk}/NotoSansCJK-Regular.ttc`, /[\p{scx=Hani}\p{scx=Hira}\p{scx=Kana}\p{scx=Hang}\u3000-\u303f\uff00-\uffef]/u],
  ['Symbola', '/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf', /[\p{Extended_Pictographic}\p{S}\u2190-\u21ff]/u],
];

// `without`: names of faces this desktop lacks.
export function desktopFaces({ without = [] } = {}) {
  const calls = [];
  const present = faces.filter(([name]) => !without.includes(name));
  return {
    calls,
    find: async (text, options = {}) => {
      calls.push({ find: text, lang: options.lang ?? null, bold: Boolean(options.bold), italic: Boolean(options.italic) });
      let left = [...text];
      const answer = [];
      for (const [name, , covers] of present) {
        const mine = left.filter((character) => covers.test(character));
        if (mine.length > 0) answer.push({ name, covers: mine.join('') });
        left = left.filter((character) => !covers.test(character));
      }
      return { faces: answer, missing: left.join('') };
    },
    read: async (name) => {
      calls.push({ read: name });
      const bytes = readFileSync(present.find(([face]) => face === name)[1]);
      return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    },
  };
}
