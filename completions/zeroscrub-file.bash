# bash completion for zeroscrub-file                       -*- shell-script -*-
# Installed as share/bash-completion/completions/zeroscrub-file, which bash-completion loads
# the first time the command is completed.

_zeroscrub_file()
{
    local cur prev words cword split
    _init_completion -s || return

    # After --, every word is a FILE, even one that starts with a dash.
    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _filedir
            return
        fi
    done

    # Each option as LONG:SHORT; jobs takes a value, a number of threads or of FILEs at once,
    # and files0-from a file. Short ones may come together before -j (-vj 8), and long ones cut
    # short (--jo 8).
    local -a options=(check:c quiet:q verbose:v progress keep-date:k sync force:f jobs:j
        files0-from help version)
    local option flags=
    for option in "${options[@]}"; do
        [[ $option == *:* && $option != jobs:* ]] && flags+=${option#*:}
    done

    # The program takes up to 4096, but more than the processors seldom pays.
    if [[ $prev =~ ^-[$flags]*j$ || ($prev == --j* && --jobs == "$prev"*) ]]; then
        local processors
        processors=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null) ||
            processors=1
        COMPREPLY=($(compgen -W "$(seq 1 "$processors")" -- "$cur"))
        return
    fi
    # The list of names, - for standard input.
    if [[ $prev == --fi* && --files0-from == "$prev"* ]]; then
        _filedir
        return
    fi
    # Any other option takes no value: --check=... is wrong whatever follows.
    $split && return

    if [[ $cur == -* ]]; then
        # An option that takes no value means the same given twice, so one given is not offered
        # again; --jobs and --files0-from may be given again, the last one counts.
        local -A given=()
        local word name short
        for ((i = 1; i < cword; i++)); do
            word=${words[i]}
            for option in "${options[@]}"; do
                name=${option%%:*}
                short=${option#"$name"}
                short=${short#:}
                case $word in
                    --?*) [[ --$name == "${word%%=*}"* ]] && given[$name]=1 ;;
                    # Letters up to a j, whose value is the rest of the word.
                    -[!-]*) [[ $short && ${word%%j*} == -*$short* ]] && given[$name]=1 ;;
                esac
            done
        done
        # -q and -v exclude each other.
        [[ ${given[quiet]-}${given[verbose]-} ]] && given[quiet]=1 given[verbose]=1
        local -a offered=()
        for option in "${options[@]}"; do
            name=${option%%:*}
            short=${option#"$name"}
            short=${short#:}
            [[ $name == jobs || $name == files0-from || ! ${given[$name]-} ]] &&
                offered+=(--$name ${short:+-$short})
        done
        COMPREPLY=($(compgen -W "${offered[*]}" -- "$cur"))
        return
    fi

    _filedir
} &&
    complete -F _zeroscrub_file zeroscrub-file

# ex: filetype=sh
