#!/usr/bin/env bash
# End-to-end runs of tqv for bulk work and pipes: bulk_test.sh CASE. The
# environment gives TQV (the tool), MAKE_IMAGES (the test image writer) and
# SOURCE (the source tree). Every case runs in a fresh folder; exit code 77
# marks a case skipped for a missing package.
set -euo pipefail

case_name=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIPPED: $*"
  exit 77
}

# run EXPECTED_CODE ARGS...: runs tqv, standard output in out, messages in err.
run() {
  local expected=$1
  shift
  local code=0
  "$TQV" "$@" </dev/null >"$work/out" 2>"$work/err" || code=$?
  [[ $code == "$expected" ]] || fail "tqv $* exited with $code, expected $expected; messages: $(cat "$work/err")"
}
says() { grep -qF -- "$1" "$work/err" || fail "messages lack '$1': $(cat "$work/err")"; }
prints() { grep -qF -- "$1" "$work/out" || fail "output lacks '$1': $(head -c 2000 "$work/out")"; }
listing() { (cd "$1" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' '); }
expect_listing() {
  local got
  got=$(listing "$1")
  [[ $got == "$2" ]] || fail "files in $1: '$got', expected '$2'"
}

need_images() {
  mkdir -p in
  "$MAKE_IMAGES" in >/dev/null
}

# The long options a command's help text names.
help_options() { "$TQV" "$1" --help | grep -o -- '--[a-z][a-z-]*' | sort -u; }

# complete WORD...: the completions bash-completion's functions give for the
# command line tqv WORD... (the last word the one being completed), one line.
complete_line() {
  COMP_WORDS=(tqv "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  # Bash splits --name=value at the '=' into three words with nothing between.
  COMP_LINE=tqv
  local w last=tqv
  for w in "$@"; do
    if [[ $w == "=" || $last == "=" ]]; then COMP_LINE+=$w; else COMP_LINE+=" $w"; fi
    last=$w
  done
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _tqv tqv "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
expect_completion() {  # EXPECTED WORD...
  local want=$1 got
  shift
  got=$(complete_line "$@")
  [[ $got == "$want" ]] || fail "completing 'tqv $*': '$got', expected '$want'"
}

case $case_name in
  completion)
    [[ -f /usr/share/bash-completion/bash_completion ]] || skip "bash-completion is not installed"
    # shellcheck disable=SC1091
    source /usr/share/bash-completion/bash_completion
    # shellcheck disable=SC1091
    source "$SOURCE/tools/completion/tqv"
    mkdir -p d && touch a.tqv b.TQV c.png d/e.tqv notes.txt
    expect_completion "extract help info pack verify " ""
    expect_completion "info " in
    expect_completion "--help --version " --
    expect_completion "auto context match mode1 mode2 stored " pack --method ""
    expect_completion "mode1 mode2 " pack -m mo
    expect_completion "pam png pnm " extract --format p
    expect_completion "pam png pnm " extract --format = p  # --format=p, as bash splits it
    expect_completion "off on " pack --transforms ""
    expect_completion "a.tqv b.TQV d " info ""
    expect_completion "c.png d " pack ""
    expect_completion "--skip-existing --subdirs " extract --s
    expect_completion "extract info pack verify " help ""
    # Every option of every command's help is offered.
    for cmd in pack extract info verify; do
      offered=" $(complete_line "$cmd" --)"
      for opt in $(help_options "$cmd"); do
        [[ $offered == *" $opt "* ]] || fail "completion of 'tqv $cmd --' lacks $opt: $offered"
      done
    done
    ;;
  man_pages)
    for page in tqv vaduzaro; do
      file="$SOURCE/docs/man/$page.1"
      warnings=$(groff -man -Tutf8 -ww -z "$file" 2>&1)
      [[ -z $warnings ]] || fail "$page.1: $warnings"
      if command -v man >/dev/null; then
        MANWIDTH=80 man -l "$file" 2>"$work/err" >"$work/out" || fail "man -l $page.1: $(cat "$work/err")"
        [[ ! -s $work/err ]] || fail "man -l $page.1: $(cat "$work/err")"
        prints "$page - "
      fi
    done
    # The tool's page names every option of every command.
    for cmd in pack extract info verify; do
      for opt in $(help_options "$cmd"); do
        grep -qF -- "${opt//-/\\-}" "$SOURCE/docs/man/tqv.1" || fail "tqv.1 lacks $opt of $cmd"
      done
    done
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
echo "ok: $case_name"
