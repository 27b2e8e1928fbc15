#!/usr/bin/env bash
# README's examples and the manual page's as a user types them: each "$ " line of README's console
# blocks and of the page's .EX blocks runs from the top of the tree, build/ being the build under
# test, with nothing of this environment but PATH, and must print the lines shown beneath it (ends
# of lines aside: the program writes CR LF). The page names the installed program, for which the
# built one stands in.
#   readme_test.sh BUILD_DIR
. "$(dirname "${BASH_SOURCE[0]}")/support/harness.sh"
build=$(cd "$1" && pwd)
scratch
mkdir "$dir/tree"
ln -s "$build" "$dir/tree/build"
ln -s "$root/scripts" "$dir/tree/scripts"

# The examples, each as a command line and the file of its output, named for where it is shown.
awk -v out="$dir/README-" '
  /^```console$/ { inside = 1; next }
  /^```$/ { inside = 0; next }
  inside && /^\$ / { n++; print substr($0, 3) > (out n ".command"); printf "" > (out n ".expected"); next }
  inside { print > (out n ".expected") }' "$root/README.md"
# In the page: roff's escapes undone; a "# " line is for root, shown and not run.
awk -v out="$dir/wapdeck.cgi.8-" '
  /^\.EX$/ { inside = 1; file = ""; next }
  /^\.EE$/ { inside = 0; next }
  !inside { next }
  { gsub(/\\-/, "-"); gsub(/\\&/, ""); gsub(/\\e/, "\\"); gsub(/\/usr\/lib\/cgi-bin\/wapdeck\.cgi/, "build/wapdeck.cgi") }
  /^\$ / { n++; file = out n; print substr($0, 3) > (file ".command"); printf "" > (file ".expected"); next }
  /^# / { file = ""; next }
  file != "" { print > (file ".expected") }' "$root/doc/wapdeck.cgi.8"
for shown in README wapdeck.cgi.8; do
  count=0
  for command_file in "$dir/$shown"-*.command; do
    [ -e "$command_file" ] || break
    command=$(cat "$command_file")
    expected=${command_file%.command}.expected
    (cd "$dir/tree" && env -i PATH="$PATH" LANG=C.UTF-8 bash -c "$command") >"$dir/got" 2>&1
    status=$?
    [ "$status" = 0 ] || fail "$shown: \$ $command exited $status: $(head -5 "$dir/got")"
    cmp -s <(sed 's/[[:space:]]*$//' "$dir/got") <(sed 's/[[:space:]]*$//' "$expected") ||
      fail "$shown: \$ $command printed otherwise than shown: $(diff <(sed 's/[[:space:]]*$//' "$expected") <(sed 's/[[:space:]]*$//' "$dir/got"))"
    count=$((count + 1))
  done
  [ "$count" -ge 3 ] || fail "only $count examples found in $shown"
  counts+=("$count in $shown")
done
checks_passed "readme: ${counts[0]}, ${counts[1]}: each prints what is shown"
