#!/bin/sh
# protoc-quiet.sh PROTOC ARGS...: runs protoc and passes its messages on, less its notes on imports that
# a schema file does not use. The tree's schema files import on purpose what they do not use: a file made
# only of imports makes a client of the generated pool pull those in, and the compiler's symbol-table
# schema imports its package's common file as the rest of the package does.
out=$("$@" 2>&1)
rc=$?
if [ -n "$out" ]; then
  printf '%s\n' "$out" | grep -v -E ': warning: Import [^ ]+ is unused\.$' >&2
fi
exit $rc
