#!/usr/bin/env bash
# Runs one test program on its own X server and session bus.
exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$@"
