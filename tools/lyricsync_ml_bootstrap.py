#!/usr/bin/env python3
"""Prepares the virtual environment the player runs lyricsync_ml.py with.

    lyricsync_ml_bootstrap.py --tools-dir D --env-dir E [--if-missing] [--quiet]

Creates a virtual environment in E and installs faster-whisper and rapidfuzz
into it. With --if-missing nothing is done when E's interpreter can already
import both. Exits 0 when the environment is usable, 1 with a message on the
output when it is not.
"""

import argparse
import os
import subprocess
import sys
import venv

MODULES = "import faster_whisper, rapidfuzz"
PACKAGES = ["faster-whisper", "rapidfuzz"]


def env_python(env_dir):
    if os.name == "nt":
        return os.path.join(env_dir, "Scripts", "python.exe")
    return os.path.join(env_dir, "bin", "python")


def can_import(python):
    if not os.path.exists(python):
        return False
    result = subprocess.run([python, "-c", MODULES], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return result.returncode == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools-dir", required=True)
    parser.add_argument("--env-dir", required=True)
    parser.add_argument("--if-missing", action="store_true")
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args()

    python = env_python(args.env_dir)
    if args.if_missing and can_import(python):
        return 0
    if not os.path.exists(python):
        try:
            venv.EnvBuilder(with_pip=True).create(args.env_dir)
        except Exception as error:
            print("could not create the environment: %s" % error)
            return 1
    command = [python, "-m", "pip", "install", "--disable-pip-version-check", "--retries", "1", "--timeout", "20"]
    if args.quiet:
        command.append("--quiet")
    result = subprocess.run(command + PACKAGES, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        tail = result.stdout.strip().splitlines()[-3:]
        print("could not install faster-whisper and rapidfuzz: %s" % " ".join(tail))
        return 1
    if not can_import(python):
        print("faster-whisper or rapidfuzz does not import after installing")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
