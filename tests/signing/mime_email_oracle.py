#!/usr/bin/env python3
"""Reads what the MIME writers wrote with Python's email package, an independent MIME reader."""
import email
import email.policy
import os
import subprocess
import sys
import tempfile


def fail(text):
    print("FAIL:", text)
    sys.exit(1)


def main():
    test_program = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, OSTREL_MIME_ORACLE_DIR=folder)
        run = subprocess.run([test_program, "--gtest_filter=MimeWriterOracleTest.*"], env=env,
                             capture_output=True, text=True)
        if run.returncode != 0:
            fail(run.stdout + run.stderr)

        with open(os.path.join(folder, "mixed.expected"), encoding="ascii") as f:
            expected = f.read().split("\n")
        boundary = expected[0][len("boundary "):]
        wanted = []
        for i in range(1, len(expected) - 1, 2):
            subject = expected[i][len("subject "):]
            body = expected[i + 1][len("body"):].lstrip(" ").replace("\\n", "\n")
            wanted.append((subject, body))

        with open(os.path.join(folder, "mixed.eml"), "rb") as f:
            message = email.message_from_binary_file(f, policy=email.policy.compat32)
        if message.defects:
            fail("defects: %r" % message.defects)
        if message.get_content_type() != "multipart/mixed":
            fail("content type %s" % message.get_content_type())
        if message.get_boundary() != boundary:
            fail("boundary %r, wanted %r" % (message.get_boundary(), boundary))
        parts = message.get_payload()
        if len(parts) != len(wanted):
            fail("%d parts, wanted %d" % (len(parts), len(wanted)))
        for part, (subject, body) in zip(parts, wanted):
            if part.defects:
                fail("part defects: %r" % part.defects)
            if part["Subject"] != subject:
                fail("subject %r, wanted %r" % (part["Subject"], subject))
            got = part.get_payload().replace("\r\n", "\n")
            if got != body:
                fail("body %r, wanted %r" % (got, body))

        with open(os.path.join(folder, "folded.eml"), "rb") as f:
            folded = email.message_from_binary_file(f, policy=email.policy.default)
        if str(folded["X-Folded"]) != "one two" and str(folded["X-Folded"]) != "one\ttwo":
            fail("folded header %r" % str(folded["X-Folded"]))
        if folded["Subject"] != "plain" or folded.get_content().replace("\r\n", "\n") != "a\nb":
            fail("simple message %r %r" % (folded["Subject"], folded.get_content()))
        if message.preamble not in (None, "") or message.epilogue not in (None, ""):
            fail("preamble %r epilogue %r" % (message.preamble, message.epilogue))
    print("python email read every sample as written")


if __name__ == "__main__":
    main()
