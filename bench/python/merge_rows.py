#!/usr/bin/python3
"""Adds the Python rows (the JSON line that read_rows.py prints last) to a
zel_bench result as benchmarks of their own, named like the others
("<workload>/<impl>", items_per_second), so that zel_bench_report prints
and judges them.

    bench/python/merge_rows.py RESULTS.json READ_ROWS_OUTPUT
"""
import json
import sys


def main():
    results, rows_out = sys.argv[1], sys.argv[2]
    with open(rows_out) as f:
        last = [line for line in f if line.strip()][-1]
    rows = json.loads(last)
    with open(results) as f:
        doc = json.load(f)
    for name, rate in rows["rows"].items():
        doc["benchmarks"].append({
            "name": name, "run_name": name, "run_type": "iteration", "iterations": 1,
            "items_per_second": rate, "records": rows["records"], "load": rows["load"],
            "real_time": rows["records"] / rate * 1e3, "time_unit": "ms",
        })
    with open(results, "w") as f:
        json.dump(doc, f, indent=2)


if __name__ == "__main__":
    main()
