# bash completion for ondrel-cloud-sync

_ondrel_cloud_sync() {
    local cur prev
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"

    case "$prev" in
        --server|--email|--only|--exclude|--limit-up|--limit-down)
            return 0
            ;;
        --ca-cert)
            COMPREPLY=($(compgen -f -- "$cur"))
            return 0
            ;;
        --password-file)
            COMPREPLY=($(compgen -f -- "$cur"))
            [[ "-" == "$cur"* ]] && COMPREPLY+=(-)
            return 0
            ;;
    esac

    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "--server --email --password-file --once --quiet --log-json
            --verbose --confirm-deletions --restore-deletions --dry-run --only --exclude
            --all-folders --limit-up --limit-down --ca-cert --help --version" -- "$cur"))
        return 0
    fi
    COMPREPLY=($(compgen -d -- "$cur"))
}
complete -o filenames -F _ondrel_cloud_sync ondrel-cloud-sync
