# Asks fish for the completions of a command line, as Tab would, and prints
# them one a line, without their descriptions:
#   fish --no-config ask.fish COMPLETION_DIR 'qh auth lo'
# fish finds the completion in COMPLETION_DIR the way it finds installed ones.
set fish_complete_path $argv[1]
complete -C $argv[2] | string replace -r '\t.*' ''
# string replace fails when there was nothing to replace: no completions, or
# none with a description.
exit 0
