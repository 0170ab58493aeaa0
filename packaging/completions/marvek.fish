# fish completion for marvek, the command-line client of the Marvek VPN service: the
# commands, each command's options, on/off after autoconnect, the modes after killswitch,
# and a file name after the global --socket option (which comes before the command).

set -l commands login logout servers connect disconnect status activate autoconnect killswitch doctor version help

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
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'Check what a connection needs'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a version -d 'Print the version'
complete -c marvek -n "not __fish_seen_subcommand_from $commands" -a help -d 'Show the usage'

complete -c marvek -n "__fish_seen_subcommand_from connect" -l country -x -d 'Best server of this country (two-letter code)'
complete -c marvek -n "__fish_seen_subcommand_from connect" -l server -x -d 'This server (id or name, see marvek servers)'
complete -c marvek -n "__fish_seen_subcommand_from logout" -l remove-device -d 'Also delete this device from your account'
complete -c marvek -n "__fish_seen_subcommand_from login" -l no-qr -d 'Do not draw the QR code'
complete -c marvek -n "__fish_seen_subcommand_from login" -l qr -d 'Draw the QR code even when stdout is not a terminal'
complete -c marvek -n "__fish_seen_subcommand_from servers status" -l json -d 'Machine-readable output'
complete -c marvek -n "__fish_seen_subcommand_from autoconnect; and not __fish_seen_subcommand_from on off" -a 'on off'
complete -c marvek -n "__fish_seen_subcommand_from killswitch; and not __fish_seen_subcommand_from off on always" -a off -d 'No rules'
complete -c marvek -n "__fish_seen_subcommand_from killswitch; and not __fish_seen_subcommand_from off on always" -a on -d 'Traffic only through the tunnel while connected or reconnecting'
complete -c marvek -n "__fish_seen_subcommand_from killswitch; and not __fish_seen_subcommand_from off on always" -a always -d 'Also while disconnected and while marvekd is stopped'
complete -c marvek -n "__fish_seen_subcommand_from doctor" -l json -d 'Machine-readable output'
