// Prints the tables of a POD5 file as JSON, read by apache-arrow: an Arrow reader nobody here
// wrote, as an independent check of the library's own. The Arrow files inside are found by
// their ARROW1 marks (each the first slice between marks that apache-arrow accepts) and told
// apart by their columns.
//
//   node pod5_tables.js FILE.pod5

'use strict';
const fs = require('fs');
const { tableFromIPC } = require('apache-arrow');

const bytes = fs.readFileSync(process.argv[2]);
const mark = Buffer.from('ARROW1');
const marks = [];
for (let at = bytes.indexOf(mark); at >= 0; at = bytes.indexOf(mark, at + 1)) {
  marks.push(at);
}

const tables = [];
for (let i = 0; i < marks.length; ++i) {
  for (let j = i + 1; j < marks.length; ++j) {
    let table = null;
    try {
      table = tableFromIPC(bytes.subarray(marks[i], marks[j] + mark.length));
    } catch (e) {
      continue;
    }
    tables.push(table);
    i = j;
    break;
  }
}

const hex = (v) => Buffer.from(v).toString('hex');
const uuid = (v) => {
  const h = hex(v);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
};
const number = (v) => (typeof v === 'bigint' ? Number(v) : v);
const names = (table) => table.schema.fields.map((f) => f.name);

const out = { reads: [], chunks: [], runs: [] };
for (const table of tables) {
  const columns = names(table);
  const has = (...wanted) => wanted.every((name) => columns.includes(name));
  for (const row of table) {
    if (has('read_id', 'signal', 'calibration_scale')) {
      out.reads.push({
        read_id: uuid(row.read_id),
        chunks: Array.from(row.signal.toArray(), number),
        read_number: number(row.read_number),
        start: number(row.start),
        median_before: row.median_before,
        num_samples: number(row.num_samples),
        channel: number(row.channel),
        well: number(row.well),
        calibration_offset: row.calibration_offset,
        calibration_scale: row.calibration_scale,
        end_reason: row.end_reason,
        run_info: row.run_info,
      });
    } else if (has('read_id', 'signal', 'samples')) {
      out.chunks.push({ read_id: uuid(row.read_id), samples: number(row.samples) });
    } else if (has('acquisition_id', 'adc_max', 'adc_min', 'sample_rate')) {
      out.runs.push({
        acquisition_id: row.acquisition_id,
        adc_max: number(row.adc_max),
        adc_min: number(row.adc_min),
        sample_rate: number(row.sample_rate),
      });
    }
  }
}
process.stdout.write(JSON.stringify(out) + '\n');
