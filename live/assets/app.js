// The station's page: the board's state arrives as Server-Sent Events and is drawn with
// textContent only, so no text from a device, an image or a record can become markup.
'use strict';

const TEXTS = {
  en: {
    station: 'Station', image: 'Image', written: 'Written', confirmed: 'Confirmed', failed: 'Failed',
    yield: 'First-pass yield', results: 'Last results', ports: 'Ports', time: 'Time', port: 'Port',
    serial: 'Serial', result: 'Result', firmware: 'Firmware', duration: 'Time taken', reason: 'Reason',
    live: 'live', lost: 'connection lost, retrying', connecting: 'connecting',
    noPorts: 'Waiting for the first device.', sector: 'sector', left: 'left', before: 'before', after: 'after',
    imageShort: 'image', noNewsSince: 'No news since %1', noNewsYet: 'No news from the station yet',
    explained: {
      mismatch: 'Came back running another version', 'not-confirmed': 'Written, but not seen again in time',
    },
    states: {
      idle: 'Idle', identifying: 'Identifying', writing: 'Writing', confirming: 'Confirming',
      confirmed: 'Confirmed', written: 'Written', mismatch: 'Wrong version', 'not-confirmed': 'Not seen again',
      failed: 'Failed', refused: 'Refused', stopped: 'Stopped',
    },
  },
  ru: {
    station: 'Станция', image: 'Прошивка', written: 'Записано', confirmed: 'Подтверждено', failed: 'Ошибки',
    yield: 'С первого раза', results: 'Последние результаты', ports: 'Порты', time: 'Время', port: 'Порт',
    serial: 'Серийный номер', result: 'Результат', firmware: 'Прошивка', duration: 'Длительность',
    reason: 'Причина', live: 'на связи', lost: 'нет связи, повтор', connecting: 'подключение',
    noPorts: 'Ожидание первого прибора.', sector: 'сектор', left: 'осталось', before: 'было', after: 'стало',
    imageShort: 'образ', noNewsSince: 'Нет новых данных с %1', noNewsYet: 'От станции ещё нет данных',
    explained: {
      mismatch: 'Вернулся с другой версией', 'not-confirmed': 'Записан, но не вернулся вовремя',
    },
    states: {
      idle: 'Свободен', identifying: 'Опознание', writing: 'Запись', confirming: 'Проверка',
      confirmed: 'Подтверждено', written: 'Записано', mismatch: 'Не та версия', 'not-confirmed': 'Не вернулся',
      failed: 'Ошибка', refused: 'Отказ', stopped: 'Остановлено',
    },
  },
};
const GOOD = new Set(['confirmed', 'written']);
// States whose reason is the device's own words; the others are told in the page's words, so
// that a reason never says the opposite of its tile.
const OWN_WORDS = new Set(['failed', 'refused', 'stopped']);
// The station sends at least an `alive` event every 5 s: a page that hears nothing for longer
// than this has lost it, whether or not the connection says so.
const SILENCE_MS = 12000;

let texts = TEXTS.en;
let language = 'en';
let lastNewsMs = null;
let events = null;
let silenceTimer = null;

function byId(id) { return document.getElementById(id); }

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

// A text from outside (a device, an image, the settings): isolated, so that its direction
// cannot turn the page's own words around it, and allowed to break anywhere.
function outside(text, className) {
  return element('bdi', 'outside' + (className ? ' ' + className : ''), text);
}

// "label value" with the value from outside.
function labelled(className, label, value) {
  const line = element('div', className);
  line.append(label + ' ', outside(value));
  return line;
}

function clock(seconds) {
  const s = Math.max(0, Math.round(seconds));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// Times as the page's language writes them, on a 24-hour clock.
function timeOfDay(ms) {
  const d = new Date(ms);
  if (isNaN(d)) return '';
  return d.toLocaleTimeString(language, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
}

function shortTime(iso) { return timeOfDay(Date.parse(iso)); }

function fill(template, value) { return template.replace('%1', value); }

function setLabels(lang) {
  language = TEXTS[lang] ? lang : 'en';
  texts = TEXTS[language];
  document.documentElement.lang = language;
  const labels = {
    'image-label': texts.image, 'written-label': texts.written, 'confirmed-label': texts.confirmed,
    'failed-label': texts.failed, 'yield-label': texts.yield, 'results-label': texts.results,
    'tiles-label': texts.ports, 'col-time': texts.time, 'col-port': texts.port, 'col-serial': texts.serial,
    'col-result': texts.result, 'col-firmware': texts.firmware, 'col-duration': texts.duration,
    'col-reason': texts.reason, 'no-ports': texts.noPorts,
  };
  for (const [id, text] of Object.entries(labels)) byId(id).textContent = text;
}

// What a settled tile or a result says of how it ended, never against its state.
function reasonOf(state, reason) {
  if (texts.explained[state]) return texts.explained[state];
  return OWN_WORDS.has(state) && reason ? reason : '';
}

function tileOf(t) {
  const tile = element('article', 'tile ' + t.state);
  tile.dataset.port = t.port;
  tile.dataset.state = t.state;
  tile.append(labelled('port', texts.port, t.port));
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
  const reason = reasonOf(t.state, t.reason);
  if (reason) tile.append(outside(reason, 'reason'));
  const facts = element('div', 'facts');
  const add = (label, value) => {
    if (!value) return;
    if (facts.childNodes.length) facts.append(' · ');
    facts.append(label + '\u00a0', outside(value));
  };
  add(texts.serial, t.serial);
  add(texts.before, t.firmware_before);
  add(texts.after, t.firmware_after);
  add(texts.imageShort, t.image_version);
  if (facts.childNodes.length) tile.append(facts);
  return tile;
}

function cell(content, className) {
  const td = element('td', className);
  if (content instanceof Node) td.append(content); else td.textContent = content;
  return td;
}

function resultRow(r) {
  const row = element('tr');
  row.append(cell(shortTime(r.time)));
  row.append(cell(outside(r.port)));
  row.append(cell(outside(r.serial || '?')));
  row.append(cell(texts.states[r.result] || r.result, GOOD.has(r.result) ? 'good' : 'bad'));
  row.append(cell(outside([r.firmware_before, r.firmware_after].filter(Boolean).join(' → '))));
  row.append(cell(clock(r.duration_s)));
  row.append(cell(outside(reasonOf(r.result, r.reason))));
  return row;
}

function draw(status) {
  setLabels(status.language);
  byId('station').textContent = status.station ? texts.station + ' ' + status.station : 'flashfeeder';
  document.title = status.station ? status.station + ' · flashfeeder' : 'flashfeeder';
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
  // Many ports: smaller tiles, so that a station's screen shows every one and the last results.
  document.body.dataset.ports = status.tiles.length > 8 ? 'many' : 'few';
  byId('no-ports').hidden = status.tiles.length > 0;
  byId('results').replaceChildren(...status.results.map(resultRow));
  document.body.dataset.version = status.version;
}

function connection(state) {
  const c = byId('connection');
  c.className = 'connection ' + state;
  c.textContent = texts[state];
}

// The whole page turns grey and says since when it knows nothing, until news comes again.
function stale(isStale) {
  document.body.classList.toggle('stale', isStale);
  const notice = byId('stale');
  notice.hidden = !isStale;
  if (isStale) notice.textContent = lastNewsMs === null ? texts.noNewsYet : fill(texts.noNewsSince, timeOfDay(lastNewsMs));
}

function heard() {
  lastNewsMs = Date.now();
  stale(false);
  connection('live');
  watchSilence();
}

function watchSilence() {
  clearTimeout(silenceTimer);
  silenceTimer = setTimeout(() => {
    // Silent, though maybe open: the station hangs or the network between is gone. Start afresh.
    connection('lost');
    stale(true);
    listen();
    watchSilence();
  }, SILENCE_MS);
}

function listen() {
  if (events) events.close();
  connection('connecting');
  // EventSource reconnects by itself when the program restarts; the server asks for a retry
  // after one second.
  events = new EventSource('/events');
  events.onerror = () => {
    connection('lost');
    stale(true);
  };
  events.addEventListener('alive', heard);
  events.onmessage = (message) => {
    try {
      draw(JSON.parse(message.data));
      heard();
    } catch (e) {
      console.error('unreadable state', e);
    }
  };
}

document.addEventListener('DOMContentLoaded', () => {
  listen();
  watchSilence();
});
