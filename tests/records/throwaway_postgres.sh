#!/usr/bin/env bash
# A PostgreSQL server for tests and benchmarks, in a temporary folder, on a Unix socket only,
# with trust authentication, run by the unprivileged postgres user when started as root.
#   throwaway_postgres.sh start        prints the folder; DIR/url holds the connection URL and
#                                      DIR/ctl (start|stop) restarts the server
#   throwaway_postgres.sh stop DIR     stops the server and removes the folder
set -euo pipefail

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bin/pg_ctl" ] || { echo "no PostgreSQL server installed (Debian package postgresql)" >&2; exit 1; }

as_owner=()
if [ "$(id -u)" -eq 0 ]; then as_owner=(runuser -u postgres --); fi

case "${1:-}" in
start)
    dir=$(mktemp -d /tmp/ff-pg.XXXXXX)
    chmod 755 "$dir"
    mkdir "$dir/data" "$dir/socket"
    [ ${#as_owner[@]} -gt 0 ] && chown postgres: "$dir/data" "$dir/socket" && touch "$dir/log" && chown postgres: "$dir/log"
    "${as_owner[@]}" "$bin/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C --no-sync >"$dir/initdb.log"
    cat >"$dir/ctl" <<CTL
#!/usr/bin/env bash
# start or stop this server
set -euo pipefail
case "\$1" in
start) ${as_owner[*]} "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 60 \\
           -o "-k $dir/socket -c listen_addresses= -c max_connections=200" start >/dev/null ;;
stop) ${as_owner[*]} "$bin/pg_ctl" -D "$dir/data" -w -t 60 -m fast stop >/dev/null ;;
esac
CTL
    chmod 755 "$dir/ctl"
    "$dir/ctl" start
    echo "postgresql://postgres@/postgres?host=$dir/socket" >"$dir/url"
    echo "$dir"
    ;;
stop)
    dir=${2:?folder}
    case "$dir" in /tmp/ff-pg.*) ;; *) echo "not a throwaway server: $dir" >&2; exit 1 ;; esac
    "$dir/ctl" stop 2>/dev/null || true
    rm -rf "$dir"
    ;;
*)
    echo "usage: $0 start | stop DIR" >&2
    exit 2
    ;;
esac
