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

    # The value of -j: a number of threads or of FILEs at once; the program takes up to 4096,
    # but more than the processors seldom pays. Short options may come together before it
    # (-vj 8), and long ones cut short (--jo 8).
    if [[ $prev =~ ^-[cvk]*j$ || $prev =~ ^--j(o(bs?)?)?$ ]]; then
        local processors
        processors=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null) ||
            processors=1
        COMPREPLY=($(compgen -W "$(seq 1 "$processors")" -- "$cur"))
        return
    fi
    # Any other option takes no value: --check=... is wrong whatever follows.
    $split && return

    if [[ $cur == -* ]]; then
        # An option that takes no value means the same given twice, so one given is not offered
        # again; --jobs may be given again, the last one counts.
        local -A given=()
        local word name letter
        for ((i = 1; i < cword; i++)); do
            word=${words[i]}
            case $word in
                --?*)
                    word=${word%%=*}
                    for name in check verbose progress keep-date sync help version; do
                        [[ --$name == "$word"* ]] && given[$name]=1
                    done
                    ;;
                -[!-]*)
                    # Letters up to a j, whose value is the rest of the word.
                    word=${word#-}
                    word=${word%%j*}
                    for letter in c:check v:verbose k:keep-date; do
                        [[ $word == *${letter%%:*}* ]] && given[${letter#*:}]=1
                    done
                    ;;
            esac
        done
        local -a offered=()
        local short
        for name in check:c verbose:v progress keep-date:k sync jobs:j help version; do
            short=
            [[ $name == *:* ]] && short=${name#*:}
            name=${name%%:*}
            [[ ${given[$name]-} ]] && continue
            offered+=(--$name ${short:+-$short})
        done
        COMPREPLY=($(compgen -W "${offered[*]}" -- "$cur"))
        return
    fi

    _filedir
} &&
    complete -F _zeroscrub_file zeroscrub-file

# ex: filetype=sh
