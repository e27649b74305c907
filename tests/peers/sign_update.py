#!/usr/bin/env python3
"""Signs an engine library for the update tests with the openssl tool.

  sign_update.py keygen KEY_DIR
      makes a throw-away Ed25519 key pair: KEY_DIR/update-test.key (private)
      and KEY_DIR/engine-update.pub (public, the file the service reads)
  sign_update.py sign PRIVATE_KEY IN OUT [IN OUT]...
      writes IN followed by the trailer: the 64-byte signature of IN,
      "VZUPDSIG" and the length of IN as 4 bytes little-endian; each pair
      of files in turn (one start of the interpreter for many files)

The signature is made by openssl, not by the code under test.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile


def keygen(key_dir):
    os.makedirs(key_dir, mode=0o700, exist_ok=True)
    private = os.path.join(key_dir, "update-test.key")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", private], check=True)
    subprocess.run(["openssl", "pkey", "-in", private, "-pubout",
                    "-out", os.path.join(key_dir, "engine-update.pub")], check=True)


def sign(private, source, target):
    with tempfile.TemporaryDirectory() as tmp:
        sig_path = os.path.join(tmp, "sig")
        subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", private,
                        "-in", source, "-out", sig_path], check=True)
        with open(sig_path, "rb") as f:
            signature = f.read()
    if len(signature) != 64:
        sys.exit("unexpected signature length %d" % len(signature))
    # The payload is copied by the kernel: libraries of tens of megabytes.
    shutil.copyfile(source, target)
    with open(target, "ab") as f:
        f.write(signature + b"VZUPDSIG" + struct.pack("<I", os.path.getsize(source)))


def main(argv):
    if len(argv) == 3 and argv[1] == "keygen":
        keygen(argv[2])
    elif len(argv) >= 5 and len(argv) % 2 == 1 and argv[1] == "sign":
        for source, target in zip(argv[3::2], argv[4::2]):
            sign(argv[2], source, target)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
