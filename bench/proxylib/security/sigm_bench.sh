#!/usr/bin/env bash
# Kept for those used to it: sigm_bench now alternates with its own floor.
# Usage: sigm_bench.sh [path to sigm_bench]  (build with -DKAVO_BENCH=ON)
set -euo pipefail
exec "${1:-build/sigm_bench}"
