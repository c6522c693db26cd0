// DuckDB's GROUP BY profile, operation over a directory of samples tables, three times, with
// the DuckDB of the samples-table test (tests/duckdb, installed by scripts/setup).
//
// usage: node bench/duckdb_group_by.mjs DIR
import { createRequire } from "node:module";

const require = createRequire(new URL("../tests/duckdb/package.json", import.meta.url));
const { DuckDBInstance } = require("@duckdb/node-api");

const dir = process.argv[2];
const db = await DuckDBInstance.create(":memory:");
const connection = await db.connect();
for (let run = 0; run < 3; ++run) {
  const start = performance.now();
  const result = await connection.runAndReadAll(
    `SELECT profile, operation, count(*), sum(duration)
       FROM read_csv('${dir}/*.csv', header = true) GROUP BY ALL`,
  );
  const seconds = (performance.now() - start) / 1000;
  console.log(
    `DuckDB GROUP BY profile, operation over the tables: ${result.getRows().length} groups, ` +
      `${seconds.toFixed(3)} s`,
  );
}
