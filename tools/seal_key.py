#!/usr/bin/env python3
"""Seals a PEM private key for the management server, as the tool opens it.

  seal_key.py KEY.pem OUT

Writes OUT (mode 0600): the key's bytes sealed with AES-256-GCM under this machine's key, the file
named by OSTREL_MACHINE_KEY (default /etc/ostrel/machine.key: 32 random bytes, made with mode 0600
when missing). The sealed form is the 12-byte nonce, the cipher text and the 16-byte tag. The server
reads its signing key from "EncryptedServerSigningKey" in its storage folder (registry value
StoragePath under HKEY_LOCAL_MACHINE\\Software\\Morvex\\Dezovuvuve Revadu\\GlobalOptions). Seal on the
machine that will read the key: another machine's key cannot open it.
"""

import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY_SIZE = 32
NONCE_SIZE = 12


def machine_key(path):
    try:
        with open(path, "rb") as f:
            key = f.read()
    except FileNotFoundError:
        os.makedirs(os.path.dirname(path) or ".", mode=0o700, exist_ok=True)
        key = os.urandom(KEY_SIZE)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(key)
        return key
    if len(key) != KEY_SIZE:
        raise SystemExit("%s is not a machine key (%d bytes)" % (path, len(key)))
    return key


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    source, target = sys.argv[1], sys.argv[2]
    with open(source, "rb") as f:
        plain = f.read()
    if b"PRIVATE KEY-----" not in plain:
        raise SystemExit("%s holds no PEM private key" % source)
    key = machine_key(os.environ.get("OSTREL_MACHINE_KEY") or "/etc/ostrel/machine.key")
    nonce = os.urandom(NONCE_SIZE)
    sealed = nonce + AESGCM(key).encrypt(nonce, plain, None)
    partial = target + ".partial"
    fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(sealed)
    os.replace(partial, target)


if __name__ == "__main__":
    main()
