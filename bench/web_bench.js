// Decode speed of the WebAssembly build against the native one, on one
// photograph packed with each method (one image, one thread everywhere):
//   node web_bench.js TQV SITE_DIR PHOTO WORK_DIR [RUNS]
// native: `tqv extract -j 1` (whole process, BMP written); node: the
// WebAssembly runner tqv-extract.js (whole process, BMP written); Chromium:
// the page's decode of the image to RGBA in its worker (data-decode-ms).
// Medians of RUNS runs (default 3); prints a Markdown table.
'use strict';

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { findChromium, serve, Browser } = require('../tests/web/browser');

const [tqvTool, site, photo, work, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 3);
const METHODS = ['context', 'match', 'mode1', 'mode2'];

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function timeCommand(file, args) {
  const out = path.join(work, 'out');
  fs.rmSync(out, { recursive: true, force: true });
  const start = process.hrtime.bigint();
  execFileSync(file, [...args, '-o', out], { stdio: 'ignore' });
  return Number(process.hrtime.bigint() - start) / 1e6;
}

async function main() {
  fs.mkdirSync(work, { recursive: true });
  const chromium = findChromium();
  if (!chromium) throw new Error('no chromium on PATH');
  const server = await serve({ '/': path.resolve(site), '/bench/': path.resolve(work) });
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await Browser.launch(chromium, work);
  const rows = [];
  try {
    const page = await browser.newPage();
    for (const method of METHODS) {
      const archive = path.join(work, `photo-${method}.tqv`);
      if (!fs.existsSync(archive)) execFileSync(tqvTool, ['pack', '--method', method, '-j', '1', '-f', photo, '-o', archive]);
      const native = [], node = [], chrome = [];
      for (let r = 0; r < runs; ++r) {
        native.push(timeCommand(tqvTool, ['extract', '-j', '1', '-f', archive]));
        node.push(timeCommand(process.execPath, [path.join(site, 'tqv-extract.js'), '-f', archive]));
        await page.navigate(`${base}/index.html?archive=bench/${path.basename(archive)}`);
        await page.waitFor(`document.querySelector('section.archive[data-state]:not([data-state=decoding])')`, 600000);
        chrome.push(Number(await page.eval(`document.querySelector('canvas.tqv-image').dataset.decodeMs`)));
      }
      const [n, w, c] = [median(native), median(node), median(chrome)];
      rows.push(`| ${method} | ${(n / 1000).toFixed(2)} | ${(w / 1000).toFixed(2)} (${(w / n).toFixed(2)}x) | ${(c / 1000).toFixed(2)} (${(c / n).toFixed(2)}x) |`);
      console.error(rows[rows.length - 1]);
    }
  } finally {
    await browser.close();
    server.close();
  }
  console.log(`Decode of ${path.basename(photo)}, seconds (time against native), medians of ${runs} runs:\n`);
  console.log('| method | native `tqv extract -j 1` | node, WebAssembly runner | Chromium, page worker |');
  console.log('|---|---:|---:|---:|');
  for (const r of rows) console.log(r);
}

main().catch((e) => {
  console.error(e.stack || e);
  process.exit(1);
});
