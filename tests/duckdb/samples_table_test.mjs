// profile-export's samples table read by DuckDB: three profiles exported (one plain, one
// gzip-compressed, one as a Zstandard frame) and read back over one glob; per profile and
// operation, the row count and the sum of durations equal profile-query's sampleCount and
// workCycles; hostile texts come back byte-exact.
//
// usage: node samples_table_test.mjs KIV_CLI KIV_FIXTURE SCRATCH_DIR
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import assert from 'node:assert/strict';
import { DuckDBInstance } from '@duckdb/node-api';

const [cli, fixture, scratch] = process.argv.slice(2);
rmSync(scratch, { recursive: true, force: true });
mkdirSync(`${scratch}/exports`, { recursive: true });
const env = { ...process.env, KIV_LOG: 'off' };
execFileSync(fixture, ['table-profiles', scratch], { env });

const profiles = { 'sample.prof': 'csv', 'hostile.prof': 'csv.zst', 'wide.prof': 'csv.gz' };
const expected = new Map();  // "profile\0operation" -> [count, work]
for (const [name, suffix] of Object.entries(profiles)) {
  const out = `${scratch}/exports/${name.replace('.prof', '')}.${suffix}`;
  execFileSync(cli, ['profile-export', `${scratch}/${name}`, '-o', out], { env });
  const report = JSON.parse(execFileSync(
      cli, ['profile-query', `${scratch}/${name}`, '--group-by', 'operation', '--limit', '0',
            '--json'], { env, encoding: 'utf8' }));
  for (const g of report.groups) expected.set(`${name}\0${g.name}`, [g.sampleCount, g.workCycles]);
}

const db = await DuckDBInstance.create(':memory:');
const connection = await db.connect();
const table = `read_csv('${scratch}/exports/*.csv*', header = true, delim = ',', quote = '"',
    escape = '"', columns = {'profile': 'VARCHAR', 'physical_tile': 'UINTEGER',
    'sample': 'UBIGINT', 'start_cycle': 'UINTEGER', 'end_cycle': 'UINTEGER',
    'offset': 'UBIGINT', 'duration': 'UINTEGER', 'kind': 'VARCHAR', 'operation': 'VARCHAR',
    'kernel': 'VARCHAR', 'phase': 'UINTEGER', 'epoch': 'UINTEGER', 'local_index': 'UINTEGER',
    'metadata': 'VARCHAR'})`;

const grouped = await connection.runAndReadAll(
    `SELECT profile, operation, count(*)::BIGINT AS n, sum(duration)::BIGINT AS work
       FROM ${table} GROUP BY profile, operation`);
const seen = new Map();
for (const [profile, operation, n, work] of grouped.getRows())
  seen.set(`${profile}\0${operation}`, [Number(n), Number(work)]);
assert.deepEqual(new Map([...seen].sort()), new Map([...expected].sort()));
assert.equal(new Set([...seen.keys()].map(k => k.split('\0')[0])).size, 3);

// Texts written in the fixture's order on one tile: operation, kernel and a metadata entry
// whose name and value are the same text.
const hostile = ['say "hi"', 'a, b', 'cr\rlf\nboth\r\n', 'line\u2028separator', '=1+2', '+x',
                 '-y', '@z'];
const rows = await connection.runAndReadAll(
    `SELECT operation, kernel, metadata FROM ${table}
      WHERE profile = 'hostile.prof' ORDER BY sample`);
const got = rows.getRows();
assert.equal(got.length, hostile.length);
got.forEach(([operation, kernel, metadata], i) => {
  assert.equal(operation, hostile[i]);
  assert.equal(kernel, hostile[i]);
  assert.deepEqual(JSON.parse(metadata), { [hostile[i]]: hostile[i] });
});

// Converting a directory of exports to Parquet, as the README shows.
await connection.run(`COPY (SELECT * FROM ${table}) TO '${scratch}/samples.parquet' (FORMAT parquet)`);
const parquet = await connection.runAndReadAll(
    `SELECT count(*)::BIGINT FROM read_parquet('${scratch}/samples.parquet')`);
const total = [...expected.values()].reduce((sum, [n]) => sum + n, 0);
assert.equal(Number(parquet.getRows()[0][0]), total);
console.log(`samples table: ${total} rows of 3 profiles agree with profile-query`);
