// Decodes archives for the page, off its main thread. Messages in:
//   {type: 'open', id, name, bytes}     an archive's bytes (an ArrayBuffer)
// Messages out, for each archive in the order they came:
//   {type: 'archive', id, count, version}
//   {type: 'progress', id, index, count} before image `index` is decoded
//   {type: 'image', id, index, count, width, height, bpp, pixelBytes, method, title, rgba, sha256, decodeMs}
//   {type: 'error', id, index, code, text, detail}  (index -1: the archive as a whole)
//   {type: 'done', id}
'use strict';

importScripts('tqv.js', 'tqv-lib.js', 'sha256.js');

let library = null;   // a promise of the loaded module
function tqvLibrary() {
  if (!library) library = TqvLib.load(createTqvModule);
  return library;
}

// SHA-256 of `bytes` in hex: the browser's digest where the page is a secure
// context (https, localhost), else the same function in JavaScript.
async function sha256Hex(bytes) {
  let digest;
  if (self.crypto && self.crypto.subtle) digest = new Uint8Array(await self.crypto.subtle.digest('SHA-256', bytes));
  else digest = Sha256.digest(bytes);
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

function failure(tqv, id, index, name, e) {
  if (tqv && e && e.name === 'TqvError') {
    return { type: 'error', id, index, code: e.code, text: tqv.message(e.code, name, e.detail), detail: e.detail };
  }
  // The module itself failed (it aborted): start a fresh one for what follows.
  library = null;
  return { type: 'error', id, index, code: 0, text: 'Read error!', detail: String(e && e.message || e) };
}

async function openArchive({ id, name, bytes }) {
  let archive = null, tqv = null;
  try {
    tqv = await tqvLibrary();
    archive = tqv.open(new Uint8Array(bytes));
    const count = archive.count;
    postMessage({ type: 'archive', id, count, version: tqv.version() });
    for (let index = 0; index < count; ++index) {
      postMessage({ type: 'progress', id, index, count });
      try {
        const info = archive.image(index);
        const title = archive.title(index, name);
        const start = performance.now();
        const rgba = archive.decodeRgba(index);
        const decodeMs = performance.now() - start;
        const sha256 = await sha256Hex(rgba);
        postMessage({ type: 'image', id, index, count, ...info, title, rgba: rgba.buffer, sha256, decodeMs }, [rgba.buffer]);
      } catch (e) {
        // One image that cannot be read leaves the others to show.
        postMessage(failure(tqv, id, index, name, e));
        if (!library) return;
      }
    }
  } catch (e) {
    postMessage(failure(tqv, id, -1, name, e));
  } finally {
    if (archive && library) archive.close();
    postMessage({ type: 'done', id });
  }
}

// One archive at a time, in the order they were given.
let queue = Promise.resolve();
self.onmessage = (ev) => {
  if (ev.data.type === 'open') queue = queue.then(() => openArchive(ev.data));
};
