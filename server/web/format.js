// Figures and pages as the program shows them, for the page of
// `kelvanto-cli PORT serve`: the readout in the form of the meter's range,
// values with their SI prefix, and the status page as `status` prints it.
// No document here, so the same rules can be checked outside a page.
'use strict';

const KelvantoFormat = (() => {
  // ---- Numbers as the window shows them -------------------------------------------
  //
  // The meter's 42 ranges: seven prefix blocks of six mantissas. A row
  // decides the prefix and the number of decimals of every figure shown.
  // Scales are single-precision in the program, so they are here too: the
  // same division gives the same last digit.
  const PREFIXES = [['p', 1e-12], ['n', 1e-9], ['\u00b5', 1e-6], ['m', 1e-3], ['', 1], ['k', 1e3], ['M', 1e6]];
  const MANTISSAS = [[1, 3, 4], [3, 2, 3], [10, 2, 3], [30, 1, 2], [100, 1, 2], [300, 0, 1]];
  const ROWS = [];
  for (const [prefix, scale] of PREFIXES) {
    for (const [mantissa, decimals, hiResDecimals] of MANTISSAS) {
      const s = Math.fround(scale);
      ROWS.push({ prefix, scale: s, mantissa, decimals, hiResDecimals, fullScale: s * mantissa });
    }
  }
  // The 3 µ range shows one decimal more than the other "3" ranges.
  ROWS[13].decimals = 3;
  ROWS[13].hiResDecimals = 4;

  const rowFor = (start, value) => {
    if (Number.isNaN(value)) return start;
    const magnitude = Math.abs(value);
    for (let i = start; i < ROWS.length; i++) if (ROWS[i].fullScale > magnitude) return i;
    return ROWS.length - 1;
  };

  // "12.3" and "m" for 0.0123 in the row's form; null for "Out".
  const inRow = (row, value, hiRes) => {
    if (!Number.isFinite(value) || row.fullScale < value) return null;
    const decimals = hiRes ? row.hiResDecimals : row.decimals;
    return [fixed(value / row.scale, decimals), row.prefix];
  };

  // printf's "%.Nf". toFixed agrees except on an exact tie, which printf
  // rounds to even and toFixed away from zero (0.125 -> "0.12" / "0.13"),
  // and on a negative figure that rounds to zero, where printf keeps the
  // sign ("-0.0").
  const fixed = (x, decimals) => {
    if (!Number.isFinite(x)) return x.toFixed(decimals);
    const ten = 10 ** decimals;
    const scaled = x * ten;
    const floor = Math.floor(scaled);
    let text;
    if (scaled - floor === 0.5 && (floor + 0.5) / ten === x) {
      text = ((floor % 2 === 0 ? floor : floor + 1) / ten).toFixed(decimals);
    } else {
      text = x.toFixed(decimals);
    }
    if ((x < 0 || Object.is(x, -0)) && text[0] !== '-') text = `-${text}`;
    return text;
  };

  // A value with its prefix and unit from the smallest range up ("20.8 µW"),
  // as the statistics and status pages print their figures.
  const withUnit = (value, unit) => {
    if (value === null || value === undefined) return '\u2014';
    const v = Math.fround(value);
    const shown = inRow(ROWS[rowFor(0, v)], v, false);
    return shown ? `${shown[0]} ${shown[1]}${unit}` : 'Out';
  };
  const withPrefix = (value) => {
    const v = Math.fround(value);
    const shown = inRow(ROWS[rowFor(0, v)], v, false);
    return shown ? `${shown[0]} ${shown[1]}` : 'Out';
  };
  const plain = (value) => {
    const v = Math.fround(value);
    if (!Number.isFinite(v)) return 'Out';
    if (v < 1) return fixed(v, 4);
    if (v < 10) return fixed(v, 3);
    if (v < 100) return fixed(v, 2);
    if (v < 1000) return fixed(v, 1);
    return fixed(v, 0);
  };

  // "30mW" or "3µJ" back to its row.
  const rangeRow = (range) => {
    const m = /^(\d+)(p|n|\u00b5|u|m|k|M)?([WJ])$/.exec(range || '');
    if (!m) return -1;
    const prefix = m[2] === 'u' ? '\u00b5' : (m[2] || '');
    return ROWS.findIndex((r) => r.prefix === prefix && r.mantissa === Number(m[1]));
  };

  const correctionsActive = (s) =>
    s && (s.multiplier1 !== 1 || s.multiplier2 !== 1 || s.offset1 !== 0 || s.offset2 !== 0);

  // The main readout: the meter's range decides the form unless
  // corrections are on (the range no longer describes the corrected
  // figure) or the range is unknown; dBm has two decimals.
  const readoutOf = (row, status) => {
    // No figure at all (JSON null): the readout's "Out", never a zero.
    if (typeof row.value !== 'number') return ['Out', ''];
    if (row.unit === 'dBm') {
      return Number.isFinite(row.value) ? [fixed(row.value, 2), 'dBm'] : ['Out', ''];
    }
    const v = Math.fround(row.value);
    const hiRes = status ? status.hiResDisplay : false;
    let index = correctionsActive(status) ? -1 : rangeRow(row.range);
    if (index < 0) index = rowFor(0, v);
    const shown = inRow(ROWS[index], v, hiRes);
    return shown ? [shown[0], shown[1] + row.unit] : ['Out', ''];
  };

  // Axis and legend figures: one prefix for the whole axis.
  const prefixFor = (magnitude) => {
    for (const [prefix, scale] of PREFIXES) if (magnitude < scale * 1000) return [prefix, scale];
    return PREFIXES[PREFIXES.length - 1];
  };

  const pad2 = (n) => String(n).padStart(2, '0');
  const clock = (date) => `${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}`;

  // ---- The status page, as `kelvanto-cli PORT status` prints it ----------------------

  const onOff = (x) => (x ? 'On' : 'Off');
  const statusPageText = (s) => {
    const lines = [];
    lines.push(`Detector Name : ${s.detectorName}`);
    lines.push(`Serial Number : ${s.serialNumber}`);
    if (s.mode) lines.push(`Mode: ${s.mode}`);
    lines.push(`Scale: ${s.scale === null ? 'N/A' : s.scale}`);
    lines.push(`Lambda : ${s.wavelengthNm} nm`);
    const trigger = Math.fround(s.triggerLevel);
    lines.push(`Trig Level: ${trigger >= 10 ? fixed(trigger, 1) : fixed(trigger, 2)}%`);
    lines.push('');
    lines.push(`Multiplier #1: ${withPrefix(s.multiplier1)}`);
    lines.push(`Offset #1: ${withPrefix(s.offset1)}`);
    lines.push(`Multiplier #2: ${withPrefix(s.multiplier2)}`);
    lines.push(`Offset #2: ${withPrefix(s.offset2)}`);
    lines.push('');
    lines.push(`Analog Output:  ${onOff(s.analogOutput)}`);
    lines.push(`Autoscale: ${onOff(s.autoscale)}`);
    lines.push(s.attenuator === null ? 'Attenuator: N/A' : `Attenuator: ${onOff(s.attenuator)}`);
    lines.push(`Anticipation: ${onOff(s.anticipation)}`);
    if (Array.isArray(s.wavelengthWindowNm)) {
      lines.push(`Wavelength window: ${s.wavelengthWindowNm[0]} to ${s.wavelengthWindowNm[1]} nm`);
    }
    return lines.join('\n');
  };

  return {
    PREFIXES, ROWS, fixed, rowFor, rangeRow, readoutOf, withUnit, withPrefix, plain, prefixFor,
    pad2, clock, statusPageText,
  };
})();
