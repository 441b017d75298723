#!/bin/sh
# A private CUPS scheduler in a folder of its own, with demo queues made from
# drivers that come with Debian's cups and cups-filters packages.
#
#   cups-sandbox.sh start DIR   configure and start cupsd in DIR, add the queues
#   cups-sandbox.sh stop DIR    stop it
#   cups-sandbox.sh kill DIR    stop it and wait until it is gone, keeping its state
#   cups-sandbox.sh restart DIR stop it and start it again, keeping its queues and jobs
#   cups-sandbox.sh env DIR     print the environment that points clients at it
#
# Clients reach it with CUPS_SERVER=DIR/cups.sock (and, with LISTEN=ADDRESS:PORT
# set at start, also over TCP there); CUPS_SERVERROOT=DIR keeps
# the client library's system options (lpoptions of root) inside DIR too.
# Run as root: cupsd needs it and runs its filters as lp.
set -e

usage() {
    echo "usage: $0 start|stop|kill|restart|env DIR" >&2
    exit 2
}

[ $# -eq 2 ] || usage
cmd=$1
dir=$2

export_env() {
    CUPS_SERVER="$dir/cups.sock"
    CUPS_SERVERROOT="$dir"
    export CUPS_SERVER CUPS_SERVERROOT
}

wait_ready() {
    i=0
    while ! lpstat -r 2>/dev/null | grep -q "scheduler is running"; do
        i=$((i + 1))
        if [ $i -gt 100 ]; then
            echo "cupsd did not start; its log:" >&2
            cat "$dir/log/error_log" >&2 2>/dev/null || true
            exit 1
        fi
        sleep 0.1
    done
}

# True while process $1 runs (a zombie no longer counts).
alive() {
    [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Stops the scheduler of $dir, if running, and waits until it is gone (it
# writes its state as it goes).
stop_cupsd() {
    [ -f "$dir/cupsd.pid" ] || return 0
    pid=$(cat "$dir/cupsd.pid")
    kill "$pid" 2>/dev/null || true
    i=0
    while alive "$pid" && [ $i -lt 100 ]; do
        i=$((i + 1))
        sleep 0.1
    done
}

add_queues() {
    # A generic PostScript printer: 13 media, 3 sources, one resolution, colour.
    lpadmin -p generic -E -v file:///dev/null -m drv:///sample.drv/generic.ppd
    # A colour laser with duplex, 34 media and 3 resolutions.
    ppd=$(lpinfo -m 2>/dev/null | awk '/HP-Color_LaserJet_CM3530_MFP-PDF.ppd/ {print $1; exit}')
    if [ -n "$ppd" ]; then
        lpadmin -p colorlaser -E -v file:///dev/null -m "$ppd"
    fi
    # A queue without a driver.
    lpadmin -p rawq -E -v file:///dev/null 2>/dev/null || true
    lpadmin -d generic
    # An instance of the generic printer with options of its own, in the
    # system options file that the client library reads from CUPS_SERVERROOT.
    # (A file with instances only would hide the server's default.)
    printf 'Default generic\nDest generic/draft media=iso_a4_210x297mm sides=one-sided\n' > "$dir/lpoptions"
    chmod 644 "$dir/lpoptions"
}

case "$cmd" in
start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    # A scheduler left over from an earlier run is stopped and its state dropped.
    stop_cupsd
    # The backups (.O) too: the scheduler reads one where its file is missing.
    rm -rf "$dir/spool" "$dir/cache" "$dir/state" "$dir/log" "$dir/ppd" "$dir/printers.conf" "$dir/lpoptions" \
        "$dir"/printers.conf.O "$dir"/classes.conf "$dir"/classes.conf.O "$dir"/subscriptions.conf "$dir"/subscriptions.conf.O
    export_env
    for sub in spool spool/tmp tmp cache state log ppd ssl; do
        mkdir -p "$dir/$sub"
    done
    port=$((20000 + $$ % 20000))
    cat > "$dir/cupsd.conf" <<CONF
LogLevel warn
Listen $dir/cups.sock
Listen 127.0.0.1:$port
${LISTEN:+Listen $LISTEN}
# Requests name the scheduler by whatever address they reached it at.
ServerAlias *
Browsing No
WebInterface No
DefaultAuthType None
ErrorPolicy abort-job
PreserveJobFiles ${PRESERVE_JOB_FILES:-Yes}
PreserveJobHistory ${PRESERVE_JOB_HISTORY:-Yes}
MaxJobs 0
# State written as it changes: a scheduler killed keeps its queues and jobs.
DirtyCleanInterval ${DIRTY_CLEAN_INTERVAL:-0}
MaxSubscriptions ${MAX_SUBSCRIPTIONS:-1000}
MaxClients ${MAX_CLIENTS:-100}
<Location />
  Order allow,deny
  Allow all
</Location>
<Location /admin>
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
    Allow all
  </Limit>
</Policy>
# CUPS's usual rules for jobs (lpadmin -o printer-op-policy=owner): only a
# job's owner, or root, may act on it, and others do not see whose it is.
<Policy owner>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs Set-Job-Attributes Create-Job-Subscription Renew-Subscription Cancel-Subscription Get-Notifications Reprocess-Job Cancel-Current-Job Suspend-Current-Job Resume-Job Cancel-My-Jobs Close-Job CUPS-Move-Job CUPS-Get-Document Cancel-Job CUPS-Authenticate-Job>
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
# A queue given this policy (lpadmin -o printer-op-policy=noinfo) answers
# no one's requests for its attributes: its information cannot be read.
<Policy noinfo>
  <Limit Get-Printer-Attributes>
    AuthType Default
    Require user no-such-user-here
    Order deny,allow
    Allow all
  </Limit>
  <Limit All>
    Order deny,allow
    Allow all
  </Limit>
</Policy>
CONF
    cat > "$dir/cups-files.conf" <<CONF
ServerRoot $dir
RequestRoot $dir/spool
TempDir $dir/tmp
CacheDir $dir/cache
StateDir $dir/state
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
FileDevice Yes
User lp
Group lp
SystemGroup root
CONF
    chown root:lp "$dir" "$dir/spool" "$dir/tmp" "$dir/cache" "$dir/state" "$dir/log" "$dir/ppd" "$dir/ssl"
    chmod 755 "$dir"
    chmod 1777 "$dir/tmp"
    chmod 710 "$dir/spool"
    cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" </dev/null >"$dir/log/cupsd.out" 2>&1 &
    echo $! > "$dir/cupsd.pid"
    wait_ready
    # NO_QUEUES=1: a scheduler without any queue. MAX_SUBSCRIPTIONS: the
    # scheduler's limit of event subscriptions (1000); MAX_CLIENTS, of its
    # connections (100, CUPS's own). PRESERVE_JOB_FILES=No:
    # documents are removed once printed (benchmarks that print gigabytes).
    # PRESERVE_JOB_HISTORY=No: ended jobs are forgotten. DIRTY_CLEAN_INTERVAL:
    # how soon changed state is written (0, at once: a scheduler killed
    # keeps what it was told).
    [ "${NO_QUEUES:-}" = 1 ] || add_queues
    ;;
restart)
    dir=$(cd "$dir" && pwd)
    export_env
    stop_cupsd
    cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" </dev/null >>"$dir/log/cupsd.out" 2>&1 &
    echo $! > "$dir/cupsd.pid"
    wait_ready
    ;;
kill)
    # Stops the scheduler and waits until it is gone, keeping its state.
    dir=$(cd "$dir" && pwd)
    stop_cupsd
    ;;
stop)
    dir=$(cd "$dir" && pwd)
    stop_cupsd
    rm -f "$dir/cupsd.pid"
    ;;
env)
    dir=$(cd "$dir" && pwd)
    echo "CUPS_SERVER=$dir/cups.sock"
    echo "CUPS_SERVERROOT=$dir"
    ;;
*)
    usage
    ;;
esac
