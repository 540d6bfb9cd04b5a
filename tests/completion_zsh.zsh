# Usage: zsh -f completion_zsh.zsh DIRECTORY LINE
# Prints, one a line, the words that zsh offers for the last word of LINE (the command line up
# to the cursor) with compinit and the completion functions of DIRECTORY, or where DIRECTORY is
# empty, of zsh's own fpath: each as it then
# stands on the line, a directory ending in /. Completion needs the line editor: an interactive
# zsh on a pseudo-terminal is typed LINE, then a tab for each word it offers, which goes on to
# the next in its menu. Exits with 77 where zsh lacks its module for pseudo-terminals.
setopt extended_glob
if ! zmodload zsh/zpty 2>/dev/null; then
    print -u2 "zsh has no zsh/zpty module"
    exit 77
fi
zpty shell zsh -f -i || exit
work=$(mktemp -d) || exit
: >$work/offered

: >$work/setup.zsh
[[ -n $1 ]] && print -r -- "fpath=(${(q)1} \$fpath)" >$work/setup.zsh
# The shell prints its markers on the terminal in pieces that its echo of what is typed never
# joins: one once it edits a line, one after each tab with the number of words offered.
cat >>$work/setup.zsh <<SETUP
autoload -Uz compinit && compinit -u -D
offered=0
counted_complete() {
    _main_complete
    offered=\$compstate[nmatches]
    fresh=1
}
zle -C counted-menu-complete menu-complete counted_complete
bindkey '^I' counted-menu-complete
zle-line-init() { print -n '<line ''edited>' }
# The line may be drawn more than once after a tab: each word is taken once, when it is new. The
# count of matches can hold more than the words of the menu, which then starts again.
zle-line-pre-redraw() {
    [[ \$LASTWIDGET == counted-menu-complete ]] || return 0
    ((fresh)) || [[ \$LBUFFER != \$taken ]] || return 0
    if ((fresh)); then
        first=\$LBUFFER
    elif [[ \$LBUFFER == \$first ]]; then
        print -n '<menu ''wrapped>'
        return
    fi
    fresh=0
    taken=\$LBUFFER
    ((offered > 0)) && print -r -- \${\${(z)LBUFFER}[-1]} >>$work/offered
    print -n "<offered"" \$offered>"
}
zle -N zle-line-init
zle -N zle-line-pre-redraw
SETUP

zpty -w shell "source ${(q)work}/setup.zsh"
if zpty -r shell text '*<line edited>*'; then
    zpty -w -n shell "$2"$'\t'
    zpty -r shell text '*<offered [0-9]##>*'
    offered=${${text##*<offered }%>}
    for ((i = 1; i < offered; i++)); do
        zpty -w -n shell $'\t'
        zpty -r shell text '*<(offered [0-9]##|menu wrapped)>*'
        [[ $text == *'<menu wrapped>' ]] && break
    done
fi
zpty -d shell
cat $work/offered
rm -rf -- $work
