# bash completion for marvek, the command-line client of the Marvek VPN service.
# Completes the commands, each command's options, on/off after autoconnect, the modes after
# killswitch, and a file name
# after the global --socket option (which comes before the command). Needs only bash itself.

_marvek() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="login logout servers connect disconnect status activate autoconnect killswitch doctor version help"

    # The command is the first word that is not a "--socket PATH" pair.
    local i=1 cmd="" at=0
    while ((i < COMP_CWORD)); do
        case ${COMP_WORDS[i]} in
            --socket | -socket) ((i += 2)) ;;
            *)
                cmd=${COMP_WORDS[i]}
                at=$i
                break
                ;;
        esac
    done

    if [[ -z $cmd ]]; then
        if ((i > COMP_CWORD)); then
            # The path after --socket; file names may hold blanks.
            local IFS=$'\n'
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
        else
            COMPREPLY=($(compgen -W "--socket $commands" -- "$cur"))
        fi
        return 0
    fi

    local opts=""
    case $cmd in
        connect)
            case $prev in
                --country | -country | --server | -server)
                    # A country code or a server id or name: nothing to offer.
                    COMPREPLY=()
                    return 0
                    ;;
            esac
            opts="--country --server"
            ;;
        logout) opts="--remove-device" ;;
        login) opts="--no-qr --qr" ;;
        servers | status) opts="--json" ;;
        doctor) opts="--json" ;;
        autoconnect)
            if ((COMP_CWORD == at + 1)); then
                COMPREPLY=($(compgen -W "on off" -- "$cur"))
            fi
            return 0
            ;;
        killswitch)
            if ((COMP_CWORD == at + 1)); then
                COMPREPLY=($(compgen -W "off on always" -- "$cur"))
            fi
            return 0
            ;;
    esac
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return 0
}

complete -F _marvek marvek
