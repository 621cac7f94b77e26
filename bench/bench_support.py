"""What the benchmark scripts share: Debian packages installed on demand, timing with peak RSS by
/usr/bin/time -v, and an nginx of their own on 127.0.0.1 serving a folder (keep-alive, sendfile)."""

import contextlib
import os
import re
import shutil
import socket
import subprocess
import sys
import time


def ensure_packages(packages):
    """packages: (Debian package, executable it provides) pairs; installs those whose executable is missing."""
    missing = [package for package, exe in packages if shutil.which(exe) is None]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "-q"] + missing, check=True, stdout=subprocess.DEVNULL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(command, cwd, env=None):
    """Runs the command; gives (wall seconds, peak RSS KiB, its output). A failure ends the benchmark."""
    result = subprocess.run(["/usr/bin/time", "-v"] + command, cwd=cwd, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s\n%s" % (" ".join(command), result.stdout[-3000:], result.stderr[-3000:]))
    wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", result.stderr)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    return seconds, rss, result.stdout + result.stderr


@contextlib.contextmanager
def nginx(root, www, connection_log=None):
    """nginx serving www while the block runs, with its configuration, pid and log in root (which, like
    www, must be readable by nginx's unprivileged workers). Gives the port. With connection_log, every
    request writes the serial number of its connection as one line into that file."""
    port = free_port()
    conf = os.path.join(root, "nginx.conf")
    access = ("log_format conn '$connection'; access_log %s conn;" % connection_log) if connection_log else "access_log off;"
    with open(conf, "w") as f:
        f.write("daemon off; worker_processes 2; pid %s/nginx.pid; error_log %s/error.log;\n"
                "events { worker_connections 256; }\n"
                "http { %s sendfile on; keepalive_requests 100000;\n"
                "  server { listen 127.0.0.1:%d; root %s; } }\n" % (root, root, access, port, www))
    server = subprocess.Popen(["nginx", "-c", conf, "-p", root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        yield port
    finally:
        server.terminate()
        server.wait()


def timed_aria2c(jobs, target, url_file, cwd):
    """aria2c fetching the URLs of the file into target: jobs at once, one connection per file, no
    pre-allocation, no digest check. Gives what timed gives."""
    return timed(["aria2c", "-q", "-j", str(jobs), "-x", "1", "-s", "1", "--file-allocation=none",
                  "--allow-overwrite=true", "-d", target, "-i", url_file], cwd)
