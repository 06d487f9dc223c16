#!/usr/bin/env bash
# Every libFuzzer harness under fuzz/ for 30 seconds, several at a time;
# fails on any crash, leak, hang or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/fuzz 30
