# Usage: fish [--no-config] completion_fish.fish DIRECTORY LINE
# Prints, one a line, the words that fish offers for the last word of LINE (the command line up
# to the cursor) with the completions of DIRECTORY, or where DIRECTORY is empty, of the folders
# that fish looks in (which it sets where it reads its configuration), which fish loads for a
# command in PATH: each as it then stands on the line, a directory ending in /.
if test -n "$argv[1]"
    set -g fish_complete_path $argv[1]
end
complete -C $argv[2] | string replace -r '\t.*' ''
# string fails where it replaced nothing, as where no word has a description.
true
