// The web page in headless Chromium: archives of every method, made by the
// native `tqv pack`, opened through ?archive=URL and through the file
// picker; every image shown must carry the size and the SHA-256 of the RGBA
// pixels that the native library's display decode gives, under the viewer's
// title; damaged archives show the viewer's message while the page goes on;
// dropped archives open too; an image opens at full size; "Save all as PNG"
// downloads files holding exactly those pixels.
//   node page_test.js SITE_DIR TQV RGBA_DUMP WORK_DIR
'use strict';

const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { execFileSync } = require('child_process');
const { findChromium, serve, Browser } = require('./browser');

const [site, tqvTool, rgbaDump, work] = process.argv.slice(2);
const SKIP = 77;
if (!site || !fs.existsSync(path.join(site, 'tqv.wasm'))) {
  console.log(`SKIPPED: no WebAssembly build at ${site} (scripts/setup-web.sh installs emscripten)`);
  process.exit(SKIP);
}
const chromium = findChromium();
if (!chromium) {
  console.log('SKIPPED: no chromium on PATH (scripts/setup-web.sh installs it; CHROMIUM=... names another)');
  process.exit(SKIP);
}

// --- fixtures ------------------------------------------------------------------

// A Windows BMP file; pixel(x, y) gives a palette index, a 16-bit 5-5-5
// value, or the blue, green, red (, fourth) bytes.
function bmp(w, h, bpp, pixel, palette) {
  const stride = Math.ceil((w * bpp) / 32) * 4;
  const colours = bpp <= 8 ? 1 << bpp : 0;
  const offset = 14 + 40 + 4 * colours;
  const b = Buffer.alloc(offset + stride * h);
  b.write('BM', 0);
  b.writeUInt32LE(b.length, 2);
  b.writeUInt32LE(offset, 10);
  b.writeUInt32LE(40, 14);
  b.writeInt32LE(w, 18);
  b.writeInt32LE(h, 22);
  b.writeUInt16LE(1, 26);
  b.writeUInt16LE(bpp, 28);
  b.writeUInt32LE(stride * h, 34);
  b.writeUInt32LE(colours, 46);
  for (let k = 0; k < colours; ++k) Buffer.from(palette(k)).copy(b, 54 + 4 * k);
  for (let y = 0; y < h; ++y) {
    const row = offset + stride * (h - 1 - y);
    for (let x = 0; x < w; ++x) {
      const v = pixel(x, y);
      if (bpp < 8) b[row + ((x * bpp) >> 3)] |= v << (8 - bpp - ((x * bpp) & 7));
      else if (bpp === 8) b[row + x] = v;
      else if (bpp === 16) b.writeUInt16LE(v, row + 2 * x);
      else Buffer.from(v).copy(b, row + (x * bpp) / 8);
    }
  }
  return b;
}

let seed = 1;
const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) >> 16);
const IMAGES = {
  pal1: () => bmp(37, 23, 1, (x, y) => ((x >> 2) + (y >> 2)) & 1, (k) => (k ? [0, 220, 255] : [90, 20, 10])),
  pal4: () => bmp(29, 17, 4, (x, y) => (x + 2 * y + (rnd() & 1)) & 15, (k) => [k * 16, 255 - k * 12, (k * 53) & 255]),
  pal8: () => bmp(40, 30, 8, (x, y) => (x * y + (rnd() % 7)) & 255, (k) => [(k * 7) & 255, (k * 13) & 255, 255 - k]),
  gray8: () => bmp(33, 21, 8, (x, y) => (x * 7 + y * 3) & 255, (k) => [k, k, k]),
  rgb16: () => bmp(31, 19, 16, (x, y) => (x & 31) | ((y & 31) << 5) | (((x + y) & 31) << 10)),
  rgb24: () => bmp(48, 32, 24, (x, y) => [(x * 5 + (rnd() % 9)) & 255, (y * 8) & 255, (x + y * 3) & 255]),
  rgba32: () => bmp(27, 18, 32, (x, y) => [(x * 9) & 255, (y * 14) & 255, (x * y) & 255, (x * 10) & 255]),
  // A noisy band over a flat field: the predictors' float state decays
  // towards zero there, below the normal range.
  flat24: () => bmp(64, 64, 24, (x, y) => (y < 6 ? [rnd() & 255, rnd() & 255, rnd() & 255] : [30, 120, 200])),
};
const ALL = ['pal1', 'pal4', 'pal8', 'gray8', 'rgb16', 'rgb24', 'rgba32'];
const DEEP = ['gray8', 'pal8', 'rgb16', 'rgb24', 'rgba32'];   // what the predictive methods code
const ARCHIVES = [
  { name: 'stored.tqv', args: ['--method', 'stored'], images: ALL },
  { name: 'context.tqv', args: ['--method', 'context'], images: ALL },
  { name: 'match.tqv', args: ['--method', 'match'], images: ALL },
  { name: 'mode1.tqv', args: ['--method', 'mode1'], images: DEEP },
  { name: 'mode2.tqv', args: ['--method', 'mode2'], images: [...DEEP, 'flat24'] },
  { name: 'perchannel.tqv', args: ['--per-channel'], images: ['rgb24', 'rgba32', 'rgb16'] },
];

const fixtures = path.join(work, 'fixtures');
const expected = path.join(work, 'expected');
fs.rmSync(work, { recursive: true, force: true });
for (const d of [fixtures, expected]) fs.mkdirSync(d, { recursive: true });
for (const [name, make] of Object.entries(IMAGES)) fs.writeFileSync(path.join(work, name + '.bmp'), make());
for (const a of ARCHIVES) {
  execFileSync(tqvTool, ['pack', ...a.args, '-f', ...a.images.map((i) => path.join(work, i + '.bmp')), '-o', path.join(fixtures, a.name)]);
}
// Damaged: garbage after the last block, a payload cut short, no image at all.
const good = fs.readFileSync(path.join(fixtures, 'context.tqv'));
fs.writeFileSync(path.join(fixtures, 'garbage.tqv'), Buffer.concat([good, Buffer.from('abcd')]));
execFileSync(tqvTool, ['pack', '--method', 'mode2', '-f', path.join(work, 'rgb24.bmp'), '-o', path.join(work, 'one.tqv')]);
const one = fs.readFileSync(path.join(work, 'one.tqv'));
fs.writeFileSync(path.join(fixtures, 'cut.tqv'), one.subarray(0, one.length - 10));
fs.writeFileSync(path.join(fixtures, 'empty.tqv'), Buffer.alloc(0));

// The native library's decode of an archive: [{width, height, sha256, rgba}].
function nativeImages(name) {
  const lines = execFileSync(rgbaDump, [path.join(fixtures, name), path.join(expected, name)], { encoding: 'utf8' })
    .trim().split('\n');
  return lines.map((line) => {
    const [i, w, h] = line.split(' ');
    assert.ok(w !== 'error' && i !== 'open', `${name}: the native library refuses it: ${line}`);
    const rgba = fs.readFileSync(path.join(expected, `${name}.${i}.rgba`));
    return { width: +w, height: +h, sha256: crypto.createHash('sha256').update(rgba).digest('hex'), rgba };
  });
}

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) {
    c ^= byte;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}

// The RGBA pixels of a PNG file of 8-bit RGB or RGBA rows.
function pngPixels(file) {
  const b = fs.readFileSync(file);
  assert.ok(b.subarray(0, 8).equals(Buffer.from([137, 80, 78, 71, 13, 10, 26, 10])), `${file}: no PNG signature`);
  let width = 0, height = 0, type = 0;
  const idat = [];
  for (let p = 8; p < b.length;) {
    const len = b.readUInt32BE(p);
    const kind = b.toString('latin1', p + 4, p + 8);
    const data = b.subarray(p + 8, p + 8 + len);
    assert.strictEqual(b.readUInt32BE(p + 8 + len), crc32(b.subarray(p + 4, p + 8 + len)), `${file}: ${kind} CRC`);
    if (kind === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      type = data[9];
      assert.strictEqual(data[8], 8, 'PNG depth');
    } else if (kind === 'IDAT') idat.push(data);
    p += 12 + len;
  }
  const channels = type === 6 ? 4 : 3;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const rgba = Buffer.alloc(width * height * 4, 255);
  for (let y = 0; y < height; ++y) {
    const row = y * (1 + width * channels);
    assert.strictEqual(raw[row], 0, 'PNG row filter');
    for (let x = 0; x < width; ++x) raw.copy(rgba, 4 * (y * width + x), row + 1 + x * channels, row + 1 + (x + 1) * channels);
  }
  return { width, height, rgba };
}

// --- the run -------------------------------------------------------------------------

const IMAGES_JS = `Array.from(document.querySelectorAll('section.archive')).map((s) => ({
  name: s.dataset.name, state: s.dataset.state,
  images: Array.from(s.querySelectorAll('figure.tile')).map((f) => {
    const c = f.querySelector('canvas.tqv-image');
    return { index: +f.dataset.index, title: f.querySelector('figcaption').textContent,
             width: c && +c.dataset.width, height: c && +c.dataset.height, sha256: c && c.dataset.sha256,
             canvasWidth: c && c.width, canvasHeight: c && c.height, failed: f.classList.contains('failed') };
  }) }))`;
const MESSAGES_JS = `Array.from(document.querySelectorAll('#messages li')).map((li) => ({
  file: li.dataset.file, code: +li.dataset.code, text: li.querySelector('.text').textContent }))`;

function checkArchive(shown, name) {
  const native = nativeImages(name);
  const archive = shown.find((a) => a.name === name);
  assert.ok(archive, `${name} is not on the page`);
  assert.strictEqual(archive.state, 'done', `${name}: ${archive.state}`);
  assert.strictEqual(archive.images.length, native.length, `${name}: images shown`);
  archive.images.forEach((img, i) => {
    const want = native[i];
    assert.strictEqual(img.index, i);
    assert.deepStrictEqual([img.width, img.height, img.canvasWidth, img.canvasHeight],
      [want.width, want.height, want.width, want.height], `${name} #${i}: size`);
    assert.strictEqual(img.sha256, want.sha256, `${name} #${i}: pixels differ from the native decode`);
    assert.match(img.title, new RegExp(`^File ${name.replace('.', '\\.')}, image ${want.width}x${want.height}x\\d+, size - \\d+, number: ${i + 1}$`));
  });
  return archive;
}

async function main() {
  const server = await serve({ '/': path.resolve(site), '/fixtures/': fixtures });
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await Browser.launch(chromium, work);
  let failures = 0, passes = 0;
  const step = async (what, fn) => {
    try {
      await fn();
      ++passes;
      console.log(`ok   ${what}`);
    } catch (e) {
      ++failures;
      console.log(`FAIL ${what}: ${e.stack || e}`);
    }
  };
  try {
    await step('the JavaScript SHA-256 of pages outside a secure context agrees with node\'s', async () => {
      const { digest } = require(path.join(path.resolve(site), 'sha256.js'));
      // Lengths around the 64-byte blocks and their 9 bytes of padding.
      for (const n of [0, 1, 55, 56, 63, 64, 65, 119, 120, 4099]) {
        const bytes = crypto.randomBytes(n);
        assert.strictEqual(Buffer.from(digest(new Uint8Array(bytes))).toString('hex'),
          crypto.createHash('sha256').update(bytes).digest('hex'), `${n} bytes`);
      }
    });

    const page = await browser.newPage();
    const downloads = path.join(work, 'downloads');
    fs.mkdirSync(downloads);
    await browser.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });

    await step('?archive=URL opens an archive at start', async () => {
      await page.navigate(`${base}/index.html?archive=fixtures/stored.tqv`);
      await page.waitFor(`document.querySelector('section.archive[data-state=done]') && document.body.dataset.pending === '0'`);
      const shown = await page.eval(IMAGES_JS);
      checkArchive(shown, 'stored.tqv');
      // The viewer's titles: depth as stored and the pixel area's bytes.
      assert.deepStrictEqual(shown[0].images.slice(0, 3).map((i) => i.title), [
        'File stored.tqv, image 37x23x1, size - 115, number: 1',
        'File stored.tqv, image 29x17x4, size - 255, number: 2',
        'File stored.tqv, image 40x30x8, size - 1200, number: 3',
      ]);
    });

    const picked = ['context.tqv', 'garbage.tqv', 'match.tqv', 'mode1.tqv', 'cut.tqv', 'mode2.tqv', 'empty.tqv', 'perchannel.tqv'];
    await step('archives of every method picked at once, damaged ones among them', async () => {
      await page.setFiles('#open', picked.map((n) => path.join(fixtures, n)));
      await page.waitFor(`document.querySelectorAll('section.archive').length >= 7 && document.body.dataset.pending === '0'`
        + ` && !document.querySelector('section.archive[data-state=decoding]')`, 60000);
      const shown = await page.eval(IMAGES_JS);
      for (const name of ['stored.tqv', 'context.tqv', 'match.tqv', 'mode1.tqv', 'mode2.tqv', 'perchannel.tqv']) checkArchive(shown, name);
      const messages = await page.eval(MESSAGES_JS);
      assert.deepStrictEqual(messages.map((m) => [m.file, m.code, m.text]), [
        ['garbage.tqv', 3, 'garbage.tqv: bad file!'],
        ['cut.tqv', 4, 'Read error!'],
        ['empty.tqv', 8, 'This TQV file contains no images!'],
      ]);
      // The cut archive's image shows where it would be, as a failed tile.
      const cut = shown.find((a) => a.name === 'cut.tqv');
      assert.ok(cut && cut.images.length === 1 && cut.images[0].failed, 'cut.tqv keeps a failed tile');
      assert.ok(!shown.find((a) => a.name === 'garbage.tqv' || a.name === 'empty.tqv'), 'refused archives leave no section');
      assert.deepStrictEqual(page.errors, []);
    });

    await step('archives dropped on a fresh page open as picked ones do', async () => {
      await page.navigate(`${base}/index.html`);
      const data = { items: [], files: ['mode1.tqv', 'match.tqv'].map((n) => path.join(fixtures, n)), dragOperationsMask: 1 };
      for (const type of ['dragEnter', 'dragOver', 'drop']) await page.send('Input.dispatchDragEvent', { type, x: 200, y: 200, data });
      await page.waitFor(`document.querySelectorAll('section.archive[data-state=done]').length === 2`);
      const shown = await page.eval(IMAGES_JS);
      assert.deepStrictEqual(shown.map((a) => a.name), ['mode1.tqv', 'match.tqv']);
      for (const name of ['mode1.tqv', 'match.tqv']) checkArchive(shown, name);
    });

    await step('a click opens an image at full size, Escape closes it', async () => {
      await page.eval(`document.querySelector('section.archive[data-name="mode1.tqv"] figure.tile').click()`);
      const full = await page.eval(`(() => { const c = document.querySelector('#full-view canvas');
        return { hidden: document.getElementById('full').hidden, title: document.getElementById('full-title').textContent,
                 width: c.width, cssWidth: c.getBoundingClientRect().width }; })()`);
      assert.deepStrictEqual(full, { hidden: false, title: 'File mode1.tqv, image 33x21x8, size - 693, number: 1', width: 33, cssWidth: 33 });
      await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
      await page.waitFor(`document.getElementById('full').hidden`, 5000);
    });

    await step('"Save all as PNG" downloads every image with its exact pixels', async () => {
      await page.navigate(`${base}/index.html?archive=fixtures/perchannel.tqv`);
      await page.waitFor(`document.querySelector('section.archive[data-state=done]')`);
      await page.eval(`document.querySelector('section.archive[data-name="perchannel.tqv"] h2 button').click()`);
      const names = ['perchannel.0.png', 'perchannel.1.png', 'perchannel.2.png'];
      const until = Date.now() + 20000;
      while (!names.every((n) => fs.existsSync(path.join(downloads, n))) && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
      const native = nativeImages('perchannel.tqv');
      names.forEach((n, i) => {
        assert.ok(fs.existsSync(path.join(downloads, n)), `${n} was not saved`);
        const png = pngPixels(path.join(downloads, n));
        assert.deepStrictEqual([png.width, png.height], [native[i].width, native[i].height]);
        assert.ok(png.rgba.equals(native[i].rgba), `${n}: pixels differ from the native decode`);
      });
    });
  } finally {
    await browser.close();
    server.close();
  }
  console.log(`${passes} passed, ${failures} failed`);
  process.exit(failures ? 1 : 0);
}

main().catch((e) => {
  console.log(`FAIL ${e.stack || e}`);
  process.exit(1);
});
