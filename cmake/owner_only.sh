#!/bin/sh
# Runs a build command with umask 077, so that every file it creates is its owner's only: the
# signing seed's object (0600) and the executables that link it (0700).
#   owner_only.sh <command> [args...]
umask 077
exec "$@"
