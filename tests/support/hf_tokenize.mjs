// The reference tokenizer for the tokenizer tests: encodes each line of a text file with the
// tokenizer.json reader of the npm package @huggingface/tokenizers and prints, per line, the
// ids (special tokens added) and the decoding of those ids (special tokens skipped) as JSON.
// Usage: node hf_tokenize.mjs TOKENIZER.json LINES.txt
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(join(repoRoot, 'frontend/package.json'));
const { Tokenizer } = require('@huggingface/tokenizers');

const [tokenizerPath, linesPath] = process.argv.slice(2);
const tokenizer = new Tokenizer(JSON.parse(readFileSync(tokenizerPath, 'utf8')), {});
const lines = readFileSync(linesPath, 'utf8').split('\n');
if (lines.at(-1) === '') lines.pop();
for (const line of lines) {
  const { ids } = tokenizer.encode(line);
  const text = tokenizer.decode(ids, { skip_special_tokens: true, clean_up_tokenization_spaces: false });
  process.stdout.write(`${JSON.stringify({ ids, text })}\n`);
}
