# Sourced by the benchmark scripts: a HOME and XDG folders of this run's own,
# removed at exit, so the programs a benchmark starts touch nothing of the user's.
session=$(mktemp -d /tmp/hushwright-bench.XXXXXX)
trap 'rm -rf "$session"' EXIT
mkdir -p "$session"/{home,run,cache,data,config}
chmod 700 "$session"/run
export HOME="$session/home" XDG_RUNTIME_DIR="$session/run" XDG_CACHE_HOME="$session/cache" \
       XDG_DATA_HOME="$session/data" XDG_CONFIG_HOME="$session/config"
