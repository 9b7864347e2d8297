# Asks zsh for the completions of a command line, as Tab would, and prints
# them one a line:
#   zsh -f ask.zsh COMPLETION_DIR 'qh auth lo'
# The line is typed, Tab included, into an interactive zsh on a pseudo-terminal
# (zpty) that found the completion in COMPLETION_DIR through compinit, the way
# it finds installed ones. Its compadd also writes each match to a file, and
# its error output comes out on this script's.
zmodload zsh/zpty || exit 1
dir=$1 line=$2
tmp=$(mktemp -d) || exit 1
trap 'zpty -d shell 2>/dev/null; rm -rf $tmp' EXIT

# The shell's own errors, such as those of the completion, come out on ours.
zpty shell "zsh -f -i 2>${(q)tmp}/errors"
zpty -w shell "fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
# The calls that only ask which words would match (-O, -A, -D) add nothing.
zpty -w shell "compadd() {
  if (( \${@[(I)-[OAD]*]} )); then builtin compadd \"\$@\"; return; fi
  local -a added
  builtin compadd -A added \"\$@\"
  print -rl -- \$added >>${(q)tmp}/matches
  builtin compadd \"\$@\"
}"
# Marks the end of the completion, matches or none.
zpty -w shell "comppostfuncs=(_ask_done); _ask_done() { : >${(q)tmp}/done }"
zpty -w -n shell "$line"$'\t'

integer tries
until [[ -e $tmp/done ]]; do
  (( ++tries > 200 )) && { print -u2 "ask.zsh: no completion after 20 seconds"; exit 1; }
  sleep 0.1
done
[[ -e $tmp/matches ]] && sort -u $tmp/matches
cat $tmp/errors >&2
exit 0
