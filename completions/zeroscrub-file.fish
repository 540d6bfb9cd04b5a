# fish completion for zeroscrub-file
# Installed as share/fish/vendor_completions.d/zeroscrub-file.fish, which fish loads the first
# time the command is completed.

# An option that takes no value means the same given twice, so one given is not offered again;
# -q and -v exclude each other.
function __zeroscrub_file_not_given
    not __fish_seen_argument $argv
end

complete -c zeroscrub-file -s c -l check -n '__zeroscrub_file_not_given -s c -l check' \
    -d 'Change nothing: print the files that hold zero bytes'
complete -c zeroscrub-file -s q -l quiet \
    -n '__zeroscrub_file_not_given -s q -l quiet -s v -l verbose' \
    -d 'With --check, print nothing: the status alone tells'
complete -c zeroscrub-file -s v -l verbose \
    -n '__zeroscrub_file_not_given -s v -l verbose -s q -l quiet' \
    -d 'Print the count of each file cleaned, or with --check of each file'
complete -c zeroscrub-file -l progress -n '__zeroscrub_file_not_given -l progress' \
    -d 'Show how far the walk of a file is'
complete -c zeroscrub-file -s k -l keep-date -n '__zeroscrub_file_not_given -s k -l keep-date' \
    -d 'Set back the access and modification times of each file cleaned'
complete -c zeroscrub-file -l sync -n '__zeroscrub_file_not_given -l sync' \
    -d 'Count a file as cleaned once its data reach the disk'
# A number of threads, or of files at once: up to 4096, but more than the processors seldom pays.
function __zeroscrub_file_processors
    nproc 2>/dev/null; or getconf _NPROCESSORS_ONLN 2>/dev/null; or echo 1
end
complete -c zeroscrub-file -s j -l jobs -x -a '(seq 1 (__zeroscrub_file_processors))' \
    -d 'Threads for a lone file, or files at once'
complete -c zeroscrub-file -s f -l force -n '__zeroscrub_file_not_given -s f -l force' \
    -d 'Clean files that look like binary formats too'
complete -c zeroscrub-file -l files0-from -r -F \
    -d 'Take the files from a list of names ended by NUL'
complete -c zeroscrub-file -l help -n '__zeroscrub_file_not_given -l help' \
    -d 'Print the help and exit'
complete -c zeroscrub-file -l version -n '__zeroscrub_file_not_given -l version' \
    -d 'Print the version and exit'
