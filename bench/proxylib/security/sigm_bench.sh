#!/usr/bin/env bash
# Sign + verify of a 10 KB query (sigm_bench) against `openssl speed
# rsa2048` on this machine in the same run.  Goal: ratio at most 1.3.
# Usage: sigm_bench.sh [path to sigm_bench]  (build with -DKAVO_BENCH=ON)
set -euo pipefail
bench=${1:-build/sigm_bench}
speed=$(openssl speed -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $4, $5}')
read -r sign_s verify_s <<<"$speed"
json=$("$bench" --benchmark_filter=BM_SignVerifyQuery --benchmark_format=json \
  --benchmark_min_time=2)
query_us=$(python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; assert b["time_unit"]=="us"; print(b["real_time"])' <<<"$json")
python3 - "$sign_s" "$verify_s" "$query_us" <<'PY'
import sys
sign, verify, query_us = (float(x.rstrip("s")) for x in sys.argv[1:])
rsa_us = (sign + verify) * 1e6
ratio = query_us / rsa_us
print(f"openssl speed rsa2048: sign+verify {rsa_us:.1f} us")
print(f"signed 10 KB query:    sign+verify {query_us:.1f} us")
print(f"ratio {ratio:.3f} (goal <= 1.3): {'met' if ratio <= 1.3 else 'NOT met'}")
PY
