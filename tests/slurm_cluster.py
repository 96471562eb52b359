"""A real one-node SLURM cluster on this machine for the tests: munged, slurmctld and
slurmd started here, with their configuration, key, state and logs in a private
folder, listening on loopback ports of their own, so that nothing of the host's own
SLURM or munge (if any) is read or touched. Without accounting storage, as many lab
clusters run; the memory a job asks for is enforced (JobAcctGatherParams=OverMemoryKill),
so a job that asks for too little is killed as on a real cluster.

    with OneNodeCluster(folder) as cluster:
        subprocess.run(["sbatch", ...], env=cluster.env)

The cluster needs no cgroup file system (a container or a chroot has none): jobs
are tracked by their processes (proctrack/linuxproc, task/none), and cgroup.conf
keeps slurmd from looking for cgroups with the value that each release takes.

Every daemon is stopped by its own process id when the block ends. The daemons run
as root; ClusterUnavailable says why they cannot start (not root, not installed, or
a daemon's own reason when it ends at its start).
"""
import os
import shutil
import signal
import socket
import subprocess
import time

DAEMONS = ("munged", "slurmctld", "slurmd")
CLIENTS = ("sbatch", "squeue", "scontrol", "scancel", "sacct")
NODE = "vorrelnode"


class ClusterUnavailable(Exception):
    pass


class OneNodeCluster:
    def __init__(self, folder, cpus=4, memory_mb=4096):
        self.folder = folder
        self.cpus = cpus
        self.memory_mb = memory_mb
        self.processes = []
        self.conf = os.path.join(folder, "slurm.conf")
        self.env = dict(os.environ, SLURM_CONF=self.conf)

    def __enter__(self):
        why = unavailable()
        if why:
            raise ClusterUnavailable(why)
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exception):
        self.stop()

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def start(self):
        for name in ("munge", "state", "spool", "log"):
            os.makedirs(self.path(name), exist_ok=True)
        # munged wants its socket folder searchable by all and its key readable by
        # root alone.
        os.chmod(self.path("munge"), 0o755)
        key = self.path("munge.key")
        with open(key, "wb") as file:
            file.write(os.urandom(1024))
        os.chmod(key, 0o600)
        controller_port, node_port = free_ports(2)
        with open(self.conf, "w") as file:
            file.write(self.configuration(controller_port, node_port))
        with open(self.path("cgroup.conf"), "w") as file:
            file.write("CgroupPlugin=%s\n" % cgroup_plugin(slurm_version()))

        self.launch("munged", ["munged", "--foreground", "--force",
                               "--socket=" + self.path("munge", "socket"),
                               "--key-file=" + key,
                               "--pid-file=" + self.path("munge", "munged.pid"),
                               "--seed-file=" + self.path("munge", "seed"),
                               "--log-file=" + self.path("log", "munged.log")])
        self.wait_for(lambda: os.path.exists(self.path("munge", "socket")), "munged")
        self.launch("slurmctld", ["slurmctld", "-D", "-f", self.conf])
        self.wait_for(lambda: self.query(["scontrol", "ping"]).returncode == 0, "slurmctld")
        self.launch("slurmd", ["slurmd", "-D", "-N", NODE, "-f", self.conf])
        self.wait_for(self.node_is_idle, "slurmd")

    def configuration(self, controller_port, node_port):
        host = socket.gethostname().split(".")[0]
        return "\n".join([
            "ClusterName=vorreltest",
            "SlurmctldHost=%s(127.0.0.1)" % host,
            "SlurmctldPort=%d" % controller_port,
            "SlurmdPort=%d" % node_port,
            "SlurmUser=root",
            "SlurmdUser=root",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            "AuthInfo=socket=" + self.path("munge", "socket"),
            "StateSaveLocation=" + self.path("state"),
            "SlurmdSpoolDir=" + self.path("spool"),
            "SlurmctldPidFile=" + self.path("slurmctld.pid"),
            "SlurmdPidFile=" + self.path("slurmd.pid"),
            "SlurmctldLogFile=" + self.path("log", "slurmctld.log"),
            "SlurmdLogFile=" + self.path("log", "slurmd.log"),
            "MailProg=/bin/true",
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "MpiDefault=none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core_Memory",
            "AccountingStorageType=accounting_storage/none",
            "JobCompType=jobcomp/none",
            "JobAcctGatherType=jobacct_gather/linux",
            "JobAcctGatherFrequency=task=1",
            "JobAcctGatherParams=OverMemoryKill",
            "KillWait=5",
            "ReturnToService=2",
            "SchedulerType=sched/backfill",
            "NodeName=%s NodeAddr=127.0.0.1 CPUs=%d RealMemory=%d State=UNKNOWN"
            % (NODE, self.cpus, self.memory_mb),
            "PartitionName=test Nodes=%s Default=YES MaxTime=INFINITE State=UP" % NODE,
        ]) + "\n"

    def launch(self, name, command):
        log = open(self.path("log", name + ".out"), "w")
        self.processes.append((name, subprocess.Popen(
            [program(command[0])] + command[1:], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            env=self.env, start_new_session=True)))
        log.close()

    def wait_for(self, ready, name, seconds=60):
        deadline = time.monotonic() + seconds
        process = self.processes[-1][1]
        while time.monotonic() < deadline:
            if process.poll() is not None:
                # What this machine lacks for the daemon (slurmd: no cgroups of a kind
                # it can use, munged: a key folder it will not trust), in its words.
                raise ClusterUnavailable("%s ended with status %d at its start: %s"
                                         % (name, process.returncode, self.errors(name)))
            if ready():
                return
            time.sleep(0.2)
        raise RuntimeError("%s did not come up in %d s:\n%s"
                           % (name, seconds, self.log_tail(name)))

    def log_tail(self, name):
        text = ""
        for log in (name + ".out", name + ".log"):
            try:
                with open(self.path("log", log), errors="replace") as file:
                    text += file.read()[-4000:]
            except OSError:
                pass
        return text

    def errors(self, name):
        """The error lines that a daemon wrote to its standard error, else its logs' end."""
        try:
            with open(self.path("log", name + ".out"), errors="replace") as file:
                lines = [line.strip() for line in file if "error:" in line or "fatal:" in line]
        except OSError:
            lines = []
        return " / ".join(lines) if lines else self.log_tail(name)

    def node_is_idle(self):
        state = self.query(["sinfo", "-h", "-n", NODE, "-o", "%T"]).stdout.strip()
        return state == "idle"

    def query(self, command):
        return subprocess.run(command, capture_output=True, text=True, env=self.env)

    def jobs(self):
        """(job id, name, state) of every job that the controller still holds."""
        listed = self.query(["squeue", "-h", "-o", "%i|%j|%T"]).stdout.splitlines()
        return [tuple(line.split("|", 2)) for line in listed if line]

    def stop(self):
        # Jobs first (their steps outlive slurmd), then the daemons, newest first.
        if self.processes and self.processes[-1][0] == "slurmd":
            for job, _, _ in self.jobs():
                self.query(["scancel", job])
            deadline = time.monotonic() + 30
            while self.jobs() and time.monotonic() < deadline:
                time.sleep(0.5)
        while self.processes:
            _, process = self.processes.pop()
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def unavailable():
    """Why a one-node cluster cannot be started here, or None."""
    if os.geteuid() != 0:
        return "the SLURM and munge daemons of a test cluster run as root"
    missing = [name for name in DAEMONS + CLIENTS if program(name) is None]
    if missing:
        return "not installed: %s (packages slurm-wlm and munge)" % " ".join(missing)
    return None


def slurm_version():
    """(major, minor) of the installed SLURM, from "slurm 22.05.8" or "slurm-wlm 24.11.5"."""
    words = subprocess.run([program("slurmd"), "-V"], capture_output=True, text=True,
                           check=True).stdout.split()
    major, minor = words[-1].split(".")[:2]
    return int(major), int(minor)


def cgroup_plugin(version):
    """The plugin that lets slurmd start with or without a cgroup file system. Since
    24.05 "disabled" leaves cgroups alone; 22.05 refuses that value, and its default
    (autodetect) ends slurmd where /sys/fs/cgroup holds no cgroup file system, but
    its cgroup/v1 starts without one, and with either version mounted, as long as no
    other plugin (proctrack/cgroup, task/cgroup) uses it."""
    return "disabled" if version >= (24, 5) else "cgroup/v1"


def program(name):
    """The daemons are in /usr/sbin, which a PATH may leave out."""
    return shutil.which(name) or shutil.which(name, path="/usr/sbin")


def free_ports(count):
    sockets = []
    try:
        for _ in range(count):
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            sockets.append(probe)
        return [probe.getsockname()[1] for probe in sockets]
    finally:
        for probe in sockets:
            probe.close()
