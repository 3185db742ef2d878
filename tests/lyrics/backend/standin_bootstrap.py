"""Stand-in set-up script: makes the environment's interpreter a wrapper
around this interpreter with the stub modules on its path, or fails when
STANDIN_BOOTSTRAP_FAIL is set."""
import argparse
import os
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--tools-dir", required=True)
parser.add_argument("--env-dir", required=True)
parser.add_argument("--if-missing", action="store_true")
parser.add_argument("--quiet", action="store_true")
args = parser.parse_args()

if os.environ.get("STANDIN_BOOTSTRAP_FAIL"):
    print("no network here")
    sys.exit(1)
os.makedirs(os.path.join(args.env_dir, "bin"), exist_ok=True)
python = os.path.join(args.env_dir, "bin", "python")
with open(python, "w") as wrapper:
    wrapper.write('#!/bin/sh\nPYTHONPATH="%s" exec "%s" "$@"\n' % (os.environ["STANDIN_STUBS"], sys.executable))
os.chmod(python, 0o755)
