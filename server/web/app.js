// The page of `kelvanto-cli PORT serve`: one meter, live, in a browser.
// Everything it shows comes from the server's API; every text from the
// meter is set with textContent, never parsed as HTML.
'use strict';

(() => {
  const API = 'api/v1/';
  const $ = (id) => document.getElementById(id);

  const {
    ROWS, rangeRow, readoutOf, withUnit, prefixFor, pad2, clock, statusPageText,
  } = KelvantoFormat;

  // The lab box's clock, as its readings tell it: the browser's own may be
  // minutes off, and the chart's "last minute" is the meter's.
  let clockOffsetMs = 0;
  const serverNowMs = () => Date.now() + clockOffsetMs;
  const recentOffsets = [];

  // ---- What the page knows -------------------------------------------------------------

  const page = {
    server: null,          // /api/v1/server
    status: null,          // the status document
    state: 'connecting',   // live | silent | lost | offline (no server) | connecting
    silentSince: null,
    lastRow: null,
    lastCounter: null,
    brokenSinceReading: false,
    meterStatistics: null,
    startedMs: Date.now(),
  };

  // The readings this page received, for exact statistics over a span.
  // Bounded: at ten readings a second, a little over five hours.
  const RAW_LIMIT = 200000;
  const raw = { t: [], v: [] };
  const keepRaw = (t, v) => {
    raw.t.push(t);
    raw.v.push(v);
    if (raw.t.length > RAW_LIMIT + 10000) {
      raw.t.splice(0, 10000);
      raw.v.splice(0, 10000);
    }
  };

  // ---- Readout and state ------------------------------------------------------------------

  const readout = $('readout');
  const valueEl = $('value');
  const unitEl = $('unit');
  const stateEl = $('state');

  const showReading = (row) => {
    const [number, unit] = readoutOf(row, page.status);
    valueEl.textContent = number;
    unitEl.textContent = unit;
    showRange(row.range);
    if (row.head) $('head').textContent = row.head;
    if (row.serial !== undefined) $('serial').textContent = row.serial || '\u2014';
    readout.dataset.counter = String(row.counter);
  };

  // The range as the status page has it ("30.0 mW"), and whether the meter
  // chooses it itself.
  const showRange = (range) => {
    const s = page.status;
    let text = null;
    const index = range ? rangeRow(range) : (s ? s.scaleIndex : -1);
    const letter = range ? range.slice(-1) : (s && s.energyMode ? 'J' : 'W');
    if (index >= 0 && ROWS[index]) {
      const r = ROWS[index];
      text = `${r.mantissa.toFixed(r.decimals)} ${r.prefix}${letter}`;
    } else if (s && s.scale) {
      text = s.scale;
    }
    if (!text) return;
    if (s && s.autoscale) text += ' · auto';
    if ($('range').textContent !== text) $('range').textContent = text;
  };

  const stateText = () => {
    switch (page.state) {
      case 'live': {
        const started = page.server && page.server.startedUtc ? Date.parse(page.server.startedUtc) : page.startedMs;
        const s = Math.max(0, Math.floor((serverNowMs() - started) / 1000));
        return `Connected : ${pad2(Math.floor(s / 3600) % 24)}:${pad2(Math.floor(s / 60) % 60)}:${pad2(s % 60)}`;
      }
      case 'silent':
        return `No answer since ${page.silentSince ? clock(new Date(page.silentSince)) : '--:--:--'}`;
      case 'lost':
        return `The connection to ${page.server ? page.server.port : 'the meter'} was lost; waiting for it to come back`;
      case 'offline':
        return 'No connection to the server; trying again';
      default:
        return 'Connecting\u2026';
    }
  };

  const showState = () => {
    stateEl.dataset.state = page.state;
    const text = stateText();
    if (stateEl.textContent !== text) stateEl.textContent = text;
    readout.dataset.stale = String(page.state !== 'live' || !page.lastRow);
  };

  const setState = (doc) => {
    const before = page.state;
    page.state = doc.state;
    page.silentSince = doc.silentSinceUtc ? Date.parse(doc.silentSinceUtc) : null;
    if (before !== page.state) showState();
  };

  // ---- Status and the meter's statistics ----------------------------------------------

  const showStatus = (doc) => {
    page.status = doc;
    $('status-page').textContent = statusPageText(doc);
    $('head').textContent = doc.detectorName || '\u2014';
    $('serial').textContent = doc.serialNumber || '\u2014';
    $('wavelength').textContent = doc.wavelengthNm > 0 ? `${doc.wavelengthNm} nm` : '\u2014';
    if (doc.scale) showRange(null);
    if (page.lastRow) showReading(page.lastRow);
    fillRanges();
    if (!doc.statisticsMode) showMeterStatistics(null);
  };

  const showMeterStatistics = (doc) => {
    page.meterStatistics = doc;
    const shown = !!doc;
    $('meter-stats-head').hidden = !shown;
    for (const cell of document.querySelectorAll('[data-meter]')) {
      cell.hidden = !shown;
      if (!shown) continue;
      const key = cell.dataset.meter;
      if (key === 'count') {
        cell.textContent = doc.unit === 'J' ? `${doc.pulseCount}/${doc.pulseTotal} pulses`
                                            : `${doc.elapsedSeconds}/${doc.totalSeconds} sec`;
      } else {
        cell.textContent = withUnit(doc[key], doc.unit);
      }
    }
  };

  // ---- The chart ---------------------------------------------------------------------------

  const chartBox = $('chart');
  let plot = null;
  // Columns as uPlot wants them: time (Unix s), the bucket's least and
  // greatest reading; a null in both breaks the line.
  let data = [[], [], []];
  let unit = 'W';
  let span = 60;           // seconds; 0 for the whole session
  let following = true;    // the view's right edge is now
  let view = null;         // [from, to] when not following
  let bucketWidth = 0;     // seconds a point stands for in the current view
  let historyStats = null; // the server's figures for the view, when it gives them
  let fetchSerial = 0;
  let redrawQueued = false;

  const css = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();

  const axisValues = (u, values, axisIndex, space, increment) => {
    const magnitude = Math.max(...values.map((v) => Math.abs(v || 0)));
    const [prefix, scale] = prefixFor(magnitude);
    const decimals = increment > 0 ? Math.min(6, Math.max(0, Math.ceil(-Math.log10(increment / scale) - 1e-9))) : 0;
    return values.map((v) => (v === null ? '' : `${(v / scale).toFixed(decimals)} ${prefix}${unit}`));
  };

  const legendValue = (u, v) => (v === null || v === undefined ? '\u2014' : withUnit(v, unit));

  const plotHeight = () => (chartBox.clientWidth < 560 ? 200 : 290);

  // Times on the axis in 24 hours, as the window's chart has them; the
  // finer the ticks, the more of the clock.
  const timeValues = (u, values, axisIndex, space, increment) => values.map((v) => {
    if (v === null) return '';
    const d = new Date(v * 1000);
    if (increment >= 86400) return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
    if (increment >= 60) return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
    if (increment >= 1) return clock(d);
    return `${clock(d)}.${String(d.getMilliseconds()).padStart(3, '0').slice(0, increment >= 0.1 ? 1 : 2)}`;
  });

  const makePlot = () => {
    if (plot) plot.destroy();
    const muted = css('--muted');
    const grid = css('--grid');
    const line = css('--plot');
    const axis = { stroke: muted, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 }, font: '12px system-ui, sans-serif' };
    const opts = {
      width: Math.max(200, chartBox.clientWidth),
      height: plotHeight(),
      pxAlign: 0,
      scales: { x: { time: true }, y: { auto: true } },
      series: [
        { label: 'Time', value: (u, v) => (v === null ? '\u2014' : clock(new Date(v * 1000))) },
        { label: 'Maximum', stroke: line, width: 1.5, spanGaps: false, points: { show: false }, value: legendValue },
        { label: 'Minimum', stroke: line, width: 1.5, spanGaps: false, points: { show: false }, value: legendValue },
      ],
      bands: [{ series: [1, 2], fill: css('--band') }],
      axes: [Object.assign({}, axis, { values: timeValues, space: 84 }), Object.assign({}, axis, { size: 86, values: axisValues })],
      cursor: {
        drag: { x: true, y: false, setScale: false },
        bind: { dblclick: () => () => { backToSpan(); return null; } },
      },
      legend: { live: true },
      hooks: {
        setSelect: [(u) => {
          if (u.select.width < 4) return;
          const from = u.posToVal(u.select.left, 'x');
          const to = u.posToVal(u.select.left + u.select.width, 'x');
          u.setSelect({ left: 0, width: 0, top: 0, height: 0 }, false);
          showView(from, to);
        }],
      },
    };
    plot = new uPlot(opts, data, chartBox);
    queueRedraw();
  };

  const xRange = () => {
    if (!following && view) return view;
    const now = serverNowMs() / 1000;
    const end = Math.max(now, data[0].length ? data[0][data[0].length - 1] : now);
    if (span > 0) return [end - span, end];
    const start = page.server && page.server.startedUtc ? Date.parse(page.server.startedUtc) / 1000 : page.startedMs / 1000;
    return [Math.min(start, data[0].length ? data[0][0] : start), end];
  };

  // What the chart holds, for anyone who looks from outside (the tests).
  Object.defineProperty(chartBox, 'kelvantoData', { get: () => data });

  const queueRedraw = () => {
    if (redrawQueued) return;
    redrawQueued = true;
    requestAnimationFrame(() => {
      redrawQueued = false;
      if (!plot) return;
      const [from, to] = xRange();
      plot.batch(() => {
        plot.setData(data, false);
        plot.setScale('x', { min: from, max: to });
      });
      chartBox.dataset.points = String(data[0].length);
      queueStatistics();
    });
  };

  // Points older than the view (and a view's worth more) go when the view
  // follows the readings, so a long day does not grow the page.
  const trimToView = () => {
    if (!following || span === 0) return;
    const oldest = serverNowMs() / 1000 - 2 * span;
    let cut = 0;
    while (cut < data[0].length && data[0][cut] < oldest) cut++;
    if (cut > 512 || (cut > 0 && cut === data[0].length)) data = data.map((col) => col.slice(cut));
  };

  const pushPoint = (t, lo, hi) => {
    data[0].push(t);
    data[1].push(hi);
    data[2].push(lo);
  };

  // Readings further apart than this are not joined, as on the window's
  // chart: longer than the link's one-second wait for a reading, so a break
  // means the meter missed at least one.
  const BREAK_GAP_SECONDS = 2.0;
  let lastChartT = -Infinity;  // the newest reading's time in the chart

  // A reading joins the chart: its own point, or the newest bucket when a
  // point stands for more than the time between readings. A long wait
  // since the last reading, or events this viewer lost, break the line.
  const chartReading = (t, v, broken) => {
    const n = data[0].length;
    if (n && t < data[0][n - 1]) return;  // already in the history reply
    if (t - lastChartT > BREAK_GAP_SECONDS) broken = true;
    if (broken && n && data[1][n - 1] !== null) pushPoint((lastChartT + t) / 2, null, null);
    if (!Number.isFinite(v)) return;
    lastChartT = t;
    const last = data[0].length - 1;
    if (last >= 0 && data[1][last] !== null && t - data[0][last] < bucketWidth) {
      if (v > data[1][last]) data[1][last] = v;
      if (v < data[2][last]) data[2][last] = v;
    } else {
      pushPoint(t, v, v);
    }
  };

  // The history's buckets as chart columns. A bucket without readings is
  // a break only when it makes readings further apart than the break gap:
  // buckets narrower than the time between readings are often empty.
  const historyColumns = (reply, width) => {
    const out = [[], [], []];
    let lastT = -Infinity;
    for (let i = 0; i < reply.t.length; i++) {
      if (reply.min[i] === null || reply.max[i] === null) continue;
      const t = reply.t[i];
      // The earliest its first reading can be against the latest the
      // previous bucket's last one can be.
      if (out[0].length && t - (lastT + width) > BREAK_GAP_SECONDS - 1e-9 && t - lastT > width * 1.5) {
        out[0].push((lastT + t) / 2);
        out[1].push(null);
        out[2].push(null);
      }
      out[0].push(t);
      out[1].push(reply.max[i]);
      out[2].push(reply.min[i]);
      lastT = t;
    }
    return [out, lastT === -Infinity ? -Infinity : lastT + width];
  };

  const historyUrl = (from, to) => {
    const points = Math.max(100, Math.min(10000, Math.round(chartBox.clientWidth || 1000)));
    const q = [];
    if (from !== null) q.push(`from=${from.toFixed(3)}`);
    if (to !== null) q.push(`to=${to.toFixed(3)}`);
    q.push(`points=${points}`);
    return [`${API}history?${q.join('&')}`, points];
  };

  // Loads [from, to] (null: the session's ends) from the server's history
  // and puts the live readings that came meanwhile after it.
  const loadHistory = async (from, to) => {
    const serial = ++fetchSerial;
    const [url, points] = historyUrl(from, to);
    let reply;
    try {
      const response = await fetch(url, { cache: 'no-store' });
      if (!response.ok) throw new Error(`${response.status}`);
      reply = await response.json();
    } catch (e) {
      return;
    }
    if (serial !== fetchSerial) return;  // a newer view was asked for
    if (reply.unit) unit = reply.unit;
    bucketWidth = points > 0 && reply.to > reply.from ? (reply.to - reply.from) / points : 0;
    historyStats = reply.stats || null;
    const [fresh, freshEnd] = historyColumns(reply, bucketWidth);
    if (following) {
      // Readings that arrived while the reply was on its way.
      const end = freshEnd;
      for (let i = 0; i < data[0].length; i++) {
        if (data[0][i] >= end) {
          fresh[0].push(data[0][i]);
          fresh[1].push(data[1][i]);
          fresh[2].push(data[2][i]);
        }
      }
    }
    data = fresh;
    if (following && data[0].length) {
      let last = data[0].length - 1;
      while (last > 0 && data[1][last] === null) last--;
      lastChartT = Math.max(freshEnd, data[0][last]);
    }
    queueRedraw();
  };

  const setSpan = (seconds) => {
    span = seconds;
    following = true;
    view = null;
    for (const b of document.querySelectorAll('[data-span]')) b.setAttribute('aria-pressed', String(Number(b.dataset.span) === span));
    $('follow').hidden = true;
    const now = serverNowMs() / 1000;
    loadHistory(span > 0 ? now - span : null, null);
  };

  const showView = (from, to) => {
    if (!(to > from)) return;
    following = false;
    view = [from, to];
    $('follow').hidden = false;
    for (const b of document.querySelectorAll('[data-span]')) b.setAttribute('aria-pressed', 'false');
    queueRedraw();
    loadHistory(from, to);
  };

  const backToSpan = () => setSpan(span);

  // Wheel zooms around the pointer; Shift+drag (a finger on a touch screen)
  // pans; the finished pan asks the history for the new view.
  const wireGestures = () => {
    chartBox.addEventListener('wheel', (e) => {
      if (!plot || !e.target.closest('.u-over')) return;
      e.preventDefault();
      const [from, to] = xRange();
      const at = plot.posToVal(e.offsetX, 'x');
      const factor = e.deltaY > 0 ? 1.25 : 0.8;
      showView(at - (at - from) * factor, at + (to - at) * factor);
    }, { passive: false });

    let pan = null;
    chartBox.addEventListener('pointerdown', (e) => {
      if (!plot || !e.target.closest('.u-over')) return;
      if (!(e.shiftKey || e.pointerType === 'touch' || e.button === 1)) return;
      e.preventDefault();
      e.stopPropagation();
      const [from, to] = xRange();
      pan = { x: e.clientX, from, to, perPx: (to - from) / plot.bbox.width * devicePixelRatio };
      chartBox.setPointerCapture(e.pointerId);
      chartBox.classList.add('panning');
    }, true);
    chartBox.addEventListener('pointermove', (e) => {
      if (!pan) return;
      const shift = (pan.x - e.clientX) * pan.perPx;
      following = false;
      view = [pan.from + shift, pan.to + shift];
      $('follow').hidden = false;
      queueRedraw();
    });
    const endPan = () => {
      if (!pan) return;
      pan = null;
      chartBox.classList.remove('panning');
      if (view) showView(view[0], view[1]);
    };
    chartBox.addEventListener('pointerup', endPan);
    chartBox.addEventListener('pointercancel', endPan);
  };

  // ---- Statistics over the shown span ----------------------------------------------------

  let statisticsQueued = false;
  const queueStatistics = () => {
    if (statisticsQueued) return;
    statisticsQueued = true;
    setTimeout(() => { statisticsQueued = false; showStatistics(); }, 250);
  };

  const lowerBound = (xs, x) => {
    let lo = 0, hi = xs.length;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (xs[mid] < x) lo = mid + 1; else hi = mid; }
    return lo;
  };

  const showStatistics = () => {
    const [from, to] = xRange();
    let figures = null;
    let note = `${clock(new Date(from * 1000))} \u2013 ${clock(new Date(to * 1000))}`;
    const begin = lowerBound(raw.t, from), end = lowerBound(raw.t, to + 1e-6);
    const rawCovers = raw.t.length > 0 && raw.t[0] <= from + Math.max(bucketWidth, 1);
    if (historyStats && !following) {
      figures = historyStats;
    } else if (end > begin) {
      let sum = 0, min = Infinity, max = -Infinity;
      for (let i = begin; i < end; i++) {
        const v = raw.v[i];
        sum += v;
        if (v < min) min = v;
        if (v > max) max = v;
      }
      const count = end - begin, mean = sum / count;
      let squares = 0;
      for (let i = begin; i < end; i++) squares += (raw.v[i] - mean) ** 2;
      figures = { count, mean, min, max, sd: Math.sqrt(squares / count) };
      if (!rawCovers) note = `${clock(new Date(raw.t[begin] * 1000))} \u2013 ${clock(new Date(to * 1000))}`;
    }
    $('stats-span').textContent = note;
    const show = (id, v) => { $(id).textContent = unit === 'dBm' ? (v === null || v === undefined ? '\u2014' : `${v.toFixed(2)} dBm`) : withUnit(v, unit); };
    if (!figures || !figures.count) {
      for (const id of ['s-mean', 's-min', 's-max', 's-sd']) $(id).textContent = '\u2014';
      $('s-count').textContent = '0';
      return;
    }
    show('s-mean', figures.mean);
    show('s-min', figures.min);
    show('s-max', figures.max);
    show('s-sd', figures.sd);
    $('s-count').textContent = String(figures.count);
  };

  // ---- Downloads ------------------------------------------------------------------------------

  const savePng = () => {
    if (!plot) return;
    const source = plot.ctx.canvas;
    const canvas = document.createElement('canvas');
    canvas.width = source.width;
    canvas.height = source.height;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = css('--card');
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.drawImage(source, 0, 0);
    canvas.toBlob((blob) => {
      if (!blob) return;
      const a = document.createElement('a');
      const stamp = new Date().toISOString().replace(/[:]/g, '-').replace(/\..*/, '');
      a.href = URL.createObjectURL(blob);
      a.download = `kelvanto-chart-${stamp}.png`;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    }, 'image/png');
  };

  // ---- Controls --------------------------------------------------------------------------------

  const TOKEN_KEY = 'kelvanto-token';
  const tokenDialog = $('token-dialog');

  // Resolves with the token, asking for it once per tab.
  const askToken = (error) => new Promise((resolve) => {
    $('token-error').textContent = error || '';
    $('token-input').value = '';
    const done = (token) => {
      tokenDialog.close();
      $('token-form').onsubmit = null;
      $('token-cancel').onclick = null;
      resolve(token);
    };
    $('token-form').onsubmit = (e) => { e.preventDefault(); done($('token-input').value.trim() || null); };
    $('token-cancel').onclick = () => done(null);
    tokenDialog.oncancel = (e) => { e.preventDefault(); done(null); };
    tokenDialog.showModal();
    $('token-input').focus();
  });

  const note = (text, error) => {
    const el = $('control-note');
    el.textContent = text;
    el.classList.toggle('error', !!error);
  };

  const post = async (path, body, label) => {
    let token = sessionStorage.getItem(TOKEN_KEY);
    let error = null;
    for (let attempt = 0; attempt < 3; attempt++) {
      if (!token) {
        token = await askToken(error);
        if (!token) { note(''); return; }
      }
      note(`${label}\u2026`);
      let response, reply = {};
      try {
        // The token goes in a header of its own: a login in front of the
        // server (a proxy's) owns Authorization.
        response = await fetch(API + path, {
          method: 'POST',
          headers: Object.assign({ 'X-Kelvanto-Token': token }, body ? { 'Content-Type': 'application/json' } : {}),
          body: body ? JSON.stringify(body) : undefined,
          cache: 'no-store',
        });
        reply = await response.json().catch(() => ({}));
      } catch (e) {
        note('The server did not answer.', true);
        return;
      }
      if (response.status === 401) {
        sessionStorage.removeItem(TOKEN_KEY);
        $('forget-token').hidden = true;
        token = null;
        error = 'The server did not accept that token.';
        continue;
      }
      if (!response.ok) {
        note(reply.error || `The server answered ${response.status}.`, true);
        return;
      }
      sessionStorage.setItem(TOKEN_KEY, token);
      $('forget-token').hidden = false;
      const notes = Array.isArray(reply.notes) ? reply.notes : [];
      note(notes.length ? notes.join(' ') : `${label}: done.`);
      return;
    }
    note('');
  };

  const fillRanges = () => {
    const select = $('range-choice');
    const letter = page.status && page.status.energyMode ? 'J' : 'W';
    if (select.dataset.unit === letter) {
      syncRangeChoice();
      return;
    }
    select.dataset.unit = letter;
    select.replaceChildren();
    const auto = document.createElement('option');
    auto.value = 'auto';
    auto.textContent = 'Auto';
    select.appendChild(auto);
    for (const r of ROWS) {
      const option = document.createElement('option');
      option.value = `${r.mantissa}${r.prefix === '\u00b5' ? 'u' : r.prefix}${letter}`;
      option.textContent = `${r.mantissa} ${r.prefix}${letter}`;
      select.appendChild(option);
    }
    syncRangeChoice();
  };

  const syncRangeChoice = () => {
    const s = page.status;
    if (!s || document.activeElement === $('range-choice')) return;
    const select = $('range-choice');
    if (s.autoscale) { select.value = 'auto'; return; }
    const r = ROWS[s.scaleIndex];
    if (r) select.value = `${r.mantissa}${r.prefix === '\u00b5' ? 'u' : r.prefix}${select.dataset.unit}`;
  };

  const wireControls = () => {
    $('range-set').addEventListener('click', () => {
      const value = $('range-choice').value;
      post('settings', { name: 'range', value }, `Range ${value}`);
    });
    for (const b of document.querySelectorAll('[data-post]')) {
      b.addEventListener('click', () => post(b.dataset.post, null, b.textContent));
    }
    $('forget-token').addEventListener('click', () => {
      sessionStorage.removeItem(TOKEN_KEY);
      $('forget-token').hidden = true;
      note('The token is forgotten.');
    });
    $('forget-token').hidden = !sessionStorage.getItem(TOKEN_KEY);
  };

  // ---- The stream ---------------------------------------------------------------------------

  const onReading = (row) => {
    const t = Date.parse(row.time) / 1000;
    // A reading that just arrived is a few milliseconds old: close enough
    // to read the server's clock by. The latest of the last few is taken,
    // so readings replayed after a reconnect (older) do not pull it back.
    recentOffsets.push(t * 1000 - Date.now());
    if (recentOffsets.length > 16) recentOffsets.shift();
    clockOffsetMs = Math.max(...recentOffsets);
    const broken = page.brokenSinceReading;
    page.brokenSinceReading = false;
    page.lastCounter = row.counter;
    page.lastRow = row;
    if (row.unit && row.unit !== unit) { unit = row.unit; }
    showReading(row);
    if (page.state !== 'live' && page.state !== 'silent' && page.state !== 'lost') page.state = 'live';
    showState();
    if (Number.isFinite(row.value)) keepRaw(t, row.value);
    chartReading(t, row.value === null ? NaN : row.value, broken);
    trimToView();
    // The whole session's buckets were cut for the session as long as it
    // was; once live readings have doubled the points, cut them anew.
    if (following && span === 0 && data[0].length > 4 * Math.max(500, chartBox.clientWidth)) setSpan(0);
    if (following || (view && t >= view[0] && t <= view[1])) queueRedraw();
  };

  const connectStream = () => {
    const stream = new EventSource(`${API}stream`);
    stream.addEventListener('reading', (e) => onReading(JSON.parse(e.data)));
    stream.addEventListener('state', (e) => setState(JSON.parse(e.data)));
    stream.addEventListener('status', (e) => showStatus(JSON.parse(e.data)));
    stream.addEventListener('statistics', (e) => showMeterStatistics(JSON.parse(e.data)));
    stream.addEventListener('gap', () => { page.brokenSinceReading = true; });
    stream.addEventListener('open', () => {
      if (page.state === 'offline') { page.state = 'connecting'; showState(); refreshServer(); }
    });
    stream.addEventListener('error', () => {
      // The browser tries again by itself and resumes after the last
      // reading it had (Last-Event-ID).
      if (stream.readyState !== EventSource.OPEN) {
        page.state = 'offline';
        showState();
      }
    });
  };

  const refreshServer = async () => {
    try {
      const response = await fetch(`${API}server`, { cache: 'no-store' });
      if (!response.ok) return;
      const doc = await response.json();
      page.server = doc;
      $('port').textContent = doc.port;
      document.title = `${doc.port} \u2013 Kelvanto`;
      $('version').textContent = `Kelvanto ${doc.version}`;
      $('controls').hidden = !doc.control;
      if (doc.statistics !== undefined) showMeterStatistics(doc.statistics);
      if (page.state === 'connecting' || page.state === 'offline') setState(doc);
      showState();
    } catch (e) {
      // The stream's error tells the state.
    }
  };

  // Readings this page did not see itself, for the statistics of the
  // first minute: the last few hundred the server retains.
  const loadRecentReadings = async () => {
    const counter = page.server ? page.server.counter : 0;
    try {
      const response = await fetch(`${API}readings?since=${Math.max(0, counter - 600)}`, { cache: 'no-store' });
      if (!response.ok) return;
      const text = await response.text();
      const t = [], v = [];
      for (const line of text.split('\n')) {
        if (!line) continue;
        const row = JSON.parse(line);
        if (!Number.isFinite(row.value)) continue;
        t.push(Date.parse(row.time) / 1000);
        v.push(row.value);
      }
      // Only those older than the first one the stream brought.
      const first = raw.t.length ? raw.t[0] : Infinity;
      let n = 0;
      while (n < t.length && t[n] < first) n++;
      raw.t.unshift(...t.slice(0, n));
      raw.v.unshift(...v.slice(0, n));
      queueStatistics();
    } catch (e) {
      // Statistics then start with this page's readings.
    }
  };

  // ---- Start -----------------------------------------------------------------------------------

  const start = () => {
    connectStream();
    const asked = refreshServer();
    wireControls();
    wireGestures();
    for (const b of document.querySelectorAll('[data-span]')) b.addEventListener('click', () => setSpan(Number(b.dataset.span)));
    $('follow').addEventListener('click', backToSpan);
    $('png').addEventListener('click', savePng);
    setInterval(showState, 1000);
    setInterval(() => { if (following) queueRedraw(); }, 1000);
    // The chart once the page stands: the reading is shown first.
    requestAnimationFrame(() => setTimeout(() => {
      makePlot();
      new ResizeObserver(() => {
        if (plot) plot.setSize({ width: Math.max(200, chartBox.clientWidth), height: plotHeight() });
      }).observe(chartBox);
      matchMedia('(prefers-color-scheme: dark)').addEventListener('change', makePlot);
      setSpan(span);
    }, 0));
    asked.then(() => {
      // The stream brings the status at once; this is for a server that
      // has none yet to tell.
      if (!page.status) {
        fetch(`${API}status`, { cache: 'no-store' }).then((r) => (r.ok ? r.json() : null)).then((doc) => {
          if (doc && !page.status) showStatus(doc);
        }).catch(() => {});
      }
      loadRecentReadings();
    });
  };

  start();
})();
