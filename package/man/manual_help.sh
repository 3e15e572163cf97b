#!/bin/sh
# What help2man reads to write zorvport's manual page: the command's own
# --help and --version, then each subcommand's --help under a section of its
# own, so that the page says what the command says.
#   manual_help.sh ZORVPORT --help|--version
set -eu
tool=$1
shift
if [ "${1:-}" = --version ]; then
  exec "$tool" --version
fi
# help2man takes "Usage:" and "or:" lines for the synopsis.
"$tool" --help | sed -e '1s/^usage:/Usage:/' -e 's/^       zorvport/    or: zorvport/'
for sub in $("$tool" --help | sed -n 's/^  \([a-z][a-z]*\)  *[a-z(].*/\1/p'); do
  printf '\n*The %s subcommand*\n\n' "$sub"
  "$tool" "$sub" --help | sed 1G
done
