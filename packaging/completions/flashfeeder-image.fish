# fish completion for flashfeeder-image
complete -c flashfeeder-image -f
complete -c flashfeeder-image -s h -l help -d 'Help'
complete -c flashfeeder-image -n '__fish_use_subcommand' -l version -d 'Version'
complete -c flashfeeder-image -n '__fish_use_subcommand' -a 'inspect extract pack'
complete -c flashfeeder-image -n '__fish_seen_subcommand_from inspect' -F -a '(__fish_complete_suffix .eraw)'
complete -c flashfeeder-image -n '__fish_seen_subcommand_from inspect' -l builtin -d 'Inspect the built-in image'
complete -c flashfeeder-image -n '__fish_seen_subcommand_from inspect' -l json -d 'Print one JSON object'
complete -c flashfeeder-image -n '__fish_seen_subcommand_from extract' -l builtin -d 'The built-in image'
complete -c flashfeeder-image -n '__fish_seen_subcommand_from extract' -s o -l output -r -F -d 'Image file to write'
complete -c flashfeeder-image -n '__fish_seen_subcommand_from extract' -l force -d 'Overwrite an existing output file'
complete -c flashfeeder-image -n '__fish_seen_subcommand_from pack' -F
complete -c flashfeeder-image -n '__fish_seen_subcommand_from pack' -l firmware-version -x -d 'Version text'
complete -c flashfeeder-image -n '__fish_seen_subcommand_from pack' -l date -x -d 'Build date text'
complete -c flashfeeder-image -n '__fish_seen_subcommand_from pack' -s o -l output -r -F -d 'Image file to write'
complete -c flashfeeder-image -n '__fish_seen_subcommand_from pack' -l force -d 'Overwrite an existing output file'
