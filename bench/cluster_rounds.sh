# The cluster's bench, sourced by tests/integration/cluster.sh --bench while its hosts stand, after
# its fault rows: the scale rounds (the nginx front before 1, 2 and 3 backends) and the report,
# the cluster section of bench/RESULTS.md and the answers over time in bench/plots/. It uses the
# test's hosts and records ($dir/rows, $dir/timeline) and its helpers (in_host, start_front_nginx,
# wait_front, stop_front). bench/cluster.sh runs it.

# The processor time used so far by the processes of a host, in seconds.
cpu_seconds() {
  local pid
  for pid in $(ip netns pids "$prefix-$1"); do sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null; done |
    awk -v tick="$(getconf CLK_TCK)" '{t += $12 + $13} END {printf "%.2f", t / tick}'
}
backends_cpu_seconds() {
  local i
  for i in $(seq "$1"); do cpu_seconds "backend$i"; echo; done | awk '{t += $1} END {printf "%.2f", t}'
}

# Scale: the nginx front and 1, 2, 3 backends; 3 rounds of 10 s each, the median round kept,
# with the cores each part kept busy in it.
: >"$dir/scale"
for count in 1 2 3; do
  start_front_nginx "$count"
  wait_front nginx || continue
  : >"$dir/rounds"
  for round in 1 2 3; do
    front0=$(cpu_seconds front) backends0=$(backends_cpu_seconds "$count")
    TIMEFORMAT='%U %S'  # wrk's own processor time, as the shell's time takes it
    { time in_host client env WAPDECK_DECK="$deck" taskset -c "$client_cpus" wrk -t"$wrk_threads" \
      -c64 -d10s -s "$here/cluster_check.lua" "http://$front_nginx/" >"$dir/scale-$count-$round" 2>&1; } \
      2>"$dir/client-time"
    front1=$(cpu_seconds front) backends1=$(backends_cpu_seconds "$count")
    rate=$(awk '/^Requests\/sec/ {print $2}' "$dir/scale-$count-$round")
    failed=$(awk '/^cluster-result/ {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      print v["status"] + v["wrong"] + v["connect"] + v["read"] + v["write"] + v["timeout"] }' \
      "$dir/scale-$count-$round")
    echo "$rate $(awk -v a="$front0" -v b="$front1" 'BEGIN {printf "%.2f", (b - a) / 10}') $(awk -v a="$backends0" -v b="$backends1" 'BEGIN {printf "%.2f", (b - a) / 10}') $(awk '{printf "%.2f", ($1 + $2) / 10}' "$dir/client-time") ${failed:-?}" >>"$dir/rounds"
  done
  echo "$count $(sort -n "$dir/rounds" | sed -n 2p)" >>"$dir/scale"
  echo "scale: $count backends: $(sort -n "$dir/rounds" | sed -n 2p) (requests/s, cores: front, backends, client; failed)"
  stop_front
done

# The report: a section of its own in RESULTS.md, between its markers, the rest left as it is;
# the answers over time into plots/ beside it.

write_results() {
  local file=$1 section=$dir/section
  local lead_text="after ${lead} s, held ${hold} s"
  {
    echo "## Many responders behind a load balancer"
    echo
    echo "Measured $(date +%Y-%m-%d) on $cores cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1 | awk '{print $1, $2}'), Linux $(uname -r)), by \`bench/cluster.sh\`. The load average"
    echo "(all processes on the machine, this run's and others') was $load_before at the start and $(cut -d' ' -f1 /proc/loadavg) at the end."
    echo "Hosts are network namespaces on one bridge; $backends backends, each \`wapdeck.cgi\` as a FastCGI"
    echo "responder (2 workers, \`spawn-fcgi\`, FCGI_WEB_SERVER_ADDRS set) on cores of its own, and an nginx"
    echo "for HAProxy's path; nginx and HAProxy fronts on 4 cores; wrk on 4 others at 64 connections,"
    echo "every answer checked against the deck byte for byte. Each row is one wrk run of ${length} s"
    echo "(a rolling restart's longer) with the fault on backend 2 $lead_text."
    echo "*Retried* counts the tries that failed and went to another backend; *in flight* those of them"
    echo "that had reached a responder and got no answer. *Slowest* is the longest one request took;"
    echo "*silence* the longest time in which not one of the 64 connections got an answer."
    echo
    echo "| front | fault | sent | 200, the deck | failed | wrong bytes | retried | in flight | slowest | silence |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
    local front fault sent good failed wrong retried in_flight slowest silence
    while IFS='|' read -r front fault sent good failed wrong retried in_flight slowest silence; do
      echo "| $front | ${fault_text[$fault]} | $sent | $good | $failed | $wrong | $retried | $in_flight | $slowest ms | $silence ms |"
    done <"$dir/rows"
    echo
    echo "Scale: the nginx front, 64 connections, the median of 3 rounds of 10 s; cores kept busy by"
    echo "each part in that round (the front has 4, each backend 2, the client 4):"
    echo
    echo "| backends | requests/s | × one backend | front cores | backend cores | client cores | failed |"
    echo "|---|---|---|---|---|---|---|"
    awk 'NR == 1 {one = $2} {printf "| %d | %.0f | %.2f | %.2f | %.2f | %.2f | %s |\n", $1, $2, $2 / one, $3, $4, $5, $6}' "$dir/scale"
    echo
    local all_failed all_wrong rows_count
    all_failed=$(awk -F'|' '{t += $5} END {print t + 0}' "$dir/rows")
    all_wrong=$(awk -F'|' '{t += $6} END {print t + 0}' "$dir/rows")
    rows_count=$(wc -l <"$dir/rows")
    echo "| goal | met | figure |"
    echo "|---|---|---|"
    echo "| no failed request, but those in flight on a killed process | $([ "$all_failed" = 0 ] && echo yes || echo no) | $all_failed failed in $rows_count rows; $(awk -F'|' '$2 ~ /kill/ {t += $8} END {print t + 0}' "$dir/rows") were in flight on killed processes, all retried by the front |"
    echo "| no wrong byte | $([ "$all_wrong" = 0 ] && echo yes || echo no) | $all_wrong answers not the deck |"
    # Doubling from one backend to three is growth; a front at 90 % of its cores is the limit.
    awk -v front_cores=4 '{r[NR] = $2; f[NR] = $3} END {
      verdict = r[3] >= 2 * r[1] ? "yes" : f[3] >= 0.9 * front_cores ? "no: the front is the limit" : "no: neither front nor backends busy, see the load average"
      printf "| grows with backends | %s | %.0f, %.0f, %.0f requests/s; front %.2f of %d cores at 3 |\n", verdict, r[1], r[2], r[3], f[3], front_cores }' "$dir/scale"
  } >"$section"
  { printf 'front\tfault\tstart_ms\tfault_from_ms\tfault_to_ms\tanswers_per_100ms\n'; cat "$dir/timeline"; } \
    >"$(dirname "$file")/plots/cluster-timeline.tsv"
  [ -f "$file" ] || : >"$file"
  if grep -q '^<!-- cluster:start -->$' "$file"; then
    awk -v section="$section" '
      /^<!-- cluster:start -->$/ { print; while ((getline line < section) > 0) print line; skip = 1; next }
      /^<!-- cluster:end -->$/ { skip = 0 }
      !skip' "$file" >"$dir/results" && cat "$dir/results" >"$file"
  else
    { [ -s "$file" ] && echo; echo '<!-- cluster:start -->'; cat "$section"; echo '<!-- cluster:end -->'; } >>"$file"
  fi
}

mkdir -p "$(dirname "${BASH_SOURCE[0]}")/plots"
write_results "$(dirname "${BASH_SOURCE[0]}")/RESULTS.md"
