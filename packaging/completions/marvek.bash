# bash completion for marvek, the command-line client of the Marvek VPN service.
# Completes the commands, each command's options, on/off after autoconnect, the modes after
# killswitch, the state words after wait, and a file name
# after the global --socket option (which comes before the command). After connect's --country
# and --server it offers the country codes and the server names and ids that
# `marvek servers --json` lists (through the same --socket), and quietly nothing when the
# service cannot be reached or the device is not signed in. Needs bash and coreutils' timeout.

# The "key<TAB>value" pairs of the servers' "id", "name" and "country" members, one a line.
# $1 is the program as typed (used when it names an executable path), the rest its global
# options. At most 3 s; errors are silenced.
_marvek_servers() {
    local prog=marvek
    [[ $1 == */* && -x $1 ]] && prog=$1
    shift
    local out
    out=$(timeout 3 "$prog" "$@" servers --json 2>/dev/null) || return 0
    local line key value
    while IFS= read -r line; do
        [[ $line =~ ^\ *\"(id|name|country)\":\ \"(.*)\",?$ ]] || continue
        key=${BASH_REMATCH[1]}
        value=${BASH_REMATCH[2]}
        value=${value//\\u003c/<}
        value=${value//\\u003e/>}
        value=${value//\\u0026/&}
        value=${value//\\\"/\"}
        value=${value//\\\\/\\}
        printf '%s\t%s\n' "$key" "$value"
    done <<<"$out"
}

_marvek() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="login logout servers connect disconnect status activate autoconnect killswitch metrics doctor wait version help"

    # The command is the first word that is not a "--socket PATH" pair.
    local i=1 cmd="" at=0
    local -a globals=()
    while ((i < COMP_CWORD)); do
        case ${COMP_WORDS[i]} in
            --socket | -socket)
                ((i + 1 < COMP_CWORD)) && globals+=(--socket "${COMP_WORDS[i + 1]}")
                ((i += 2))
                ;;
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
                --country | -country)
                    # Any letter case is taken; the codes are offered as the service lists them.
                    local codes
                    codes=$(_marvek_servers "${COMP_WORDS[0]}" "${globals[@]}" | sed -n 's/^country\t//p' | sort -u)
                    local IFS=$'\n'
                    COMPREPLY=($(compgen -W "$codes" -- "${cur^^}"))
                    return 0
                    ;;
                --server | -server)
                    # Names may hold blanks: each offer is quoted for the shell.
                    local want=${cur//\\ / } w
                    COMPREPLY=()
                    while IFS= read -r w; do
                        [[ -n $w && $w == "$want"* ]] && COMPREPLY+=("$(printf '%q' "$w")")
                    done < <(_marvek_servers "${COMP_WORDS[0]}" "${globals[@]}" | sed -n 's/^\(name\|id\)\t//p' | sort -u)
                    return 0
                    ;;
            esac
            opts="--country --server"
            ;;
        logout) opts="--remove-device" ;;
        login) opts="--no-qr --qr" ;;
        servers) opts="--json" ;;
        status) opts="--json --watch" ;;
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
        wait)
            case $prev in
                --timeout | -timeout)
                    # A duration: nothing to offer.
                    COMPREPLY=()
                    return 0
                    ;;
            esac
            # At most one state word, after the options.
            local j
            for ((j = at + 1; j < COMP_CWORD; j++)); do
                case ${COMP_WORDS[j]} in
                    --timeout | -timeout) ((j++)) ;;
                    -*) ;;
                    *)
                        COMPREPLY=()
                        return 0
                        ;;
                esac
            done
            opts="--timeout connected disconnected signed-in signed-out"
            ;;
    esac
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return 0
}

complete -F _marvek marvek
