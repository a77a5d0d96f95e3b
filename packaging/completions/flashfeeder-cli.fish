# fish completion for flashfeeder-cli

function __flashfeeder_cli_command
    # The command and, under records, its own command, as "flash" or "records list".
    set -l words (commandline -opc)
    set -l found
    for w in $words[2..-1]
        if test (count $found) -eq 0
            contains -- $w list info flash selftest records; and set found $w
        else if test "$found[1]" = records; and test (count $found) -eq 1
            contains -- $w list show sync yield causes repeats; and set -a found $w
        end
    end
    echo $found
end

function __flashfeeder_cli_in
    test (__flashfeeder_cli_command) = "$argv"
end

set -l results confirmed written mismatch failed refused stopped
complete -c flashfeeder-cli -f

# Global options, anywhere on the line.
complete -c flashfeeder-cli -l settings -r -F -d 'Read options from this settings file'
complete -c flashfeeder-cli -l driver -x -a 'ftdi sim sim:' -d 'Driver'
complete -c flashfeeder-cli -l json -d 'JSON Lines events only'
complete -c flashfeeder-cli -l log -r -F -d 'Append every line to this file'
complete -c flashfeeder-cli -l records -r -F -a 'off postgresql://' -d 'Where records of writes go'
complete -c flashfeeder-cli -l station -x -d 'Station name in records'
complete -c flashfeeder-cli -l operator -x -d 'Operator in records'
complete -c flashfeeder-cli -l batch -x -d 'Batch or work order in records'
complete -c flashfeeder-cli -s q -l quiet -d 'Results and errors only'
complete -c flashfeeder-cli -s v -l verbose -d 'Every line'
complete -c flashfeeder-cli -s h -l help -d 'Help'
complete -c flashfeeder-cli -l version -d 'Version'

complete -c flashfeeder-cli -n '__flashfeeder_cli_in ""' -a 'list info flash selftest records'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in records' -a 'list show sync yield causes repeats'

complete -c flashfeeder-cli -n '__flashfeeder_cli_in info; or __flashfeeder_cli_in flash; or __flashfeeder_cli_in selftest' -l serial -x -d 'Serial number of the device'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in info; or __flashfeeder_cli_in flash; or __flashfeeder_cli_in selftest' -l port -x -d 'USB port path of the device'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in info; or __flashfeeder_cli_in flash' -F -a '(__fish_complete_suffix .eraw)'

complete -c flashfeeder-cli -n '__flashfeeder_cli_in flash' -l image -r -F -d 'Image file'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in flash' -l all -d 'Every supported device at once'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in flash' -l wait -d 'Wait for a device'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in flash' -l timeout -x -d 'Seconds to wait'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in flash' -l loop -d 'Device after device'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in flash' -l confirm -d 'Confirm the version after the write'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in flash' -l no-confirm -d 'Do not confirm'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in flash' -l confirm-timeout -x -d 'Seconds to wait for the device to come back'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in flash' -l dont-check-version -d 'Skip the loader generation rule'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in flash' -l dry-run -d 'Tell what would be written, writing nothing'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in flash' -l replug-grace -x -d 'Milliseconds a restart may take'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in flash' -l serve -x -d 'Serve the live page at [ADDR:]PORT'

complete -c flashfeeder-cli -n '__flashfeeder_cli_in records show' -l json -d 'As one JSON object'

set -l reading 'records list' 'records yield' 'records causes' 'records repeats'
for c in $reading
    complete -c flashfeeder-cli -n "__flashfeeder_cli_in $c" -l since -x -d 'From this time on'
    complete -c flashfeeder-cli -n "__flashfeeder_cli_in $c" -l until -x -d 'Before this time'
    complete -c flashfeeder-cli -n "__flashfeeder_cli_in $c" -l station -x -d 'Only this station'
    complete -c flashfeeder-cli -n "__flashfeeder_cli_in $c" -l batch -x -d 'Only this batch or work order'
    complete -c flashfeeder-cli -n "__flashfeeder_cli_in $c" -l serial -x -d 'Only this serial number'
    complete -c flashfeeder-cli -n "__flashfeeder_cli_in $c" -l image -x -d 'Only this image (SHA-256 of its payload)'
    complete -c flashfeeder-cli -n "__flashfeeder_cli_in $c" -l json -d 'One JSON object per line'
    complete -c flashfeeder-cli -n "__flashfeeder_cli_in $c" -l csv -d 'Comma-separated values'
    complete -c flashfeeder-cli -n "__flashfeeder_cli_in $c" -l csv-separator -x -a ', ; tab' -d 'With --csv: the separator'
    complete -c flashfeeder-cli -n "__flashfeeder_cli_in $c" -l csv-bom -d 'With --csv: a byte order mark first'
end
complete -c flashfeeder-cli -n '__flashfeeder_cli_in records list' -l port -x -d 'Only this USB port path'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in records list' -l result -x -a "$results" -d 'Only this result'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in records list' -l limit -x -d 'At most this many'
complete -c flashfeeder-cli -n '__flashfeeder_cli_in records yield' -l by -x -a 'day image station batch' -d 'Group by'
