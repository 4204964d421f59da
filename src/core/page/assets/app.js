// The inspection page. Everything captured is a visitor's input: it only ever reaches the
// document as text (textContent, attribute values of our own choosing, blob URLs of images),
// never as markup.
'use strict';

const state = {
  entries: new Map(), // id -> summary
  selected: 0,
  detail: null,
  fresh: new Set(),
  limits: null,
};

const $ = (id) => document.getElementById(id);

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v);
    }
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

function toast(text) {
  const t = $('toast');
  t.textContent = text;
  t.classList.add('show');
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => t.classList.remove('show'), 2200);
}

async function api(path, options) {
  const res = await fetch(path, options);
  const type = res.headers.get('Content-Type') || '';
  const body = type.startsWith('application/json') ? await res.json() : await res.text();
  if (!res.ok) throw new Error((body && body.error) || String(body).trim() || res.statusText);
  return body;
}

function post(path, data) {
  return api(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(data || {}),
  });
}

// ---- formatting ----------------------------------------------------------------------------

function clock(iso) {
  const d = new Date(iso);
  if (isNaN(d)) return '';
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`;
}

function bytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(n < 10240 ? 1 : 0)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

function duration(ms) {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  if (ms < 60000) return `${(ms / 1000).toFixed(ms < 10000 ? 2 : 1)} s`;
  return `${Math.floor(ms / 60000)} m ${Math.round((ms % 60000) / 1000)} s`;
}

function statusClass(status) {
  return status >= 100 && status < 600 ? `c${Math.floor(status / 100)}` : 'c0';
}

function badges(s) {
  const out = [];
  if (s.replay_of) out.push(el('span', { class: 'badge replay', text: `replay of #${s.replay_of}` }));
  if (s.upgrade) out.push(el('span', { class: 'badge upgrade', text: 'upgrade' }));
  else if (s.stream) out.push(el('span', { class: 'badge stream', text: 'stream' }));
  if (s.truncated) out.push(el('span', { class: 'badge cut', text: 'cut' }));
  return out;
}

// ---- the list ------------------------------------------------------------------------------

function filters() {
  return { text: $('filter').value.trim().toLowerCase(), cls: $('class').value };
}

function matches(s, f) {
  if (f.cls === 'pending') {
    if (s.state === 'done') return false;
  } else if (f.cls) {
    if (Math.floor(s.status / 100) !== Number(f.cls[0])) return false;
  }
  if (!f.text) return true;
  return `${s.method} ${s.path} ${s.status} ${s.remote}`.toLowerCase().includes(f.text);
}

function row(s) {
  const running = s.state !== 'done';
  const tr = el('tr', { 'data-id': s.id, onclick: () => select(s.id) },
    el('td', { class: 'time', text: clock(s.time) }),
    el('td', { class: 'method', text: s.method }),
    el('td', { class: 'path', title: s.path }, s.path, ...badges(s)),
    el('td', { class: 'num' },
      s.status ? el('span', { class: `status ${statusClass(s.status)}`, text: s.status })
               : el('span', { class: 'status c0', text: '…' })),
    el('td', { class: 'num', text: running && s.status ? 'live' : duration(s.duration_ms) }),
    el('td', { class: 'num', text: bytes(s.bytes_in) }),
    el('td', { class: 'num', text: bytes(s.bytes_out) }));
  if (s.id === state.selected) tr.classList.add('selected');
  if (state.fresh.has(s.id)) tr.classList.add('fresh');
  return tr;
}

let renderQueued = false;
function render() {
  if (renderQueued) return;
  renderQueued = true;
  requestAnimationFrame(() => {
    renderQueued = false;
    const f = filters();
    const ids = [...state.entries.keys()].sort((a, b) => b - a);
    const body = document.createDocumentFragment();
    let shown = 0;
    for (const id of ids) {
      const s = state.entries.get(id);
      if (!matches(s, f)) continue;
      body.append(row(s));
      shown++;
    }
    const tbody = $('list').tBodies[0];
    tbody.replaceChildren(body);
    state.fresh.clear();
    $('empty').hidden = state.entries.size > 0;
    $('footer').textContent = state.entries.size
      ? `${shown} shown of ${state.entries.size} held` +
        (state.limits ? ` · the last ${state.limits.requests} requests are kept, in memory only` : '')
      : '';
  });
}

function upsert(s) {
  if (!state.entries.has(s.id)) state.fresh.add(s.id);
  state.entries.set(s.id, s);
  render();
  if (s.id === state.selected) refreshDetail();
}

async function load() {
  const data = await api('/api/requests?limit=100000');
  state.entries.clear();
  for (const s of data.requests) state.entries.set(s.id, s);
  render();
}

// ---- tunnels -------------------------------------------------------------------------------

function renderTunnels(info) {
  const box = $('tunnels');
  box.replaceChildren(...info.tunnels.map((t) => el('div', { class: 'tunnel', title: t.error || t.phase },
    el('span', { class: `dot ${t.phase}` }),
    t.public_url ? el('a', { href: t.public_url, target: '_blank', rel: 'noopener noreferrer', text: t.public_url })
                 : el('span', { text: t.name }),
    el('span', { class: 'phase', text: t.phase === 'running' ? 'online' : t.phase }))));
}

// ---- one request ---------------------------------------------------------------------------

async function select(id) {
  state.selected = id;
  for (const tr of $('list').tBodies[0].rows) tr.classList.toggle('selected', Number(tr.dataset.id) === id);
  await refreshDetail(true);
}

let detailTimer = 0;
function refreshDetail(now) {
  clearTimeout(detailTimer);
  const run = async () => {
    const id = state.selected;
    if (!id) return;
    try {
      const d = await api(`/api/requests/${id}`);
      if (state.selected !== id) return;
      state.detail = d;
      renderDetail(d);
    } catch (e) {
      if (state.selected === id) $('detail').replaceChildren(el('div', { class: 'placeholder', text: e.message }));
    }
  };
  if (now) return run();
  // A streaming exchange changes often; its view follows at a calm pace.
  detailTimer = setTimeout(run, 400);
}

function headerTable(headers) {
  return el('table', { class: 'headers' },
    el('tbody', null, ...headers.map(([k, v]) => el('tr', null, el('td', { text: k }), el('td', { text: v })))));
}

function b64bytes(b64) {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function hexView(data, limit = 16384) {
  const lines = [];
  const n = Math.min(data.length, limit);
  for (let off = 0; off < n; off += 16) {
    const row = data.subarray(off, Math.min(off + 16, n));
    const hex = [...row].map((b) => b.toString(16).padStart(2, '0')).join(' ');
    const ascii = [...row].map((b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${off.toString(16).padStart(8, '0')}  ${hex.padEnd(47)}  ${ascii}`);
  }
  if (data.length > n) lines.push(`… ${data.length - n} more bytes`);
  return el('pre', { class: 'hex', text: lines.join('\n') });
}

const imageTypes = /^image\/(png|jpeg|gif|webp|avif|bmp|x-icon|vnd\.microsoft\.icon|svg\+xml)\b/i;

function bodyView(b) {
  const box = el('div', { class: 'body' });
  if (!b || b.size === 0) {
    box.append(el('div', { class: 'body-note', text: 'No body' }));
    return box;
  }
  const notes = [];
  let src = b;
  if (b.decoded) {
    src = b.decoded;
    notes.push(`decoded from ${b.content_encoding} (${bytes(b.size)} sent, ${bytes(b.decoded.size)} decoded)`);
    if (!b.decoded.complete) notes.push('decoding stopped early' + (b.decode_error ? `: ${b.decode_error}` : ''));
  } else if (b.decode_error) {
    notes.push(`not decoded: ${b.decode_error}`);
  }
  if (b.truncated) notes.push(`showing the first ${bytes(b.captured)} of ${bytes(b.size)}`);
  if (notes.length) box.append(el('div', { class: 'body-note', text: notes.join(' · ') }));

  const type = (b.content_type || '').toLowerCase();
  if (imageTypes.test(type)) {
    const data = src.base64 !== undefined ? b64bytes(src.base64) : new TextEncoder().encode(src.text);
    // An image element never runs scripts, SVG included; the blob lives as long as the view.
    const url = URL.createObjectURL(new Blob([data], { type: type.split(';')[0] }));
    const img = el('img', { src: url, alt: 'image body' });
    img.addEventListener('load', () => URL.revokeObjectURL(url));
    img.addEventListener('error', () => { URL.revokeObjectURL(url); img.replaceWith(hexView(data)); });
    box.append(img);
    return box;
  }
  if (src.text !== undefined) {
    let text = src.text;
    if (/\bjson\b|\+json/.test(type) || /^\s*[[{]/.test(text)) {
      try { text = JSON.stringify(JSON.parse(text), null, 2); } catch (_) { /* shown as it is */ }
    }
    box.append(el('pre', { text }));
  } else {
    box.append(hexView(b64bytes(src.base64)));
  }
  return box;
}

function fact(label, value) {
  return el('div', { class: 'fact' }, el('dt', { text: label }), el('dd', { text: value }));
}

function upgradeView(u) {
  const card = el('div', { class: 'card' },
    el('h3', { text: `Upgraded connection · ${bytes(u.from_visitor)} from the visitor · ${bytes(u.to_visitor)} to the visitor` }));
  for (const c of u.chunks) {
    const data = c.text !== undefined ? el('pre', { text: c.text }) : hexView(b64bytes(c.base64), 1024);
    card.append(el('div', { class: 'chunk body' },
      el('div', { class: 'dir', text: `${c.from_visitor ? '→ from the visitor' : '← to the visitor'} · ${bytes(c.size)}` }), data));
  }
  if (!u.chunks.length) card.append(el('div', { class: 'body-note', text: 'No bytes yet' }));
  return card;
}

function renderDetail(d) {
  const res = d.response;
  const t = d.timing;
  const pane = $('detail');
  const scroll = pane.scrollTop;
  pane.replaceChildren(
    el('div', { class: 'detail-head' },
      el('div', { class: 'detail-title' }, el('span', { class: 'id', text: `#${d.id}` }), `${d.method} ${d.path}`, ...badges(d)),
      el('div', { class: 'detail-actions' },
        el('button', { type: 'button', id: 'replay', onclick: () => replay(d.id), disabled: d.upgrade ? 'disabled' : null, text: 'Replay' }),
        el('button', { type: 'button', class: 'ghost', id: 'edit-replay', onclick: () => openEdit(d), disabled: d.upgrade ? 'disabled' : null, text: 'Edit and replay' }),
        el('button', { type: 'button', class: 'ghost', id: 'copy-curl', onclick: () => copyCurl(d.id), text: 'Copy as curl' }),
        el('a', { class: 'button ghost', href: `/api/requests/${d.id}/har`, download: `ostrel-request-${d.id}.har`, text: 'Export HAR' }))),
    el('dl', { class: 'facts' },
      fact('Status', d.status ? `${d.status}${res && res.reason ? ' ' + res.reason : ''}` : 'waiting'),
      fact('Time', clock(d.time)),
      fact('First byte', t.first_byte_ms === null ? '—' : duration(t.first_byte_ms)),
      fact('Total', t.total_ms === null ? `${duration(d.duration_ms)} so far` : duration(t.total_ms)),
      fact('Visitor', d.remote || '—'),
      fact('Tunnel', d.tunnel)),
    el('div', { class: 'card' },
      el('h3', { text: 'Request' }),
      el('div', { class: 'line', text: `${d.method} ${d.request.target} ${d.request.http_version}` }),
      headerTable(d.request.headers),
      bodyView(d.request.body)),
    res ? el('div', { class: 'card' },
      el('h3', { text: 'Response' }),
      el('div', { class: `line ${statusClass(res.status)}`, text: `${res.status} ${res.reason}` }),
      headerTable(res.headers),
      bodyView(res.body))
        : el('div', { class: 'card' }, el('h3', { text: 'Response' }), el('div', { class: 'body-note', text: 'Waiting for the local server…' })),
    d.upgrade_data ? upgradeView(d.upgrade_data) : null);
  pane.scrollTop = scroll;
}

// ---- actions -------------------------------------------------------------------------------

async function replay(id, edits) {
  try {
    await post(`/api/requests/${id}/replay`, edits || {});
    toast(`Sent again: replay of #${id}`);
    return true;
  } catch (e) {
    toast(`Replay failed: ${e.message}`);
    return false;
  }
}

function openEdit(d) {
  $('edit-method').value = d.method;
  $('edit-path').value = d.request.target;
  $('edit-headers').value = d.request.headers
    .filter(([k]) => !/^(content-length|transfer-encoding|connection)$/i.test(k))
    .map(([k, v]) => `${k}: ${v}`).join('\n');
  const b = d.request.body;
  const body = $('edit-body');
  body.dataset.binary = '';
  if (b.base64 !== undefined) {
    body.value = '';
    body.disabled = true;
    body.dataset.binary = '1';
    $('edit-body-hint').textContent = 'binary: sent again as it was captured';
  } else {
    body.disabled = false;
    body.value = b.text || '';
    $('edit-body-hint').textContent = b.truncated ? `only the first ${bytes(b.captured)} were captured` : '';
  }
  $('edit-error').textContent = '';
  $('edit-dialog').dataset.id = d.id;
  $('edit-dialog').showModal();
}

async function sendEdit(ev) {
  ev.preventDefault();
  const id = Number($('edit-dialog').dataset.id);
  const headers = [];
  for (const line of $('edit-headers').value.split('\n')) {
    if (!line.trim()) continue;
    const i = line.indexOf(':');
    if (i <= 0) {
      $('edit-error').textContent = `Not a header: ${line}`;
      return;
    }
    headers.push([line.slice(0, i).trim(), line.slice(i + 1).trim()]);
  }
  const edits = { method: $('edit-method').value.trim(), path: $('edit-path').value.trim(), headers };
  if (!$('edit-body').dataset.binary) edits.body = $('edit-body').value;
  try {
    await post(`/api/requests/${id}/replay`, edits);
    $('edit-dialog').close();
    toast(`Sent again: replay of #${id}`);
  } catch (e) {
    $('edit-error').textContent = e.message;
  }
}

async function copyCurl(id) {
  let text;
  try {
    text = await api(`/api/requests/${id}/curl`);
  } catch (e) {
    toast(`Copy failed: ${e.message}`);
    return;
  }
  try {
    await navigator.clipboard.writeText(text);
    toast('Copied the curl command');
  } catch (_) {
    // No clipboard access (permissions, an insecure context): let the user copy it by hand.
    $('curl-text').value = text;
    $('curl-dialog').showModal();
    $('curl-text').select();
  }
}

async function clearAll() {
  try {
    await post('/api/clear', {});
  } catch (e) {
    toast(`Clear failed: ${e.message}`);
  }
}

// ---- live updates --------------------------------------------------------------------------

function connect() {
  const es = new EventSource('/api/events');
  // Every (re)connection starts from the full list: events missed while away are not replayed.
  es.addEventListener('open', () => load().catch(() => {}));
  es.addEventListener('entry', (e) => upsert(JSON.parse(e.data)));
  es.addEventListener('removed', (e) => {
    const { id } = JSON.parse(e.data);
    state.entries.delete(id);
    render();
  });
  es.addEventListener('cleared', () => {
    state.entries.clear();
    state.selected = 0;
    $('detail').replaceChildren(el('div', { class: 'placeholder', text: 'Cleared. New requests appear on the left.' }));
    render();
  });
  es.addEventListener('status', (e) => renderTunnels(JSON.parse(e.data)));
}

async function start() {
  $('filter').addEventListener('input', render);
  $('class').addEventListener('change', render);
  $('clear').addEventListener('click', clearAll);
  $('edit-form').addEventListener('submit', sendEdit);
  $('edit-cancel').addEventListener('click', () => $('edit-dialog').close());
  $('curl-close').addEventListener('click', () => $('curl-dialog').close());
  try {
    const info = await api('/api/info');
    state.limits = info.limits;
    renderTunnels(info);
  } catch (_) { /* the event stream brings the status too */ }
  connect();
}

start();
