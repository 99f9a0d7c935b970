#!/bin/sh
# make slurm: a one-node Slurm cluster on 127.0.0.1, started by hand (no
# systemd) from a config written to a temporary folder, with a munge key of
# its own and accounting as clusters have it (slurmdbd on a MariaDB server
# of its own, whose data, socket and password are this run's, so that
# sacct answers); then, of the blocks, covariance, two-source, components
# and regression tests, those that run every plan, with future.batchtools'
# stock Slurm template as the only plan (each result compared bit for bit
# with the sequential plan's), and those of the scheduler's own:
# TRELMORA_TEST_SLURM makes tests/testthat/helper-blocks.R leave out the
# others, which make test runs on the same build.  Stops the daemons it
# started, by their PIDs, whatever happens.
# Needs the package installed in LIB.  Usage: dev/slurm.sh LIB [COMMAND...]
# runs COMMAND on the cluster instead of the tests (make bench-blocks).
set -eu
cd "$(dirname "$0")/.."
. dev/lib/debian-packages.sh
LIB=${1:-.rlib}
[ $# -gt 0 ] && shift
need_debian_packages slurm-wlm slurmctld slurmd slurm-client munge slurmdbd mariadb-server
# sacct --user=$USER is how the batch backend asks after a job
USER=${USER:-$(id -un)}
export USER

dir=$(mktemp -d /tmp/trelmora-slurm.XXXXXX)
chmod 755 "$dir"
stop_daemons() {
    daemons="slurmd slurmctld slurmdbd mariadb munged"
    for daemon in $daemons; do
        pidfile=$dir/$daemon.pid
        [ -s "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
    done
    sleep 1
    for daemon in $daemons; do
        pidfile=$dir/$daemon.pid
        [ -s "$pidfile" ] && kill -9 "$(cat "$pidfile")" 2>/dev/null || true
    done
    rm -rf "$dir"
}
trap stop_daemons EXIT INT TERM

# munge: a key of this run's own, never the system's
head -c 1024 /dev/urandom >"$dir/munge.key"
chmod 400 "$dir/munge.key"
munged --force --key-file="$dir/munge.key" --socket="$dir/munge.socket" \
    --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munged.seed"

host=$(hostname -s)

# The accounting database: a server of this run's own on 127.0.0.1, its
# root reachable only by the OS's root through the socket, and slurmdbd's
# user with a password made for this run, kept in files only root reads.
mkdir -p "$dir/db"
mariadb-install-db --no-defaults --datadir="$dir/db" --user=root >"$dir/mariadb-install.log" 2>&1 ||
    { cat "$dir/mariadb-install.log" >&2; exit 1; }
mariadbd --no-defaults --datadir="$dir/db" --user=root --bind-address=127.0.0.1 --port=16820 \
    --socket="$dir/mariadb.socket" --pid-file="$dir/mariadb.pid" --log-error="$dir/mariadb.log" \
    --skip-name-resolve >/dev/null 2>&1 &
for wait in $(seq 1 60); do
    mariadb --no-defaults --socket="$dir/mariadb.socket" -u root -e 'SELECT 1' >/dev/null 2>&1 && break
    sleep 0.5
done
password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
(umask 077 && printf '%s\n' \
    "CREATE USER 'slurm'@'127.0.0.1' IDENTIFIED BY '$password';" \
    "GRANT ALL ON slurm_acct_db.* TO 'slurm'@'127.0.0.1';" >"$dir/grant.sql")
mariadb --no-defaults --socket="$dir/mariadb.socket" -u root <"$dir/grant.sql" ||
    { tail -n 20 "$dir/mariadb.log" >&2; exit 1; }
rm -f "$dir/grant.sql"
(umask 077 && cat >"$dir/slurmdbd.conf" <<CONF
AuthType=auth/munge
AuthInfo=socket=$dir/munge.socket
DbdHost=$host
DbdAddr=127.0.0.1
DbdPort=16819
SlurmUser=root
StorageType=accounting_storage/mysql
StorageHost=127.0.0.1
StoragePort=16820
StorageUser=slurm
StoragePass=$password
StorageLoc=slurm_acct_db
PidFile=$dir/slurmdbd.pid
LogFile=$dir/slurmdbd.log
CONF
)
# slurmdbd reads the slurmdbd.conf beside the slurm.conf that SLURM_CONF names
export SLURM_CONF="$dir/slurm.conf"
slurmdbd
mkdir -p "$dir/state" "$dir/spool"
cat >"$dir/slurm.conf" <<CONF
ClusterName=trelmora
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=16817
SlurmdPort=16818
AuthType=auth/munge
AuthInfo=socket=$dir/munge.socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmdParameters=config_overrides
MpiDefault=none
ReturnToService=2
MinJobAge=3600
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
AccountingStorageType=accounting_storage/slurmdbd
AccountingStorageHost=127.0.0.1
AccountingStoragePort=16819
# (for slurmdbd, the munge socket to sign with)
AccountingStoragePass=$dir/munge.socket
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=trelmora Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
for wait in $(seq 1 60); do
    sacctmgr -i add cluster trelmora >/dev/null 2>&1 && break
    sacctmgr -n list cluster format=cluster 2>/dev/null | grep -q trelmora && break
    sleep 0.5
done
sacctmgr -n list cluster format=cluster 2>/dev/null | grep -q trelmora ||
    { echo "slurm: the accounting daemon did not come up" >&2; tail -n 20 "$dir/slurmdbd.log" >&2; exit 1; }
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF" -N "$host"

for wait in $(seq 1 60); do
    sinfo -h -o '%T' 2>/dev/null | grep -q '^idle' && break
    sleep 1
done
if ! sinfo -h -o '%T' 2>/dev/null | grep -q '^idle'; then
    echo "slurm: the node did not come up" >&2
    tail -n 20 "$dir/slurmctld.log" "$dir/slurmd.log" >&2 || true
    exit 1
fi
sacct --user="$USER" --noheader --allocations >/dev/null ||
    { echo "slurm: sacct does not answer" >&2; tail -n 20 "$dir/slurmdbd.log" >&2; exit 1; }
echo "slurm: one node up ($(sinfo -h -o '%N %c CPUs %T')), with accounting"

# The jobs run in R's own environment, so the library must be absolute.
status=0
if [ $# -gt 0 ]; then
    "$@" || status=$?
    exit "$status"
fi
# one file at a time: the tests count the cluster's jobs
TRELMORA_TEST_SLURM=true R_LIBS="$(cd "$LIB" && pwd):$(runtime_library)" \
    Rscript dev/run-tests.R --fail-on-skip --timeout=1800 --jobs=1 'blocks|covariance|two-sources|prcomp|regression' || status=$?
[ "$status" -eq 0 ] || tail -n 20 "$dir/slurmctld.log" >&2 || true
exit "$status"
