#!/bin/sh
# make slurm: a one-node Slurm cluster on 127.0.0.1, started by hand (no
# systemd) from a config written to a temporary folder, with a munge key of
# its own; then the blocks tests with future.batchtools' stock Slurm template
# added to their plans, each result compared bit for bit with the sequential
# plan's.  Stops the daemons it started, by their PIDs, whatever happens.
# Needs the package installed in LIB.  Usage: dev/slurm.sh LIB [COMMAND...]
# runs COMMAND on the cluster instead of the tests (make bench-blocks).
set -eu
cd "$(dirname "$0")/.."
. dev/lib/debian-packages.sh
LIB=${1:-.rlib}
[ $# -gt 0 ] && shift
need_debian_packages slurm-wlm slurmctld slurmd slurm-client munge

dir=$(mktemp -d /tmp/trelmora-slurm.XXXXXX)
chmod 755 "$dir"
stop_daemons() {
    for pidfile in "$dir/slurmd.pid" "$dir/slurmctld.pid" "$dir/munged.pid"; do
        [ -s "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
    done
    sleep 1
    for pidfile in "$dir/slurmd.pid" "$dir/slurmctld.pid" "$dir/munged.pid"; do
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
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=trelmora Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$dir/slurm.conf"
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
echo "slurm: one node up ($(sinfo -h -o '%N %c CPUs %T'))"

# The jobs run in R's own environment, so the library must be absolute.
status=0
if [ $# -gt 0 ]; then
    "$@" || status=$?
    exit "$status"
fi
TRELMORA_TEST_SLURM=true R_LIBS="$(cd "$LIB" && pwd):$(runtime_library)" \
    Rscript dev/run-tests.R --fail-on-skip --timeout=1800 'blocks|covariance|two-sources|prcomp' || status=$?
[ "$status" -eq 0 ] || tail -n 20 "$dir/slurmctld.log" >&2 || true
exit "$status"
