# Shared by the shell tests.
# wait_until SECONDS COMMAND...: polls the command every 0.1 s; fails the wait when time is up.
wait_until() {
    local limit=$(($1 * 10))
    shift
    local i
    for ((i = 0; i < limit; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
