// Every reference vector through the WebAssembly build's node runner: each
// archive extracted into a fresh folder must give exactly the expected
// NAME.<i>.bmp files, byte for byte, and a bad archive must end with the
// exit code `tqv extract` gives for its message.
//   node wasm_vectors.js SITE_DIR VECTORS_DIR WORK_DIR
'use strict';

const fs = require('fs');
const path = require('path');
const { execFile } = require('child_process');

const [site, vectors, work] = process.argv.slice(2);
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

// The runner's exit codes for the viewer's messages, as `tqv extract` maps them.
const exitFor = { 3: 3, 4: 4, 6: 2, 7: 3, 8: 3, 9: 4 };

function cases() {
  const out = [];
  for (const folder of fs.readdirSync(vectors).sort()) {
    const dir = path.join(vectors, folder);
    if (!fs.statSync(dir).isDirectory()) continue;
    for (const f of fs.readdirSync(dir).sort()) {
      if (!f.endsWith('.tqv')) continue;
      const name = f.slice(0, -4);
      const meta = JSON.parse(fs.readFileSync(path.join(dir, name + '.json'), 'utf8'));
      const expected = fs.readdirSync(dir).filter((g) => g.startsWith(name + '.') && /^\d+\.bmp$/.test(g.slice(name.length + 1)));
      out.push({ id: `${folder}/${name}`, dir, name, fatal: meta.expected_fatal, expected: expected.sort() });
    }
  }
  return out;
}

function run(c) {
  const outDir = path.join(work, c.id);
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  return new Promise((resolve) => {
    execFile(process.execPath, [runner, path.join(c.dir, c.name + '.tqv'), '-o', outDir], (error, stdout, stderr) => {
      const code = error ? error.code : 0;
      const faults = [];
      const want = c.fatal === undefined ? 0 : exitFor[c.fatal];
      if (code !== want) faults.push(`exit code ${code}, expected ${want}: ${stderr.trim()}`);
      const got = fs.readdirSync(outDir).sort();
      if (got.join() !== c.expected.join()) faults.push(`files [${got}] instead of [${c.expected}]`);
      for (const f of c.expected) {
        if (got.includes(f) && !fs.readFileSync(path.join(outDir, f)).equals(fs.readFileSync(path.join(c.dir, f)))) {
          faults.push(`${f} differs from the expected file`);
        }
      }
      resolve({ c, faults });
    });
  });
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
