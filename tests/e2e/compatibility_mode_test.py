#!/usr/bin/env python3
"""The compatibility mode on a pseudo-terminal: started without an operation, the tool exchanges a
request beside it (progress drawn in place), imports a response beside it, creates a request when
neither lies there (asking for a folder when it runs from the server's own folder), ends silently
when the operator presses Esc or Ctrl+C, ends by SIGTERM at once when one arrives at the folder
prompt, and shows a failure (a folder typed at the prompt that does not exist) with exit code 1.

Usage: compatibility_mode_test.py <OstrelTool> <tools folder>

Run by the test CompatibilityMode.OnAPseudoTerminal, which sets up the test database first: its
environment names the data source (ODBCINI), the machine settings with the database login
(OSTREL_REGISTRY) and the machine key, which every run here keeps.
"""

import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOOL, TOOLS = sys.argv[1], sys.argv[2]
FAILURES = []


def check(condition, what, output=""):
    if not condition:
        FAILURES.append(what)
        print("FAILED: " + what)
        if output:
            print("---- output ----\n" + output + "\n----------------")


class Server:
    """The project's content server on 127.0.0.1 over plain HTTP."""

    def __init__(self, folder, sites):
        with open(os.path.join(folder, "sites.json"), "w") as f:
            json.dump({"sites": sites}, f)
        self.process = subprocess.Popen(
            [sys.executable, "-u", os.path.join(TOOLS, "content_server.py"), "--sites",
             os.path.join(folder, "sites.json"), "--log", os.path.join(folder, "requests.jsonl")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("the content server did not start")
        self.port = int(line.split()[1])

    def url(self, name):
        return "http://127.0.0.1:%d/cgi-bin/qxgather/%s" % (self.port, name)

    def stop(self):
        self.process.kill()
        self.process.wait()


def make_tool_folder(root, name):
    folder = os.path.join(root, name)
    os.makedirs(folder)
    shutil.copy2(TOOL, os.path.join(folder, "OstrelTool"))
    return folder


def write_request(folder, urls):
    sites = "".join("<Site><URL>%s</URL><Version>0</Version></Site>" % u for u in urls)
    with open(os.path.join(folder, "OstrelRequest.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<OstrelRequest><ServerDbVersion>Vavevudave 11.113'
                '</ServerDbVersion><InstallationDate>2024-01-15</InstallationDate><ServerDatabase>test'
                '</ServerDatabase><ServerOs>Linux</ServerOs><Sites>%s</Sites><WebUISites></WebUISites>'
                '</OstrelRequest>\n' % sites)


class Terminal:
    """The tool run on a pseudo-terminal: keys are typed into it, everything it shows is read back."""

    def __init__(self, folder, arguments, env):
        master, slave = pty.openpty()
        self.master = master
        self.process = subprocess.Popen([os.path.join(folder, "OstrelTool")] + arguments, cwd=folder,
                                        stdin=slave, stdout=slave, stderr=slave, env=env,
                                        start_new_session=True)
        os.close(slave)
        self.output = b""

    def read_until(self, text, seconds=60):
        deadline = time.time() + seconds
        while text.encode() not in self.output and time.time() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if ready:
                try:
                    data = os.read(self.master, 65536)
                except OSError:
                    break
                if not data:
                    break
                self.output += data
        return text.encode() in self.output

    def read_until_count(self, text, count, seconds=60):
        deadline = time.time() + seconds
        while self.output.count(text.encode()) < count and time.time() < deadline:
            if not self.read_until("\x00never", 0.2) and self.process.poll() is not None:
                self.read_until("\x00never", 0.3)
                break
        return self.output.count(text.encode()) >= count

    def type(self, keys):
        os.write(self.master, keys)

    def finish(self, seconds=60):
        deadline = time.time() + seconds
        while self.process.poll() is None and time.time() < deadline:
            self.read_until("\x00never", 0.2)
        if self.process.poll() is None:
            self.process.kill()
        code = self.process.wait()
        self.read_until("\x00never", 0.3)
        os.close(self.master)
        return code

    def text(self):
        return self.output.decode("utf-8", "replace")


def at_folder_prompt(folder, env):
    """The tool run from the server's own folder, past its explanation, up to the folder prompt;
    gives the terminal and whether the prompt was reached."""
    term = Terminal(folder, [], env)
    explained = term.read_until("[Press Enter]")
    term.type(b"\r")
    return term, explained and term.read_until("Folder (Esc to cancel): ")


def answer_folder_prompt(folder, env, typed):
    """Types a folder at the prompt and closes the box that follows; gives whether both boxes were
    shown, the exit code and the output."""
    term, asked = at_folder_prompt(folder, env)
    term.type(typed.encode() + b"\r")
    shown = term.read_until_count("[Press Enter]", 2)
    term.type(b"\r")
    code = term.finish()
    return asked and shown, code, term.text()


BASE_SETTINGS = open(os.environ["OSTREL_REGISTRY"], encoding="utf-8", errors="surrogateescape").read() \
    if os.environ.get("OSTREL_REGISTRY") else "Windows Registry Editor Version 5.00\r\n"
SETTINGS_COUNT = [0]


def reg_text(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def environment(root, mirror=None, server_folder=None):
    """The test database's settings, with the mirror folder and the server's install folder."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["OSTREL_USER_REGISTRY"] = os.path.join(root, "user.reg")
    SETTINGS_COUNT[0] += 1
    registry = os.path.join(root, "machine%d.reg" % SETTINGS_COUNT[0])
    with open(registry, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(BASE_SETTINGS + "\r\n")
        if mirror:
            f.write("[HKEY_LOCAL_MACHINE\\Software\\Morvex\\Dezovuvuve Revadu\\GlobalOptions]\r\n"
                    "\"MirrorServerDirectory\"=\"%s\"\r\n" % reg_text(mirror))
        if server_folder:
            f.write("[HKEY_LOCAL_MACHINE\\Software\\Morvex\\Dezovuvuve Revadu]\r\n"
                    "\"DezovuvuveRevaduFolder\"=\"%s\"\r\n" % reg_text(server_folder))
    env["OSTREL_REGISTRY"] = registry
    env["LC_ALL"] = "C.UTF-8"
    return env


def main():
    root = tempfile.mkdtemp()
    server = None
    try:
        server = Server(root, [
            {"path": "/cgi-bin/qxgather/alpha", "version": 4, "files": {"a.txt": "alpha"}},
            {"path": "/cgi-bin/qxgather/beta", "version": 2, "files": {"b.txt": "beta"}},
            {"path": "/cgi-bin/qxgather/slow", "version": 2, "fault": "trickle"},
        ])

        # A request beside the tool: the exchange, with its bar redrawn in place.
        internet = make_tool_folder(root, "internet")
        write_request(internet, [server.url("alpha"), server.url("beta")])
        term = Terminal(internet, ["-no-usehttps"], environment(root))
        shown = term.read_until("[Press Enter]")
        term.type(b"\r")
        code = term.finish()
        out = term.text()
        check(shown and code == 0, "the exchange ends with the success box and exit code 0", out)
        if os.environ.get("SHOW_OUTPUT"):
            print(out)
        check("OstrelRequest.xml found. Processing..." in out, "the exchange is chosen", out)
        check("\r\x1b[K" in out and "100%" in out, "the progress bar is redrawn in place up to 100%", out)
        check("The ostrel request file was successfully exchanged for an ostrel response file." in out,
              "the success message", out)
        check(os.path.exists(os.path.join(internet, "OstrelResponse")), "the response is written")
        check(not os.path.exists(os.path.join(internet, "OstrelRequest.xml")), "the request is deleted")

        # The response beside the tool on the server: the import into the inbox.
        server_folder = make_tool_folder(root, "server")
        inbox = os.path.join(root, "mirror", "inbox")
        os.makedirs(inbox)
        shutil.copy2(os.path.join(internet, "OstrelResponse"), server_folder)
        term = Terminal(server_folder, [], environment(root, os.path.join(root, "mirror")))
        shown = term.read_until("[Press Enter]")
        term.type(b"\r")
        code = term.finish()
        out = term.text()
        check(shown and code == 0, "the import ends with the success box and exit code 0", out)
        check("OstrelResponse found. Processing..." in out, "the import is chosen", out)
        check("The ostrel response file was successfully imported." in out, "the import's success message", out)
        check(len(os.listdir(inbox)) == 2, "both site archives reach the inbox", out)
        check(not os.path.exists(os.path.join(server_folder, "OstrelResponse")), "the response is deleted")

        # Esc and Ctrl+C while a site trickles in: a silent end with exit code 0, the request kept.
        for name, key in (("Esc", b"\x1b"), ("Ctrl+C", b"\x03")):
            folder = make_tool_folder(root, "cancel-" + name)
            write_request(folder, [server.url("slow")])
            term = Terminal(folder, ["-no-usehttps"], environment(root))
            started = term.read_until("Processing ostrel request...")
            time.sleep(0.5)
            term.type(key)
            code = term.finish(30)
            out = term.text()
            check(started and code == 0, name + " ends the mode with exit code 0", out)
            check("Error" not in out and "[Press Enter]" not in out, name + " shows no box", out)
            check(os.path.exists(os.path.join(folder, "OstrelRequest.xml")), name + " keeps the request")
            check(not os.path.exists(os.path.join(folder, "OstrelResponse")), name + " writes no response")

        # Neither file beside a tool away from the server's folder: the request is written beside
        # the tool without a question.
        install = make_tool_folder(root, "install")
        away = make_tool_folder(root, "away")
        term = Terminal(away, [], environment(root, server_folder=install))
        shown = term.read_until("[Press Enter]")
        term.type(b"\r")
        code = term.finish()
        out = term.text()
        check(shown and code == 0, "creating a request ends with the success box and exit code 0", out)
        check("No OstrelRequest.xml or OstrelResponse found. Creating OstrelRequest..." in out,
              "the creation is chosen", out)
        check("Folder (Esc to cancel)" not in out, "away from the server's folder nothing is asked", out)
        check("An ostrel request file was successfully created." in out, "the creation's success message", out)
        check(os.path.exists(os.path.join(away, "OstrelRequest.xml")), "the request is written beside the tool")

        # From the server's own folder: the explanation, then the folder prompt names the medium.
        usb = os.path.join(root, "usb")
        os.makedirs(usb)
        boxed, code, out = answer_folder_prompt(install, environment(root, server_folder=install), usb)
        check(boxed and code == 0, "the folder prompt leads to the success box", out)
        check("portable USB device" in out and
              "Please choose a folder to save an ostrel request file and the ostrel tool." in out,
              "the explanation and the prompt's title", out)
        check(os.path.exists(os.path.join(usb, "OstrelRequest.xml")), "the request is written in the chosen folder")
        check(os.path.exists(os.path.join(usb, "OstrelTool")), "the tool is copied beside it")
        check(not os.path.exists(os.path.join(install, "OstrelRequest.xml")), "nothing is written beside the tool")

        # Esc at the folder prompt: a silent end, no request.
        term, asked = at_folder_prompt(install, environment(root, server_folder=install))
        term.type(b"\x1b")
        code = term.finish(30)
        out = term.text()
        check(asked and code == 0, "Esc at the folder prompt ends the mode with exit code 0", out)
        check(out.count("[Press Enter]") == 1 and "Error" not in out, "Esc at the folder prompt shows no box", out)
        check(not os.path.exists(os.path.join(install, "OstrelRequest.xml")), "Esc writes no request")

        # A folder that does not exist, typed at the prompt: one line that names it, exit code 1.
        missing = os.path.join(root, "no-such-usb")
        boxed, code, out = answer_folder_prompt(install, environment(root, server_folder=install), missing)
        message = ("The folder " + missing + " does not exist. Make it, or choose an existing folder, and run the "
                   "tool again.")
        check(boxed and code == 1, "a missing folder at the prompt ends with exit code 1", out)
        check("ERROR: Error: " + message in out and "\nError: " + message in out,
              "the missing folder is named on standard error and in the box", out)
        check(not os.path.exists(missing), "the missing folder is not made", out)

        # SIGTERM while the prompt waits ends the run at once, by that signal, as everywhere else.
        term, asked = at_folder_prompt(install, environment(root, server_folder=install))
        term.process.send_signal(signal.SIGTERM)
        code = term.finish(30)
        out = term.text()
        check(asked and code == -signal.SIGTERM, "SIGTERM at the folder prompt ends the run by SIGTERM", out)
        check(not os.path.exists(os.path.join(install, "OstrelRequest.xml")), "SIGTERM writes no request")

        # A failing worker: its message in the box and on standard error, exit code 1.
        folder = make_tool_folder(root, "broken")
        with open(os.path.join(folder, "OstrelRequest.xml"), "w") as f:
            f.write("<?xml version=\"1.0\"?><ostrelrequest></ostrelrequest>\n")
        term = Terminal(folder, ["-no-usehttps"], environment(root))
        shown = term.read_until("[Press Enter]")
        term.type(b"\r")
        code = term.finish()
        out = term.text()
        check(shown and code == 1, "a failure shows its box and ends with exit code 1", out)
        failure = ("Error: The request file " + os.path.join(folder, "OstrelRequest.xml") +
                   " cannot be read: its root element is \"ostrelrequest\", not \"OstrelRequest\" (line 1).")
        check("ERROR: " + failure in out and "\n" + failure in out,
              "the failure's message, naming the request file, on standard error and in the box", out)
    finally:
        if server:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("compatibility mode: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
