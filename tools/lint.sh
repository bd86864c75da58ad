#!/usr/bin/env bash
# Checks the formatting (clang-format) of every C++ file the project tracks,
# and runs cppcheck and clang-tidy's default checks on every C++ source file,
# clang-tidy with the compile command of a build that compiles the file: BUILD_DIR's own, and for
# what it leaves out, configure-only trees in BUILD_DIR/lint-trees: one with
# the tests and the fuzz targets (clang), one of the 32-bit ARM build (the
# ELF header test). A source that no tree compiles is named as unchecked, with
# the reason, and fails the lint.
#   tools/lint.sh [BUILD_DIR]      (default build; it must be configured)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fail() { echo "lint: $*" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] || fail "no $build/compile_commands.json; configure $build first"

# git lists the sources: without it, outside a checkout, or with none listed,
# the lint ends at once, saying why, rather than check nothing.
command -v git >/dev/null || fail "no git, which lists the sources (tools/install-deps.sh installs it)"
where=$(git rev-parse --show-toplevel 2>&1) || fail "git finds no checkout here: ${where%%$'\n'*}"
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h')
[ ${#files[@]} -gt 0 ] || fail "git lists no C++ files in $PWD"
mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep '\.cpp$')
status=0

echo "clang-format: ${#files[@]} files"
clang-format --dry-run -Werror "${files[@]}" || status=1

# Configures a tree for its compile commands alone; says why when it cannot.
trees=("$build")
declare -A tree_failure=()
lint_tree() {
  local dir=$build/lint-trees/$1
  shift
  mkdir -p "$dir"
  if cmake -S . -B "$dir" "$@" >"$dir.log" 2>&1; then
    trees+=("$dir")
  else
    tree_failure[$dir]="$(grep -m 1 -i 'error' "$dir.log" || echo "configure failed") ($dir.log)"
  fi
}

compiles() { grep -q "\"file\": \"$PWD/$2\"" "$1/compile_commands.json"; }

# Each source goes to the first tree that compiles it.
declare -A by_tree=()
assign() {
  local f tree left=()
  for f in "${pending[@]}"; do
    tree=
    for t in "${trees[@]}"; do
      if compiles "$t" "$f"; then tree=$t; break; fi
    done
    if [ -n "$tree" ]; then by_tree[$tree]+="$f"$'\n'; else left+=("$f"); fi
  done
  pending=("${left[@]}")
}
pending=("${sources[@]}")
assign
if [ ${#pending[@]} -gt 0 ]; then
  trees=()
  lint_tree tests-fuzz -DBUILD_TESTING=ON -DKELMOR_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
  lint_tree arm --preset arm
  assign
fi

checked=0
for tree in "${!by_tree[@]}"; do
  mapfile -t group < <(printf '%s' "${by_tree[$tree]}")
  checked=$((checked + ${#group[@]}))
  echo "clang-tidy: ${#group[@]} files with the compile commands of $tree"
  printf '%s\n' "${group[@]}" |
    xargs -P "$(nproc)" -n 4 clang-tidy -p "$tree" --quiet --warnings-as-errors='*' \
      2> >(grep -v -E '^[0-9]+ warnings? generated|^Suppressed|^Use -header-filter' >&2) ||
    status=1
done
if [ ${#pending[@]} -gt 0 ]; then
  status=1
  {
    echo "clang-tidy: NOT CHECKED: ${#pending[@]} of ${#sources[@]} sources, which no build here compiles:"
    printf '  %s\n' "${pending[@]}"
    for dir in "${!tree_failure[@]}"; do echo "  $dir: ${tree_failure[$dir]}"; done
  } >&2
else
  echo "clang-tidy: all ${checked} sources checked"
fi

echo "cppcheck: ${#sources[@]} sources"
# Newer cppcheck (Debian 13's) also fails on its note that it limits the
# branches it follows.
cppcheck --enable=warning,style,performance,portability --std=c++17 --quiet \
  --error-exitcode=1 --inline-suppr --suppress=missingIncludeSystem \
  --library=googletest --library=posix \
  --suppress=useStlAlgorithm --suppress=unusedStructMember \
  --suppress=normalCheckLevelMaxBranches \
  "${sources[@]}" || status=1

exit $status
