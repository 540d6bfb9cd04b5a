# Usage: bash completion_bash.sh COMPLETION LINE
# Prints, one a line, the words that bash offers for the last word of LINE (the command line up
# to the cursor) with bash-completion and the file COMPLETION loaded, or where COMPLETION is
# empty, the one that bash-completion finds itself: each as it would then stand on the line, a
# directory ending in / as readline marks it where the words are file names. Exits with 77 where
# bash-completion is missing.
for library in {/usr,/usr/local}/share/bash-completion/bash_completion; do
    [[ -f $library ]] && break
done
if [[ ! -f $library ]]; then
    echo "the bash-completion package is not installed" >&2
    exit 77
fi
source "$library" || exit
if [[ -n $1 ]]; then
    source "$1" || exit
else
    # As on the first tab: the default completion, bash-completion's loader, looks for the
    # command's and loads it.
    [[ $(complete -p -D) =~ -F\ ([^ ]+) ]] || exit
    "${BASH_REMATCH[1]}" zeroscrub-file "" zeroscrub-file
fi
line=$2

# Readline splits the line at blanks, and keeps each other character that breaks words (=, :
# and more) as a word of its own; the tests' lines hold blanks and = only.
read -ra COMP_WORDS <<<"${line//=/ = }"
[[ $line == *' ' || -z $line ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$line
COMP_POINT=${#line}
COMP_TYPE=9
COMP_KEY=9

# What the command's completion asks of readline, first as it was declared, then as its
# function changes it; outside a completion that bash itself started, compopt cannot.
spec=$(complete -p "${COMP_WORDS[0]}") || exit
[[ $spec =~ -F\ ([^ ]+) ]] || exit
function=${BASH_REMATCH[1]}
declare -A readline_options=()
set -- $spec
while (($#)); do
    [[ $1 == -o ]] && readline_options[$2]=1
    shift
done
compopt() {
    while (($#)); do
        case $1 in
            -o) readline_options[$2]=1 && shift ;;
            +o) unset "readline_options[$2]" && shift ;;
        esac
        shift
    done
}

word=${line##*' '}
before_break=${word%"${word##*[=:]}"}
COMPREPLY=()
"$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
for reply in "${COMPREPLY[@]}"; do
    [[ ${readline_options[filenames]-} && -d $reply ]] && reply+=/
    printf '%s\n' "$before_break$reply"
done
