#!/usr/bin/env bash
# Compares, in one run on the ANSI corpus, the throughput of our digest
# normaliser (mssql::Digest) with PostgreSQL's pg_query_normalize and
# Percona's pt-fingerprint, and with a plain byte-wise lower-casing loop (the
# practical ceiling of a one-pass scanner). Like for like, the normalisers
# are compared without hashing: neither peer computes an identifier. Our
# figures with the query identifier (the MD5 of every digest, which the
# agent computes too) are printed beside them.
#
#   bash bench/compare_digest.sh [BUILD_DIR] [ROUNDS]   (default build/release, 5)
#
# Needs the Debian packages libpg-query-dev and percona-toolkit
# (scripts/install-deps.sh installs them). Single thread throughout; every
# figure is per second of CPU time.
#
# On a shared machine the speed of each contender drifts with the load of its
# neighbours, and not by the same factor for all (a branchy scanner suffers
# less from a busy sibling core than a tight loop does). So the contenders are
# timed in rounds, each round timing all of them within a few seconds of each
# other, and every ratio is taken within a round. The table shows each round;
# the summary gives the median of the per-round ratios and their range.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-5}
corpus=${ZI_DIGEST_CORPUS:-$build/digest-corpus}

python3 bench/gen_digest_corpus.py "$corpus"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZI_SANITIZE= -DZI_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target digest_bench pg_normalize_bench >/dev/null

ansi="$corpus/ansi.sql"
mb=$(python3 -c "import os,sys; print(os.path.getsize(sys.argv[1])/1e6)" "$ansi")
stmts=$(wc -l < "$ansi")

ours() { # filter seconds -> JSON
  ZI_DIGEST_CORPUS="$corpus" "$build/bench/digest_bench" --benchmark_filter="$1" \
    --benchmark_min_time="$2" --benchmark_format=json 2>/dev/null
}
pg() { "$build/bench/pg_normalize_bench" "$ansi" 1; }
# CPU seconds (user + system) of one pt-fingerprint pass, start-up included.
pt() { { TIMEFORMAT='%U %S'; time pt-fingerprint "$ansi" > /dev/null; } 2>&1 | tail -1; }

results=$(mktemp)
trap 'rm -f "$results"' EXIT
# The T-SQL corpus is ours alone: timed once, for the record, with and
# without its statements that carry comment tags (only tags allocate).
echo "tsql $(ours 'BM_DigestCorpus/tsql(_without_comments)?$' 1 | tr -d '\n')" >> "$results"
filter='BM_DigestCorpus/ansi(_digest_only)?$|BM_LowerCaseCeiling'
for ((i = 1; i <= rounds; i++)); do
  # The order alternates, so that no contender is always timed first.
  if ((i % 2)); then
    o=$(ours "$filter" 1 | tr -d '\n'); p=$(pg); t=$(pt)
  else
    t=$(pt); p=$(pg); o=$(ours "$filter" 1 | tr -d '\n')
  fi
  echo "round $p|$t|$o" >> "$results"
done

python3 - "$results" "$mb" "$stmts" <<'PY'
import json, statistics, sys
mb, stmts = float(sys.argv[2]), int(sys.argv[3])
rows, tsql = [], None
for line in open(sys.argv[1]):
    kind, rest = line.rstrip("\n").split(" ", 1)
    if kind == "tsql":
        tsql = {x["name"]: x for x in json.loads(rest)["benchmarks"]}
        continue
    p, t, o = rest.split("|", 2)
    pg_mbs, pg_sps, pg_err = p.split()
    secs = sum(float(x) for x in t.split())
    b = {x["name"]: x for x in json.loads(o)["benchmarks"]}
    norm, ours = b["BM_DigestCorpus/ansi_digest_only"], b["BM_DigestCorpus/ansi"]
    rows.append(dict(norm=norm["bytes_per_second"] / 1e6, norm_sps=norm["items_per_second"],
                     ours=ours["bytes_per_second"] / 1e6, ours_sps=ours["items_per_second"],
                     allocs=max(ours["allocs_per_stmt"], norm["allocs_per_stmt"]),
                     low=b["BM_LowerCaseCeiling"]["bytes_per_second"] / 1e6,
                     pg=float(pg_mbs), pg_sps=float(pg_sps), pg_err=int(pg_err), pt=mb / secs, pt_sps=stmts / secs))
for r in rows:
    peer = max(r["pg"], r["pt"])
    r["r_pg"], r["r_pt"] = r["norm"] / r["pg"], r["norm"] / r["pt"]
    r["r_peer"], r["r_low"] = r["norm"] / peer, r["norm"] / r["low"]
    r["id_peer"], r["id_low"] = r["ours"] / peer, r["ours"] / r["low"]

print(f"ANSI corpus: {mb:.1f} MB, {stmts} statements; MB per CPU second, {len(rows)} rounds")
print(f"{'round':>5}{'ours':>9}{'+id':>8}{'pg_query':>10}{'pt-fp':>8}{'lower':>9}{'/peer':>8}{'/lower':>8}"
      f"{'+id/peer':>10}{'+id/lower':>11}")
for i, r in enumerate(rows, 1):
    print(f"{i:>5}{r['norm']:9.1f}{r['ours']:8.1f}{r['pg']:10.1f}{r['pt']:8.1f}{r['low']:9.1f}"
          f"{r['r_peer']:7.1f}x{100 * r['r_low']:7.0f}%{r['id_peer']:9.1f}x{100 * r['id_low']:10.0f}%")
med = lambda k: statistics.median(r[k] for r in rows)
lo = lambda k: min(r[k] for r in rows)
hi = lambda k: max(r[k] for r in rows)
print()
print(f"{'':28}{'MB/s':>10}{'stmts/s':>12}   (medians)")
print(f"{'mssql::Digest':28}{med('norm'):10.1f}{med('norm_sps'):12.0f}   allocs/stmt {max(r['allocs'] for r in rows):.3f}")
print(f"{'mssql::Digest + QueryId':28}{med('ours'):10.1f}{med('ours_sps'):12.0f}")
if tsql:
    for name, label in (("tsql", "  (T-SQL corpus, + QueryId)"), ("tsql_without_comments", "  (... without tags)")):
        t = tsql["BM_DigestCorpus/" + name]
        print(f"{label:28}{t['bytes_per_second'] / 1e6:10.1f}{t['items_per_second']:12.0f}"
              f"   allocs/stmt {t['allocs_per_stmt']:.3f}")
print(f"{'pg_query_normalize':28}{med('pg'):10.1f}{med('pg_sps'):12.0f}   parse errors {max(r['pg_err'] for r in rows)}")
print(f"{'pt-fingerprint':28}{med('pt'):10.1f}{med('pt_sps'):12.0f}   (one pass, process included)")
print(f"{'lower-casing loop':28}{med('low'):10.1f}")
print(f"ours / pg_query_normalize: {med('r_pg'):.1f}x   (rounds {lo('r_pg'):.1f}-{hi('r_pg'):.1f})")
print(f"ours / pt-fingerprint:     {med('r_pt'):.1f}x   (rounds {lo('r_pt'):.1f}-{hi('r_pt'):.1f})")
print(f"ours / faster peer:        {med('r_peer'):.1f}x   (rounds {lo('r_peer'):.1f}-{hi('r_peer'):.1f}; goal >= 10x)")
print(f"ours / lower-casing:       {100 * med('r_low'):.0f}%   (rounds {100 * lo('r_low'):.0f}-{100 * hi('r_low'):.0f}%; goal >= 25%)")
print(f"with the query identifier: {med('id_peer'):.1f}x the faster peer (rounds {lo('id_peer'):.1f}-{hi('id_peer'):.1f}), "
      f"{100 * med('id_low'):.0f}% of lower-casing (rounds {100 * lo('id_low'):.0f}-{100 * hi('id_low'):.0f}%)")
PY
