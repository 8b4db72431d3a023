#!/usr/bin/env bash
# The component benchmarks' pairs (make bench-components): vorn_bench run RUNS times
# (3) over the benchmarks of each pair, each pair's ratio printed as median and range
# with the load average of each run.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=${VORN_BENCH_BIN:-$ROOT/build/release}/vorn_bench
RUNS=${RUNS:-3}
[ -x "$BENCH" ] || { echo "bench: $BENCH is missing: run make build-release" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

FILTER='^(BM_ConnectBlocks|BM_CheckBlockScripts/(0|1|8|15)|BM_FetchStoredBlocks|BM_CatchUpTxAndAddrIndexes|BM_SlpConnectBlockSends|BM_SlpParseSendsAlone|BM_FlushModifiedEntries|BM_RawLevelDBWriteBatchOfFlushedRows|BM_MetadataPut|BM_RawLevelDBPut|BM_LoadSnapshot/(1|8)|BM_ECDSAVerify_Ours|BM_ECDSAVerify_Libsecp256k1|BM_BlockDecodeAndTxHash|BM_RawDoubleSha256OfTxBytes)(/.*)?$'
FILTER=${FILTER_OVERRIDE:-$FILTER}

for run in $(seq 1 "$RUNS"); do
  echo "run $run: load $(cut -d' ' -f1 /proc/loadavg)" | tee -a "$WORK/loads"
  "$BENCH" --benchmark_filter="$FILTER" --benchmark_format=json \
    --benchmark_out="$WORK/run$run.json" --benchmark_out_format=json >/dev/null 2>"$WORK/run$run.err" ||
    { cat "$WORK/run$run.err" >&2; exit 1; }
  grep -i 'error' "$WORK/run$run.err" >&2 || true
done

python3 - "$WORK" "$RUNS" <<'EOF'
import json, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
times, errors = [], set()
for r in range(1, runs + 1):
    t = {}
    for b in json.load(open(f"{work}/run{r}.json"))["benchmarks"]:
        if b.get("error_occurred"):
            errors.add(f'{b["name"]}: {b.get("error_message")}')
            continue
        name = b["name"].replace("/real_time", "").replace("/iterations:3", "").replace("/iterations:2", "").replace("/iterations:1", "")
        t[name] = b["real_time"] * scale[b["time_unit"]]
    times.append(t)
for e in sorted(errors):
    print("error:", e)
# (label, numerator benchmark, denominator benchmark, as the issue states the ratio)
pairs = [
    ("block connect ÷ its script checks alone", "BM_ConnectBlocks", "BM_CheckBlockScripts/0"),
    ("script checks, speed-up on 8 workers", "BM_CheckBlockScripts/1", "BM_CheckBlockScripts/8"),
    ("script checks, speed-up on 15 workers", "BM_CheckBlockScripts/1", "BM_CheckBlockScripts/15"),
    ("index catch-up (tx + address) ÷ reading the same blocks", "BM_FetchStoredBlocks", "BM_CatchUpTxAndAddrIndexes"),
    ("token index connect of SEND blocks ÷ parsing their messages (cost)", "BM_SlpConnectBlockSends", "BM_SlpParseSendsAlone"),
    ("unspent-output flush of 1 M entries ÷ a raw LevelDB batch", "BM_RawLevelDBWriteBatchOfFlushedRows", "BM_FlushModifiedEntries"),
    ("block-database metadata put ÷ raw LevelDB put", "BM_RawLevelDBPut", "BM_MetadataPut"),
    ("snapshot load speed-up on 8 workers", "BM_LoadSnapshot/1", "BM_LoadSnapshot/8"),
    ("ECDSA verification ÷ libsecp256k1, one thread (cost)", "BM_ECDSAVerify_Ours", "BM_ECDSAVerify_Libsecp256k1"),
    ("raw double SHA-256 ÷ block decode, TxHash and free", "BM_RawDoubleSha256OfTxBytes", "BM_BlockDecodeAndTxHash"),
]
for label, num, den in pairs:
    v = [t[num] / t[den] for t in times if num in t and den in t]
    if not v:
        print(f"{label}: n/a")
        continue
    print(f"{label}: {statistics.median(v):.2f} ({min(v):.2f}-{max(v):.2f}) over {len(v)} runs")
EOF
