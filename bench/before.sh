# Builds a commit in a scratch work tree, removed again when the calling script exits, and sets
# BEFORE_BUILD to its build directory. Sourced by the benches that compare with an earlier build.
#   build_before COMMIT TARGET...
build_before() {
  local commit=$1
  shift
  BEFORE_TREE=$(mktemp -d)
  trap 'git worktree remove --force "$BEFORE_TREE"' EXIT
  git worktree add --detach "$BEFORE_TREE" "$commit" >/dev/null
  cmake -S "$BEFORE_TREE" -B "$BEFORE_TREE/build" >/dev/null
  cmake --build "$BEFORE_TREE/build" -j"$(nproc)" --target "$@" >/dev/null
  BEFORE_BUILD=$BEFORE_TREE/build
}
