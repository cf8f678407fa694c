// Every reference vector through the WebAssembly build's node runner: each
// archive extracted into a fresh folder must give the expected NAME.<i>.bmp
// files byte for byte, under the names the native `tqv extract` writes and
// with its exit code (a bad archive ends with the code of its message).
//   node wasm_vectors.js SITE_DIR VECTORS_DIR WORK_DIR TQV
'use strict';

const fs = require('fs');
const path = require('path');
const { execFile } = require('child_process');

const [site, vectors, work, tqvTool] = process.argv.slice(2);
const SKIP = 77;
const runner = path.join(site || '', 'tqv-extract.js');
if (!site || !fs.existsSync(runner) || !fs.existsSync(path.join(site, 'tqv.wasm'))) {
  console.log(`SKIPPED: no WebAssembly build at ${site} (scripts/setup-web.sh installs emscripten)`);
  process.exit(SKIP);
}
if (!fs.existsSync(vectors)) {
  console.log(`SKIPPED: no reference vectors at ${vectors}`);
  process.exit(SKIP);
}

// Image i's file among the names an extraction wrote (NAME.<i>.bmp, the
// index perhaps padded with zeros).
const indexOf = (name, file) => Number(file.slice(name.length + 1, -4));
const isImageFile = (name, file) => file.startsWith(name + '.') && /^\d+\.bmp$/.test(file.slice(name.length + 1));

function cases() {
  const out = [];
  for (const folder of fs.readdirSync(vectors).sort()) {
    const dir = path.join(vectors, folder);
    if (!fs.statSync(dir).isDirectory()) continue;
    for (const f of fs.readdirSync(dir).sort()) {
      if (!f.endsWith('.tqv')) continue;
      const name = f.slice(0, -4);
      const meta = JSON.parse(fs.readFileSync(path.join(dir, name + '.json'), 'utf8'));
      const expected = fs.readdirSync(dir).filter((g) => isImageFile(name, g)).map((g) => indexOf(name, g));
      out.push({ id: `${folder}/${name}`, dir, name, fatal: meta.expected_fatal, expected: expected.sort((x, y) => x - y) });
    }
  }
  return out;
}

// Runs `command` on the vector's archive with its output in a fresh folder:
// {code, stderr, files}.
function extract(c, command, outDir) {
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  return new Promise((resolve) => {
    execFile(command[0], [...command.slice(1), path.join(c.dir, c.name + '.tqv'), '-o', outDir], (error, stdout, stderr) => {
      resolve({ code: error ? error.code : 0, stderr: stderr.trim(), files: fs.readdirSync(outDir).sort() });
    });
  });
}

async function run(c) {
  const webDir = path.join(work, 'wasm', c.id), nativeDir = path.join(work, 'native', c.id);
  const [web, native] = await Promise.all([
    extract(c, [process.execPath, runner], webDir),
    extract(c, [tqvTool, 'extract'], nativeDir),
  ]);
  const faults = [];
  if (web.code !== native.code) faults.push(`exit code ${web.code} (${web.stderr}), tqv extract's ${native.code}`);
  if ((web.code !== 0) !== (c.fatal !== undefined)) faults.push(`exit code ${web.code} for an archive ${c.fatal ? 'that must fail' : 'that is good'}`);
  if (web.files.join() !== native.files.join()) faults.push(`files [${web.files}], tqv extract's [${native.files}]`);
  const indexes = web.files.map((f) => indexOf(c.name, f));
  if (indexes.join() !== c.expected.join()) faults.push(`images [${indexes}] instead of [${c.expected}]`);
  for (const f of web.files) {
    const want = path.join(c.dir, `${c.name}.${indexOf(c.name, f)}.bmp`);
    if (fs.existsSync(want) && !fs.readFileSync(path.join(webDir, f)).equals(fs.readFileSync(want))) {
      faults.push(`${f} differs from the expected file`);
    }
  }
  return { c, faults };
}

async function main() {
  const all = cases();
  const results = [];
  let next = 0;
  // A few runners at a time: each is a whole node process.
  const workers = Array.from({ length: 4 }, async () => {
    while (next < all.length) results.push(await run(all[next++]));
  });
  await Promise.all(workers);
  const failed = results.filter((r) => r.faults.length);
  for (const r of failed) console.log(`FAIL ${r.c.id}: ${r.faults.join('; ')}`);
  console.log(`${results.length - failed.length} passed, ${failed.length} failed`);
  process.exit(failed.length ? 1 : 0);
}

main();
