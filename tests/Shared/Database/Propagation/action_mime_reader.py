#!/usr/bin/env python3
"""Reads an action message with Python's email package and prints its parts: for each part in
walk order, "PART <content type>", its header fields as "H <name>: <value>", and for a leaf part its
body as "B <repr of the bytes>". A message the package finds defects in prints "DEFECT" lines."""
import email
import email.policy
import sys


def dump(message, depth):
    for defect in message.defects:
        print("DEFECT", type(defect).__name__)
    print("PART", "  " * depth + message.get_content_type())
    for name, value in message.items():
        print("H %s: %s" % (name, value))
    if message.is_multipart():
        for part in message.get_payload():
            dump(part, depth + 1)
    else:
        print("B", repr(message.get_payload(decode=False)))


with open(sys.argv[1], "rb") as f:
    dump(email.message_from_binary_file(f, policy=email.policy.compat32), 0)
