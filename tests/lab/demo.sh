#!/usr/bin/env bash
# The lab demo needs the window shell, the backend fake and the tunnel, which are not built yet.
echo "make demo: Pellora's lab demo is not built yet. Today this builds the project and runs nothing;"
echo "the unit tests (make test) are what works so far."
