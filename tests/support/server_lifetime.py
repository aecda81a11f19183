"""Options every test server takes from the test program that starts it, none of them needing the pipes or
signals of the process: under Wine a Windows test program starts a Linux server with none of its standard
handles and no handle of the process, so files are all the two have in common.
  --stdout FILE, --stderr FILE: where the output goes ("PORT <n>", the log).
  --lifeline FILE: the server ends once FILE is gone or the test program has ended, so none outlives it."""

import os
import threading
import time


def add_options(parser):
    parser.add_argument("--stdout", help="write the standard output to this file")
    parser.add_argument("--stderr", help="append the standard error to this file")
    parser.add_argument("--lifeline", help="end once this file is gone or the parent process has ended")


def start(options):
    for path, fd, mode in ((options.stdout, 1, "w"), (options.stderr, 2, "a")):
        if path:
            with open(path, mode) as file:
                os.dup2(file.fileno(), fd)
    if options.lifeline:
        threading.Thread(target=watch, args=(options.lifeline, os.getppid()), daemon=True).start()


def watch(lifeline, parent):
    while os.path.exists(lifeline) and os.getppid() == parent:
        time.sleep(0.1)
    os._exit(0)
