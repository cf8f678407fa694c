#!/usr/bin/env node
// Extracts every image of a TQV archive to the BMP file the viewer's E
// command writes, with the WebAssembly build of the library:
//   node tqv-extract.js ARCHIVE [-o DIR] [-f]
// The files are named NAME.<index>.bmp (the index padded to the width of the image count) as `tqv extract` names them; each is
// written under a temporary name and renamed, so that a failure leaves no
// partial file under its final name. Exit codes as `tqv extract`: 0 success,
// 1 usage error, 2 a file cannot be read or written, 3 the archive cannot be
// used, 4 an image failed to decode.
'use strict';

const fs = require('fs');
const path = require('path');

const EXIT_USAGE = 1, EXIT_IO = 2, EXIT_BAD_INPUT = 3, EXIT_DECODE = 4;
const USAGE = 'Usage: node tqv-extract.js ARCHIVE [-o DIR] [-f]\n' +
  '  -o DIR     output folder (default: the current one)\n' +
  '  -f         overwrite existing files\n';

class Exit extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function parseArgs(argv) {
  const args = { archive: null, dir: null, force: false };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '-h' || a === '--help') throw new Exit(0, '');
    if (a === '-f' || a === '--force') args.force = true;
    else if (a === '-o') {
      if (i + 1 >= argv.length) throw new Exit(EXIT_USAGE, '-o needs a folder');
      args.dir = argv[++i];
    } else if (a.startsWith('-') && a !== '-') throw new Exit(EXIT_USAGE, `unknown option ${a}`);
    else if (args.archive === null) args.archive = a;
    else throw new Exit(EXIT_USAGE, 'one archive at a time');
  }
  if (args.archive === null) throw new Exit(EXIT_USAGE, 'no archive named');
  return args;
}

// The exit code `tqv extract` gives for a failing status of the library.
function exitForStatus(code) {
  if (code === 6) return EXIT_IO;
  if (code === 4 || code === 9) return EXIT_DECODE;
  return EXIT_BAD_INPUT;
}

// The file names `tqv extract` writes for image `index` of archive `file`
// of `count` images: the index zero-padded to the width of the count.
function outputName(file, index, count) {
  const number = String(index).padStart(String(count).length, '0');
  return `${file === '-' ? 'stdin' : path.parse(file).name}.${number}.bmp`;
}

// Writes `bytes` to `file` through a temporary name in the same folder.
function writeFileSafely(file, bytes, force) {
  if (!force && fs.existsSync(file)) throw new Exit(EXIT_IO, `${file}: file exists (use -f to overwrite)`);
  const temp = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.part`);
  try {
    fs.writeFileSync(temp, bytes);
    fs.renameSync(temp, file);
  } catch (e) {
    try { fs.unlinkSync(temp); } catch (_) { /* never written */ }
    throw new Exit(EXIT_IO, `${file}: ${e.message}`);
  }
}

async function main(argv) {
  const args = parseArgs(argv);
  let bytes;
  try {
    bytes = new Uint8Array(fs.readFileSync(args.archive === '-' ? 0 : args.archive));
  } catch (e) {
    throw new Exit(EXIT_IO, `${args.archive}: ${e.message}`);
  }
  const here = __dirname;
  const { load } = require(path.join(here, 'tqv-lib.js'));
  const tqv = await load(require(path.join(here, 'tqv.js')), {
    wasmBinary: fs.readFileSync(path.join(here, 'tqv.wasm')),
  });
  const dir = args.dir || '.';
  if (args.dir) fs.mkdirSync(dir, { recursive: true });
  try {
    tqv.extractBmp(bytes, (index, count, bmp) => {
      writeFileSafely(path.join(dir, outputName(args.archive, index, count)), bmp, args.force);
    });
  } catch (e) {
    if (e instanceof Exit) throw e;
    if (e.name !== 'TqvError') throw e;
    throw new Exit(exitForStatus(e.code), `${args.archive}: ${e.detail || tqv.message(e.code, args.archive)}`);
  }
}

main(process.argv.slice(2)).then(
  () => process.exit(0),
  (e) => {
    if (!(e instanceof Exit)) {
      process.stderr.write(`tqv-extract: ${e.stack || e}\n`);
      process.exit(EXIT_DECODE);
    }
    if (e.message) process.stderr.write(`tqv-extract: ${e.message}\n`);
    if (e.code === 0) process.stdout.write(USAGE);
    if (e.code === EXIT_USAGE) process.stderr.write(USAGE);
    process.exit(e.code);
  });
