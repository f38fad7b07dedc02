"""Debian's own checks of a package, run on this one as Debian's machines run them: built by
sbuild from the source package in a clean chroot, tried as installed by autopkgtest and
piuparts, read by lintian and blhc, and built again under a moved clock by reprotest.

Usage: tst_qa.py SOURCE_DIR CACHE_DIR WORK_DIR JOB...

The jobs, run in the order given, each reporting a line (job, result, seconds):
  amd64         sbuild on amd64 with the package's tests
  nocheck       sbuild on amd64 without them; its tabbito .deb must be the tested one's, byte
                for byte (after amd64)
  i386          sbuild on i386 with the package's tests
  arm64-cross   sbuild on amd64 for arm64 (profiles cross, nocheck): configured, compiled and
                linked, its program an arm64 one
  autopkgtest   the package's as-installed tests, on the amd64 build, in a chroot unpacked by
                autopkgtest-virt-unshare (after amd64)
  piuparts      the amd64 build installed and purged in a minimal chroot (after amd64)
  lintian-source, lintian-binary
                lintian on the source package and on the amd64 build (after amd64): any tag
                that is not overridden fails
  blhc          the amd64 build's log, every compile and link with Debian's flags (after amd64)
  reprotest     the package built twice with its tests, the second time with the clock moved
                ahead (reprotest's time variation, libfaketime), the two results the same

A job that cannot run here fails. The chroots are made by mmdebstrap from the archive in the
machine's apt sources, kept in CACHE_DIR and made again after a week. sbuild's and
autopkgtest's unshare mode needs a range of subordinate ids for root; when root has none, the
test adds one to /etc/subuid and /etc/subgid, and the last of the runs that overlap takes it
away again; a range that a killed run left behind is taken away at the next run's end. TABBITO_QA_JOB_TIMEOUT (seconds) bounds every
job below its own limit.
"""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

from debbuild import changelog_time, copy_sources
from x11session import TestFailure, log, run_script

SUITE = "bookworm"
CHROOT_DAYS = 7
BUILD_PATH = "/build/tabbito"
STATE = Path("/var/lib/tabbito-qa-test")
SUBID_FILES = (Path("/etc/subuid"), Path("/etc/subgid"))
SUBID_COUNT = 65536
# Each job's limit, in seconds, well above its time on a machine of two cores: a job that
# hangs (a test waiting for a timer that the moved clock never rings) fails instead.
LIMITS = {"amd64": 2400, "nocheck": 1800, "i386": 2400, "arm64-cross": 1800,
          "autopkgtest": 1200, "piuparts": 1200, "lintian-source": 600, "lintian-binary": 600,
          "blhc": 120, "reprotest": 3600}
ENV = {k: v for k, v in os.environ.items()
       if k not in ("SOURCE_DATE_EPOCH", "DEB_BUILD_OPTIONS", "DEB_BUILD_PROFILES")}


class JobFailed(Exception):
    pass


class Interrupted(BaseException):
    pass


def on_signal(signum, _frame):
    raise Interrupted(f"interrupted by signal {signum}")


def job_limit(job):
    cap = os.environ.get("TABBITO_QA_JOB_TIMEOUT")
    return min(LIMITS[job], int(cap)) if cap else LIMITS[job]


def run(args, log_file, limit, env=None, cwd=None):
    """Runs a command with its output in log_file, in a process group of its own that is
    killed whole at the limit; returns its exit status."""
    log(" ".join(str(a) for a in args) + f"  > {log_file}")
    with open(log_file, "w") as out:
        process = subprocess.Popen([str(a) for a in args], stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, env=env or ENV, cwd=cwd,
                                   start_new_session=True)
        try:
            return process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise JobFailed(f"{args[0]} still running after {limit} s, stopped; "
                            f"its output so far:\n{tail(log_file)}")
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


def tail(path, lines=60):
    text = Path(path).read_text(errors="replace").splitlines()
    return "\n".join(text[-lines:])


def mirror():
    """The Debian archive that this machine's apt reaches, from its sources."""
    sources = Path("/etc/apt/sources.list.d")
    for file in sorted(sources.glob("*.sources")) + [Path("/etc/apt/sources.list")]:
        if not file.is_file():
            continue
        for stanza in file.read_text().split("\n\n"):
            fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.M))
            if SUITE in fields.get("Suites", "").split() and \
                    "main" in fields.get("Components", "").split():
                return fields["URIs"].split()[0]
        for line in file.read_text().splitlines():
            parts = line.split()
            if parts[:1] == ["deb"] and SUITE in parts:
                return parts[parts.index(SUITE) - 1]
    raise TestFailure(f"no apt source for {SUITE} main on this machine")


def chroot(cache, arch, variant):
    """A tarball of a fresh chroot, made by mmdebstrap, from the cache while under a week old."""
    # piuparts unpacks its base chroot with gzip.
    tarball = cache / f"{SUITE}-{arch}-{variant}.{'tar' if variant == 'buildd' else 'tar.gz'}"
    if tarball.exists() and time.time() - tarball.stat().st_mtime < CHROOT_DAYS * 86400:
        return tarball
    cache.mkdir(parents=True, exist_ok=True)
    # Another run may be making the same one: the first to end gives it its name.
    partial = tarball.with_name(f"partial-{os.getpid()}-{tarball.name}")
    started = time.monotonic()
    # A chroot that lives for one job needs no sync after every package that goes in.
    status = run(["mmdebstrap", f"--variant={variant}", f"--architectures={arch}",
                  "--dpkgopt=force-unsafe-io", SUITE, partial, mirror()],
                 partial.with_suffix(".log"), 1200)
    if status != 0:
        partial.unlink(missing_ok=True)
        raise JobFailed(f"mmdebstrap failed with {status}:\n{tail(partial.with_suffix('.log'))}")
    partial.rename(tarball)
    partial.with_suffix(".log").rename(cache / f"{tarball.name}.log")
    log(f"{tarball.name} made in {time.monotonic() - started:.0f} s")
    return tarball


# Subordinate ids for root, for the unshare modes.

def subid_lines(file):
    return file.read_text().splitlines() if file.exists() else []


def remove_lines(file, lines):
    kept = [line for line in subid_lines(file) if line not in lines]
    file.write_text("".join(line + "\n" for line in kept))


def put_back_subids():
    """Takes away the ranges this test added."""
    for file in SUBID_FILES:
        mark = STATE / file.name
        if mark.exists():
            remove_lines(file, set(mark.read_text().splitlines()))
            mark.unlink()
            log(f"{file}: the range added for these runs taken away")


def add_subids():
    """Gives root a range of subordinate ids where it has none, above every range given."""
    for file in SUBID_FILES:
        lines = subid_lines(file)
        if any(line.split(":")[0] in ("root", "0") for line in lines):
            continue
        ends = [int(f[1]) + int(f[2]) for f in (line.split(":") for line in lines)
                if len(f) == 3 and f[1].isdigit() and f[2].isdigit()]
        line = f"root:{max([100000] + ends)}:{SUBID_COUNT}"
        (STATE / file.name).write_text(line + "\n")
        file.write_text("".join(entry + "\n" for entry in lines + [line]))
        log(f"{file}: added {line} for this run")


class SubordinateIds:
    """Root's range while runs of this test use it. Runs from other build folders may overlap:
    each holds a shared lock on STATE/users while it runs, and the last to end, finding no
    other holder, takes the range away; one that was killed leaves it to the next run's end.
    STATE/lock orders the starts and ends."""

    def __enter__(self):
        STATE.mkdir(parents=True, exist_ok=True)
        with open(STATE / "lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.users = open(STATE / "users", "w")
            fcntl.flock(self.users, fcntl.LOCK_SH)
            add_subids()

    def __exit__(self, *_):
        with open(STATE / "lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.users.close()
            with open(STATE / "users", "w") as users:
                try:
                    fcntl.flock(users, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    log("root's range left to the other run that uses it")
                    return
                put_back_subids()


class Jobs:
    def __init__(self, source, cache, work):
        self.source, self.cache, self.work = source, cache, work
        # The cores this test may use, which taskset may have narrowed.
        self.jobs = len(os.sched_getaffinity(0))
        self.dsc = None
        self.builds = {}

    def source_package(self):
        """The source package, as a maintainer uploads it: the orig tarball of everything but
        debian/, and debian/ beside it."""
        if self.dsc:
            return self.dsc
        folder = self.work / "source"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        fields = {}
        for name in ("Source", "Version", "Distribution"):
            fields[name] = subprocess.run(
                ["dpkg-parsechangelog", "-l", self.source / "debian/changelog", "-S", name],
                capture_output=True, text=True, check=True).stdout.strip()
        self.distribution = fields["Distribution"]
        upstream = fields["Version"].split(":")[-1].rsplit("-", 1)[0]
        tree = folder / f"{fields['Source']}-{upstream}"
        copy_sources(self.source, tree)
        # The files dated by the changelog, as a release tarball would have them.
        stamp = changelog_time(self.source)
        subprocess.run(["tar", "--sort=name", f"--mtime=@{stamp}", "--owner=0", "--group=0",
                        "--numeric-owner", f"--exclude={tree.name}/debian", "-cJf",
                        f"{fields['Source']}_{upstream}.orig.tar.xz", tree.name],
                       cwd=folder, check=True)
        status = run(["dpkg-source", "-b", tree.name], folder / "dpkg-source.log", 300,
                     cwd=folder)
        if status != 0:
            raise JobFailed(f"dpkg-source failed:\n{tail(folder / 'dpkg-source.log')}")
        self.dsc = next(folder.glob("*.dsc"))
        return self.dsc

    def sbuild(self, job, arch, tests, host=None):
        out = self.work / job
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir(parents=True)
        dsc = self.source_package()
        command = ["sbuild", "--chroot-mode=unshare", f"--chroot={chroot(self.cache, arch, 'buildd')}",
                   f"--dist={self.distribution}", "--no-run-lintian",
                   "--no-run-piuparts", "--no-run-autopkgtest", f"--build-dir={out}",
                   f"--build-path={BUILD_PATH}", "--no-source"]
        options = [f"parallel={self.jobs}"]
        profiles = []
        if host:
            command += [f"--build={arch}", f"--host={host}"]
            profiles.append("cross")
        else:
            command.append(f"--arch={arch}")
        if not tests:
            options.append("nocheck")
            profiles.append("nocheck")
        if profiles:
            command.append(f"--profiles={','.join(profiles)}")
        status = run(command + [dsc], out / "sbuild.out", job_limit(job),
                     env=dict(ENV, DEB_BUILD_OPTIONS=" ".join(options)))
        logs = [p for p in out.glob("*.build") if not p.is_symlink()]
        build_log = logs[0] if logs else out / "sbuild.out"
        if status != 0:
            raise JobFailed(f"sbuild failed with {status}; the end of {build_log}:\n"
                            + tail(build_log, 80))
        built = host or arch
        debs = sorted(out.glob(f"tabbito_*_{built}.deb"))
        if len(debs) != 1:
            raise JobFailed(f"expected one tabbito_*_{built}.deb, found "
                            f"{sorted(p.name for p in out.iterdir())}")
        if tests:
            ran = re.search(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)",
                            build_log.read_text(errors="replace"))
            if not ran or int(ran.group(3)) == 0:
                raise JobFailed(f"the build ran no tests, by {build_log}")
            log(f"{job}: {ran.group(3)} of the package's tests ran, all passed")
        self.builds[job] = {"deb": debs[0], "log": build_log, "out": out,
                            "debs": sorted(out.glob(f"*_{built}.deb")),
                            "changes": next(out.glob("*.changes"))}
        return self.builds[job]

    def tested(self):
        if "amd64" not in self.builds:
            raise JobFailed("needs the amd64 build with tests, which did not run or failed")
        return self.builds["amd64"]

    # The jobs.

    def job_amd64(self):
        self.sbuild("amd64", "amd64", tests=True)

    def job_i386(self):
        self.sbuild("i386", "i386", tests=True)

    def job_nocheck(self):
        tested = self.tested()["deb"]
        untested = self.sbuild("nocheck", "amd64", tests=False)["deb"]
        if tested.read_bytes() != untested.read_bytes():
            work = self.work / "nocheck" / "compare"
            for name, deb in (("tested", tested), ("nocheck", untested)):
                subprocess.run(["dpkg-deb", "-R", deb, work / name], check=True)
            diff = subprocess.run(["diff", "-r", "tested", "nocheck"], cwd=work,
                                  capture_output=True, text=True, errors="replace").stdout
            raise JobFailed(f"{untested.name} without the tests is not the tested one:\n"
                            + (diff[:4000] or "(their unpacked files are the same)"))
        log(f"nocheck: {untested.name} is the tested one, byte for byte")

    def job_arm64_cross(self):
        build = self.sbuild("arm64-cross", "amd64", tests=False, host="arm64")
        folder = build["out"] / "unpacked"
        subprocess.run(["dpkg-deb", "-x", build["deb"], folder], check=True)
        header = subprocess.run(["readelf", "-h", folder / "usr/bin/tabbito"],
                                capture_output=True, text=True).stdout
        if "AArch64" not in header:
            raise JobFailed(f"the cross-built program is not an arm64 one:\n{header}")
        log("arm64-cross: usr/bin/tabbito is an AArch64 program")

    def job_autopkgtest(self):
        build = self.tested()
        out = self.work / "autopkgtest"
        shutil.rmtree(out, ignore_errors=True)
        tarball = chroot(self.cache, "amd64", "minbase")
        # The chroot comes without the archive's lists: -U fetches them.
        status = run(["autopkgtest", "-U", "--output-dir", out, self.source_package(), *build["debs"],
                      "--", "unshare", "--tarball", tarball, "--arch", "amd64",
                      "--release", SUITE], self.work / "autopkgtest.log",
                     job_limit("autopkgtest"))
        summary = (out / "summary").read_text() if (out / "summary").exists() else ""
        passed = [line for line in summary.splitlines() if line.split()[1:2] == ["PASS"]]
        if status != 0 or not passed:
            raise JobFailed(f"autopkgtest exit status {status} (0: every test passed, 2: one "
                            f"skipped, 4: one failed, 8: no tests, 12+: could not run); "
                            f"summary:\n{summary or '(none)'}\n"
                            f"{tail(self.work / 'autopkgtest.log')}")
        log("autopkgtest: " + ", ".join(line.split()[0] for line in passed) + " passed")

    def job_piuparts(self):
        build = self.tested()
        tarball = chroot(self.cache, "amd64", "minbase")
        status = run(["piuparts", f"--basetgz={tarball}", f"--distribution={SUITE}",
                      f"--mirror={mirror()} main", "--tmpdir", self.work,
                      *build["debs"]], self.work / "piuparts.log", job_limit("piuparts"))
        if status != 0:
            raise JobFailed(f"piuparts failed with {status}:\n{tail(self.work / 'piuparts.log')}")

    def lintian(self, job, target):
        done = run(["lintian", "--fail-on", "none", "--display-info", "--display-experimental",
                    "--pedantic", "--show-overrides", "--tag-display-limit", "0", target],
                   self.work / f"{job}.log", job_limit(job))
        output = (self.work / f"{job}.log").read_text()
        if done != 0:
            raise JobFailed(f"lintian failed with {done}:\n{output}")
        # The overridden tags are shown (O:) with the others; each override gives its reason
        # in its file.
        tags = [line for line in output.splitlines() if re.match(r"[EWIPX]: ", line)]
        if tags:
            raise JobFailed("lintian:\n" + "\n".join(tags))
        log(f"{job}: no tag but the overridden ones\n{output}")

    def job_lintian_source(self):
        self.lintian("lintian-source", self.source_package())

    def job_lintian_binary(self):
        self.lintian("lintian-binary", self.tested()["changes"])

    def job_blhc(self):
        build_log = self.tested()["log"]
        run(["blhc", "--debian", "--all", "--line-numbers", build_log],
            self.work / "blhc.log", job_limit("blhc"))
        text = build_log.read_text(errors="replace")
        # make's line for an object and the object's command part ways in a parallel build;
        # blhc then calls the line hidden, where the command it checked is in the log.
        shown = set(re.findall(r" -MT (\S+\.o) ", text))
        findings = []
        for line in (self.work / "blhc.log").read_text().splitlines():
            hidden = re.search(r"NONVERBOSE BUILD: .*Building \w+ object (\S+\.o)$", line)
            if hidden and hidden.group(1) in shown:
                continue
            findings.append(line)
        if findings:
            raise JobFailed("blhc:\n" + "\n".join(findings[:40]))
        log(f"blhc: every compile and link in {build_log.name} with Debian's flags")

    def job_reprotest(self):
        """reprotest in a clean chroot of its own, unpacked from sbuild's: the control build
        and one with the clock a year and more ahead (libfaketime, which moves the monotonic
        clock too) and in another folder, both running the package's tests."""
        out = self.work / "reprotest"
        shutil.rmtree(out, ignore_errors=True)
        root = out / "root"
        root.mkdir(parents=True)
        subprocess.run(["tar", "-xf", chroot(self.cache, "amd64", "buildd"), "-C", root],
                       check=True)
        dsc = self.source_package()
        inside = root / "build/source"
        inside.mkdir(parents=True)
        for name in [dsc.name] + [p.name for p in dsc.parent.glob("*.tar.*")]:
            shutil.copy(dsc.parent / name, inside)
        shutil.copy("/etc/resolv.conf", root / "etc/resolv.conf")
        steps = " && ".join([
            "apt-get update -q", "apt-get install -q -y --no-install-recommends reprotest faketime",
            "cd /build/source", f"apt-get build-dep -q -y ./{dsc.name}",
            "exec reprotest --vary=-all,+time,+build_path --no-diffoscope "
            f"--append-build-command=-j{self.jobs} --store-dir=/build/store {dsc.name} -- null"])
        # A mount namespace and a process namespace of its own: its mounts and every process
        # in it end with it, however it ends.
        script = (f'mount --rbind /dev "$1/dev" && mount -t proc proc "$1/proc" && '
                  f'exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 '
                  f'DEBIAN_FRONTEND=noninteractive chroot "$1" sh -c "{steps}"')
        status = run(["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                      "--kill-child", "sh", "-c", script, "sh", root],
                     self.work / "reprotest.log", job_limit("reprotest"))
        text = (self.work / "reprotest.log").read_text(errors="replace")
        if status != 0 or "Reproduction successful" not in text:
            raise JobFailed(f"reprotest failed with {status}:\n{tail(self.work / 'reprotest.log')}")
        shutil.rmtree(root, ignore_errors=True)
        log("reprotest: the two builds with their tests are the same")


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    source, cache, work = (Path(arg).resolve() for arg in sys.argv[1:4])
    names = sys.argv[4:]
    unknown = [name for name in names if name not in LIMITS]
    if unknown:
        sys.exit(f"unknown jobs {unknown}; the jobs are {list(LIMITS)}")
    if os.geteuid() != 0:
        raise TestFailure("sbuild's unshare mode and piuparts need root here; run as root")
    tools = {"mmdebstrap", "sbuild", "autopkgtest", "piuparts", "lintian", "blhc", "reprotest",
             "faketime", "newuidmap", "dpkg-source"}
    missing = sorted(tool for tool in tools if not shutil.which(tool))
    if missing:
        raise TestFailure("missing tools (run scripts/install-deps): " + ", ".join(missing))

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    work.mkdir(parents=True, exist_ok=True)
    jobs = Jobs(source, cache, work)
    results = []
    with SubordinateIds():
        for name in names:
            started = time.monotonic()
            try:
                getattr(jobs, "job_" + name.replace("-", "_"))()
                result = "pass"
            except (JobFailed, TestFailure, subprocess.CalledProcessError, OSError) as error:
                result = "FAIL"
                log(f"{name} failed: {error}")
            seconds = time.monotonic() - started
            results.append((name, result, seconds))
            print(f"qa job {name:<15} {result:<5} {seconds:6.0f} s", flush=True)
    print("\n".join(["", "job              result   time"] +
                    [f"{name:<16} {result:<6} {seconds:5.0f} s" for name, result, seconds
                     in results]), flush=True)
    failed = [name for name, result, _ in results if result != "pass"]
    if failed:
        raise TestFailure("failed jobs: " + ", ".join(failed))


if __name__ == "__main__":
    run_script(main, failures=(Interrupted,))
