// The page: archives opened with the file picker, dropped on the page or
// named by ?archive=URL are decoded by worker.js, one after the other; every
// image is shown in a grid under its viewer title, at its own pixels, and
// can be opened at full size and saved as PNG. Failures show the viewer's
// messages and leave the page as it was.
//
// For scripts: each shown image is a canvas.tqv-image with data-width,
// data-height, data-sha256 (SHA-256 of its RGBA bytes, rows top to bottom)
// and data-decode-ms (the library's decode in the worker); each archive a section.archive with data-name and data-state
// ("decoding", "done" or "failed"); body's data-pending counts the archives
// not yet finished.
'use strict';

const $ = (id) => document.getElementById(id);
const worker = new Worker('worker.js');
const archives = new Map();   // id -> {name, section, grid, images: []}
let nextId = 1;
let pending = 0;

function setPending(delta) {
  pending += delta;
  document.body.dataset.pending = String(pending);
}
setPending(0);

// The viewer's message for a file, kept on the page until it is dismissed.
function showMessage(name, text, detail, code) {
  const li = document.createElement('li');
  li.className = 'message';
  li.dataset.file = name;
  li.dataset.code = String(code);
  const t = document.createElement('span');
  t.className = 'text';
  t.textContent = text;
  li.append(t);
  // The library's account ends with what was wrong, in brackets.
  const reason = /\(([^()]*)\)\s*$/.exec(detail || '');
  if (reason || (detail && detail !== text)) {
    const d = document.createElement('span');
    d.className = 'detail';
    d.textContent = `(${name}: ${reason ? reason[1] : detail})`;
    li.append(d);
  }
  const close = document.createElement('button');
  close.className = 'close';
  close.title = 'Dismiss';
  close.textContent = '\u00d7';
  close.onclick = () => li.remove();
  li.append(close);
  $('messages').append(li);
}

// The name the viewer shows for an archive: what follows the last separator.
function displayName(path) {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1) || path;
}

function openArchive(name, bytes) {
  const id = nextId++;
  const section = document.createElement('section');
  section.className = 'archive';
  section.dataset.name = name;
  section.dataset.state = 'decoding';
  const head = document.createElement('h2');
  const title = document.createElement('span');
  title.textContent = name;
  const saveAll = document.createElement('button');
  saveAll.textContent = 'Save all as PNG';
  saveAll.disabled = true;
  head.append(title, saveAll);
  const grid = document.createElement('div');
  grid.className = 'grid';
  section.append(head, grid);
  $('archives').append(section);

  const progress = document.createElement('div');
  progress.innerHTML = '<span></span><progress></progress>';
  progress.firstChild.textContent = `${name}: waiting`;
  $('progress').append(progress);

  const entry = { id, name, section, grid, progress, saveAll, images: [], failed: false };
  saveAll.onclick = () => saveImages(entry.images);
  archives.set(id, entry);
  setPending(1);
  worker.postMessage({ type: 'open', id, name, bytes }, [bytes]);
}

function tileFor(entry, index) {
  const fig = document.createElement('figure');
  fig.className = 'tile';
  fig.dataset.index = String(index);
  const frame = document.createElement('div');
  frame.className = 'frame';
  const caption = document.createElement('figcaption');
  fig.append(frame, caption);
  entry.grid.append(fig);
  return { fig, frame, caption };
}

// A canvas holding the image's pixels, shown at most w × h on the page.
function canvasOf(image, maxWidth, maxHeight) {
  const canvas = document.createElement('canvas');
  canvas.width = image.width;
  canvas.height = image.height;
  if (image.width && image.height) {
    const data = new ImageData(new Uint8ClampedArray(image.rgba.buffer, image.rgba.byteOffset, image.rgba.length), image.width, image.height);
    canvas.getContext('2d').putImageData(data, 0, 0);
  }
  if (maxWidth) {
    const scale = Math.min(maxWidth / image.width, maxHeight / image.height);
    canvas.style.width = `${Math.max(1, Math.round(image.width * scale))}px`;
    canvas.style.height = `${Math.max(1, Math.round(image.height * scale))}px`;
    // Enlarged pixels stay sharp squares; reduced ones are smoothed.
    if (scale < 1) canvas.style.imageRendering = 'auto';
  }
  if (image.hasAlpha) canvas.classList.add('alpha');
  return canvas;
}

function hasTransparency(rgba) {
  for (let i = 3; i < rgba.length; i += 4) if (rgba[i] !== 255) return true;
  return false;
}

function showImage(entry, msg) {
  const rgba = new Uint8Array(msg.rgba);
  const image = {
    archive: entry.name, index: msg.index, count: Number(entry.section.dataset.count || 0),
    width: msg.width, height: msg.height, title: msg.title, rgba, hasAlpha: hasTransparency(rgba),
  };
  entry.images.push(image);
  const { fig, frame, caption } = tileFor(entry, msg.index);
  const canvas = canvasOf(image, 240, 200);
  canvas.className = 'tqv-image' + (image.hasAlpha ? ' alpha' : '');
  canvas.dataset.width = String(msg.width);
  canvas.dataset.height = String(msg.height);
  canvas.dataset.sha256 = msg.sha256;
  canvas.dataset.index = String(msg.index);
  canvas.dataset.decodeMs = msg.decodeMs.toFixed(1);
  canvas.title = `${msg.method}, ${msg.bpp} bits per pixel, decoded in ${Math.round(msg.decodeMs)} ms`;
  frame.append(canvas);
  caption.textContent = msg.title;
  fig.onclick = () => showFull(image);
}

function showFailure(entry, msg) {
  if (msg.index >= 0) {
    const { fig, frame, caption } = tileFor(entry, msg.index);
    fig.classList.add('failed');
    frame.textContent = msg.text;
    caption.textContent = `${entry.name}, number: ${msg.index + 1}`;
  } else {
    entry.failed = true;
  }
  showMessage(entry.name, msg.text, msg.detail, msg.code);
}

worker.onmessage = (ev) => {
  const msg = ev.data;
  const entry = archives.get(msg.id);
  if (!entry) return;
  switch (msg.type) {
    case 'archive':
      entry.section.dataset.count = String(msg.count);
      // One image: the bar only says that work goes on.
      if (msg.count > 1) entry.progress.lastChild.max = msg.count;
      break;
    case 'progress':
      entry.progress.firstChild.textContent = `${entry.name}: decoding image ${msg.index + 1} of ${msg.count}`;
      if (msg.count > 1) entry.progress.lastChild.value = msg.index;
      break;
    case 'image':
      showImage(entry, msg);
      break;
    case 'error':
      showFailure(entry, msg);
      break;
    case 'done':
      entry.progress.remove();
      entry.section.dataset.state = entry.failed ? 'failed' : 'done';
      entry.saveAll.disabled = entry.images.length === 0;
      if (entry.failed && entry.images.length === 0) entry.section.remove();
      setPending(-1);
      break;
  }
};

worker.onerror = (ev) => {
  showMessage('worker.js', 'Read error!', ev.message || 'the decoder could not start', 0);
};

// --- full size --------------------------------------------------------------

let fullImage = null;

function showFull(image) {
  fullImage = image;
  $('full-title').textContent = image.title;
  const view = $('full-view');
  view.replaceChildren(canvasOf(image, 0, 0));
  $('full').hidden = false;
}

function closeFull() {
  $('full').hidden = true;
  $('full-view').replaceChildren();
  fullImage = null;
}

$('full-close').onclick = closeFull;
$('full-save').onclick = () => fullImage && saveImages([fullImage]);
$('full-view').onclick = (ev) => { if (ev.target === ev.currentTarget) closeFull(); };
document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape' && fullImage) closeFull(); });

// --- PNG ----------------------------------------------------------------------

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bytes, crc = 0xffffffff) {
  for (let i = 0; i < bytes.length; ++i) crc = CRC_TABLE[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return crc;
}

function chunk(type, data) {
  const out = new Uint8Array(12 + data.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, data.length);
  for (let i = 0; i < 4; ++i) out[4 + i] = type.charCodeAt(i);
  out.set(data, 8);
  view.setUint32(8 + data.length, (crc32(out.subarray(4, 8 + data.length)) ^ 0xffffffff) >>> 0);
  return out;
}

// The image as a PNG file, every pixel exactly (8-bit RGB, or RGBA where an
// alpha is below 255): the canvas's own encoder goes through premultiplied
// alpha, which would change the colour of translucent pixels.
async function pngOf(image) {
  const { width, height, rgba } = image;
  const channels = image.hasAlpha ? 4 : 3;
  const rowBytes = 1 + width * channels;
  const raw = new Uint8Array(rowBytes * height);   // filter byte 0 on every row
  for (let y = 0, s = 0; y < height; ++y) {
    let d = y * rowBytes + 1;
    if (channels === 4) {
      raw.set(rgba.subarray(s, s + 4 * width), d);
      s += 4 * width;
    } else {
      for (let x = 0; x < width; ++x, s += 4, d += 3) {
        raw[d] = rgba[s]; raw[d + 1] = rgba[s + 1]; raw[d + 2] = rgba[s + 2];
      }
    }
  }
  const zlib = new Uint8Array(await new Response(new Blob([raw]).stream().pipeThrough(new CompressionStream('deflate'))).arrayBuffer());
  const header = new Uint8Array(13);
  const hv = new DataView(header.buffer);
  hv.setUint32(0, width);
  hv.setUint32(4, height);
  header.set([8, channels === 4 ? 6 : 2, 0, 0, 0], 8);
  const signature = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]);
  return new Blob([signature, chunk('IHDR', header), chunk('IDAT', zlib), chunk('IEND', new Uint8Array(0))], { type: 'image/png' });
}

// NAME.<index>.png, as `tqv extract --format png` names the files.
// Named as `tqv extract --format png` names it: the index zero-padded to the
// width of the archive's image count.
function pngName(image) {
  const dot = image.archive.lastIndexOf('.');
  const number = String(image.index).padStart(String(image.count || image.index + 1).length, '0');
  return `${dot > 0 ? image.archive.slice(0, dot) : image.archive}.${number}.png`;
}

async function saveImages(images) {
  for (const image of images) {
    const url = URL.createObjectURL(await pngOf(image));
    const a = document.createElement('a');
    a.href = url;
    a.download = pngName(image);
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }
}

// --- opening ------------------------------------------------------------------

async function openFiles(files) {
  for (const file of files) {
    try {
      openArchive(file.name, await file.arrayBuffer());
    } catch (e) {
      showMessage(file.name, `Can't open file: ${file.name}`, String(e.message || e), 6);
    }
  }
}

$('open').onchange = (ev) => {
  openFiles(Array.from(ev.target.files));
  ev.target.value = '';
};

document.addEventListener('dragover', (ev) => {
  ev.preventDefault();
  document.body.classList.add('dragging');
});
document.addEventListener('dragleave', (ev) => {
  if (!ev.relatedTarget) document.body.classList.remove('dragging');
});
document.addEventListener('drop', (ev) => {
  ev.preventDefault();
  document.body.classList.remove('dragging');
  openFiles(Array.from(ev.dataTransfer.files));
});

async function openUrl(url) {
  const name = displayName(decodeURIComponent(new URL(url, location.href).pathname));
  setPending(1);
  try {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
    openArchive(name, await response.arrayBuffer());
  } catch (e) {
    showMessage(name, `Can't open file: ${url}`, String(e.message || e), 6);
  } finally {
    setPending(-1);
  }
}

const startUrl = new URLSearchParams(location.search).get('archive');
if (startUrl) openUrl(startUrl);
