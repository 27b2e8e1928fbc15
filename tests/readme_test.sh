#!/usr/bin/env bash
# README's examples as a user types them: each "$ " line of its console blocks runs from the top
# of the tree, build/ being the build under test, with nothing of this environment but PATH, and
# must print the lines README shows beneath it (ends of lines aside: the program writes CR LF).
#   readme_test.sh BUILD_DIR
. "$(dirname "${BASH_SOURCE[0]}")/support/harness.sh"
build=$(cd "$1" && pwd)
scratch
mkdir "$dir/tree"
ln -s "$build" "$dir/tree/build"
ln -s "$root/scripts" "$dir/tree/scripts"

# The examples, each as a command line and the file of its output.
awk -v out="$dir/example" '
  /^```console$/ { inside = 1; next }
  /^```$/ { inside = 0; next }
  inside && /^\$ / { n++; print substr($0, 3) > (out n ".command"); printf "" > (out n ".expected"); next }
  inside { print > (out n ".expected") }' "$root/README.md"
count=0
for command_file in "$dir"/example*.command; do
  [ -e "$command_file" ] || break
  command=$(cat "$command_file")
  expected=${command_file%.command}.expected
  (cd "$dir/tree" && env -i PATH="$PATH" LANG=C.UTF-8 bash -c "$command") >"$dir/got" 2>&1
  status=$?
  [ "$status" = 0 ] || fail "\$ $command exited $status: $(head -5 "$dir/got")"
  cmp -s <(sed 's/[[:space:]]*$//' "$dir/got") <(sed 's/[[:space:]]*$//' "$expected") ||
    fail "\$ $command printed otherwise than README shows: $(diff <(sed 's/[[:space:]]*$//' "$expected") <(sed 's/[[:space:]]*$//' "$dir/got"))"
  count=$((count + 1))
done
[ "$count" -ge 4 ] || fail "only $count examples found in README's console blocks"
checks_passed "readme: $count examples print what README shows"
