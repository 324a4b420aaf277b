// The web client's LZ4 decoder against the native client's (liblz4): the
// same result, -1 or the byte count, and the same bytes, for every block that
// lz4_cases writes (valid, corrupted, cut, with too little or more room).
//
//   node lz4_test.cjs CASES_FILE
'use strict';
const fs = require('fs');
const path = require('path');
const os = require('os');
const { execFileSync } = require('child_process');

const npm = process.env.VELLITOR_WEB_NPM;
const src = path.join(__dirname, '..', 'client', 'src', 'lz4.ts');
const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vellitor-lz4-')), 'lz4.cjs');
execFileSync(path.join(npm, 'node_modules', '.bin', 'esbuild'), [src, '--format=cjs', `--outfile=${out}`, '--log-level=warning']);
const { decodeBlock } = require(out);

const data = fs.readFileSync(process.argv[2]);
let o = 0;
let cases = 0;
let valid = 0;
let undefinedCases = 0;
const failures = [];
while (o < data.length) {
  const capacity = data.readUInt32LE(o);
  const size = data.readUInt32LE(o + 4);
  const block = new Uint8Array(data.subarray(o + 8, o + 8 + size));
  o += 8 + size;
  const want = data.readInt32LE(o);
  o += 4;
  const wantBytes = want > 0 ? data.subarray(o, o + want) : null;
  if (want > 0) o += want;
  if (want === -2) {
    cases++;
    undefinedCases++;
    continue; // reads memory the native decoder never wrote: no right answer
  }
  const dst = new Uint8Array(capacity);
  const got = decodeBlock(block, dst, capacity);
  const wantCode = want > 0 ? want : want === 0 ? 0 : -1;
  let ok = got === wantCode;
  if (ok && want > 0) ok = Buffer.from(dst.subarray(0, want)).equals(wantBytes);
  if (!ok && failures.length < 10) {
    failures.push(`case ${cases}: capacity ${capacity}, block ${size} bytes: native ${want}, web ${got}`);
  }
  if (!ok) failures.push(null);
  if (want > 0) valid++;
  cases++;
}
fs.rmSync(path.dirname(out), { recursive: true, force: true });
console.log(`${cases} blocks, ${valid} decoded by the native decoder, ${undefinedCases} undefined, ${failures.length} differ`);
for (const f of failures.filter(Boolean)) console.log(`FAIL ${f}`);
process.exit(failures.length ? 1 : 0);
