#!/usr/bin/env python3
"""Reference point for MimeBench: Python's email parser over the same multipart/digest file."""
import email
import email.policy
import os
import sys
import time

path = sys.argv[1]
start = time.perf_counter()
with open(path, "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.compat32)
parts = message.get_payload()
seconds = time.perf_counter() - start
size = os.path.getsize(path)
print("python email: %d parts, %.1f MB in %.2f s, %.1f MB/s" % (len(parts), size / 1e6, seconds, size / 1e6 / seconds))
