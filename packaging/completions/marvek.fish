# fish completion for marvek, the command-line client of the Marvek VPN service: the
# commands, each command's options, on/off after autoconnect, the modes after killswitch,
# the state words after wait, and a file name after the global --socket option (which comes before the command). After
# connect's --country and --server: the country codes and the server names and ids that
# `marvek servers --json` lists (through the same --socket), quietly nothing when the service
# cannot be reached or the device is not signed in (at most 3 s).

set -l commands login logout servers connect disconnect status activate autoconnect killswitch metrics doctor wait version help

# The values of the servers' member $argv[1] ("id", "name" or "country"), one a line.
function __marvek_servers --argument-names key
    set -l tokens (commandline -opc)
    set -l prog marvek
    if string match -q -- '*/*' $tokens[1]; and test -x $tokens[1]
        set prog $tokens[1]
    end
    set -l globals
    for i in (seq 2 (math (count $tokens) - 1))
        if contains -- $tokens[$i] --socket -socket
            set globals --socket $tokens[(math $i + 1)]
        end
    end
    timeout 3 $prog $globals servers --json 2>/dev/null | string replace -rf '^ *"'$key'": "(.*)",?$' '$1' | string replace -a '\\u003c' '<' | string replace -a '\\u003e' '>' | string replace -a '\\u0026' '&' | string replace -a '\\"' '"' | string replace -a '\\\\' '\\' | sort -u
end

complete -c marvek -f
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -l socket -r -F -d 'Control socket of marvekd'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a login -d 'Sign in with a code approved in the account'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a logout -d 'Sign out'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a servers -d 'List the locations'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a connect -d 'Connect to the best server, of a country or a given one'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a disconnect -d Disconnect
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a status -d 'Show the connection state'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a activate -d 'Use this device when the plan paused it'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a autoconnect -d 'Reconnect to the last server when marvekd starts'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a killswitch -d 'Show or set the kill switch (off, on, always)'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a metrics -d 'Print the service\'s metrics (Prometheus text format)'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'Check what a connection needs'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a wait -d 'Wait until connected (or another state)'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a version -d 'Print the version'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a help -d 'Show the usage'

complete -c marvek -n "__fish_seen_subcommand_from connect" -l country -x -a '(__marvek_servers country)' -d 'Best server of this country (two-letter code)'
complete -c marvek -n "__fish_seen_subcommand_from connect" -l server -x -a '(__marvek_servers name; __marvek_servers id)' -d 'This server (id or name, see marvek servers)'
complete -c marvek -n "__fish_seen_subcommand_from logout" -l remove-device -d 'Also delete this device from your account'
complete -c marvek -n "__fish_seen_subcommand_from login" -l no-qr -d 'Do not draw the QR code'
complete -c marvek -n "__fish_seen_subcommand_from login" -l qr -d 'Draw the QR code even when stdout is not a terminal'
complete -c marvek -n "__fish_seen_subcommand_from servers status" -l json -d 'Machine-readable output'
complete -c marvek -n "__fish_seen_subcommand_from status" -l watch -d 'Print the status again at every change'
complete -c marvek -n "__fish_seen_subcommand_from autoconnect; and not __fish_seen_subcommand_from on off" -a 'on off'
complete -c marvek -n "__fish_seen_subcommand_from killswitch; and not __fish_seen_subcommand_from off on always" -a off -d 'No rules'
complete -c marvek -n "__fish_seen_subcommand_from killswitch; and not __fish_seen_subcommand_from off on always" -a on -d 'Traffic only through the tunnel while connected or reconnecting'
complete -c marvek -n "__fish_seen_subcommand_from killswitch; and not __fish_seen_subcommand_from off on always" -a always -d 'Also while disconnected and while marvekd is stopped'
complete -c marvek -n "__fish_seen_subcommand_from doctor" -l json -d 'Machine-readable output'
complete -c marvek -n "__fish_seen_subcommand_from wait" -l timeout -x -d 'Give up after this long (30s, 5m, 1h30m)'
complete -c marvek -n "__fish_seen_subcommand_from wait; and not __fish_seen_subcommand_from connected disconnected signed-in signed-out" -a connected -d 'The tunnel is up (the default)'
complete -c marvek -n "__fish_seen_subcommand_from wait; and not __fish_seen_subcommand_from connected disconnected signed-in signed-out" -a disconnected -d 'No tunnel (also when signed out)'
complete -c marvek -n "__fish_seen_subcommand_from wait; and not __fish_seen_subcommand_from connected disconnected signed-in signed-out" -a signed-in -d 'Signed in, whatever the connection'
complete -c marvek -n "__fish_seen_subcommand_from wait; and not __fish_seen_subcommand_from connected disconnected signed-in signed-out" -a signed-out -d 'Signed out'
