# bash completion for kalvenor-cli
# Installed as /usr/share/bash-completion/completions/kalvenor-cli.

_kalvenor_cli()
{
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }

    local link="--tcp --rtu --rtu-tcp --baud --parity --data-bits --stop-bits --handshake --rs485"
    local request="-u --unit --timeout --retries -v --verbose -h --help"
    local data="-a --address -n --quantity -t --type -o --order --one-based"
    local output="-f --format"
    local polling="-i --interval -c --count"

    case $prev in
        --type|-t) COMPREPLY=($(compgen -W "u16 s16 hex bin u32 s32 u64 s64 f32 f64 ascii" -- "$cur")); return ;;
        --order|-o) COMPREPLY=($(compgen -W "ABCD CDAB BADC DCBA" -- "$cur")); return ;;
        --format|-f) COMPREPLY=($(compgen -W "table csv jsonl" -- "$cur")); return ;;
        --parity) COMPREPLY=($(compgen -W "none even odd" -- "$cur")); return ;;
        --parities) COMPREPLY=($(compgen -W "none even odd none,even none,even,odd" -- "$cur")); return ;;
        --handshake) COMPREPLY=($(compgen -W "none rts rtscts xonxoff dtrrts" -- "$cur")); return ;;
        --data-bits) COMPREPLY=($(compgen -W "7 8" -- "$cur")); return ;;
        --stop-bits) COMPREPLY=($(compgen -W "1 2" -- "$cur")); return ;;
        --baud) COMPREPLY=($(compgen -W "1200 2400 4800 9600 19200 38400 57600 115200" -- "$cur")); return ;;
        --level|-l) COMPREPLY=($(compgen -W "basic regular extended" -- "$cur")); return ;;
        --rtu) COMPREPLY=($(compgen -W "$(ls /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/ttyAMA* /dev/serial/by-id/* 2>/dev/null)" -- "$cur")); return ;;
        --tcp|--rtu-tcp|--unit|-u|--address|-a|--quantity|-n|--timeout|--retries|--interval|-i|--count|-c|--write-address|-w|--bauds) return ;;
    esac

    local sub="" what="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            read|write|rw|id|info|scan) sub=${words[i]}; break ;;
        esac
    done

    if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "read write rw id info scan --help --version" -- "$cur"))
        return
    fi
    if [[ $cur != -* ]]; then
        case $sub in
            read) COMPREPLY=($(compgen -W "coils discrete holding input" -- "$cur")); return ;;
            write) COMPREPLY=($(compgen -W "coil coils register registers" -- "$cur")); return ;;
        esac
    fi
    case $sub in
        read) COMPREPLY=($(compgen -W "$link $request $data $output $polling" -- "$cur")) ;;
        write) COMPREPLY=($(compgen -W "$link $request $data $output --fc16" -- "$cur")) ;;
        rw) COMPREPLY=($(compgen -W "$link $request $data $output $polling -w --write-address" -- "$cur")) ;;
        id|info) COMPREPLY=($(compgen -W "$link $request $output -l --level" -- "$cur")) ;;
        scan) COMPREPLY=($(compgen -W "$link $request $output --bauds --parities" -- "$cur")) ;;
    esac
}
complete -F _kalvenor_cli kalvenor-cli
