// The station's page: the board's state arrives as Server-Sent Events and is drawn with
// textContent only, so no text from a device, an image or a record can become markup.
'use strict';

const TEXTS = {
  en: {
    station: 'Station', image: 'Image', written: 'Written', confirmed: 'Confirmed', failed: 'Failed',
    yield: 'First-pass yield', results: 'Last results', time: 'Time', port: 'Port', serial: 'Serial',
    result: 'Result', firmware: 'Firmware', duration: 'Time taken', reason: 'Reason', live: 'live',
    lost: 'connection lost, retrying', connecting: 'connecting', noPorts: 'Waiting for the first device.',
    sector: 'sector', left: 'left', before: 'before', after: 'after', imageShort: 'image',
    states: {
      idle: 'Idle', identifying: 'Identifying', writing: 'Writing', confirming: 'Confirming',
      confirmed: 'Confirmed', written: 'Written', mismatch: 'Wrong version', 'not-confirmed': 'Not seen again',
      failed: 'Failed', refused: 'Refused', stopped: 'Stopped',
    },
  },
  ru: {
    station: 'Станция', image: 'Прошивка', written: 'Записано', confirmed: 'Подтверждено', failed: 'Ошибки',
    yield: 'С первого раза', results: 'Последние результаты', time: 'Время', port: 'Порт', serial: 'Серийный номер',
    result: 'Результат', firmware: 'Прошивка', duration: 'Длительность', reason: 'Причина', live: 'на связи',
    lost: 'нет связи, повтор', connecting: 'подключение', noPorts: 'Ожидание первого прибора.',
    sector: 'сектор', left: 'осталось', before: 'было', after: 'стало', imageShort: 'образ',
    states: {
      idle: 'Свободен', identifying: 'Опознание', writing: 'Запись', confirming: 'Проверка',
      confirmed: 'Подтверждено', written: 'Записано', mismatch: 'Не та версия', 'not-confirmed': 'Не вернулся',
      failed: 'Ошибка', refused: 'Отказ', stopped: 'Остановлено',
    },
  },
};
const GOOD = new Set(['confirmed', 'written']);
let texts = TEXTS.en;

function byId(id) { return document.getElementById(id); }

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function clock(seconds) {
  const s = Math.max(0, Math.round(seconds));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

function shortTime(iso) {
  const d = new Date(iso);
  return isNaN(d) ? '' : d.toLocaleTimeString();
}

function setLabels(language) {
  texts = TEXTS[language] || TEXTS.en;
  document.documentElement.lang = TEXTS[language] ? language : 'en';
  const labels = {
    'image-label': texts.image, 'written-label': texts.written, 'confirmed-label': texts.confirmed,
    'failed-label': texts.failed, 'yield-label': texts.yield, 'results-label': texts.results,
    'col-time': texts.time, 'col-port': texts.port, 'col-serial': texts.serial, 'col-result': texts.result,
    'col-firmware': texts.firmware, 'col-duration': texts.duration, 'col-reason': texts.reason,
    'no-ports': texts.noPorts,
  };
  for (const [id, text] of Object.entries(labels)) byId(id).textContent = text;
}

function tileOf(t) {
  const tile = element('article', 'tile ' + t.state);
  tile.dataset.port = t.port;
  tile.dataset.state = t.state;
  tile.append(element('div', 'port', texts.port + ' ' + t.port));
  tile.append(element('div', 'state', texts.states[t.state] || t.state));
  if (t.state === 'writing') {
    const progress = element('div', 'progress');
    const bar = element('div', 'bar');
    bar.style.width = Math.min(100, Math.max(0, Number(t.percent) || 0)) + '%';
    progress.append(bar);
    tile.append(progress);
    const parts = [];
    if (t.sector !== null) parts.push(texts.sector + ' ' + t.sector);
    parts.push((Number(t.percent) || 0) + ' %');
    if (t.seconds_left !== null) parts.push(clock(t.seconds_left) + ' ' + texts.left);
    tile.append(element('div', 'detail', parts.join(' · ')));
  }
  if (t.reason && !GOOD.has(t.state)) tile.append(element('div', 'reason', t.reason));
  const facts = [];
  if (t.serial) facts.push(texts.serial + ' ' + t.serial);
  if (t.firmware_before) facts.push(texts.before + ' ' + t.firmware_before);
  if (t.firmware_after) facts.push(texts.after + ' ' + t.firmware_after);
  if (t.image_version) facts.push(texts.imageShort + ' ' + t.image_version);
  for (const f of facts) tile.append(element('div', 'facts', f));
  return tile;
}

function resultRow(r) {
  const row = element('tr');
  row.append(element('td', null, shortTime(r.time)));
  row.append(element('td', null, r.port));
  row.append(element('td', null, r.serial || '?'));
  row.append(element('td', GOOD.has(r.result) ? 'good' : 'bad', texts.states[r.result] || r.result));
  row.append(element('td', null, [r.firmware_before, r.firmware_after].filter(Boolean).join(' → ')));
  row.append(element('td', null, clock(r.duration_s)));
  row.append(element('td', null, r.reason || ''));
  return row;
}

function draw(status) {
  setLabels(status.language);
  byId('station').textContent = status.station ? texts.station + ' ' + status.station : 'flashfeeder';
  byId('image-version').textContent = status.image ? status.image.version : '–';
  byId('image-sha').textContent = status.image ? 'SHA-256 ' + status.image.sha256.slice(0, 12) : '';
  const shift = status.shift || {};
  byId('written').textContent = shift.written ?? '–';
  byId('confirmed').textContent = shift.confirmed ?? '–';
  byId('failed').textContent = shift.failed ?? '–';
  byId('yield').textContent =
    shift.first_pass_yield === null || shift.first_pass_yield === undefined
      ? '–' : (shift.first_pass_yield * 100).toFixed(1) + ' %';
  byId('tiles').replaceChildren(...status.tiles.map(tileOf));
  byId('no-ports').hidden = status.tiles.length > 0;
  byId('results').replaceChildren(...status.results.map(resultRow));
  document.body.dataset.version = status.version;
}

function connection(state) {
  const c = byId('connection');
  c.className = 'connection ' + state;
  c.textContent = texts[state];
}

function listen() {
  connection('connecting');
  // EventSource reconnects by itself when the program restarts; the server asks for a retry
  // after one second.
  const events = new EventSource('/events');
  events.onopen = () => connection('live');
  events.onerror = () => connection('lost');
  events.onmessage = (message) => {
    try {
      draw(JSON.parse(message.data));
      connection('live');
    } catch (e) {
      console.error('unreadable state', e);
    }
  };
}

document.addEventListener('DOMContentLoaded', listen);
