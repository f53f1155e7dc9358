#!/usr/bin/env bash
# Builds a Release tree with the benchmarks (build-release/), runs every benchmark binary named in
# scripts/bench_goals.tsv and prints one line per figure: the figure and its baseline, the ratio,
# the goal and whether it is met.
#   --large      also the rows of group "large" (the slow cases; VANTORO_BENCH_LARGE=1 is set)
#   --runs N     the whole set N times, then each figure's median and how many runs met it
#   --no-build   use build-release/ as it is
#   --strict     exit with 3 when a goal is not met in every run
# The benchmarks run pinned to the CPUs of VANTORO_BENCH_CPUS (default 0,1), kept free for
# measurements; the build runs where this script runs, with VANTORO_BENCH_JOBS jobs (default 4).
# The raw results stay in build-release/bench-results/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VANTORO_BENCH_BUILD_DIR:-$root/build-release}
goals=$root/scripts/bench_goals.tsv
cpus=${VANTORO_BENCH_CPUS:-0,1}
jobs=${VANTORO_BENCH_JOBS:-4}

large=0
runs=1
build=1
strict=0
while [ $# -gt 0 ]; do
  case $1 in
    --large) large=1; shift ;;
    --runs)
      [ $# -ge 2 ] && [[ $2 =~ ^[1-9][0-9]*$ ]] || { echo "bench.sh: --runs needs a count" >&2; exit 2; }
      runs=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --strict) strict=1; shift ;;
    -h|--help) sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

groups="default"
[ "$large" = 1 ] && groups="default large"

# The binaries of the chosen rows, in the order they first appear.
binaries=$(awk -F'\t' -v groups=" $groups " '
  /^#/ || NF < 7 { next }
  index(groups, " " $1 " ") && !seen[$2]++ { print $2 }' "$goals")
if [ -z "$binaries" ]; then
  echo "bench.sh: no rows in $goals" >&2
  exit 2
fi

if [ "$build" = 1 ]; then
  # Through ccache with paths relative to the clone, as scripts/setup.sh builds.
  launcher="env;CCACHE_BASEDIR=$root;CCACHE_NOHASHDIR=1;ccache"
  command -v ccache >/dev/null || launcher=""
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORO_BENCHMARKS=ON \
    ${launcher:+"-DCMAKE_C_COMPILER_LAUNCHER=$launcher"} ${launcher:+"-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher"} >&2
  # A row may name a binary of another area that this tree does not have yet: it is reported as
  # missing instead of failing the build.
  known=$(cmake --build "$build_dir" --target help 2>/dev/null | sed -n 's/^\([^ :]*\): phony$/\1/p')
  present=""
  for binary in $binaries; do
    if grep -qx "$binary" <<<"$known"; then
      present="$present $binary"
    else
      echo "bench.sh: no target $binary in this tree" >&2
    fi
  done
  # shellcheck disable=SC2086
  [ -n "$present" ] && cmake --build "$build_dir" --parallel "$jobs" --target $present >&2
fi

pin=()
if command -v taskset >/dev/null && taskset -c "$cpus" true 2>/dev/null; then
  pin=(taskset -c "$cpus")
else
  echo "bench.sh: not pinned (taskset -c $cpus is not available here)" >&2
fi

results=$build_dir/bench-results
rm -rf "$results"
mkdir -p "$results"
export VANTORO_BUILD_DIR=$build_dir
[ "$large" = 1 ] && export VANTORO_BENCH_LARGE=1

failed=0
for run in $(seq 1 "$runs"); do
  for binary in $binaries; do
    program=$build_dir/bench/$binary
    out=$results/run$run-$binary.json
    if [ ! -x "$program" ]; then
      echo "bench.sh: $binary was not built; its rows are missing" >&2
      continue
    fi
    echo "run $run/$runs: $binary" >&2
    if ! "${pin[@]}" "$program" --benchmark_format=json >"$out" 2>"$results/run$run-$binary.log"; then
      echo "bench.sh: $binary failed (its output: $results/run$run-$binary.log)" >&2
      tail -n 5 "$results/run$run-$binary.log" >&2 || true
      failed=1
    fi
  done
done

set +e
python3 - "$goals" "$results" "$runs" "$groups" "$strict" <<'PY'
import json, statistics, sys
goals, results, runs, groups, strict = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].split(), sys.argv[5] == "1"

rows = []
with open(goals, encoding="utf-8") as f:
    for line in f:
        line = line.rstrip("\n")
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        cols = line.split("\t")
        if len(cols) < 7:
            print(f"bench.sh: a row of {goals} has fewer than 7 fields: {line}", file=sys.stderr)
            continue
        if cols[0] in groups:
            rows.append(dict(group=cols[0], binary=cols[1], name=cols[2], counter=cols[3], op=cols[4],
                             goal=float(cols[5]), description=cols[6]))

def entries(run, binary):
    try:
        with open(f"{results}/run{run}-{binary}.json", encoding="utf-8") as f:
            return json.load(f).get("benchmarks", [])
    except (OSError, ValueError):
        return []

def find(bench, name):
    found = None
    for b in bench:
        if b.get("run_type", "iteration") != "iteration":
            continue
        n = b.get("name", "")
        stripped = True
        while stripped:
            stripped = False
            for suffix in ("/real_time", "/manual_time", "/process_time"):
                if n.endswith(suffix):
                    n, stripped = n[: -len(suffix)], True
        if n == name or b.get("name") == name:
            found = b
    return found

def met(value, op, goal):
    return value <= goal if op == "<=" else value >= goal

def number(v):
    return "-" if v is None else (f"{v:.3g}" if abs(v) < 1000 else f"{v:.0f}")

width = max([len(r["description"]) for r in rows] + [6])
header = f"{'figure':<{width}}  {'value':>9}  {'baseline':>9}  {'ratio':>7}  {'goal':>8}  result"
values = {i: [] for i in range(len(rows))}
for run in range(1, runs + 1):
    cache = {}
    print(f"\nrun {run} of {runs}" if runs > 1 else "")
    print(header)
    for i, r in enumerate(rows):
        bench = cache.setdefault(r["binary"], entries(run, r["binary"]))
        b = find(bench, r["name"])
        ratio = b.get(r["counter"]) if b else None
        if b and b.get("error_occurred"):
            ratio = None
        if ratio is not None:
            values[i].append(float(ratio))
        verdict = "missing" if ratio is None else ("met" if met(float(ratio), r["op"], r["goal"]) else "not met")
        print(f"{r['description']:<{width}}  {number(b.get('figure') if b else None):>9}  "
              f"{number(b.get('baseline') if b else None):>9}  {number(ratio):>7}  "
              f"{r['op'] + ' ' + number(r['goal']):>8}  {verdict}")

all_met = True
if runs > 1:
    print(f"\nover {runs} runs")
    print(f"{'figure':<{width}}  {'median':>7}  {'goal':>8}  met in")
for i, r in enumerate(rows):
    got = values[i]
    ok = sum(1 for v in got if met(v, r["op"], r["goal"]))
    if ok < runs:
        all_met = False
    if runs > 1:
        median = statistics.median(got) if got else None
        print(f"{r['description']:<{width}}  {number(median):>7}  {r['op'] + ' ' + number(r['goal']):>8}  {ok} of {runs}")
sys.exit(3 if strict and not all_met else 0)
PY
status=$?
set -e
[ "$failed" = 1 ] && exit 1
exit $status
